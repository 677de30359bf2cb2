#pragma once
// Hands an action URL to the dispatcher as the gate does once it has admitted it: the query
// decoded once and read for its kind's row and sender (its shape, keys and required keys), the
// token taken as checked.
#include <optional>

#include "base/url.h"
#include "desktop_actions/gate.h"
#include "policy/desktop_dispatch.h"
#include "shell/shell.h"

namespace qiv {

// An action URL as the reader hands on one in the canonical form, whatever its form.
inline ActionRequest canonical_request(const Url& action) {
  return ActionRequest{action, form_urlencoded_parse(action.query().value_or("")), {}};
}

// The query the gate hands on for the URL's kind; none when its shape or keys are refused.
inline std::optional<ActionQuery> checked_query(const Url& action) {
  const ActionRow* row = find_action_row(action.host().value_or(std::string_view()));
  if (!row) return std::nullopt;
  auto query = read_action_query(*row, canonical_request(action));
  if (!query) return std::nullopt;
  return std::move(*query);
}

inline void dispatch_admitted(shell::Application& app, shell::WebView& sender, const Url& action) {
  const ActionRow* row = find_action_row(action.host().value_or(std::string_view()));
  auto view = view_of(sender);
  if (!row || !view || !row->senders.has(*view)) return;
  auto query = read_action_query(*row, canonical_request(action));
  if (!query) return;
  dispatch_action(app, sender, AdmittedAction{row, *view, std::move(*query), {}});
}

}  // namespace qiv
