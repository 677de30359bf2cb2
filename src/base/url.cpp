/*
 * Turns text into a normalised URL record, with form encoding and host conversion beside it.
 * Url::parse trims and cleans the input, then UrlBuilder::parse walks it as a state machine,
 * filling separate component strings, with a base URL supplying what a relative reference leaves
 * out. build() joins those strings into one href_ and records offsets, by which the accessors
 * slice it. An edit to href_ must therefore move the later offsets too, as set_query does.
 * Percent-encoding happens during parsing, through one table of bit sets, so build() only
 * concatenates.
 */
#include "base/url.h"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <utility>

namespace qiv {
namespace {

// Stands for the end of input. Bytes are widened through unsigned char to 0..255 before they are
// compared with it, so -1 cannot collide with one, and it fails each character class test below.
constexpr int kEof = -1;

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_value(int c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
constexpr char to_lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// ---- Percent-encoding ----------------------------------------------------------------------

// One bit per percent-encode set. Each set is a superset of the one it is defined from, so a
// byte's bits are filled in from the widest set it first appears in.
enum EncodeSet : uint8_t {
  kC0ControlSet = 1 << 0,
  kFragmentSet = 1 << 1,
  kQuerySet = 1 << 2,
  kSpecialQuerySet = 1 << 3,
  kPathSet = 1 << 4,
  kUserinfoSet = 1 << 5,
  kComponentSet = 1 << 6,
  kFormSet = 1 << 7,
};

// Built at compile time. A byte needs escaping for a set when its entry has that set's bit, so one
// lookup and one mask answer the question for whichever set is asked about.
constexpr std::array<uint8_t, 256> kEncodeTable = [] {
  std::array<uint8_t, 256> t{};
  // These names stack the sets: each adds its own bits to those of the wider sets, so listing a
  // character once marks it for the set named and for those built on it.
  constexpr uint8_t from_component = kComponentSet | kFormSet;
  constexpr uint8_t from_userinfo = kUserinfoSet | from_component;
  constexpr uint8_t from_path = kPathSet | from_userinfo;
  constexpr uint8_t from_query = kQuerySet | kSpecialQuerySet | from_path;
  auto add = [&t](std::string_view chars, uint8_t sets) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  for (int b = 0; b < 256; ++b) {
    // Controls, DEL and bytes from 0x80 up are in all eight sets, so a non-ASCII character comes
    // out as one escape per byte: U+00E9 is C3 A9 and becomes %C3%A9.
    if (b < 0x20 || b > 0x7E) t[b] = 0xFF;
  }
  add(" \"<>", kFragmentSet | from_query);
  add("`", kFragmentSet | from_path);
  add("#", from_query);
  add("'", kSpecialQuerySet | kFormSet);
  add("?{}", from_path);
  add("/:;=@[\\]^|", from_userinfo);
  add("$%&+,", from_component);
  add("!()~", kFormSet);
  return t;
}();

constexpr char kHexUpper[] = "0123456789ABCDEF";

inline void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  if (kEncodeTable[b] & set) {
    out.push_back('%');
    out.push_back(kHexUpper[b >> 4]);
    out.push_back(kHexUpper[b & 0xF]);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

// Copies unescaped stretches in one append. With "a b" and kQuerySet, the space at index 1 flushes
// "a", adds %20 and moves run to 2; the tail "b" follows after the loop. '%' is only in the
// component and form sets, so with the others text that is already encoded is not encoded twice.
void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (kEncodeTable[b] & set) {
      out.append(in.data() + run, i - run);
      const char escape[3] = {'%', kHexUpper[b >> 4], kHexUpper[b & 0xF]};
      out.append(escape, 3);
      run = i + 1;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

// Index of the first byte at or after from for which stop holds, or in.size().
template <class Stop>
size_t scan_until(std::string_view in, size_t from, Stop stop) {
  while (from < in.size() && !stop(in[from])) ++from;
  return from;
}

// A '%' without two hex digits after it is copied as it stands: "%4" and "%zz" come back unchanged
// while "%41" gives "A". The result may be invalid UTF-8, which the callers check or repair
// themselves.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- UTF-8 ---------------------------------------------------------------------------------

// Length of the sequence at s[i] as the WHATWG UTF-8 decoder consumes it; *valid tells
// whether it is a code point or one U+FFFD (a maximal ill-formed subpart).
size_t utf8_step(std::string_view s, size_t i, bool* valid) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *valid = true;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // After E0 a byte below A0 would be an overlong form of a shorter sequence; after ED one above
    // 9F would encode a surrogate.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    // After F0 a byte below 90 would be overlong; after F4 one above 8F would pass U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *valid = false;
    return 1;
  }
  for (size_t j = 1; j <= need; ++j) {
    if (i + j >= s.size()) {
      *valid = false;
      return j;
    }
    const auto c = static_cast<unsigned char>(s[i + j]);
    if (c < lo || c > hi) {
      *valid = false;
      // The offending byte is left out of the length and gets read afresh: in E2 82 41 the step is
      // 2, giving one U+FFFD and then "A".
      return j;
    }
    // The narrowed range applies to the first continuation byte only.
    lo = 0x80;
    hi = 0xBF;
  }
  *valid = true;
  return need + 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool valid;
    i += utf8_step(s, i, &valid);
    if (!valid) return false;
  }
  return true;
}

// Appends s with every invalid sequence replaced by U+FFFD; drop_tab_newline also leaves out
// ASCII tab, LF and CR.
void append_utf8_replacing(std::string& out, std::string_view s, bool drop_tab_newline) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!(drop_tab_newline && (c == '\t' || c == '\n' || c == '\r'))) out.push_back(c);
      ++i;
      continue;
    }
    bool valid;
    const size_t len = utf8_step(s, i, &valid);
    if (valid) {
      out.append(s.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += len;
  }
}

