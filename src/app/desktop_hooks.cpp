#include "app/desktop_hooks.h"

#include "app/desktop_window.h"
#include "features/desktop_menu.h"
#include "policy/desktop_dispatch.h"
#include "policy/desktop_navigation.h"

namespace qiv {

void install_feature_hooks(shell::ShellHooks& hooks) {
  hooks.build_menu = [](shell::Application& app) { return build_menu_bar(app); };
  hooks.on_menu_event = handle_menu_event;
  hooks.schemes.emplace_back(LOCAL_SCHEME, serve_local_page);
  // The navigation policy and the page-load hook.
  install_navigation_facility(hooks, system_load_watchdog());
  // The gate hands what it admits to the dispatcher, which knows every feature.
  install_action_dispatcher(hooks);
}

}  // namespace qiv
