#pragma once
// The feature modules' hooks for the shell: menu builder and handler, the navigation facility
// (navigation hook and page-load hook), the local page scheme, and the action dispatcher as the
// gate's route with the features' services.
#include "shell/shell.h"

namespace qiv {

void install_feature_hooks(shell::ShellHooks& hooks);

}  // namespace qiv
