/*
 * Carries out the start-up steps in a fixed order and ends at the first one that reports an error.
 * Appearance and downloads come before the window, because the page scripts built with the window
 * read the settings of both. Deep links come last, when the window they may need exists. The name
 * lookup runs beside all this and its failure changes nothing.
 */
#include "app/desktop_setup.h"

#include <netdb.h>
#include <sys/socket.h>

#include "app/desktop_window.h"
#include "base/expect.h"
#include "base/files.h"
#include "base/runtime.h"
#include "core/desktop_service.h"
#include "desktop_auth/auth.h"
#include "desktop_download/manager.h"
#include "desktop_update/task.h"
#include "features/desktop_appearance.h"
#include "features/desktop_reset.h"

namespace qiv {

std::string DownloadSetupError::message() const {
  switch (kind) {
    case Kind::Path: return "desktop settings path error: " + cause;
    case Kind::Io: return "desktop settings storage error: " + cause;
    case Kind::Network: return "desktop HTTP client error: " + cause;
  }
  return cause;
}

void warm_up_service_dns(shell::Application& app) {
  std::string host(public_host());
  app.runtime().spawn_blocking([host] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port is given as a number, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Only a successful lookup fills found, so only then is there a list to free.
    if (::getaddrinfo(host.c_str(), "443", &hints, &found) == 0) ::freeaddrinfo(found);
  });
}

Result<void> set_up_desktop(shell::Application& app) {
  warm_up_service_dns(app);

  std::optional<std::filesystem::path> pending_reset = prepare_app_data_reset(app);

  auto config_dir = app.config_dir();
  if (!config_dir) return Err{config_dir.error()};
  if (auto loaded = load_appearance_settings(app, *config_dir); !loaded) return loaded;

  std::string user_agent = build_desktop_user_agent(app.package_info().version);
  if (auto downloads = set_up_downloads(app, user_agent); !downloads)
    return Err{downloads.error().message()};

  QIV_TRY(create_main_window(app, std::move(pending_reset)));
  start_update_task(app);

  app.listen_deep_links([&app](const std::vector<std::string>& urls) {
    handle_deep_link_urls(app, urls);
  });
  if (auto launched = app.launch_urls(); !launched.empty()) handle_deep_link_urls(app, launched);
  return {};
}

}  // namespace qiv
