#pragma once
// The records of the download event, "qiv-video-desktop-download" into "desktop-chrome": one
// per change of a download for the toolbar's downloads list, and the settings replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop_download/settings.h"
#include "desktop_download/stats.h"
#include "desktop_download/transfer.h"

namespace qiv::download {

// A record's byte counts (speed in bytes per second); every state has them but "cancelled" and
// "external".
struct RecordCounts {
  uint64_t downloaded = 0;
  uint64_t total = 0;
  uint64_t speed = 0;
};

// One download's record: "queued", the engine's reports ("connecting", "downloading",
// "retrying", "merging"), then one of "completed", "failed", "cancelled" or "external".
struct DownloadRecord {
  std::string_view id;
  std::string_view filename;
  std::string_view state;
  std::optional<RecordCounts> counts;
  std::optional<uint64_t> retry_in_ms;         // "retrying"
  std::optional<std::string_view> error_code;  // "retrying" and "failed"
};

// The record of one of the engine's progress reports.
DownloadRecord progress_record(std::string_view id, std::string_view filename,
                               const ProgressEvent& event);

// {id, filename, state[, downloaded, total, speed][, retryInMs][, errorCode]} with the eight
// statistics keys.
Json build_download_record(const DownloadRecord& record, const TransferStats& stats);

// The reply to a settings change (and the toolbar's start-up replay): {id "settings", the
// settings in force, state "settings", or "settings-failed" when they could not be saved}.
Json build_settings_record(const DownloadSettings& settings, bool saved);

// The download event's script: the token merged in front of the record ({} for a record that
// is not an object).
std::string build_download_event_script(std::string_view token, const Json& record);

}  // namespace qiv::download
