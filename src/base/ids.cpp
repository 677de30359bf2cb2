/*
 * Draws 16 bytes from the system random source and turns them into version 4 UUID text, stopping
 * the process if no bytes come.
 */
#include "base/ids.h"

#include <unistd.h>

#include <cerrno>

#include "base/expect.h"
#include "base/files.h"

namespace qiv {

std::array<uint8_t, 16> random_uuid_bytes() {
  std::array<uint8_t, 16> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    fail_fast("could not retrieve random bytes for uuid: " + errno_text(errno));
  }
  return bytes;
}

std::string format_uuid_v4(std::array<uint8_t, 16> b, bool hyphens) {
  // Overwrites six of the 128 bits: 0xFF in byte 6 becomes 0x4F, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Breaking before these bytes groups the digits 8-4-4-4-12.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string uuid_v4_simple() { return format_uuid_v4(random_uuid_bytes(), false); }
std::string uuid_v4_hyphenated() { return format_uuid_v4(random_uuid_bytes(), true); }

}  // namespace qiv