bool has_tab_or_newline(std::string_view s) {
  for (char c : s) {
    if (c == '\t' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// ---- Schemes -------------------------------------------------------------------------------

enum class Scheme : uint8_t { kOther, kHttp, kHttps, kWs, kWss, kFtp, kFile };

Scheme classify_scheme(std::string_view s) {
  if (s == "http") return Scheme::kHttp;
  if (s == "https") return Scheme::kHttps;
  if (s == "ws") return Scheme::kWs;
  if (s == "wss") return Scheme::kWss;
  if (s == "ftp") return Scheme::kFtp;
  if (s == "file") return Scheme::kFile;
  return Scheme::kOther;
}

std::optional<uint16_t> default_port(Scheme s) {
  switch (s) {
    case Scheme::kHttp:
    case Scheme::kWs:
      return 80;
    case Scheme::kHttps:
    case Scheme::kWss:
      return 443;
    case Scheme::kFtp:
      return 21;
    default:
      return std::nullopt;
  }
}

// ---- Hosts ---------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Also refuses '%', so a host that still holds an escape after the one decoding pass fails rather
// than being decoded again: "%2541" becomes "%41" and is turned down.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser; values beyond 32 bits are clamped to 2^32, which every caller rejects.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A leading zero means octal, so "010" is 8 and "08" is refused. A lone "0" has no second
    // character and stays decimal.
    radix = 8;
    s.remove_prefix(1);
  }
  constexpr uint64_t kTooBig = uint64_t{1} << 32;
  uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping keeps the next multiplication far from overflow, at most 2^32 * 16 + 15, however
    // long the text is.
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

// Decides whether a domain is to be read as an IPv4 address.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
  } else if (s.empty()) {
    return false;
  }
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, and the last fills the bytes the others leave. "192.168.257" has three,
// so 257 covers two bytes and the result is 192.168.1.1.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  std::array<std::string_view, 4> parts;
  size_t count = 0;
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    // Checked before storing, so a fifth part fails instead of writing past the array.
    if (count == parts.size()) return std::nullopt;
    parts[count++] = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::array<uint64_t, 4> numbers{};
  for (size_t i = 0; i < count; ++i) {
    const auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const uint64_t last = numbers[count - 1];
  // The last part has 5 - count bytes: three parts leave two, so it must stay below 2^16. With one
  // part the limit is 2^32, which also turns away clamped values.
  if (last >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  uint64_t address = last;
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

void append_number(std::string& out, uint32_t value, int base = 10) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, base);
  out.append(buf, r.ptr);
}

void serialize_ipv4(uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    append_number(out, (address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
}

using Ipv6 = std::array<uint16_t, 8>;

// Takes the text between the brackets. piece is the index of the next 16-bit group to fill;
// compress is the index just after the zero group that "::" reserves, or -1. Groups after "::" are
// first stored right behind it and moved to the end once their number is known.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const auto at = [&in](size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are the first decimal part, so step back and read them again
      // in base 10.
      p -= length;
      // The dotted form fills two groups, so it can begin at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A colon with nothing behind it, as in "1:2:", is refused. "1::" passes, since the "::"
      // branch above takes the second colon.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    // The number of groups found after "::", which are swapped to the end from the last one
    // backwards. "1::2" first holds 1, 0, 2 with compress 2 and piece 3, so one swap moves the 2
    // from index 2 to 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const Ipv6& address, std::string& out) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting at 1 keeps a single zero group from being compressed, and the strict comparison below
  // lets the first of equal runs win.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      compress = i;
      best_length = j - i;
    }
    i = j;
  }
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The previous group already wrote one colon, so one more completes the pair; at the very
      // start both are needed. 1:0:0:2:0:0:0:3 comes out as "1:0:0:2::3".
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    append_number(out, address[i], 16);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ICU's UTS #46 objects are immutable and safe to share between threads.
const UIDNA* uts46(bool be_strict) {
  // The objects are opened on first use and kept for the life of the process; C++ initialises
  // local statics once even with several threads. A failed open leaves a null pointer, with which
  // icu_to_ascii gives none.
  static const auto open = [](bool strict) -> const UIDNA* {
    uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                       UIDNA_NONTRANSITIONAL_TO_UNICODE;
    if (strict) options |= UIDNA_USE_STD3_RULES;
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(options, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  };
  static const UIDNA* const lenient = open(false);
  static const UIDNA* const strict = open(true);
  return be_strict ? strict : lenient;
}

std::optional<std::string> icu_to_ascii(std::string_view domain, bool be_strict) {
  const UIDNA* idna = uts46(be_strict);
  if (idna == nullptr || domain.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  // ICU always reports hyphen placement; the URL rules turn that check off. Empty labels and
  // DNS lengths only count in strict mode.
  uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                     UIDNA_ERROR_HYPHEN_3_4;
  if (!be_strict) {
    ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  }
  // A guess at the size. If it is too small, ICU reports overflow together with the full length
  // needed, and the second pass runs with exactly that.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
        static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    // status tells of a failed call, info.errors of a faulty domain, so both are looked at. Only
    // the bits not waived above count.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return std::nullopt;
}

// True when some '.'-separated label starts with "xn--" in any case.
bool has_ace_label(std::string_view s) {
  for (size_t start = 0; start < s.size();) {
    if (s.size() - start >= 4 && (s[start] | 0x20) == 'x' && (s[start + 1] | 0x20) == 'n' &&
        s[start + 2] == '-' && s[start + 3] == '-') {
      return true;
    }
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Hosts of non-special schemes keep their case and their '%' escapes; only controls and non-ASCII
// bytes get encoded. Empty input passes and gives an empty host. out is written only after the
// whole input has been accepted.
bool parse_opaque_host(std::string_view input, std::string& out) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return false;
  }
  out.clear();
  append_encoded(out, input, kC0ControlSet);
  return true;
}

// The host parser: writes the serialised host to out.
bool parse_host(std::string_view input, bool is_opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return false;
    out.clear();
    serialize_ipv6(*address, out);
    return true;
  }
  if (is_opaque) return parse_opaque_host(input, out);
  auto ascii = input.find('%') == std::string_view::npos
                   ? domain_to_ascii(input, false)
                   : domain_to_ascii(percent_decode(input), false);
  if (!ascii) return false;
  // Tested after decoding and conversion, so other spellings count too: "%31.1" becomes "1.1",
  // which is 1.0.0.1. A name that ends in a number but does not parse is an error, not a domain.
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return false;
    out.clear();
    serialize_ipv4(*address, out);
    return true;
  }
  out = std::move(*ascii);
  return true;
}

// ---- Paths ---------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// "%2e" in either case: an encoded '.'.
bool is_dot_2e(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || is_dot_2e(s); }

// The length settles which spellings are possible: ".." has 2 characters, one encoded dot makes 4,
// two make 6. So "%2E." and ".%2e" both climb a level.
bool is_double_dot_segment(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_dot_2e(s.substr(1))) || (s[3] == '.' && is_dot_2e(s.substr(0, 3)));
    case 6:
      return is_dot_2e(s.substr(0, 3)) && is_dot_2e(s.substr(3));
    default:
      return false;
  }
}

