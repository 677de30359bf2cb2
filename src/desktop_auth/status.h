#pragma once
// The sign-in status that the flows and the session redemption both publish to the toolbar.
#include <cstdint>
#include <string_view>

#include "shell/shell.h"

namespace qiv {

enum class AuthState : uint8_t { Opening = 0, Waiting, Finishing, Complete, Failed };
std::string_view auth_state_name(AuthState state);

// "qiv-video-desktop-auth" {state, token} into "desktop-chrome". Any thread.
void publish_auth_state(shell::Application& app, AuthState state);

}  // namespace qiv
