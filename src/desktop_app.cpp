/*
 * Gathers the states, callbacks and link scheme the shell needs at start into one set of hooks.
 * The base registration is put in before the features install theirs, so a feature that wraps
 * register_states, as the action route does, has it to call first. A second launch only brings the
 * existing window forward.
 */
#include "desktop_app.h"

#include <cstdio>
#include <cstdlib>

#include "app_config.h"
#include "base/expect.h"
#include "build_settings.h"
#include "desktop_service.h"
#include "desktop_setup.h"
#include "desktop_state.h"
#include "desktop_hooks.h"

namespace qiv {

void register_startup_states(StateRegistry& states) {
  states.emplace<DesktopZoom>();
  states.emplace<ContextLink>();
  states.emplace<DesktopState>();
  // The tokens are made once, at registration, before the gate can look them up.
  states.manage(std::make_shared<ActionTokens>(ActionTokens::generate()));
  states.emplace<DesktopRecoveryState>(public_root_url("public root must be valid"));
  states.emplace<DesktopChromeState>();
  states.emplace<DesktopUpdateState>();
}

shell::ShellHooks build_shell_hooks() {
  shell::ShellHooks hooks;
  hooks.register_states = register_startup_states;
  hooks.on_second_instance = on_second_instance;
  hooks.setup = set_up_desktop;
  // After the setup step: the navigation hooks learn the application from it.
  install_feature_hooks(hooks);
  hooks.deep_link_schemes = {DEEP_LINK_SCHEME};
  return hooks;
}

void report_start_failure(const std::string& error) {
  std::string line = "failed to start Qiv Video desktop: " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void on_second_instance(shell::Application& app, const std::vector<std::string>&,
                        const std::string&) {
  // The other launch's arguments are ignored here.
  reveal_main_window(app);
}

}  // namespace qiv
