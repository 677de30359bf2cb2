/*
 * Turns a sign-in state into the word the toolbar's page receives, and sends it as a page event
 * after tracing the same word.
 */
#include "desktop_auth/status.h"

#include "base/json.h"
#include "channel_trace.h"
#include "core/desktop_events.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"

namespace qiv {

std::string_view auth_state_name(AuthState state) {
  switch (state) {
    case AuthState::Opening: return "opening";
    case AuthState::Waiting: return "waiting";
    case AuthState::Finishing: return "finishing";
    case AuthState::Complete: return "complete";
    case AuthState::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, which reads as a failure.
  return "failed";
}

void publish_auth_state(shell::Application& app, AuthState state) {
  Json detail = Json::object();
  detail["state"] = std::string(auth_state_name(state));
  trace_channel("auth", auth_state_name(state), View::Chrome);
  send_page_event(app, View::Chrome, AUTH_EVENT, std::move(detail));
}

}  // namespace qiv
