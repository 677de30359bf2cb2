// The entry point of the GTK build.
#include <cstdlib>

#include "app_config.h"
#include "build_settings.h"
#include "desktop_app.h"
#include "desktop_service.h"
#include "desktop_update/install.h"
#include "shell/gtk/gtk_shell.h"

namespace qiv {

void run(int argc, char** argv) {
  shell::ShellHooks hooks = build_shell_hooks();
  const AppConfig& config = build_app_config_on_large_stack();

  shell::gtk::GtkShellOptions options;
  options.identifier = config.identifier;
  options.package = config.package;
  // An install folder reports the version its app-info.json gives.
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto version = installed_app_version(executable, config.identifier))
      options.package.version = *version;
  }
  options.deep_link_schemes = config.deep_link_schemes;
  options.dev_proxy = QIV_DEV_PROXY;
  options.dev_ca_file = QIV_DEV_CA_FILE;
  if (!options.dev_ca_file.empty())
    options.dev_hosts = {std::string(public_host()), QIV_USER_CENTER_HOST,
                         QIV_PROVIDER_ACCOUNTS_HOST};
  auto result = shell::gtk::run(std::move(hooks), std::move(options), argc, argv);
  if (!result) {
    report_start_failure(result.error());
    std::exit(1);
  }
  std::exit(*result);
}

}  // namespace qiv
