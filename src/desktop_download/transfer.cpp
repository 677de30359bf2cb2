/*
 * Downloads one file over HTTPS into a part file and moves it to its destination once complete.
 * transfer_download first probes the link for a single byte; classify_probe then decides between
 * one plain stream and the segmented download. Requests made here go through
 * send_following_redirects, which checks the target and rebuilds the headers at each hop. The
 * probe and the single stream have their own retry loops around wait_before_retry. Progress and
 * the resumable flag live in job.stats, which also decides whether side files survive a failure,
 * and job.cancel is polled throughout.
 */
#include "desktop_download/transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop_download/transfer_parts.h"

namespace qiv::download {

namespace {

using std::chrono::milliseconds;

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Reads the form "bytes 0-0/1000" into start 0, end 0 and total 1000. An unknown total written as
// "*" is refused. The order of start, end and total is not checked here; the callers below compare
// the result with what they asked for.
std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view kPrefix = "bytes ";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = text.substr(0, slash), total = text.substr(slash + 1);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_decimal_u64(range.substr(0, dash));
  auto end = parse_decimal_u64(range.substr(dash + 1));
  auto size = parse_decimal_u64(total);
  if (!start || !end || !size) return std::nullopt;
  return ContentRange{*start, *end, *size};
}

bool is_web_page_response(const http::ResponseHead& head) {
  auto type = head.header("content-type");
  if (!type || !is_visible_ascii(*type)) return false;
  // Cuts the parameters off and lowers the case, so "Text/HTML; charset=utf-8" is compared as
  // "text/html". Without a semicolon, find gives npos and substr keeps the whole value.
  std::string essence(trim(type->substr(0, type->find(';'))));
  for (char& c : essence) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return essence == "text/html" || essence == "application/xhtml+xml" ||
         essence == "application/json";
}

Result<ProbeOutcome, DownloadError> classify_probe(const http::ResponseHead& head) {
  int status = head.status;
  // Comes before the status checks, because a sign-in or error page sent with status 200 would
  // otherwise be saved as the file. Outside 2xx the page is ignored and the status becomes the
  // error.
  if (status >= 200 && status <= 299 && is_web_page_response(head)) {
    return Err{make_error(ErrorKind::ExternalPage, "the link serves a web page")};
  }
  // The whole file is already on its way. The total of 0 is a placeholder here, as the size is
  // later taken from the response's own Content-Length.
  if (status == 200) return ProbeOutcome{ProbeOutcome::Kind::Full, 0, std::nullopt};
  if (status == 206) {
    auto header = head.header("content-range");
    if (!header || !is_visible_ascii(*header)) {
      return Err{make_error(ErrorKind::InvalidResponse, "probe without Content-Range")};
    }
    auto range = parse_content_range(*header);
    // The probe asks for byte 0 alone, so the one acceptable answer is "bytes 0-0/N" with N at
    // least 1.
    if (!range || range->start != 0 || range->end != 0 || range->total == 0) {
      return Err{
          make_error(ErrorKind::InvalidResponse, "probe Content-Range " + std::string(*header))};
    }
    ProbeOutcome out{ProbeOutcome::Kind::Ranged, range->total, std::nullopt};
    auto etag = head.header("etag");
    // A weak tag cannot guard byte ranges, and an empty one names no version at all.
    if (etag && is_visible_ascii(*etag) && etag->substr(0, 2) != "W/" && !etag->empty()) {
      out.etag = std::string(*etag);
    }
    return out;
  }
  if (status == 416) {
    // Range-honouring servers refuse "bytes=0-0" of an empty file; the file is simply empty.
    auto header = head.header("content-range");
    // Compared as text, since parse_content_range finds no dash in this form and would refuse it.
    // Any other 416 falls through to the status error at the end.
    if (header && trim(*header) == "bytes */0") {
      return ProbeOutcome{ProbeOutcome::Kind::Empty, 0, std::nullopt};
    }
  }
  // Other success codes, such as 204, bring neither the full file nor the requested range.
  if (status >= 200 && status <= 299) {
    return Err{make_error(ErrorKind::InvalidResponse, "probe status " + std::to_string(status))};
  }
  return Err{http_status_error(static_cast<uint16_t>(std::clamp(status, 0, 65535)))};
}

Result<void, DownloadError> check_segment_response(const http::ResponseHead& head,
                                                   uint64_t next, uint64_t end, uint64_t total,
                                                   const std::optional<std::string>& etag) {
  // The server ignored the Range header. Writing this body at the segment's offset would corrupt
  // the file, so the error kind tells transfer_download to start over with a single stream.
  if (head.status == 200) {
    return Err{make_error(ErrorKind::RangeUnsupported, "a segment was answered in full")};
  }
  if (head.status != 206) {
    return Err{http_status_error(static_cast<uint16_t>(std::clamp(head.status, 0, 65535)))};
  }
  auto header = head.header("content-range");
  std::optional<ContentRange> range;
  if (header && is_visible_ascii(*header)) range = parse_content_range(*header);
  // The range must match exactly. For bytes 500 to 999 of 2000, "bytes 500-999/2000" passes, while
  // a shorter range or a total of 2001 is refused, the latter because the file is no longer the
  // one probed.
  if (!range || *range != ContentRange{next, end, total}) {
    return Err{make_error(ErrorKind::InvalidResponse,
                          "segment Content-Range " + std::string(header.value_or("(none)")))};
  }
  // With a tag from the probe, a response that lacks one is refused as well, so that segments of
  // two versions are not joined into one file.
  if (etag) {
    auto got = head.header("etag");
    if (!got || !is_visible_ascii(*got) || *got != *etag) {
      return Err{make_error(ErrorKind::InvalidResponse, "the file changed on the server")};
    }
  }
  return {};
}

Result<Url, DownloadError> redirect_target(const http::ResponseHead& head, const Url& current) {
  auto location = head.header("location");
  if (!location) return Err{make_error(ErrorKind::InvalidResponse, "redirect without Location")};
  if (!is_visible_ascii(*location)) {
    return Err{make_error(ErrorKind::InvalidResponse, "unreadable Location")};
  }
  // A relative Location is resolved against the address that sent it, so current must be the
  // latest hop and not the link the download began with.
  auto target = Url::parse(*location, &current);
  if (!target) return Err{make_error(ErrorKind::InvalidResponse, "unresolvable Location")};
  return *target;
}

bool is_on_public_origin(const Url& url, const Url& public_root) {
  // Both hosts are tested before they are dereferenced, and two missing hosts do not count as
  // equal. A URL with a port set or with credentials is treated as another origin.
  return url.scheme() == "https" && url.host() && public_root.host() &&
         *url.host() == *public_root.host() && !url.port() && url.username().empty() &&
         url.password().empty();
}

std::vector<http::Header> download_request_headers(const Url& target, const Url& public_root,
                                                   const std::optional<std::string>& cookie,
                                                   std::optional<std::string_view> range,
                                                   std::optional<std::string_view> if_match) {
  std::vector<http::Header> headers;
  // Ranges, Content-Length and the received count must all refer to the file's own bytes, which a
  // compressed body would break.
  headers.push_back({"Accept-Encoding", "identity"});
  headers.push_back({"Referer", public_root.href()});
  // Decided for this target alone: a redirect from the public origin to another host loses the
  // cookie, and one that leads back gets it again.
  if (cookie && is_on_public_origin(target, public_root)) headers.push_back({"Cookie", *cookie});
  if (range) headers.push_back({"Range", std::string(*range)});
  if (if_match) headers.push_back({"If-Match", std::string(*if_match)});
  return headers;
}

DownloadError map_http_error(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::Cancelled:
      return make_error(ErrorKind::Cancelled, error.message);
    case http::ErrorKind::InvalidRequest:
    case http::ErrorKind::NotHttps:
      // Nothing was sent: a header value with a line break, or a refused target.
      return make_error(ErrorKind::InvalidResponse, error.message);
    // Kept apart from Network because the response had begun: the body ended before its time, the
    // same condition stream_attempt reports for a short file.
    case http::ErrorKind::BodyCut:
      return make_error(ErrorKind::IncompleteStream, error.message);
    default:
      return make_error(ErrorKind::Network, error.message);
  }
}

