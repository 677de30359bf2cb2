#include "desktop_telemetry/cookie_sync.h"

#include "base/runtime.h"
#include "core/desktop_page_loads.h"
#include "core/desktop_service.h"
#include "core/service_cookies.h"
#include "desktop_actions/views.h"

namespace qiv {

void install_service_cookie_sync(shell::Application& app, std::optional<TelemetrySender> sender) {
  app.states().emplace<ServiceCookieSync>(std::move(sender));
  observe_service_pages(app, start_service_cookie_sync);
}

void start_service_cookie_sync(shell::Application& app) {
  auto& sync = app.states().state<ServiceCookieSync>();
  if (sync.pending.exchange(true)) return;
  app.runtime().spawn_blocking([&app, &sync] {
    auto cookie = read_service_cookie_header(app, View::Main, public_root_url());
    if (!cookie || cookie->empty()) {
      // Signed out: the next finished page of the public origin tries again.
      sync.pending.store(false);
      return;
    }
    send_cookie_reply(sync.sender, "", cookie);
  });
}

}  // namespace qiv
