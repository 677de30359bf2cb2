/*
 * Gathers the start-up wiring: it registers the managed states and fills the table of hooks that
 * the shell calls later. Both ways of registering states end in one helper, so their order is the
 * same with the system's recovery environment and with a given one. The start failure line and the
 * handler for a second launch complete it.
 */
#include "app/desktop_app.h"

#include <cstdio>
#include <cstdlib>

#include "app/desktop_hooks.h"
#include "app/desktop_setup.h"
#include "app_config.h"
#include "base/expect.h"
#include "build_settings.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_auth/auth.h"
#include "desktop_auth/urls.h"
#include "desktop_update/state.h"
#include "features/desktop_content.h"
#include "features/desktop_context_menu.h"
#include "features/desktop_layout.h"
#include "features/desktop_menu.h"
#include "features/desktop_recovery.h"

namespace qiv {

namespace {

void register_states_with(StateRegistry& states, std::shared_ptr<RecoveryEnv> recovery) {
  install_zoom_state(states);
  install_context_link_state(states);
  states.emplace<DesktopState>();
  install_content_state(states);
  install_sign_in_state(states);
  states.manage(std::make_shared<ActionTokens>(ActionTokens::generate()));
  install_recovery_state(states, std::move(recovery));
  install_chrome_state(states);
  install_update_state(states);
}

}  // namespace

void register_startup_states(StateRegistry& states) {
  register_states_with(states, make_system_recovery_env());
}

shell::ShellHooks build_shell_hooks() { return build_shell_hooks(make_system_recovery_env()); }

shell::ShellHooks build_shell_hooks(std::shared_ptr<RecoveryEnv> recovery) {
  shell::ShellHooks hooks;
  // The closure owns a reference to the environment and passes on a copy, so the hook keeps
  // working after this function has returned.
  hooks.register_states = [recovery = std::move(recovery)](StateRegistry& states) {
    register_states_with(states, recovery);
  };
  hooks.on_second_instance = on_second_instance;
  hooks.setup = set_up_desktop;
  install_feature_hooks(hooks);
  hooks.deep_link_schemes = {std::string(DEEP_LINK_SCHEME_NAME)};
  return hooks;
}

void report_start_failure(const std::string& error) {
  std::string line = "failed to start Qiv Video desktop: " + error + "\n";
  // The length is passed along, so an error text with a zero byte in it is still written whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void on_second_instance(shell::Application& app, const std::vector<std::string>&,
                        const std::string&) {
  reveal_main_window(app);
}

}  // namespace qiv
