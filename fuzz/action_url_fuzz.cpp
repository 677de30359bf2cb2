// Action URLs as pages send them: a navigation of each of the three web views to the input,
// through the navigation policy, `to_action_url`, the gate, the dispatcher's shared checks and
// the handlers, on the headless shell. "main" shows a page of the public origin; the tokens are
// the harness's fixed ones, so seeds can carry them.
#include <cstdint>
#include <string>

#include "tests/unit/bridge_harness.h"

using namespace qiv;
using namespace qiv::bridge_test;

namespace {

BridgeHarness& harness() {
  static BridgeHarness* h = [] {
    auto* made = new BridgeHarness();
    // A signed-in view: the cookie hand-off after a page load happens once, not per input.
    made->view("main").set_cookie_header("bemtaro_session=fuzz");
    return made;
  }();
  return *h;
}

// Drops what the last input left behind, so memory stays flat over millions of runs.
void settle(BridgeHarness& h) {
  auto& app = h.app();
  while (app.open_save_dialogs() > 0) app.answer_save_dialog(std::nullopt);
  app.run_pending();
  for (const char* label : {"main", "desktop-chrome", "desktop-sidebar"}) {
    auto& view = h.view(label);
    view.scripts.clear();
    view.loads.clear();
    view.html.clear();
  }
  if (auto* window = app.headless_window("main")) window->popups.clear();
  app.opened_urls.clear();
  app.dialog_requests.clear();
  h.watchdog->timers.clear();
  h.blocking_jobs.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  BridgeHarness& h = harness();
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* label : {"main", "desktop-chrome", "desktop-sidebar"}) {
    h.show_public_page();
    h.view(label).navigate(text);
    settle(h);
  }
  return 0;
}
