#pragma once
// Action URLs and the gate. Pages send an action by navigating their top document to one of two
// page-side forms, or to the canonical form qiv-video-action://<kind>?token=…&…;
// `read_action_url` reads either. The gate decides once, by the sending view, its document, the
// kind's row of the vocabulary, the token, the URL's shape and the keys, whether the action goes
// on to the dispatcher, and names the reason when it does not. The query is decoded once, where
// the action URL is first read.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "core/desktop_state.h"
#include "desktop_actions/query.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"
#include "shell/shell.h"

namespace qiv {

// An action URL read, its kind not yet looked up: the canonical URL and its query's decoded
// pairs, in order.
struct ActionRequest {
  Url url;
  FormPairs pairs;
  // The sending page's id for this action (1 to 16 lower-case hexadecimal digits), echoed in
  // the answer and used for nothing else; empty when it sent none. Only the page-side forms
  // carry one: in the canonical form `__qiv_id` is a key like any other.
  std::string answer_id;
};

// https://qiv-video.localhost/?__qiv_action=KIND&… or qiv-video://localhost/?__qiv_action=KIND&…
// → qiv-video-action://KIND?… with the other pairs in their order, and the answer id
// (`__qiv_id`, at most once) taken out; a URL of the scheme qiv-video-action as it is. None for
// anything else, and for a page-side form that is not well made.
std::optional<ActionRequest> read_action_url(const Url& url);

// Why the gate refused an action.
enum class ActionRefusal : uint8_t {
  NoDocument,        // the content view has shown no document yet
  NotAnAction,       // not the scheme qiv-video-action with a kind
  NotPublicOrigin,   // the content view does not show the public origin
  UnknownKind,       // no kind of the vocabulary the token admits
  SenderNotAllowed,  // the kind's row does not list the sending view
  BadToken,          // the sender's own token is missing, repeated or another
  CommandNotAllowed, // a command the content view may not send
  BadShape,          // a path, user info, fragment, or a port where the kind refuses one
  UnknownKey,        // a key the kind does not have
  RepeatedKey,       // a key given twice
  MissingKey,        // a key the kind requires is absent
};

// Whether a refusal of "main" is traced: those of who sent what, not those of the URL's form.
bool is_traced_refusal(ActionRefusal refusal);

// An action the gate let through: its row, the sending view, its checked query (the token
// among the keys, the sender's own) and the answer id.
struct AdmittedAction {
  const ActionRow* row = nullptr;
  View sender = View::Main;
  ActionQuery query;
  std::string answer_id;
};

// The gate's decision: an admitted action or the reason it was refused.
using GateDecision = Result<AdmittedAction, ActionRefusal>;

// The shape and keys of an action for its row: the path "" or "/", no user info and no
// fragment, no port unless the row ignores one, only the row's keys, each at most once, and
// every key the row requires. The query as a map, or the reason it was refused.
Result<ActionQuery, ActionRefusal> read_action_query(const ActionRow& row,
                                                     const ActionRequest& action);

// The gate's decision, pure. `document` is the committed URL of the document the sending view
// shows (none when unknown). The toolbar and the sidebar pass with the local token, once; "main"
// only with a kind its row lets it send, while it shows the public origin and with the content
// token, once, which a frame of another origin cannot know.
GateDecision admit_action(View sender, const std::optional<Url>& document, ActionRequest action,
                          const ActionTokens& tokens);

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
