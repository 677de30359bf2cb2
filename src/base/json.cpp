/*
 * Wraps nlohmann::json so that malformed UTF-8 costs replacement characters instead of exceptions.
 * Text is repaired before parsing, and the writers replace bad bytes again because a value need
 * not have come from the parser.
 */
#include "base/json.h"

namespace qiv {

std::string sanitize_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    // The second byte's range depends on the lead byte: the limits for E0 and F0 shut out overlong
    // forms, ED surrogates, and F4 code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Maximal subpart replacement: consume the valid prefix of a broken sequence as one U+FFFD.
    size_t j = 1;
    bool valid = true;
    for (; j < len; ++j) {
      if (i + j >= n) {
        valid = false;
        break;
      }
      auto cc = static_cast<unsigned char>(in[i + j]);
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Here j counts the bytes that fitted, so the byte that broke the sequence is examined
      // afresh: E2 82 41 gives one U+FFFD and then "A".
      out.append(kReplacement);
      i += j;
    }
  }
  return out;
}

std::optional<Json> parse_json(std::string_view text) {
  std::string clean = sanitize_utf8(text);
  Json value = Json::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<uint64_t> json_unsigned(const Json& value) {
  // Tested first because values above the int64_t maximum would not survive the signed path below,
  // which serves non-negative numbers stored as signed. A float such as 1.0 gives nullopt.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace qiv
