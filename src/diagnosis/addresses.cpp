/*
 * Address texts are turned into raw bytes by parse_ip_address, and the other functions judge,
 * order and compare those bytes rather than the text. Two spellings of one address therefore count
 * as one, and what is handed back is text written from the bytes, not the input. Nothing here
 * keeps state or touches the network.
 */
#include "diagnosis/addresses.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/json.h"

namespace qiv {

namespace {

bool is_public_v4(const unsigned char* b) {
  unsigned a0 = b[0], a1 = b[1], a2 = b[2];
  if (a0 == 0 || a0 == 10 || a0 == 127 || a0 >= 224) return false;
  if ((a0 == 169 && a1 == 254) || (a0 == 192 && a1 == 168)) return false;
  if (a0 == 172 && a1 >= 16 && a1 <= 31) return false;
  if (a0 == 100 && a1 >= 64 && a1 <= 127) return false;
  if (a0 == 198 && (a1 == 18 || a1 == 19)) return false;
  if (a0 == 192 && a1 == 0 && (a2 == 0 || a2 == 2)) return false;
  if (a0 == 198 && a1 == 51 && a2 == 100) return false;
  if (a0 == 203 && a1 == 0 && a2 == 113) return false;
  return true;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string s(text);
  IpAddress a;
  char out[INET6_ADDRSTRLEN] = {};
  // inet_pton takes dotted decimal only for IPv4: no octal, hex or short forms.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    inet_ntop(AF_INET, a.bytes.data(), out, sizeof out);
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    inet_ntop(AF_INET6, a.bytes.data(), out, sizeof out);
  } else {
    return std::nullopt;
  }
  a.text = out;
  return a;
}

bool is_public_ip(const IpAddress& a) {
  const auto& b = a.bytes;
  if (!a.v6) return is_public_v4(b.data());
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) &&
                b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) return is_public_v4(b.data() + 12);
  bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
  if (zero_head && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  if (b[0] == 0xFF || b[0] == 0xFC || b[0] == 0xFD) return false;
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return false;  // fe80::/9
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;
  return true;
}

SortedAddresses sort_addresses(const std::vector<std::string>& resolved) {
  std::vector<IpAddress> parsed;
  for (const auto& text : resolved) {
    if (auto a = parse_ip_address(text)) parsed.push_back(std::move(*a));
  }
  std::sort(parsed.begin(), parsed.end(),
            [](const IpAddress& a, const IpAddress& b) { return a.key() < b.key(); });
  // std::unique drops only neighbouring duplicates, so the sort must come first. Truncation is
  // judged after this step: 17 texts with one repeat leave 16 and are not truncated.
  parsed.erase(std::unique(parsed.begin(), parsed.end(),
                           [](const IpAddress& a, const IpAddress& b) { return a.key() == b.key(); }),
               parsed.end());
  SortedAddresses out;
  out.truncated = parsed.size() > DIAGNOSIS_MAX_ADDRESSES;
  for (size_t i = 0; i < parsed.size() && i < DIAGNOSIS_MAX_ADDRESSES; ++i)
    out.addresses.push_back(parsed[i].text);
  return out;
}

bool is_public_ip_address(std::string_view text) {
  auto a = parse_ip_address(text);
  return a && is_public_ip(*a);
}

std::optional<std::string> parse_public_ip_answer(std::string_view body) {
  auto json = parse_json(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto ip = json->find("ip");
  if (ip == json->end() || !ip->is_string()) return std::nullopt;
  const auto& text = ip->get_ref<const std::string&>();
  if (text.size() > PUBLIC_IP_TEXT_LIMIT) return std::nullopt;
  auto address = parse_ip_address(text);
  if (!address || !is_public_ip(*address)) return std::nullopt;
  return address->text;
}

}  // namespace qiv
