/*
 * Plans how a download is split into segments and keeps their progress in a record that survives
 * between runs. A fresh start takes its segments from plan_segments and stores them with
 * save_resume_record; a later run loads the record and its temporary, and pick_resume_record
 * decides whether one of them may be continued. Loading and picking both apply
 * resume_record_is_valid, so a caller gets segments without gaps or nothing. Saving does not touch
 * the part file, so the caller must sync that first.
 */
#include "desktop_download/resume.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/files.h"

namespace qiv::download {

std::string resume_identity(const Url& url) {
  std::string href = url.href();
  // Cuts at whichever mark comes first, so a.zip?k=1#p becomes a.zip and a query that changes
  // between runs still matches the stored identity.
  size_t cut = href.find_first_of("?#");
  if (cut != std::string::npos) href.resize(cut);
  return href;
}

std::vector<ResumeSegment> plan_segments(uint64_t total, unsigned threads) {
  std::vector<ResumeSegment> out;
  // There are never more segments than bytes, and a thread count of 0 counts as 1, which keeps the
  // divisor below nonzero.
  uint64_t n = std::max<uint64_t>(1, std::min<uint64_t>(total, threads));
  if (total == 0) return out;
  // Rounding up can give fewer segments than threads: 9 bytes over 6 threads make a chunk of 2 and
  // five segments, 0-1, 2-3, 4-5, 6-7 and 8-8.
  uint64_t chunk = total / n + (total % n ? 1 : 0);
  // Each end is found from its start, so a total near the top of the range cannot wrap.
  for (uint64_t start = 0; start < total;) {
    uint64_t end = total - 1 - start < chunk ? total - 1 : start + chunk - 1;
    out.push_back({start, end, start});
    if (end == total - 1) break;
    start = end + 1;
  }
  return out;
}

bool resume_record_is_valid(const ResumeRecord& r) {
  if (r.total == 0 || r.identity.empty() || r.etag.empty()) return false;
  if (r.segments.empty() || r.segments.size() > MAX_RESUME_SEGMENTS) return false;
  uint64_t expected_start = 0;
  for (const ResumeSegment& s : r.segments) {
    // Each start must be the byte after the previous end, which rules out gaps, overlaps and
    // reordering in one test; the comparison with the total after the loop covers the tail.
    if (s.start != expected_start) return false;
    // The largest value is refused as an end so that s.end + 1 cannot wrap to 0 below.
    if (s.end < s.start || s.end == std::numeric_limits<uint64_t>::max()) return false;
    // One past the end is allowed because that marks a finished segment: 0-99 accepts 0 to 100.
    if (s.next < s.start || s.next > s.end + 1) return false;
    expected_start = s.end + 1;
  }
  return expected_start == r.total;
}

std::string serialize_resume_record(const ResumeRecord& r) {
  Json segments = Json::array();
  for (const ResumeSegment& s : r.segments) {
    segments.push_back(Json{{"end", s.end}, {"next", s.next}, {"start", s.start}});
  }
  Json object = {{"etag", r.etag},         {"generation", r.generation},
                 {"identity", r.identity}, {"segments", std::move(segments)},
                 {"total", r.total},       {"version", RESUME_RECORD_VERSION}};
  return to_compact_json(object);
}

std::optional<ResumeSegment> parse_resume_segment(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> std::optional<uint64_t> {
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    return json_unsigned(*it);
  };
  auto start = field("start"), end = field("end"), next = field("next");
  if (!start || !end || !next) return std::nullopt;
  return ResumeSegment{*start, *end, *next};
}

std::optional<std::vector<ResumeSegment>> parse_resume_segments(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<ResumeSegment> out;
  for (const Json& element : value) {
    auto segment = parse_resume_segment(element);
    // One bad element rejects the whole list, since a shortened list would no longer describe the
    // part file.
    if (!segment) return std::nullopt;
    out.push_back(*segment);
  }
  return out;
}

std::optional<ResumeRecord> parse_resume_record(std::string_view text) {
  auto json = parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  const Json& o = *json;
  auto unsigned_field = [&](const char* key) -> std::optional<uint64_t> {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    return json_unsigned(*it);
  };
  auto string_field = [&](const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing version is an empty optional, which compares unequal to the number, so it is refused
  // like a different version.
  if (unsigned_field("version") != RESUME_RECORD_VERSION) return std::nullopt;
  auto segments_it = o.find("segments");
  if (segments_it == o.end()) return std::nullopt;
  auto segments = parse_resume_segments(*segments_it);
  auto generation = unsigned_field("generation");
  auto total = unsigned_field("total");
  auto identity = string_field("identity");
  auto etag = string_field("etag");
  if (!segments || !generation || !total || !identity || !etag) return std::nullopt;
  ResumeRecord record{*generation, std::move(*identity), *total, std::move(*etag),
                      std::move(*segments)};
  if (!resume_record_is_valid(record)) return std::nullopt;
  return record;
}

std::optional<ResumeRecord> load_resume_record(const fs::path& path) {
  // A record holds a URL of at most 8 KiB, one header value and 16 segments; anything much
  // larger is not one of ours.
  auto text = read_own_file(path, MAX_RESUME_RECORD_BYTES);
  if (!text) return std::nullopt;
  return parse_resume_record(*text);
}

Result<void, DownloadError> save_resume_record(const ResumeRecord& record,
                                               const SideFilePaths& paths) {
  std::string text = serialize_resume_record(record);
  {
    ::unlink(paths.record_tmp.c_str());
    // The unlink above clears a temporary left by an interrupted save. Its result is ignored
    // because usually there is none to remove.
    auto file = FileHandle::create_new(paths.record_tmp);
    if (!file.ok()) return Err{file.error()};
    QIV_TRY(file->write_all(text.data(), text.size()));
    // Synced before the rename, so the record's name does not come to stand for contents that are
    // still only in memory.
    QIV_TRY(file->sync());
  }
  // One rename replaces the old record, so some complete record exists at every instant.
  if (std::rename(paths.record_tmp.c_str(), paths.record.c_str()) != 0) {
    return Err{make_error(ErrorKind::Storage, "rename resume record: " + errno_text(errno))};
  }
  return {};
}

std::optional<ResumeRecord> pick_resume_record(ResumeCandidates c, std::string_view identity,
                                               uint64_t total, std::string_view etag,
                                               std::optional<uint64_t> part_length) {
  std::optional<ResumeRecord> best;
  // Both exist when a save stopped between writing the temporary and renaming it; the temporary
  // may then hold the newer progress.
  if (c.record && c.record_tmp) {
    best = c.record_tmp->generation >= c.record->generation ? std::move(c.record_tmp)
                                                            : std::move(c.record);
  } else if (c.record_tmp) {
    best = std::move(c.record_tmp);
  } else {
    best = std::move(c.record);
  }
  if (!best || !resume_record_is_valid(*best)) return std::nullopt;
  // There is no fallback to the other candidate: if the chosen record describes a different
  // download, the caller starts over.
  if (best->identity != identity || best->total != total || best->etag != etag) {
    return std::nullopt;
  }
  // An absent length compares unequal to any total, so a missing part file is refused here
  // together with one of the wrong size.
  if (part_length != total) return std::nullopt;
  return best;
}

}  // namespace qiv::download
