/*
 * Builds JavaScript as text and runs it in a web view, where it dispatches an event on the page's
 * window. Event names, tokens and details that callers pass in are inserted as JSON, so a quote in
 * the data cannot end a string literal early. send_page_event adds the token, builds the script
 * and passes it to evaluate_in_webview.
 */
#include "desktop_events.h"

#include "desktop_state.h"

namespace qiv {

std::string build_event_script(std::string_view name, const Json& detail) {
  std::string s = "window.dispatchEvent(new CustomEvent(";
  s += json_quote(name);
  s += ", { detail: ";
  s += to_compact_json(detail);
  s += " }));";
  return s;
}

std::string build_token_merging_event_script(std::string_view name, std::string_view token,
                                             const Json& record) {
  std::string s = "window.dispatchEvent(new CustomEvent(";
  s += json_quote(name);
  s += ", { detail: Object.assign({ token: ";
  s += json_quote(token);
  s += " }, ";
  // Object.assign copies the record last, so a `token` field in it would win.
  s += record.is_object() ? to_compact_json(record) : std::string("{}");
  s += ") }));";
  return s;
}

std::string build_content_state_script(const Json& detail) {
  std::string s = "window.dispatchEvent(new CustomEvent('qiv-video-desktop-content-state', { detail: ";
  s += to_compact_json(detail);
  s += " }));";
  return s;
}

void evaluate_in_webview(shell::Application& app, std::string_view label, std::string script) {
  auto run = [&app, label = std::string(label), script = std::move(script)] {
    // Looked up when the task runs: a view that is gone by then is skipped.
    if (auto* view = app.webview(label)) view->evaluate_script(script);
  };
  app.post_to_main(std::move(run));
}

void send_page_event(shell::Application& app, std::string_view label, std::string_view name,
                     Json detail) {
  const auto& tokens = app.states().state<ActionTokens>();
  detail["token"] = label == "main" ? tokens.content : tokens.local;
  evaluate_in_webview(app, label, build_event_script(name, detail));
}

}  // namespace qiv
