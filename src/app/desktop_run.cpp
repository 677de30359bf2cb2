// The entry point of the GTK build.
#include <cstdlib>

#include "app/desktop_app.h"
#include "app_config.h"
#include "build_settings.h"
#include "core/desktop_service.h"
#include "core/service_network.h"
#include "desktop_update/install.h"
#include "shell/gtk/gtk_shell.h"

namespace qiv {

// The 32 × 32 icon built into the executable.
std::string_view default_window_icon_png();

void run(int argc, char** argv) {
  shell::ShellHooks hooks = build_shell_hooks();
  const AppConfig& config = build_app_config_on_large_stack();

  shell::gtk::GtkShellOptions options;
  options.identifier = config.identifier;
  options.package = config.package;
  // An install folder reports the version its app-info.json gives.
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A failed lookup is not an error here: without the link, or without a version from the folder,
  // the package keeps the version of the configuration.
  if (!ec) {
    if (auto version = installed_app_version(executable, config.identifier))
      options.package.version = *version;
  }
  options.deep_link_schemes = config.deep_link_schemes;
  options.icon_name = APP_ICON_NAME;
  options.default_icon_png = default_window_icon_png();
  options.dev_proxy = std::string(dev_proxy());
  options.dev_ca_file = std::string(dev_ca_file());
  options.dev_hosts = dev_ca_hosts(ServiceClient::WebViews);
  // Both arguments are moved away, so nothing below may use hooks or options.
  auto result = shell::gtk::run(std::move(hooks), std::move(options), argc, argv);
  if (!result) {
    report_start_failure(result.error());
    std::exit(1);
  }
  // The value that the shell returned becomes the exit status of the process. std::exit on both
  // paths means run never returns, and its local objects are not destroyed.
  std::exit(*result);
}

}  // namespace qiv
