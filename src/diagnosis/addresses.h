#pragma once
// The diagnosis's address rules: reading IP address texts, ordering what the resolver found and
// telling public addresses from private and special ones.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv {

inline constexpr size_t DIAGNOSIS_MAX_ADDRESSES = 16;
inline constexpr size_t PUBLIC_IP_TEXT_LIMIT = 64;

// One parsed address: family, bytes (4 or 16) and the standard text.
struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  std::string text;

  auto key() const { return std::pair(v6, bytes); }
};
// Dotted decimal for IPv4 (no octal, hex or short forms), or IPv6; none for anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);
bool is_public_ip(const IpAddress& address);

// The resolved addresses as the report lists them: distinct, IPv4 first, each family ascending,
// at most 16; `truncated` when more were found. Texts that are no IP address are dropped.
struct SortedAddresses {
  std::vector<std::string> addresses;
  bool truncated = false;
};
SortedAddresses sort_addresses(const std::vector<std::string>& resolved);

// The exclusions of private, shared, loopback, link-local, documentation and multicast ranges.
bool is_public_ip_address(std::string_view text);
// The IP-echo answer: a JSON object whose "ip" is a public address of at most 64 bytes; the
// address in its standard text form, or none.
std::optional<std::string> parse_public_ip_answer(std::string_view body);

}  // namespace qiv
