/*
 * Builds JavaScript that dispatches a CustomEvent and hands it to a web view on the main thread.
 * send_page_event adds the token that fits the receiver: local views are reached through
 * evaluate_in_webview, the other through evaluate_in_public_content, which tests the committed
 * origin and wraps the script in a second test made by the page itself.
 */
#include "core/desktop_events.h"

#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"

namespace qiv {

std::string build_event_script(std::string_view name, const Json& detail) {
  std::string s = "window.dispatchEvent(new CustomEvent(";
  s += json_quote(name);
  s += ", { detail: ";
  s += to_compact_json(detail);
  s += " }));";
  return s;
}

std::string build_content_state_script(const Json& detail) {
  std::string s = "window.dispatchEvent(new CustomEvent('";
  s += CONTENT_STATE_EVENT;
  s += "', { detail: ";
  s += to_compact_json(detail);
  s += " }));";
  return s;
}

void evaluate_in_webview(shell::Application& app, View view, std::string script) {
  // The job captures the view's enum value and looks the view up when it runs, so one that is gone
  // by then is skipped.
  auto run = [&app, view, script = std::move(script)] {
    if (auto* webview = find_view(app, view)) webview->evaluate_script(script);
  };
  app.post_to_main(std::move(run));
}

std::string build_public_content_script(std::string_view script) {
  std::string s = "if (window.location.origin === ";
  s += json_quote(public_root_url().origin());
  s += ") { ";
  s += script;
  s += " }";
  return s;
}

bool evaluate_in_public_content(shell::Application& app, const std::string& script) {
  auto* main = main_on_public_origin(app);
  if (!main) return false;
  main->evaluate_script(build_public_content_script(script));
  return true;
}

void send_page_event(shell::Application& app, View view, std::string_view name, Json detail) {
  const auto& tokens = app.states().state<ActionTokens>();
  if (is_local_view(view)) {
    detail["token"] = tokens.local;
    evaluate_in_webview(app, view, build_event_script(name, detail));
    return;
  }
  detail["token"] = tokens.content;
  // The script is built before the post, but the origin is tested inside it, on the main thread; a
  // refused event is dropped, not queued.
  app.post_to_main([&app, script = build_event_script(name, detail)] {
    (void)evaluate_in_public_content(app, script);
  });
}

}  // namespace qiv
