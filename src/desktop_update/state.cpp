#include "desktop_update/state.h"

#include "base/state_registry.h"

namespace qiv {

void install_update_state(StateRegistry& states) { states.emplace<DesktopUpdateState>(); }

}  // namespace qiv