// The first segment of a serialised list path ("/a/b" gives "a").
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

}  // namespace

// A URL record while it is being parsed. A list path is kept serialised: every segment
// preceded by '/', so the empty list is "" and a single empty segment is "/".
struct UrlBuilder {
  std::string scheme;
  Scheme kind = Scheme::kOther;
  std::string username, password;
  bool has_host = false;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
  bool opaque_path = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  bool special() const { return kind != Scheme::kOther; }

  // The one place that sets scheme and kind, so the two stay in step and special() can rely on
  // kind.
  void set_scheme(std::string_view s) {
    scheme.assign(s);
    kind = classify_scheme(scheme);
  }

  void copy_authority(const Url& base) {
    username.assign(base.username());
    password.assign(base.password());
    const auto h = base.host();
    has_host = h.has_value();
    host.assign(h.value_or(""));
    port = base.port();
  }

  void copy_query(const Url& base) {
    const auto q = base.query();
    has_query = q.has_value();
    query.assign(q.value_or(""));
  }

  void start_query() {
    has_query = true;
    query.clear();
  }

  void start_fragment() {
    has_fragment = true;
    fragment.clear();
  }

  // Removes the last segment: "/a/b" becomes "/a" and "/a" becomes "". In a file URL a lone drive
  // stays, so ".." cannot climb above "/C:". An empty path is left alone, so surplus ".." segments
  // have no effect.
  void shorten_path() {
    if (path.empty()) return;
    const size_t last = path.rfind('/');
    if (kind == Scheme::kFile && last == 0 && is_normalized_windows_drive_letter(path.substr(1))) {
      return;
    }
    path.resize(last);
  }