uint64_t transfer_speed(uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // The floor of one millisecond prevents a division by zero: 1000 bytes in no measurable time
  // give 1,000,000 bytes per second, and 5,000,000 bytes in two seconds give 2,500,000.
  double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  double speed = static_cast<double>(bytes) / seconds;
  if (!(speed > 0)) return 0;
  // As a double this limit is 2 to the power of 64. Casting a value that large to uint64_t would
  // be undefined behaviour, so it is capped first.
  if (speed >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(speed);
}

Result<http::Response, DownloadError> send_following_redirects(
    const TransferEnv& env, const Url& url, const std::optional<std::string>& cookie,
    std::optional<std::string_view> range, std::optional<std::string_view> if_match,
    const std::function<bool()>& stop) {
  Url current = url;
  for (unsigned followed = 0;; ++followed) {
    // Runs for the first address and again after each redirect, before anything is sent, so a
    // redirect cannot lead to a target the link itself would be refused for.
    if (!is_public_https_url(current)) {
      return Err{make_error(ErrorKind::InvalidResponse, "refused target " + current.href())};
    }
    http::Request request;
    request.url = current.href();
    request.headers = download_request_headers(current, env.public_root, cookie, range, if_match);
    request.cancelled = stop;
    auto response = env.client->send(request);
    if (!response.ok()) return Err{map_http_error(response.error())};
    int status = response->status();
    // Any other status, errors included, goes back with its body unread; judging it is the
    // caller's part.
    if (status < 300 || status > 399) return std::move(response).value();
    // Tested before the next hop is taken, so at most MAX_REDIRECTS redirects are followed, which
    // makes one request more than that.
    if (followed == MAX_REDIRECTS) {
      return Err{make_error(ErrorKind::InvalidResponse, "too many redirects")};
    }
    auto next = redirect_target(response->head(), current);
    if (!next.ok()) return Err{next.error()};
    response->discard();
    current = std::move(next).value();
  }
}

void emit(const TransferJob& job, const ProgressEvent& event) {
  if (job.on_progress) job.on_progress(event);
}

Result<void, DownloadError> wait_before_retry(const TransferJob& job, const TransferEnv& env,
                                              uint8_t attempt,
                                              std::optional<milliseconds> retry_after,
                                              const DownloadError& error,
                                              const std::function<bool()>& stop) {
  TransferStats& stats = *job.stats;
  uint64_t seen = stats.retries.load();
  // Raises the counter to the highest attempt seen and never lowers it: attempts 2 and 3 from two
  // threads leave 3 in either order. A failed exchange reloads seen, so the loop ends once another
  // thread has stored as much.
  while (seen < attempt && !stats.retries.compare_exchange_weak(seen, attempt)) {
  }
  milliseconds delay = retry_delay(attempt, job.id, retry_after);
  // Sent before the wait begins, so the listener learns the delay in milliseconds and the reason
  // while the transfer is idle.
  ProgressEvent event{"retrying", stats.downloaded.load(), stats.total.load(), 0,
                      static_cast<uint64_t>(delay.count()), error_code_word(error)};
  emit(job, event);
  if (delay.count() <= 0) return {};
  auto start = env.clock->now();
  for (;;) {
    auto elapsed = std::chrono::duration_cast<milliseconds>(env.clock->now() - start);
    if (elapsed >= delay) return {};
    if (stop && stop()) return Err{make_error(ErrorKind::Cancelled, "cancelled while waiting")};
    // Sleeping in slices lets a cancel be noticed within about one slice, and the minimum keeps
    // the last slice from overshooting the delay. The time passed is read from the clock on each
    // round, not summed from the slices.
    env.clock->sleep_for(std::min(delay - elapsed, RETRY_WAIT_SLICE));
  }
}

namespace {

// The probe with its own retry loop.
Result<std::pair<ProbeOutcome, std::optional<http::Response>>, DownloadError> probe(
    const TransferJob& job, const TransferEnv& env) {
  auto stop = [cancel = job.cancel] { return cancel->load(); };
  uint8_t attempt = 0;
  for (;;) {
    auto response = send_following_redirects(env, job.url, job.cookie, PROBE_RANGE, std::nullopt,
                                             stop);
    DownloadError error;
    if (response.ok()) {
      auto outcome = classify_probe(response->head());
      if (outcome.ok()) {
        // The open response travels with the outcome, so its body serves as the first stream
        // attempt and the file is not requested twice. For the other kinds the body has no use and
        // is discarded.
        if (outcome->kind == ProbeOutcome::Kind::Full) {
          return std::pair{std::move(outcome).value(), std::optional(std::move(response).value())};
        }
        response->discard();
        return std::pair{std::move(outcome).value(), std::optional<http::Response>()};
      }
      error = outcome.error();
    } else {
      error = response.error();
    }
    // attempt counts the retries already begun, so the first failure is judged with 0 and the
    // first wait runs with 1.
    if (!should_retry(error, attempt, job.settings.retries)) {
      return Err{std::move(error)};
    }
    ++attempt;
    QIV_TRY(wait_before_retry(job, env, attempt, std::nullopt, error, stop));
  }
}

// One single-stream attempt from byte 0.
Result<void, DownloadError> stream_attempt(const TransferJob& job, const TransferEnv& env,
                                           const SideFilePaths& paths, http::Response response,
                                           std::optional<uint64_t> known_total,
                                           std::vector<char>& buffer) {
  TransferStats& stats = *job.stats;
  // The body is written from byte 0, so nothing but a full answer will do; a partial one would put
  // its bytes in the wrong place.
  if (response.status() != 200) {
    return Err{http_status_error(static_cast<uint16_t>(std::clamp(response.status(), 0, 65535)))};
  }
  // Needed although the probe made the same check: after a ranged probe or a retry this response
  // comes from a new request, which may be answered with a page.
  if (is_web_page_response(response.head())) {
    return Err{make_error(ErrorKind::ExternalPage, "the link serves a web page")};
  }
  // Without a Content-Length the size the probe reported still tells a cut-off body apart.
  std::optional<uint64_t> expected = response.head().content_length;
  if (!expected) expected = known_total;
  // A total of 0 tells the listeners that the size is unknown.
  stats.total = expected.value_or(0);

  // The caller unlinks the part file before each attempt, so no bytes of a failed attempt remain
  // in it.
  auto file = FileHandle::create_new(paths.part);
  if (!file.ok()) return Err{file.error()};
  ActiveThread active(stats);
  EarlyWriteback writeback(*file, 0, env.tuning.writeback_bytes);
  Clock& clock = *env.clock;
  auto started = clock.now();
  // Set back by a second so that, with an interval of up to one second, the first chunk is
  // reported at once.
  auto last_report = started - std::chrono::seconds(1);
  size_t filled = 0;
  uint64_t received = 0;
  for (;;) {
    if (job.cancel->load()) return Err{make_error(ErrorKind::Cancelled, "cancelled")};
    // Reads into the free rest of the buffer. That rest is never empty, because a full buffer is
    // flushed and filled returns to 0 below; a read of length zero could be mistaken for the end
    // of the body.
    auto n = response.read(buffer.data() + filled, buffer.size() - filled);
    if (!n.ok()) return Err{map_http_error(n.error())};
    if (*n == 0) break;
    filled += *n;
    received += *n;
    // Stops as soon as the body exceeds its size, without waiting for its end. With an expected
    // size of 0, the first byte already fails.
    if (expected && received > *expected) {
      return Err{make_error(ErrorKind::IncompleteStream, "more bytes than announced")};
    }
    // fetch_add returns the old value, hence the second addition. The counter follows bytes
    // received, which can run ahead of the bytes written by up to one buffer.
    uint64_t downloaded = stats.downloaded.fetch_add(*n) + *n;
    if (filled == buffer.size()) {
      QIV_TRY(file->write_all(buffer.data(), filled));
      filled = 0;
      // The buffer has just been written out, so received equals the length of the file at this
      // point.
      writeback.written_up_to(received);
    }
    auto now = clock.now();
    if (now - last_report >= env.tuning.stream_progress_interval) {
      last_report = now;
      emit(job, ProgressEvent{"downloading", downloaded, stats.total.load(),
                              transfer_speed(downloaded, now - started)});
    }
  }
  // Catches a cancel that arrived during the last read, before time is spent on the final write
  // and sync.
  if (job.cancel->load()) return Err{make_error(ErrorKind::Cancelled, "cancelled")};
  QIV_TRY(file->write_all(buffer.data(), filled));
  // The data is synced before transfer_download moves the file into place, so the final name is
  // not given to contents still waiting to be written.
  QIV_TRY(file->sync());
  // A body can end without a read error and still be short: 900 bytes of an announced 1000 are a
  // failure. Without a known size, the end of the body is accepted as the end of the file.
  if (expected && *expected != received) {
    return Err{make_error(ErrorKind::IncompleteStream,
                          "received " + std::to_string(received) + " of " +
                              std::to_string(*expected) + " bytes")};
  }
  stats.segmentsCompleted = 1;
  return {};
}

Result<void, DownloadError> download_single_stream(const TransferJob& job, const TransferEnv& env,
                                                   const SideFilePaths& paths,
                                                   std::optional<http::Response> initial,
                                                   std::optional<uint64_t> known_total) {
  TransferStats& stats = *job.stats;
  // Overwrites what a segmented attempt may have left in the counters. Clearing resumable also
  // makes keep_or_remove_side_files delete the part file on failure, since a single stream always
  // restarts from byte 0.
  stats.threads = 1;
  stats.activeThreads = 0;
  stats.resumable = false;
  stats.resumedBytes = 0;
  stats.segmentsCompleted = 0;
  stats.segmentsTotal = 1;
  auto stop = [cancel = job.cancel] { return cancel->load(); };
  // One buffer serves all attempts, and the minimum size keeps it from being empty whatever the
  // tuning says.
  std::vector<char> buffer(std::max<size_t>(env.tuning.write_buffer, 16384));
  uint8_t attempt = 0;
  for (;;) {
    if (job.cancel->load()) return Err{make_error(ErrorKind::Cancelled, "cancelled")};
    ::unlink(paths.part.c_str());
    // Each attempt starts the file again, so without this reset the bytes of a failed attempt
    // would be counted twice.
    stats.downloaded = 0;
    Result<void, DownloadError> result = Ok{};
    if (initial) {
      http::Response response = std::move(*initial);
      // Moving the response out leaves the optional engaged, so it must be reset; otherwise a
      // retry would read the used response again and not send a new request.
      initial.reset();
      result = stream_attempt(job, env, paths, std::move(response), known_total, buffer);
    } else {
      auto response = send_following_redirects(env, job.url, job.cookie, std::nullopt,
                                               std::nullopt, stop);
      if (response.ok()) {
        result = stream_attempt(job, env, paths, std::move(response).value(), known_total, buffer);
      } else {
        result = Err{response.error()};
      }
    }
    if (result.ok()) return result;
    DownloadError error = result.error();
    if (!should_retry(error, attempt, job.settings.retries)) {
      return Err{std::move(error)};
    }
    ++attempt;
    QIV_TRY(wait_before_retry(job, env, attempt, std::nullopt, error, stop));
  }
}

void keep_or_remove_side_files(const TransferJob& job, const SideFilePaths& paths) {
  // Side files are worth keeping when the user wants resuming and this transfer marked itself
  // resumable; in any other case they go, part file included.
  if (job.settings.resume && job.stats->resumable.load()) return;
  remove_side_files(paths, RemovePart::Yes);
}

}  // namespace

Result<std::filesystem::path, DownloadError> transfer_download(const TransferJob& job,
                                                               const TransferEnv& env) {
  TransferStats& stats = *job.stats;
  auto started = env.clock->now();
  emit(job, ProgressEvent{"connecting", 0, 0, 0});
  auto paths = side_file_paths(job.destination);
  if (!paths) {
    return Err{make_error(ErrorKind::InvalidResponse, "the destination has no folder or name")};
  }
  if (is_folder(job.destination)) {
    return Err{make_error(ErrorKind::Storage, "the destination is a folder")};
  }

  auto probed = probe(job, env);
  if (!probed.ok()) {
    // A failed probe says nothing about files kept from an earlier run, so with resume on they
    // stay for the next try. The resumable flag is not consulted, as no download step has run yet.
    if (!job.settings.resume) remove_side_files(*paths, RemovePart::Yes);
    return Err{probed.error()};
  }
  auto [outcome, response] = std::move(probed).value();

  Result<void, DownloadError> result = Ok{};
  switch (outcome.kind) {
    case ProbeOutcome::Kind::Full:
      // A server that sends the whole file cannot continue a partial one, so leftovers of an
      // earlier run are dropped first.
      remove_side_files(*paths, RemovePart::Yes);
      result = download_single_stream(job, env, *paths, std::move(response), std::nullopt);
      break;
    case ProbeOutcome::Kind::Empty:
      remove_side_files(*paths, RemovePart::Yes);
      // An empty file still goes through a request and the part file, so it is moved into place
      // like any other.
      result = download_single_stream(job, env, *paths, std::nullopt, uint64_t{0});
      break;
    case ProbeOutcome::Kind::Ranged:
      if (outcome.total < SEGMENTED_MIN_SIZE) {
        remove_side_files(*paths, RemovePart::Yes);
        result = download_single_stream(job, env, *paths, std::nullopt, outcome.total);
        break;
      }
      stats.total = outcome.total;
      result = download_segmented(job, env, *paths, outcome.total, outcome.etag);
      // The server honoured the range for the probe but not for a segment. What the segments left
      // is cleared and the file is streamed from the start, with the probed size still guarding
      // against a short body. Other errors keep their side files for the decision below.
      if (!result.ok() && result.error().kind == ErrorKind::RangeUnsupported) {
        remove_side_files(*paths, RemovePart::Yes);
        stats.downloaded = 0;
        stats.resumedBytes = 0;
        stats.resumable = false;
        result = download_single_stream(job, env, *paths, std::nullopt, outcome.total);
      }
      break;
  }
  // Covers the probe, the retries and their waits, but not the final move. It is stored for
  // failures too, except those that return before this point.
  auto elapsed = std::chrono::duration_cast<milliseconds>(env.clock->now() - started);
  stats.elapsedMs = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;

  if (!result.ok()) {
    keep_or_remove_side_files(job, *paths);
    return Err{result.error()};
  }
  // The last look at the cancel flag: from here on the file is moved into place even if a cancel
  // arrives.
  if (job.cancel->load()) {
    keep_or_remove_side_files(job, *paths);
    return Err{make_error(ErrorKind::Cancelled, "cancelled")};
  }
  emit(job, ProgressEvent{"merging", stats.downloaded.load(), stats.total.load(), 0});
  // A failed move returns before the cleanup, so the finished download stays on disk. After a
  // successful move the part file has become the destination, and only the other side files are
  // left to remove.
  QIV_TRY(move_into_place(*paths, job.destination));
  remove_side_files(*paths, RemovePart::No);
  return job.destination;
}

}  // namespace qiv::download
