#pragma once
// Start-up: the entry point, the registration of the managed states and of the shell's hooks.
#include <memory>
#include <string>
#include <vector>

#include "core/desktop_browse.h"
#include "shell/shell.h"

namespace qiv {

class RecoveryEnv;  // desktop_recovery.h

// The entry point: registers everything, builds the configuration and the application and runs
// the event loop. Never returns.
[[noreturn]] void run(int argc, char** argv);

// Registers the states of start-up, in their order, with the real recovery environment.
void register_startup_states(StateRegistry& states);

// The hooks `run` hands to the shell: menu, single instance, navigation facility, local scheme
// and the setup step. Recovery runs its tasks in the real environment, or in the one given.
shell::ShellHooks build_shell_hooks();
shell::ShellHooks build_shell_hooks(std::shared_ptr<RecoveryEnv> recovery);

// "failed to start Qiv Video desktop: " + the error, on standard error.
void report_start_failure(const std::string& error);

// A second launch only brings the main window forward.
void on_second_instance(shell::Application& app, const std::vector<std::string>& args,
                        const std::string& cwd);


}  // namespace qiv
