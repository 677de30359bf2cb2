#pragma once
// JSON helpers. nlohmann::json keeps object keys in a std::map, so objects we assemble key by
// key come out in ascending byte order. Text from files and pages may hold invalid UTF-8: it is
// replaced with U+FFFD, never thrown.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qiv {

using Json = nlohmann::json;

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Parses text as JSON; nullopt when it is not JSON. Invalid UTF-8 is replaced first.
std::optional<Json> parse_json(std::string_view text);
// Compact form, as page-event details are written.
std::string to_compact_json(const Json& value);
// Two-space indentation, no final line feed, as settings files are written.
std::string to_pretty_json(const Json& value);
// A JSON string literal for embedding in scripts ("..." with escapes).
std::string json_quote(std::string_view text);
// True when the value is an integer without fraction or exponent and not negative.
std::optional<uint64_t> json_unsigned(const Json& value);

}  // namespace qiv
