// A load the application asks for while the page starts a navigation of its own that the
// application refuses (as it refuses every action the pages send), on the real GTK shell. The
// engine stops a load whose policy answer it is still waiting on for the page's navigation and
// then cancels that one too: without the shell's help the page stays where it was.
//
//   load_trial
//
// One window, one web view "main" on pages of a custom scheme. Once "/first" has loaded, the
// page, in a script run just before the shell is asked for "/second", asks for "/refused-1" at
// once and "/refused-2" in its next task: that one stops the load of "/second" while its policy
// answer is on its way. Lines: "navigation URL -> allow|deny" for each decision, "started URL"
// and "loaded URL" for each load, and last "result loaded" once "/second" has loaded or "result
// lost" when it has not 5 s after it was asked for.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/runtime.h"
#include "shell/gtk/gtk_shell.h"

using namespace qiv;
using namespace qiv::shell;

namespace {

const char* kBase = "qiv-video://localhost";

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string second = std::string(kBase) + "/second";
  const std::string script =
      "location.assign('/refused-1'); setTimeout(() => location.assign('/refused-2'), 0);";

  ShellHooks hooks;
  hooks.check_navigation = [](Application&, WebView&, const NavigationRequest& r) {
    bool allow = r.url.find("/refused") == std::string::npos;
    say("navigation " + r.url + " -> " + (allow ? "allow" : "deny"));
    return allow;
  };
  hooks.on_page_load = [second, script](Application& app, WebView& view, PageLoadEvent e,
                                               const std::string& url) {
    if (e != PageLoadEvent::Finished) {
      say("started " + url);
      return;
    }
    say("loaded " + url);
    if (ends_with(url, "/first")) {
      view.evaluate_script(script);
      view.load_url(second, UserAsked::No);
      app.runtime().after(std::chrono::seconds(5), [&app] {
        app.post_to_main([&app] {
          say("result lost");
          app.quit(1);
        });
      });
    } else if (url == second) {
      say("result loaded");
      app.quit(0);
    }
  };
  hooks.schemes.push_back(
      {"qiv-video", [](const SchemeRequest& req, std::function<void(SchemeResponse)> respond) {
         SchemeResponse r;
         r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
         r.body = "<!doctype html><title>load trial</title><p>" + req.uri;
         respond(std::move(r));
       }});
  hooks.setup = [](Application& app) -> Result<void> {
    auto created = app.create_window({"main", "load trial", {800, 600}, {400, 300}, true, false,
                                      {255, 255, 255, 255}});
    if (!created) return Err{created.error()};
    Window& win = **created;
    WebViewOptions main;
    main.label = "main";
    main.url = std::string(kBase) + "/first";
    main.bounds = {0, 0, 800, 600};
    win.add_webview(std::move(main));
    win.show();
    return {};
  };

  gtk::GtkShellOptions options;
  options.identifier = "com.nadri.bemtaro.loadtrial";
  options.package = {"Load Trial", "0.0.1", "Nadri", "", "load-trial"};
  auto result = gtk::run(std::move(hooks), std::move(options), argc, argv);
  if (!result) {
    std::fprintf(stderr, "trial failed: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
