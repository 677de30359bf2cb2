#include "desktop_actions/gate.h"

#include <algorithm>

#include "channel_trace.h"
#include "desktop_actions/query.h"
#include "desktop_service.h"

namespace qiv {

namespace {

constexpr std::string_view kActionKey = "__qiv_action";
constexpr std::string_view kAnswerIdKey = "__qiv_id";

bool is_page_side_form(const Url& url) {
  auto host = url.host();
  if (!host) return false;
  if (url.scheme() == "https") {
    // The serialisation test also rules out user info and any port but the default.
    return *host == "qiv-video.localhost" && url.href().starts_with("https://qiv-video.localhost/");
  }
  return url.scheme() == "qiv-video" && *host == "localhost";
}

bool is_kind_text(std::string_view kind) {
  return !kind.empty() &&
         std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool is_answer_id_text(std::string_view id) {
  return !id.empty() && id.size() <= 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_content_kind(std::string_view kind) {
  return std::find(CONTENT_ACTION_KINDS.begin(), CONTENT_ACTION_KINDS.end(), kind) !=
         CONTENT_ACTION_KINDS.end();
}

}  // namespace

std::optional<ActionRequest> to_action_request(const Url& url) {
  if (!is_page_side_form(url)) return std::nullopt;
  if (url.path() != "/" || url.fragment()) return std::nullopt;
  if (url.port() || !url.username().empty() || !url.password().empty()) return std::nullopt;

  std::optional<std::string> kind;
  std::optional<std::string> answer_id;
  FormPairs carried;
  for (auto& pair : form_urlencoded_parse(url.query().value_or(""))) {
    if (pair.first == kActionKey) {
      if (kind) return std::nullopt;
      kind = std::move(pair.second);
    } else if (pair.first == kAnswerIdKey) {
      if (answer_id || !is_answer_id_text(pair.second)) return std::nullopt;
      answer_id = std::move(pair.second);
    } else {
      carried.push_back(std::move(pair));
    }
  }
  if (!kind || !is_kind_text(*kind)) return std::nullopt;

  auto action = Url::parse("qiv-video-action://" + *kind);
  if (!action) return std::nullopt;
  action->set_query(form_urlencoded_serialize(carried));
  return ActionRequest{std::move(*action), std::move(carried), answer_id.value_or("")};
}

ActionRequest action_request_of(Url action) {
  FormPairs pairs = form_urlencoded_parse(action.query().value_or(""));
  return ActionRequest{std::move(action), std::move(pairs), {}};
}

namespace {

bool is_local_sender(std::string_view label) {
  return label == "desktop-chrome" || label == "desktop-sidebar";
}

// The value of `name` when it occurs exactly once; none when absent or repeated.
std::optional<std::string_view> single_value(const FormPairs& pairs, std::string_view name,
                                             bool& repeated) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    if (found) repeated = true;
    found = value;
  }
  return found;
}

}  // namespace

std::optional<AdmittedAction> admit_action(std::string_view sender_label,
                                           const std::optional<Url>& document,
                                           ActionRequest action, const ActionTokens& tokens) {
  bool local = is_local_sender(sender_label);
  if (!local && sender_label != "main") return std::nullopt;

  if (!local) {
    if (!document) return std::nullopt;
    auto kind = action.url.host();
    if (!kind) return std::nullopt;
    if (!is_service_origin_url(*document)) return std::nullopt;
    if (action.url.scheme() != ACTION_SCHEME) return std::nullopt;
    if (!is_content_kind(*kind)) return std::nullopt;
  }

  const FormPairs& pairs = action.pairs;
  bool repeated = false;
  auto token = single_value(pairs, "token", repeated);
  if (repeated || !token || *token != (local ? tokens.local : tokens.content)) return std::nullopt;
  if (!local && action.url.host() == "chrome-command") {
    auto command = single_value(pairs, "command", repeated);
    if (repeated || !command || *command != "login") return std::nullopt;
  }
  return AdmittedAction{std::move(action.url), std::move(action.pairs)};
}

void install_action_route(shell::ShellHooks& hooks, ActionDispatcher dispatch) {
  auto registered = std::move(hooks.register_states);
  hooks.register_states = [registered = std::move(registered), dispatch](StateRegistry& states) {
    if (registered) registered(states);
    states.emplace<ActionRoute>(ActionRoute{dispatch});
  };
}

void dispatch_action_from_webview(shell::Application& app, shell::WebView& sender,
                                  ActionRequest action, const shell::NavigationRequest& request) {
  const auto& tokens = app.states().state<ActionTokens>();
  std::optional<Url> document;
  if (sender.label() == "main") {
    // The committed document that sent the action, not a load that has only started; before
    // the first load of "main" there is none.
    bool started = app.states().state<DesktopState>().main_load_started.load();
    if (started) {
      document = request.source_url.empty() ? committed_webview_url(app, sender)
                                            : Url::parse(request.source_url);
    }
  }
  std::string kind(action.url.host().value_or(std::string_view("-")));
  auto admitted = admit_action(sender.label(), document, std::move(action), tokens);
  if (!admitted) {
    // A local view's action with a wrong token is dropped like any malformed one.
    if (!is_local_sender(sender.label())) trace_channel("refused", kind, sender.label());
    return;
  }
  auto* route = app.states().try_state<ActionRoute>();
  if (route && route->dispatch) route->dispatch(app, sender, *admitted);
}

}  // namespace qiv
