#include "desktop_update/check.h"

#include <algorithm>

#include "base/json.h"

namespace qiv {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes one UTF-8 sequence at text[i]; the text is valid UTF-8 (the JSON reader replaced
// every invalid sequence). Returns the code point and advances i.
char32_t next_code_point(std::string_view text, size_t& i) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the comparisons and shifts
  // below rely on that.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  // The lead byte gives the length. For E2 80 AE the length is 3 and cp goes 0x2, 0x80, 0x202E, a
  // code point that is_dropped_from_notes removes.
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence that would run past the end is read as one byte, so no read leaves the text and i
  // still advances.
  if (i + len > text.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += len;
  return cp;
}

bool is_dropped_from_notes(char32_t c) {
  // CR is among the dropped characters, so a CR LF pair comes out as a plain LF.
  if (c <= 0x1F) return c != 0x09 && c != 0x0A;
  if (c >= 0x7F && c <= 0x9F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2066 && c <= 0x2069) return true;
  return c == 0x200E || c == 0x200F || c == 0x061C;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

constexpr UpdateFailure kInvalid = UpdateFailure::InvalidResponse;

}  // namespace

std::optional<UpdateCommand> parse_update_command(std::string_view command) {
  if (command == "check") return UpdateCommand::Check;
  if (command == "install") return UpdateCommand::Install;
  if (command == "cancel") return UpdateCommand::Cancel;
  return std::nullopt;
}

std::optional<std::string_view> package_extension_for_platform(std::string_view platform) {
  if (platform == "mac") return ".dmg";
  if (platform == "windows") return ".exe";
  if (platform == "linux") return ".tar.xz";
  return std::nullopt;
}

// Components fill from the left: "1.2" gives {1, 2, 0, 0}. Texts such as "1.", "1..2" and
// "1.2.3.4.5" give none.
std::optional<AppVersion> parse_app_version(std::string_view text) {
  AppVersion version{};
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The count is tested before version[count] is written, so a fifth component cannot land
    // outside the array. Six digits at most keep a value to 999999, well inside uint32_t.
    if (count == 4 || part.empty() || part.size() > 6 ||
        !std::all_of(part.begin(), part.end(), is_ascii_digit))
      return std::nullopt;
    uint32_t value = 0;
    for (char c : part) value = value * 10 + static_cast<uint32_t>(c - '0');
    version[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

bool is_valid_package_file_name(std::string_view name, std::string_view extension) {
  // The length test comes first, so front() below never meets an empty name.
  if (name.size() < 4 || name.size() > 151) return false;
  if (!name.ends_with(extension) || name.find("..") != std::string_view::npos) return false;
  if (!is_ascii_alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_app_version(candidate);
  auto b = parse_app_version(current);
  // Arrays compare number by number from the left, so "1.10" is newer than "1.9", and "1.2" equals
  // "1.2.0". A text that does not parse on either side gives false.
  return a && b && *a > *b;
}

std::string sanitize_release_notes(std::string_view text) {
  std::string kept;
  std::vector<std::pair<size_t, bool>> marks;  // start of each kept character, is white space
  size_t i = 0;
  // The limit counts kept characters, not bytes, and dropped ones do not use it up. White space
  // trimmed later has already counted.
  while (i < text.size() && marks.size() < RELEASE_NOTES_LIMIT) {
    size_t begin = i;
    char32_t c = next_code_point(text, i);
    if (is_dropped_from_notes(c)) continue;
    marks.emplace_back(kept.size(), is_white_space(c));
    kept.append(text.substr(begin, i - begin));
  }
  size_t first = 0, last = marks.size();
  while (first < last && marks[first].second) ++first;
  while (last > first && marks[last - 1].second) --last;
  if (first == last) return {};
  // marks holds byte offsets because a character may take several bytes. For a space, a two-byte
  // letter and a space the offsets are 0, 1 and 3; first is 1 and last is 2, so the result is the
  // two bytes from 1 up to 3.
  size_t end = last == marks.size() ? kept.size() : marks[last].first;
  return kept.substr(marks[first].first, end - marks[first].first);
}

std::string build_update_check_url(const Url& root, std::string_view platform,
                                   std::string_view version) {
  // The result is dereferenced without a test, so root must be a URL that the check path can be
  // resolved on.
  Url url = *Url::parse(UPDATE_CHECK_PATH, &root);
  url.set_query(form_urlencoded_serialize({{"platform", std::string(platform)},
                                           {"version", std::string(version)},
                                           {"build", "1"}}));
  return url.href();
}

UpdateCheckResult parse_update_response(std::string_view body, std::string_view platform,
                                        std::string_view current_version, const Url& root) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return kInvalid;
  const Json& top = *parsed;
  auto string_at = [](const Json& object, const char* key) -> const std::string* {
    auto it = object.find(key);
    // The pointer looks into the parsed document and is valid only while that lives. Null stands
    // for a missing member as well as one of the wrong type.
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto bool_at = [](const Json& object, const char* key) -> std::optional<bool> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };

  const std::string* sent_platform = string_at(top, "platform");
  if (!sent_platform || *sent_platform != platform) return kInvalid;
  auto available = bool_at(top, "update_available");
  if (!available) return kInvalid;
  // With no update on offer, the other members are not looked at.
  if (!*available) return UpToDate{};
  auto mandatory = bool_at(top, "mandatory");
  if (!mandatory) return kInvalid;
  // Notes are optional: when missing or not a string they become an empty text, while the other
  // fields make the response invalid.
  const std::string* notes = string_at(top, "release_notes");

  auto latest_it = top.find("latest");
  if (latest_it == top.end() || !latest_it->is_object()) return kInvalid;
  const Json& latest = *latest_it;
  const std::string* version = string_at(latest, "version");
  const std::string* build = string_at(latest, "build");
  const std::string* file = string_at(latest, "file");
  const std::string* download_url = string_at(latest, "download_url");
  const std::string* sha256 = string_at(latest, "sha256");
  auto size_it = latest.find("size");
  std::optional<uint64_t> size;
  if (size_it != latest.end()) size = json_unsigned(*size_it);
  if (!version || !build || !file || !download_url || !sha256 || !size) return kInvalid;

  auto extension = package_extension_for_platform(platform);
  if (!extension) return kInvalid;
  if (!parse_app_version(*version)) return kInvalid;
  // The build number has to be well formed but is not copied into the offer.
  if (build->empty() || build->size() > 10 ||
      !std::all_of(build->begin(), build->end(), is_ascii_digit))
    return kInvalid;
  if (!is_valid_package_file_name(*file, *extension)) return kInvalid;
  // The address must equal the path derived from platform and file name, so an address naming
  // another host or folder is refused.
  std::string expected_path = std::string(UPDATE_BUILDS_PATH) + std::string(platform) + "/" + *file;
  if (*download_url != expected_path) return kInvalid;
  if (sha256->size() != 64 ||
      !std::all_of(sha256->begin(), sha256->end(),
                   [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }))
    return kInvalid;
  if (*size < 1 || *size > UPDATE_MAX_SIZE) return kInvalid;
  // This comes after the field checks, so a malformed answer is invalid even when its version is
  // old. An equal version, or a current_version that does not parse, also ends as up to date.
  if (!is_newer_version(*version, current_version)) return UpToDate{};
  auto absolute = Url::parse(*download_url, &root);
  if (!absolute) return kInvalid;

  UpdateOffer offer;
  offer.version = *version;
  offer.file = *file;
  offer.download_url = absolute->href();
  offer.sha256 = *sha256;
  offer.notes = notes ? sanitize_release_notes(*notes) : std::string();
  offer.size = *size;
  offer.mandatory = *mandatory;
  return offer;
}

std::string hex_digest(const std::array<uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace qiv