  bool parse(std::string_view in, const Url* base);
  Url build() const;
};

// Runs one state per turn on the character at p, then steps forward. A state that wants its
// successor to see the same character decrements p first, so p can reach -1 and has to be signed.
// States that copy a whole run leave p on its last character. False means failure and leaves the
// builder half filled. Fields are not reset at the start, so each parse needs a new builder.
bool UrlBuilder::parse(std::string_view in, const Url* base) {
  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
    kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost,
    kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
  };
  const auto n = static_cast<ptrdiff_t>(in.size());
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  ptrdiff_t p = 0;
  const auto next_is = [&](char ch) { return p + 1 < n && in[p + 1] == ch; };
  const bool base_is_file = base != nullptr && base->scheme() == "file";

  for (;;) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          set_scheme(buffer);
          buffer.clear();
          if (kind == Scheme::kFile) {
            state = State::kFile;
          } else if (special() && base != nullptr && base->scheme() == scheme) {
            // Same scheme as the base: without two slashes, as in "http:x", the rest is read as
            // relative to it.
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (next_is('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over from the first code point.
          buffer.clear();
          state = State::kNoScheme;
          // The step at the end of the loop brings this to 0. "a/b" takes this way, as 'a' looks
          // like a scheme until the slash.
          p = -1;
        }
        break;

      case State::kNoScheme:
        // Without a scheme a base is required, and one with an opaque path has no segments to
        // resolve against, so it accepts only a fragment.
        if (base == nullptr || (base->has_opaque_path() && c != '#')) return false;
        if (base->has_opaque_path()) {
          set_scheme(base->scheme());
          path.assign(base->path());
          opaque_path = true;
          copy_query(*base);
          start_fragment();
          state = State::kFragment;
        } else {
          state = base_is_file ? State::kFile : State::kRelative;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && next_is('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        set_scheme(base->scheme());
        if (c == '/' || (special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(*base);
          path.assign(base->path());
          copy_query(*base);
          if (c == '?') {
            start_query();
            state = State::kQuery;
          } else if (c == '#') {
            start_fragment();
            state = State::kFragment;
          } else if (c != kEof) {
            has_query = false;
            query.clear();
            shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority(*base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // Missing or single slashes are tolerated after a special scheme, so "http:h" and
        // "http:/h" without a base still reach the authority.
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // An earlier '@' belongs to the user information after all.
          if (at_sign_seen) (password_token_seen ? password : username).append("%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' separates; later ones belong to the password and are escaped as
            // %3A. With "u:p@q@h" the second '@' adds "%40" to the password and then "q", giving
            // "p%40q" and host "h".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? password : username,
                           static_cast<unsigned char>(ch), kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          // The buffer turned out to be host and port, not user information, so go back to its
          // start and let the host state read it. It holds raw input here, so its size is the
          // distance; the extra 1 cancels the step at the end of the loop.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          // Copy the run of ordinary characters at once.
          const size_t end = scan_until(in, static_cast<size_t>(p), [this](char ch) {
            return ch == '@' || ch == '/' || ch == '?' || ch == '#' || (ch == '\\' && special());
          });
          buffer.append(in.substr(static_cast<size_t>(p), end - static_cast<size_t>(p)));
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          if (!parse_host(buffer, !special(), host)) return false;
          has_host = true;
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return false;
          if (!parse_host(buffer, !special(), host)) return false;
          has_host = true;
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // Scanning starts one past p because the character at p may itself be a bracket, at
          // which the scan would stop without moving.
          const size_t end = scan_until(in, static_cast<size_t>(p) + 1, [this](char ch) {
            return ch == ':' || ch == '/' || ch == '?' || ch == '#' || ch == '[' || ch == ']' ||
                   (ch == '\\' && special());
          });
          buffer.append(in.substr(static_cast<size_t>(p), end - static_cast<size_t>(p)));
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<uint32_t>(d - '0');
              // Checked at each digit, so value cannot overflow however many digits follow.
              if (value > 65535) return false;
            }
            const auto port_value = static_cast<uint16_t>(value);
            if (default_port(kind) == port_value) {
              port.reset();
            } else {
              port = port_value;
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return false;
        }
        break;

      case State::kFile:
        set_scheme("file");
        has_host = true;
        host.clear();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base_is_file) {
          const auto h = base->host();
          has_host = h.has_value();
          host.assign(h.value_or(""));
          path.assign(base->path());
          copy_query(*base);
          if (c == '?') {
            start_query();
            state = State::kQuery;
          } else if (c == '#') {
            start_fragment();
            state = State::kFragment;
          } else if (c != kEof) {
            has_query = false;
            query.clear();
            // A drive in the reference, as in "C|/x", replaces the base's path as a whole;
            // otherwise only the last segment is dropped, as in kRelative.
            if (!starts_with_windows_drive_letter(in.substr(static_cast<size_t>(p)))) {
              shorten_path();
            } else {
              path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base_is_file) {
            const auto h = base->host();
            has_host = h.has_value();
            host.assign(h.value_or(""));
            const std::string_view drive = first_segment(base->path());
            if (!starts_with_windows_drive_letter(in.substr(static_cast<size_t>(p))) &&
                is_normalized_windows_drive_letter(drive)) {
              path.push_back('/');
              path.append(drive);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/" names a drive, not a host; the buffer becomes the first segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            has_host = true;
            host.clear();
            state = State::kPathStart;
          } else {
            if (!parse_host(buffer, false, host)) return false;
            if (host == "localhost") host.clear();
            has_host = true;
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
          state = State::kQuery;
        } else if (c == '#') {
          start_fragment();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // buffer is already percent-encoded, but '%' is not in kPathSet, so "%2e" arrives here
          // unaltered and still counts as a dot.
          if (is_double_dot_segment(buffer)) {
            shorten_path();
            // A dot segment at the end leaves a trailing slash: "/a/b/.." shortens to "/a" and
            // becomes "/a/". With a slash after it, the next segment writes its own.
            if (!slash) path.push_back('/');
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) path.push_back('/');
          } else {
            if (kind == Scheme::kFile && path.empty() && is_windows_drive_letter(buffer)) {
              // Turns a leading "C|" into "C:", the form that shorten_path and the drive
              // inheritance in kFileSlash look for.
              buffer[1] = ':';
            }
            path.push_back('/');
            path.append(buffer);
          }
          buffer.clear();
          if (c == '?') {
            start_query();
            state = State::kQuery;
          } else if (c == '#') {
            start_fragment();
            state = State::kFragment;
          }
        } else {
          const size_t end = scan_until(in, static_cast<size_t>(p), [this](char ch) {
            return ch == '/' || ch == '?' || ch == '#' || (ch == '\\' && special());
          });
          append_encoded(buffer, in.substr(static_cast<size_t>(p), end - static_cast<size_t>(p)),
                         kPathSet);
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          start_query();
          state = State::kQuery;
        } else if (c == '#') {
          start_fragment();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that removing those
          // later cannot leave a trailing space.
          if (next_is('?') || next_is('#')) {
            path.append("%20");
          } else {
            path.push_back(' ');
          }
        } else if (c != kEof) {
          const size_t end = scan_until(in, static_cast<size_t>(p), [](char ch) {
            return ch == '?' || ch == '#' || ch == ' ';
          });
          append_encoded(path, in.substr(static_cast<size_t>(p), end - static_cast<size_t>(p)),
                         kC0ControlSet);
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kQuery:
        if (c == '#') {
          start_fragment();
          state = State::kFragment;
        } else if (c != kEof) {
          const size_t end =
              scan_until(in, static_cast<size_t>(p), [](char ch) { return ch == '#'; });
          // The scheme decides about the apostrophe: "a'b" becomes "a%27b" for http and stays as
          // it is for a non-special scheme.
          append_encoded(query, in.substr(static_cast<size_t>(p), end - static_cast<size_t>(p)),
                         special() ? kSpecialQuerySet : kQuerySet);
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          append_encoded(fragment, in.substr(static_cast<size_t>(p)), kFragmentSet);
          p = n - 1;
        }
        break;
    }
    // Tested after the switch, so the end of input gets a turn of its own, in which the last
    // component is finished. A state that stepped back there leaves p below n and so gets its
    // successor one more turn.
    if (p >= n) break;
    ++p;
  }
  return true;
}

// Appends the parts in the order of the final text and notes h.size() at each boundary, so an
// offset is right only if it is taken exactly between the appends around it. Delimiters lie
// outside the slices.
Url UrlBuilder::build() const {
  Url url;
  std::string& h = url.href_;
  h.reserve(scheme.size() + username.size() + password.size() + host.size() + path.size() +
            query.size() + fragment.size() + 16);
  h.append(scheme);
  url.scheme_end_ = h.size();
  h.push_back(':');
  if (has_host) {
    h.append("//");
    url.username_start_ = h.size();
    h.append(username);
    // Without a password the three offsets coincide, which makes it an empty slice.
    url.username_end_ = url.password_start_ = url.password_end_ = h.size();
    if (!password.empty()) {
      h.push_back(':');
      url.password_start_ = h.size();
      h.append(password);
      url.password_end_ = h.size();
    }
    if (!username.empty() || !password.empty()) h.push_back('@');
    url.host_start_ = h.size();
    h.append(host);
    url.host_end_ = h.size();
    if (port) {
      h.push_back(':');
      append_number(h, *port);
    }
  } else {
    url.username_start_ = url.username_end_ = url.password_start_ = url.password_end_ = h.size();
    // Without "/." a path starting with an empty segment would read back as a host.
    if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') h.append("/.");
  }
  // Recorded after a possible "/.", so the path slice excludes that marker.
  url.path_start_ = h.size();
  h.append(path);
  url.path_end_ = h.size();
  if (has_query) {
    h.push_back('?');
    url.query_start_ = h.size();
    h.append(query);
  }
  if (has_fragment) {
    h.push_back('#');
    url.fragment_start_ = h.size();
    h.append(fragment);
  }
  url.port_ = port;
  url.opaque_path_ = opaque_path;
  url.special_ = special();
  return url;
}

// Controls and spaces are trimmed at both ends first; tabs and line breaks within are then removed
// and invalid UTF-8 replaced, in a copy made only when needed. The state machine counts on this,
// as it does not look for them itself. base is only read, and the result has its own text.
std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string_view in = input.substr(begin, end - begin);
  // Declared outside the if because in may point into it until parsing ends.
  std::string cleaned;
  if (has_tab_or_newline(in) || !is_valid_utf8(in)) {
    cleaned.reserve(in.size());
    append_utf8_replacing(cleaned, in, /*drop_tab_newline=*/true);
    in = cleaned;
  }
  UrlBuilder builder;
  if (!builder.parse(in, base)) return std::nullopt;
  return builder.build();
}

std::optional<std::string_view> Url::host() const {
  if (host_start_ == kNone) return std::nullopt;
  return slice(host_start_, host_end_);
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  return slice(query_start_, fragment_start_ == kNone ? href_.size() : fragment_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return slice(fragment_start_, href_.size());
}

std::string Url::origin() const {
  switch (classify_scheme(scheme())) {
    case Scheme::kHttp:
    case Scheme::kHttps:
    case Scheme::kWs:
    case Scheme::kWss:
    case Scheme::kFtp: {
      std::string out(scheme());
      out.append("://");
      // Dereferenced without a test, because parsing refuses these schemes when the host is empty.
      out.append(*host());
      if (port_) {
        out.push_back(':');
        append_number(out, *port_);
      }
      return out;
    }
    case Scheme::kFile:
      return "null";
    case Scheme::kOther:
      break;
  }
  if (scheme() == "blob") {
    const auto inner = Url::parse(path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  return "null";
}

Url Url::without_fragment() const {
  Url copy = *this;
  if (copy.fragment_start_ != kNone) {
    // Takes the '#' away as well. The other offsets lie before the cut and remain right.
    copy.href_.resize(copy.fragment_start_ - 1);
    copy.fragment_start_ = kNone;
  }
  return copy;
}

// None removes the query with its '?', while empty text leaves a bare '?'. '%' is not escaped, so
// encoded has to carry its own escapes. The new text is built before href_ changes, so encoded may
// point into this very URL.
void Url::set_query(std::optional<std::string_view> encoded) {
  std::string replacement;
  if (encoded) {
    std::string clean;
    append_utf8_replacing(clean, *encoded, /*drop_tab_newline=*/true);
    replacement.reserve(clean.size() + 1);
    replacement.push_back('?');
    append_encoded(replacement, clean, special_ ? kSpecialQuerySet : kQuerySet);
  }
  const size_t end = fragment_start_ == kNone ? href_.size() : fragment_start_ - 1;
  // With no query the range is empty and sits where one belongs, before the '#' or at the end.
  const size_t begin = query_start_ == kNone ? end : query_start_ - 1;
  href_.replace(begin, end - begin, replacement);
  query_start_ = encoded ? begin + 1 : kNone;
  if (fragment_start_ != kNone) fragment_start_ = begin + replacement.size() + 1;
}

FormPairs form_urlencoded_parse(std::string_view input) {
  const auto decode = [](std::string_view bytes) {
    std::string plus_as_space(bytes);
    // Done before decoding, so that "%2B" still yields a real plus sign.
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    const std::string decoded = percent_decode(plus_as_space);
    std::string out;
    out.reserve(decoded.size());
    append_utf8_replacing(out, decoded, /*drop_tab_newline=*/false);
    return out;
  };
  FormPairs pairs;
  // The <= together with start = amp + 1 ends the loop after the last piece. Empty pieces are
  // skipped: "a=1&&b" gives ("a", "1") and ("b", "").
  for (size_t start = 0; start <= input.size();) {
    size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    const std::string_view piece = input.substr(start, amp - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  std::string out;
  std::string clean;
  const auto encode = [&out, &clean](std::string_view text) {
    if (!is_valid_utf8(text)) {
      clean.clear();
      append_utf8_replacing(clean, text, /*drop_tab_newline=*/false);
      text = clean;
    }
    for (char c : text) {
      if (c == ' ') {
        out.push_back('+');
      } else {
        // Escapes '&', '=', '+' and '%' inside names and values, so form_urlencoded_parse gets the
        // same pairs back from valid UTF-8.
        append_encoded(out, static_cast<unsigned char>(c), kFormSet);
      }
    }
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out.push_back('&');
    encode(pairs[i].first);
    out.push_back('=');
    encode(pairs[i].second);
  }
  return out;
}

// Gives none when the name is empty or holds a forbidden character. Strict mode goes through ICU
// even for plain ASCII, since its extra rules on characters and lengths have to be applied; so
// does a name with an "xn--" label, whose punycode must be checked.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::optional<std::string> result;
  if (!be_strict && is_ascii(domain) && !has_ace_label(domain)) {
    // For plain ASCII without punycode labels UTS #46 amounts to lower-casing.
    result.emplace(domain);
    for (char& c : *result) c = to_lower(static_cast<unsigned char>(c));
  } else {
    // Invalid UTF-8 decodes to U+FFFD, which no domain may hold.
    if (!is_valid_utf8(domain)) return std::nullopt;
    result = icu_to_ascii(domain, be_strict);
    if (!result) return std::nullopt;
  }
  if (result->empty()) return std::nullopt;
  // Applied to the converted name, since mapping can turn other characters into forbidden ASCII
  // ones.
  for (char c : *result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

}  // namespace qiv
