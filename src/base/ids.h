#pragma once
// Random ids and tokens from the system's random source, and the check of a UUID given.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qiv {

// 16 random bytes from getentropy; stops the process when the source fails.
std::array<uint8_t, 16> random_uuid_bytes();
// A version 4 UUID as 32 lower-case hexadecimal digits.
std::string uuid_v4_simple();
// A version 4 UUID in the hyphenated lower-case form.
std::string uuid_v4_hyphenated();
// Formats 16 bytes with the version 4 and variant bits set.
std::string format_uuid_v4(std::array<uint8_t, 16> bytes, bool hyphens);
// The text unchanged when it is a UUID (32 hex digits, hyphenated, in braces or as a urn).
std::optional<std::string> keep_uuid_param(std::optional<std::string> text);

}  // namespace qiv
