#pragma once
// Action URLs and the gate. Pages send an action by navigating their top document to one of two
// page-side forms; `to_action_request` turns those into the canonical form
// qiv-video-action://<kind>?token=…&…, and the gate decides by the sending view, its document,
// the kind and the token whether the action goes on to the dispatcher. The query is decoded
// once, where the action URL is first read; the gate and the dispatcher get the pairs.
#include <array>
#include <optional>
#include <string_view>

#include "base/url.h"
#include "desktop_state.h"
#include "shell/shell.h"

namespace qiv {

// The only kinds the content web view may send; `chrome-command` only with the command login.
inline constexpr std::array<std::string_view, 10> CONTENT_ACTION_KINDS = {
    "download",      "page-error",      "content-menu",     "context-menu",
    "content-ready", "content-state",   "chrome-command",   "network-failure",
    "desktop-shortcut", "content-fullscreen"};

// An action URL in the canonical form and its query's decoded pairs, in order; not yet checked.
struct ActionRequest {
  Url url;
  FormPairs pairs;
  // The sending page's id for this action (1 to 16 lower-case hexadecimal digits), echoed in
  // the answer and used for nothing else; empty when it sent none.
  std::string answer_id;
};

// https://qiv-video.localhost/?__qiv_action=KIND&… or qiv-video://localhost/?__qiv_action=KIND&…
// → qiv-video-action://KIND?… with the other pairs in their order, and the answer id
// (`__qiv_id`, at most once) taken out; none for anything else.
std::optional<ActionRequest> to_action_request(const Url& url);

// A URL already in the canonical form, with its query decoded.
ActionRequest action_request_of(Url action);

// An action the gate let through: the action URL and its query's decoded pairs, in order. The
// token among them is the sender's own, checked.
struct AdmittedAction {
  Url url;
  FormPairs pairs;
};

// The gate's decision, pure. `document` is the committed URL of the document the sending view
// shows (none when unknown). The toolbar and the sidebar pass with the local token, once; "main"
// only with a content kind, while it shows the public origin and with the content token, once,
// which a frame of another origin cannot know. None drops the action.
std::optional<AdmittedAction> admit_action(std::string_view sender_label,
                                           const std::optional<Url>& document,
                                           ActionRequest action, const ActionTokens& tokens);

// Where admitted actions go; the hooks register the dispatcher. Main thread.
using ActionDispatcher = void (*)(shell::Application& app, shell::WebView& sender,
                                  const AdmittedAction& action);
struct ActionRoute {
  ActionDispatcher dispatch = nullptr;
};
// Registers the route with the application's states, after the hooks' own states.
void install_action_route(shell::ShellHooks& hooks, ActionDispatcher dispatch);

// The gate: takes the sending document from the navigation (its source URL, else the view's
// current URL) and hands an admitted action to the registered dispatcher. Main thread.
void dispatch_action_from_webview(shell::Application& app, shell::WebView& sender,
                                  ActionRequest action, const shell::NavigationRequest& request);

}  // namespace qiv
