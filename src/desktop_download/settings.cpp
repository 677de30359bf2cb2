/*
 * Converts download settings between an action query, a JSON object and the settings file. Both
 * parsers first turn their input into plain numbers and a flag, then finish in
 * validate_download_settings, so the ranges are kept in one place. Loading never reports a failure
 * and falls back to the defaults, while saving does report one. The functions share no state, so
 * they can be called in any order.
 */
#include "desktop_download/settings.h"

#include "base/files.h"
#include "base/text.h"
#include "desktop_download/files.h"

namespace qiv {

namespace {

// These names serve as query keys and as JSON members alike, so renaming one changes the action's
// query and the stored file together.
constexpr const char* kThreads = "threads";
constexpr const char* kConcurrentFiles = "concurrentFiles";
constexpr const char* kRetries = "retries";
constexpr const char* kResume = "resume";
constexpr const char* kVersion = "version";
constexpr const char* kToken = "token";

// "download-settings.json" -> "download-settings.json.backup": the old save's sibling.
std::filesystem::path backup_path(const std::filesystem::path& path) {
  return sibling_with_suffix(path, ".backup");
}

}  // namespace

std::optional<DownloadSettings> validate_download_settings(uint64_t threads,
                                                           uint64_t concurrent_files,
                                                           uint64_t retries, bool resume) {
  // The ranges are checked on the 64-bit values, before the casts below narrow them to 8 bits.
  // Narrowed first, 257 threads would wrap to 1 and pass.
  if (threads < 1 || threads > 16) return std::nullopt;
  if (concurrent_files != 1 && concurrent_files != 2 && concurrent_files != 4) return std::nullopt;
  if (retries > 10) return std::nullopt;
  return DownloadSettings{static_cast<uint8_t>(threads), static_cast<uint8_t>(concurrent_files),
                          static_cast<uint8_t>(retries), resume};
}

std::optional<DownloadSettings> parse_download_settings_action(const ActionQuery& query) {
  // The token too: this is also called with a query that has not passed the gate.
  auto values = required_values(query, {kToken, kThreads, kConcurrentFiles, kRetries, kResume});
  if (!values) return std::nullopt;
  // The names bind by position, so they must stay in the order of the keys passed above. The token
  // has to be present, but its value is not looked at here.
  auto [token, threads_text, concurrent_text, retries_text, resume_text] = *values;
  auto threads = parse_decimal_u64(threads_text);
  auto concurrent = parse_decimal_u64(concurrent_text);
  auto retries = parse_decimal_u64(retries_text);
  if (!threads || !concurrent || !retries) return std::nullopt;
  auto resume = parse_bool_param(resume_text);
  if (!resume) return std::nullopt;
  return validate_download_settings(*threads, *concurrent, *retries, *resume);
}

Json build_download_settings_json(const DownloadSettings& s) {
  return Json{{kConcurrentFiles, s.concurrentFiles},
              {kResume, s.resume},
              {kRetries, s.retries},
              {kThreads, s.threads},
              {kVersion, DOWNLOAD_SETTINGS_VERSION}};
}

std::string serialize_download_settings(const DownloadSettings& settings) {
  return to_pretty_json(build_download_settings_json(settings));
}

std::optional<DownloadSettings> parse_download_settings_file(std::string_view text) {
  auto json = parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  // Gives none for an absent key, so a missing number ends in the same refusal as an unusable one.
  auto number = [&](const char* key) -> std::optional<uint64_t> {
    auto it = json->find(key);
    if (it == json->end()) return std::nullopt;
    return json_unsigned(*it);
  };
  // An empty optional never equals a value, so a file without a version is refused just like one
  // with another version.
  if (number(kVersion) != DOWNLOAD_SETTINGS_VERSION) return std::nullopt;
  auto threads = number(kThreads);
  auto concurrent = number(kConcurrentFiles);
  auto retries = number(kRetries);
  auto resume_it = json->find(kResume);
  if (!threads || !concurrent || !retries || resume_it == json->end() ||
      !resume_it->is_boolean()) {
    return std::nullopt;
  }
  return validate_download_settings(*threads, *concurrent, *retries, resume_it->get<bool>());
}

DownloadSettings load_download_settings_file(const std::filesystem::path& path) {
  if (auto text = read_file(path)) {
    // A file is taken whole or not at all: with retries at 11, the valid thread count beside it is
    // dropped too and every field gets its default.
    if (auto settings = parse_download_settings_file(*text)) return *settings;
  }
  return DownloadSettings{};
}

Result<void, std::string> save_download_settings_file(const std::filesystem::path& path,
                                                      const DownloadSettings& settings) {
  // A failed save returns here, before the backup is touched. The result of the removal below is
  // ignored, so a backup that stays behind does not turn a finished save into an error.
  QIV_TRY(save_file_atomically(path, serialize_download_settings(settings)));
  (void)remove_file_if_present(backup_path(path));
  return {};
}

}  // namespace qiv
