/*
 * Reads action URLs into one canonical request and decides whether the request may go on. A
 * navigation from a web view brings its request to dispatch_action_from_webview, which finds the
 * view, the document and the tokens and passes them to admit_action. That decision uses nothing
 * but its arguments and the row table: first who sends what, then the form and keys of the URL. An
 * admitted action goes to the dispatcher kept in the application's states, which
 * install_action_route must have registered before.
 */
#include "desktop_actions/gate.h"

#include <algorithm>

#include "channel_trace.h"
#include "core/desktop_service.h"

namespace qiv {

namespace {

constexpr std::string_view kActionKey = "__qiv_action";
constexpr std::string_view kAnswerIdKey = "__qiv_id";
constexpr std::string_view kTokenKey = "token";
constexpr std::string_view kCommandKey = "command";

bool is_page_side_form(const Url& url) {
  auto host = url.host();
  if (!host) return false;
  if (url.scheme() == "https") {
    // The serialisation test also rules out user info and any port but the default.
    return *host == "qiv-video.localhost" && url.href().starts_with("https://qiv-video.localhost/");
  }
  return url.scheme() == "qiv-video" && *host == "localhost";
}

// The kind becomes the host of the canonical URL, so only lower-case letters and hyphens pass:
// "a:80" or "a/b" would otherwise bring in a port or a path.
bool is_kind_text(std::string_view kind) {
  return !kind.empty() &&
         std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool is_answer_id_text(std::string_view id) {
  return !id.empty() && id.size() <= 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<ActionRequest> read_page_side_form(const Url& url) {
  if (url.path() != "/" || url.fragment()) return std::nullopt;
  if (url.port() || !url.username().empty() || !url.password().empty()) return std::nullopt;

  std::optional<std::string> kind;
  std::optional<std::string> answer_id;
  FormPairs carried;
  for (auto& pair : form_urlencoded_parse(url.query().value_or(""))) {
    if (pair.first == kActionKey) {
      // A second kind spoils the whole URL, so neither the first nor the last one silently wins.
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

  auto action = Url::parse(std::string(ACTION_SCHEME) + "://" + *kind);
  if (!action) return std::nullopt;
  // The query is written anew from the same pairs that go into the request, so the URL and the
  // pairs cannot disagree.
  action->set_query(form_urlencoded_serialize(carried));
  return ActionRequest{std::move(*action), std::move(carried), answer_id.value_or("")};
}

// The value of `name` when it occurs exactly once; none when absent or repeated.
std::optional<std::string_view> single_value(const FormPairs& pairs, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

Err<ActionRefusal> refused(ActionRefusal refusal) { return Err{refusal}; }

}  // namespace

std::optional<ActionRequest> read_action_url(const Url& url) {
  if (is_page_side_form(url)) return read_page_side_form(url);
  if (url.scheme() != ACTION_SCHEME) return std::nullopt;
  FormPairs pairs = form_urlencoded_parse(url.query().value_or(""));
  return ActionRequest{url, std::move(pairs), {}};
}

bool is_traced_refusal(ActionRefusal refusal) {
  switch (refusal) {
    case ActionRefusal::BadShape:
    case ActionRefusal::UnknownKey:
    case ActionRefusal::RepeatedKey:
    case ActionRefusal::MissingKey: return false;
    // Whatever is not listed above is traced, so a reason added to the enum is traced until it is
    // named here.
    default: return true;
  }
}

Result<ActionQuery, ActionRefusal> read_action_query(const ActionRow& row,
                                                     const ActionRequest& action) {
  const Url& url = action.url;
  // An absent host never equals the row's kind, so a URL without one is refused here too.
  if (url.scheme() != ACTION_SCHEME || url.host() != row.kind) return refused(ActionRefusal::NotAnAction);
  if (!url.path().empty() && url.path() != "/") return refused(ActionRefusal::BadShape);
  if (!url.username().empty() || !url.password().empty() || url.fragment())
    return refused(ActionRefusal::BadShape);
  if (row.port == PortRule::Refused && url.port()) return refused(ActionRefusal::BadShape);

  ActionQuery query;
  for (const auto& [key, value] : action.pairs) {
    if (std::find(row.keys.begin(), row.keys.end(), key) == row.keys.end())
      return refused(ActionRefusal::UnknownKey);
    // emplace leaves an existing entry alone and reports false, which is how a key given twice
    // shows up.
    if (!query.emplace(key, value).second) return refused(ActionRefusal::RepeatedKey);
  }
  for (auto key : row.required) {
    if (!query.contains(key)) return refused(ActionRefusal::MissingKey);
  }
  return query;
}

GateDecision admit_action(View sender, const std::optional<Url>& document, ActionRequest action,
                          const ActionTokens& tokens) {
  // This is a view into action.url, so the URL must stay in place while `kind` is in use; only the
  // answer id is moved out at the end.
  auto kind = action.url.host();
  const ActionRow* row = kind ? find_action_row(*kind) : nullptr;
  // The acknowledgements count only with the sign-in record, never through the gate.
  if (row && row->admission != Admission::Token) row = nullptr;

  // Who may send what, first: these refusals of "main" are traced.
  bool local = is_local_view(sender);
  // The content view must pass these checks before its kind is judged: with no document, even an
  // unknown kind is refused as NoDocument.
  if (!local) {
    if (!document) return refused(ActionRefusal::NoDocument);
    if (!kind) return refused(ActionRefusal::NotAnAction);
    if (!is_service_origin_url(*document)) return refused(ActionRefusal::NotPublicOrigin);
  }
  if (action.url.scheme() != ACTION_SCHEME || !kind) return refused(ActionRefusal::NotAnAction);
  if (!row) return refused(ActionRefusal::UnknownKind);
  if (!row->senders.has(sender)) return refused(ActionRefusal::SenderNotAllowed);
  auto token = single_value(action.pairs, kTokenKey);
  // Each side is held to its own token: the local token sent from "main" is refused as BadToken,
  // and so is the content token from the toolbar. A repeated token counts as none, even if both
  // values are right.
  if (!token || *token != (local ? tokens.local : tokens.content)) return refused(ActionRefusal::BadToken);
  // The command rule binds "main" alone; a local view may send the same kind with another command,
  // or with none.
  if (!local && !row->main_command.empty()) {
    auto command = single_value(action.pairs, kCommandKey);
    if (!command || *command != row->main_command) return refused(ActionRefusal::CommandNotAllowed);
  }

  // Then the URL's form and keys.
  auto query = read_action_query(*row, action);
  if (!query) return refused(query.error());
  // The row is a pointer into the constant table, so it stays valid after the request is gone.
  return AdmittedAction{row, sender, std::move(*query), std::move(action.answer_id)};
}

void install_action_route(shell::ShellHooks& hooks, ActionDispatcher dispatch) {
  // The hook set so far is wrapped, not replaced: it runs first and the route is added after it.
  // Assigning a new function without keeping the old one would lose the states registered by it.
  auto registered = std::move(hooks.register_states);
  hooks.register_states = [registered = std::move(registered), dispatch](StateRegistry& states) {
    if (registered) registered(states);
    states.emplace<ActionRoute>(ActionRoute{dispatch});
  };
}

void dispatch_action_from_webview(shell::Application& app, shell::WebView& sender,
                                  ActionRequest action, const shell::NavigationRequest& request) {
  // A view of another label may send nothing.
  auto view = view_of(sender);
  if (!view) return;
  const auto& tokens = app.states().state<ActionTokens>();
  std::optional<Url> document;
  if (*view == View::Main) {
    // The committed document that sent the action, not a load that has only started; before
    // the first load of "main" there is none.
    bool started = app.states().state<DesktopState>().main_load_started.load();
    if (started) {
      // A source URL that is present but cannot be parsed gives no document, and the action is
      // refused; the view's current URL is used only when the source is empty.
      document = request.source_url.empty() ? committed_webview_url(app, sender)
                                            : Url::parse(request.source_url);
    }
  }
  // Copied before the action is moved into the gate, because the trace below still needs the kind;
  // "-" stands for a URL without a host.
  std::string kind(action.url.host().value_or(std::string_view("-")));
  auto decision = admit_action(*view, document, std::move(action), tokens);
  if (!decision) {
    // A local view's action with a wrong token is dropped like any malformed one.
    if (*view == View::Main && is_traced_refusal(decision.error()))
      trace_channel("refused", kind, sender.label());
    return;
  }
  // Without a registered dispatcher an admitted action ends here silently.
  auto* route = app.states().try_state<ActionRoute>();
  if (route && route->dispatch) route->dispatch(app, sender, *decision);
}

}  // namespace qiv
