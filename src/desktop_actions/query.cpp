/*
 * Reads values out of an action's decoded query, with none standing both for an absent key and for
 * a word that is not accepted.
 */
#include "desktop_actions/query.h"

namespace qiv {

std::optional<std::string_view> query_value(const ActionQuery& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  // The view points into the map's own string, so it must not outlive the query.
  return std::string_view(it->second);
}

std::optional<bool> parse_bool_param(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

std::optional<bool> parse_optional_bool(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return parse_bool_param(*value);
}

}  // namespace qiv
