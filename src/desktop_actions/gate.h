#pragma once
// Action URLs and the gate. Pages send an action by navigating their top document to one of two
// page-side forms; `to_action_url` turns those into the canonical form
// qiv-video-action://<kind>?token=…&…, and the gate decides by the sending view and document
// whether the action goes on to the dispatcher.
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

// https://qiv-video.localhost/?__qiv_action=KIND&… or qiv-video://localhost/?__qiv_action=KIND&…
// → qiv-video-action://KIND?… with the other pairs in their order; none for anything else.
std::optional<Url> to_action_url(const Url& url);

// The decoded pairs of a query, in order, with every "token" value replaced by the local token.
FormPairs swap_action_token(std::optional<std::string_view> query, std::string_view local_token);

// The gate's decision, pure. `document` is the committed URL of the document the sending view
// shows (none when unknown). Yields the URL to dispatch: unchanged for the toolbar and the
// sidebar, with the local token swapped in for "main"; none drops the action. From "main" only
// the content kinds pass, while it shows the public origin and with the content token, which
// a frame of another origin cannot know.
std::optional<Url> admit_action(std::string_view sender_label, const std::optional<Url>& document,
                                const Url& action, const ActionTokens& tokens);

// The gate: takes the sending document from the navigation (its source URL, else the view's
// current URL) and calls `dispatch_action` with an admitted action. Main thread.
void dispatch_action_from_webview(shell::Application& app, shell::WebView& sender,
                                  const Url& action, const shell::NavigationRequest& request);

}  // namespace qiv
