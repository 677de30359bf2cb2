#pragma once
// Small readers of texts that come from pages, files and servers.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qiv {

// An optional "+", then decimal digits only, within 64 bits; none for anything else.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace qiv
