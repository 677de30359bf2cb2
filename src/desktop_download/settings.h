#pragma once
// Download settings: their ranges, the settings action, the JSON object the pages and the file
// hold, and the file "download-settings.json" (tolerant load, atomic save).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "desktop_actions/query.h"

namespace qiv {

struct DownloadSettings {
  uint8_t threads = 4;          // 1 to 16
  uint8_t concurrentFiles = 2;  // 1, 2 or 4
  uint8_t retries = 5;          // 0 to 10
  bool resume = true;
  bool operator==(const DownloadSettings&) const = default;
};

inline constexpr const char* DOWNLOAD_SETTINGS_FILE_NAME = "download-settings.json";
inline constexpr uint64_t DOWNLOAD_SETTINGS_VERSION = 1;

// The settings when every value lies in its range; none otherwise.
std::optional<DownloadSettings> validate_download_settings(uint64_t threads,
                                                           uint64_t concurrent_files,
                                                           uint64_t retries, bool resume);

// The settings action's query: exactly the five keys token, threads, concurrentFiles, retries
// and resume, the numbers unsigned decimal (an optional "+", digits only) and resume "true" or
// "false". The token is the caller's to check.
std::optional<DownloadSettings> parse_download_settings_action(const ActionQuery& query);

// {concurrentFiles, resume, retries, threads, version 1}: the file's content, the reply's
// `settings` and what the page script is given.
Json build_download_settings_json(const DownloadSettings& settings);

// The file's text: the object with two-space indentation and no final line break.
std::string serialize_download_settings(const DownloadSettings& settings);
// The accepted form of the file: an object with "version" the integer 1, the three numbers
// unsigned integers (no fraction or exponent) and "resume" a boolean, all in range; other keys
// are ignored. None for anything else.
std::optional<DownloadSettings> parse_download_settings_file(std::string_view text);
// Reads the file; the defaults when it is missing, unreadable or not in the accepted form.
DownloadSettings load_download_settings_file(const std::filesystem::path& path);

// Saves the file through "download-settings.json.new": written, synced and renamed over the
// file in one step, so the old or the new settings survive a crash at any point. A stale
// "download-settings.json.backup" is removed. The caller stores the settings and applies the
// new limit only after this succeeds. The error is the operating system's message.
Result<void, std::string> save_download_settings_file(const std::filesystem::path& path,
                                                      const DownloadSettings& settings);

}  // namespace qiv
