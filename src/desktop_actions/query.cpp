#include "desktop_actions/query.h"

#include <algorithm>

namespace qiv {

namespace {

bool path_is_root_or_empty(const Url& url) {
  auto path = url.path();
  return path.empty() || path == "/";
}

bool kind_shape_matches(const Url& url, std::string_view kind) {
  if (url.scheme() != ACTION_SCHEME) return false;
  auto host = url.host();
  if (!host || *host != kind) return false;
  if (!path_is_root_or_empty(url)) return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  return !url.fragment().has_value();
}

}  // namespace

bool is_action_url_of_kind(const Url& url, std::string_view kind) {
  return kind_shape_matches(url, kind);
}

std::optional<ActionQuery> collect_action_query(const Url& url, AllowedKeys allowed) {
  ActionQuery map;
  auto query = url.query();
  if (!query) return map;
  for (auto& [key, value] : form_urlencoded_parse(*query)) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return std::nullopt;
    if (!map.emplace(std::move(key), std::move(value)).second) return std::nullopt;
  }
  return map;
}

std::optional<ActionQuery> parse_action_query(const Url& url, std::string_view kind,
                                              AllowedKeys allowed) {
  if (!kind_shape_matches(url, kind) || url.port()) return std::nullopt;
  return collect_action_query(url, allowed);
}

bool check_action_token(const ActionTokens& tokens, const ActionQuery& query) {
  auto it = query.find("token");
  return it != query.end() && it->second == tokens.local;
}

bool check_action_token(shell::Application& app, const ActionQuery& query) {
  return check_action_token(app.states().state<ActionTokens>(), query);
}

std::optional<std::string_view> query_value(const ActionQuery& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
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

std::optional<ChromeTheme> parse_theme(std::string_view value) {
  if (value == "dark") return ChromeTheme::Dark;
  if (value == "light") return ChromeTheme::Light;
  return std::nullopt;
}

std::optional<ChromeLayout> parse_layout(std::string_view value) {
  if (value == "expanded") return ChromeLayout::Expanded;
  if (value == "collapsed") return ChromeLayout::Collapsed;
  if (value == "minimal") return ChromeLayout::Minimal;
  if (value == "immersive") return ChromeLayout::Immersive;
  return std::nullopt;
}

}  // namespace qiv
