#pragma once
// Page events: scripts that dispatch a CustomEvent named "qiv-video-desktop-…" on the page's
// window, whose detail carries the receiving view's token. Fire and forget.
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop_actions/views.h"
#include "shell/shell.h"

namespace qiv {

// window.dispatchEvent(new CustomEvent("name", { detail: {...} }));
std::string build_event_script(std::string_view name, const Json& detail);
// The content-state event's form, with the name as a single-quoted literal.
std::string build_content_state_script(const Json& detail);

// Evaluates a script in the view, when it exists. Any thread: off the main thread the
// evaluation is posted to it.
void evaluate_in_webview(shell::Application& app, View view, std::string script);

// The script as it runs in "main": only while the document is of the public origin.
std::string build_public_content_script(std::string_view script);

// The one road into "main" for a script that carries the content token: it is evaluated only
// while "main" shows the public origin, and the script asks again where it runs, since another
// document may commit in between. False when it was not sent. Main thread.
bool evaluate_in_public_content(shell::Application& app, const std::string& script);

// The general form with the receiver's token added to the detail ("desktop-chrome" and
// "desktop-sidebar" get the local token, "main" the content token, through
// `evaluate_in_public_content`).
void send_page_event(shell::Application& app, View view, std::string_view name, Json detail);

}  // namespace qiv
