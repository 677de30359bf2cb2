#pragma once
// The checked query of an action and its enumerated values. The gate and the dispatcher have
// already checked the kind, the keys (each at most once), the token and the sender; a handler
// reads the values and applies only its own rules. A rejected value is "nothing".
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qiv {

inline constexpr std::string_view ACTION_SCHEME = "qiv-video-action";

using ActionQuery = std::map<std::string, std::string, std::less<>>;

// Reads a value of the query; none when absent.
std::optional<std::string_view> query_value(const ActionQuery& query, std::string_view key);

// The values of the keys a handler needs, in the order asked; none when one of them is absent.
// The token is the gate's: a handler asks only for its own keys.
template <size_t N>
std::optional<std::array<std::string_view, N>> required_values(
    const ActionQuery& query, const std::string_view (&keys)[N]) {
  std::array<std::string_view, N> values;
  for (size_t i = 0; i < N; ++i) {
    auto value = query_value(query, keys[i]);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return values;
}

std::optional<bool> parse_bool_param(std::string_view value);
std::optional<bool> parse_optional_bool(std::optional<std::string_view> value);

}  // namespace qiv
