#pragma once
// The transfer engine: one download from its URL into a hidden part file beside the
// destination, then into place. A one-byte range probe decides between a segmented transfer
// (large files on servers that honour ranges; resumable across runs when the server gives a
// strong ETag) and a single stream. Failures are retried with back-off.
//
// `transfer_download` blocks its thread for the whole download; run it on a thread of its own.
// Segments run on threads the engine starts and joins; part-file syncs for resume checkpoints
// run through `TransferEnv::run_blocking`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/url.h"
#include "desktop_download/files.h"
#include "desktop_download/resume.h"
#include "desktop_download/retry.h"
#include "desktop_download/settings.h"
#include "desktop_download/stats.h"
#include "desktop_download/url_policy.h"

namespace qiv::download {

inline constexpr std::string_view PROBE_RANGE = "bytes=0-0";
inline constexpr uint64_t SEGMENTED_MIN_SIZE = 32ull * 1024 * 1024;
inline constexpr unsigned MAX_REDIRECTS = 5;

// One progress report of a transfer: "connecting", "downloading", "retrying" or "merging".
struct ProgressEvent {
  std::string_view state;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  uint64_t speed = 0;  // bytes per second
  std::optional<uint64_t> retry_in_ms;          // "retrying" only
  std::optional<std::string_view> error_code;   // "retrying" only
};

// Engine knobs that do not change behaviour, only cost.
struct TransferTuning {
  // Bytes gathered per write, per stream and segment. Writes of a MiB make the page cache take
  // large folios, whose zeroing cost four times the system time of 64 KiB writes here (3.6 to
  // 4 s per GiB against 0.9 s); 64 KiB still keeps the calls few.
  size_t write_buffer = 64 * 1024;
  // Written bytes are handed to the disk in steps of this size as they land (0: not before a
  // sync), so that a checkpoint's sync or the final one finds little left to write.
  uint64_t writeback_bytes = 4ull * 1024 * 1024;
  uint64_t checkpoint_bytes = 8ull * 1024 * 1024;
  std::chrono::milliseconds checkpoint_interval{2000};
  std::chrono::milliseconds stream_progress_interval{220};
  std::chrono::milliseconds segment_progress_interval{250};
};

// What the engine needs from the application.
struct TransferEnv {
  TransferEnv(std::shared_ptr<http::Client> client, Url public_root)
      : client(std::move(client)), public_root(std::move(public_root)) {}
  std::shared_ptr<http::Client> client;
  // PUBLIC_ROOT: the Referer of every request; cookies go only to its origin.
  Url public_root;
  Clock* clock = &SystemClock::instance();
  // Hands blocking work (the part-file syncs and record saves of checkpoints) to the pool for
  // blocking work, e.g. Runtime::spawn_blocking. It must return without waiting for the work:
  // segments keep receiving while a sync runs, and the engine waits for the outstanding work
  // itself before it returns. Empty runs the work inline on the segment's thread.
  std::function<void(std::function<void()>)> run_blocking;
  TransferTuning tuning;
};

// One download.
struct TransferJob {
  TransferJob(std::string id, Url url, std::filesystem::path destination)
      : id(std::move(id)), url(std::move(url)), destination(std::move(destination)) {}
  std::string id;  // 32 lower-case hex digits
  Url url;
  std::filesystem::path destination;
  std::optional<std::string> cookie;  // sent only to the public origin
  DownloadSettings settings;          // the snapshot taken when the download was queued
  std::shared_ptr<TransferStats> stats = std::make_shared<TransferStats>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::function<void(const ProgressEvent&)> on_progress;  // called from engine threads
};

// Runs the download to its end: the destination path, or the error. Emits "connecting", then
// "downloading" and "retrying", and "merging" before the final move. On failure or cancel the
// side files stay for a later resume when resuming is on and the transfer was resumable, and
// are removed otherwise.
Result<std::filesystem::path, DownloadError> transfer_download(const TransferJob& job,
                                                               const TransferEnv& env);

// ---- Decisions, as pure functions over plain data ----

struct ContentRange {
  uint64_t start = 0, end = 0, total = 0;
  bool operator==(const ContentRange&) const = default;
};
// "bytes {start}-{end}/{total}", each an unsigned decimal; nothing is trimmed.
std::optional<ContentRange> parse_content_range(std::string_view text);

// Content-Type text/html, application/xhtml+xml or application/json: a page, not a file.
bool is_web_page_response(const http::ResponseHead& head);

// The probe's verdict.
struct ProbeOutcome {
  enum class Kind {
    Full,    // 200: the body is the file
    Ranged,  // 206 bytes 0-0/total
    Empty,   // 416 bytes */0: a zero-byte file on a server that honours ranges
  };
  Kind kind = Kind::Full;
  uint64_t total = 0;
  std::optional<std::string> etag;  // strong and not empty
};
Result<ProbeOutcome, DownloadError> classify_probe(const http::ResponseHead& head);

// A segment's answer: 206 with exactly the asked range and total (and the probe's ETag when
// there was one); 200 means the server ignores ranges.
Result<void, DownloadError> check_segment_response(const http::ResponseHead& head,
                                                   uint64_t next, uint64_t end, uint64_t total,
                                                   const std::optional<std::string>& etag);

// The next target of a redirect answer, resolved against the current one.
Result<Url, DownloadError> redirect_target(const http::ResponseHead& head, const Url& current);

// https on the public root's host with no port, user name or password.
bool is_on_public_origin(const Url& url, const Url& public_root);

// The fixed download headers, in order.
std::vector<http::Header> download_request_headers(const Url& target, const Url& public_root,
                                                   const std::optional<std::string>& cookie,
                                                   std::optional<std::string_view> range,
                                                   std::optional<std::string_view> if_match);

// HTTP client failures as download errors.
DownloadError map_http_error(const http::Error& error);

// Bytes per second for a count over an elapsed time, with the 1 ms floor and saturation.
uint64_t transfer_speed(uint64_t bytes, std::chrono::nanoseconds elapsed);

// ---- Pieces of the transfer, for the engine and its tests ----

// Sends a GET with the download headers and follows up to 5 redirects by hand, each target
// checked against the URL policy; cookies are decided again for every target.
Result<http::Response, DownloadError> send_following_redirects(
    const TransferEnv& env, const Url& url, const std::optional<std::string>& cookie,
    std::optional<std::string_view> range, std::optional<std::string_view> if_match,
    const std::function<bool()>& stop);

}  // namespace qiv::download
