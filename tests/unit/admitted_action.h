#pragma once
// Hands an action URL to the dispatcher as the gate does once it has admitted it: the query
// decoded once, the token taken as checked.
#include <optional>

#include "base/url.h"
#include "desktop_dispatch.h"
#include "shell/shell.h"

namespace qiv {

inline AdmittedAction admitted(const Url& action) {
  return AdmittedAction{action, form_urlencoded_parse(action.query().value_or(""))};
}

inline void dispatch_admitted(shell::Application& app, shell::WebView& sender, const Url& action) {
  dispatch_action(app, sender, admitted(action));
}

// The query the dispatcher hands the kind's handler; none when its shared checks drop it.
inline std::optional<ActionQuery> checked_query(const Url& action) {
  const ActionKind* kind = find_action_kind(action.host().value_or(std::string_view()));
  if (!kind) return std::nullopt;
  return read_action(*kind, admitted(action));
}

}  // namespace qiv
