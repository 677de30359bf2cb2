#pragma once
// Resume records: a small JSON file beside the part file saying how far each segment is on
// disk, and the segment plan it describes.
//
// The rule that keeps a record truthful: a record is moved into place only after the part file
// has been synced with every byte the record claims.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "desktop_download/files.h"
#include "desktop_download/retry.h"

namespace qiv::download {

inline constexpr uint64_t RESUME_RECORD_VERSION = 1;
inline constexpr size_t MAX_RESUME_SEGMENTS = 16;
inline constexpr size_t MAX_RESUME_RECORD_BYTES = 1024 * 1024;

struct ResumeSegment {
  uint64_t start = 0;
  uint64_t end = 0;   // inclusive
  uint64_t next = 0;  // first byte not yet known to be on disk
  bool finished() const { return next > end; }
  bool operator==(const ResumeSegment&) const = default;
};

struct ResumeRecord {
  uint64_t generation = 0;
  std::string identity;
  uint64_t total = 0;
  std::string etag;
  std::vector<ResumeSegment> segments;
  bool operator==(const ResumeRecord&) const = default;
};

// The download URL without its query and fragment: the same file on a later run.
std::string resume_identity(const Url& url);

// Splits [0, total) into at most `threads` (1 to 16) contiguous segments of equal size, the
// last one shorter, each with `next` at its start.
std::vector<ResumeSegment> plan_segments(uint64_t total, unsigned threads);

bool resume_record_is_valid(const ResumeRecord& record);

// The file's form: compact JSON, keys in byte order, "version" 1.
std::string serialize_resume_record(const ResumeRecord& record);
// A valid record or nothing.
std::optional<ResumeRecord> parse_resume_record(std::string_view text);
std::optional<ResumeSegment> parse_resume_segment(const Json& value);
std::optional<std::vector<ResumeSegment>> parse_resume_segments(const Json& value);
// The record in a file that passes the side-file test of `read_own_file`, when it is valid.
std::optional<ResumeRecord> load_resume_record(const fs::path& path);

// Writes the temporary record, syncs it and renames it over the record.
Result<void, DownloadError> save_resume_record(const ResumeRecord& record,
                                               const SideFilePaths& paths);

// Of the two files' records, the one with the higher generation (the temporary one on a tie),
// when it describes this download (identity, total and ETag equal) and the part file still has
// the full length.
struct ResumeCandidates {
  std::optional<ResumeRecord> record;
  std::optional<ResumeRecord> record_tmp;
};
std::optional<ResumeRecord> pick_resume_record(ResumeCandidates candidates,
                                               std::string_view identity, uint64_t total,
                                               std::string_view etag,
                                               std::optional<uint64_t> part_length);

}  // namespace qiv::download
