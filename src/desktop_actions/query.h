#pragma once
// Reading action URLs: the kind test, the query restricted to the kind's keys, the token test
// and the enumerated values. A rejected URL, query or value is "nothing"; handlers drop it.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "desktop_state.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr std::string_view ACTION_SCHEME = "qiv-video-action";

using ActionQuery = std::map<std::string, std::string, std::less<>>;
using AllowedKeys = std::initializer_list<std::string_view>;

// Scheme qiv-video-action, host == kind, path "" or "/", no user info, no fragment (any port).
bool is_action_url_of_kind(const Url& url, std::string_view kind);
// The query as a map of allowed keys, each at most once; none otherwise. Ignores the rest of
// the URL.
std::optional<ActionQuery> collect_action_query(const Url& url, AllowedKeys allowed);
// The kind test without a port, then the query.
std::optional<ActionQuery> parse_action_query(const Url& url, std::string_view kind,
                                              AllowedKeys allowed);
// The query's token equals the local token.
bool check_action_token(shell::Application& app, const ActionQuery& query);
bool check_action_token(const ActionTokens& tokens, const ActionQuery& query);

// Reads a value of the query; none when absent.
std::optional<std::string_view> query_value(const ActionQuery& query, std::string_view key);

std::optional<bool> parse_bool_param(std::string_view value);
std::optional<bool> parse_optional_bool(std::optional<std::string_view> value);
std::optional<ChromeTheme> parse_theme(std::string_view value);
std::optional<ChromeLayout> parse_layout(std::string_view value);

}  // namespace qiv
