// The segmented transfer: byte ranges fetched in parallel, each on its own connection and
// thread, written in place into one pre-sized part file, with resume checkpoints.
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include "desktop_download/transfer_parts.h"

namespace qiv::download {

namespace {

using std::chrono::milliseconds;

// Keeps the resume record in step with the part file. A segment hands over "my bytes below
// `next` are written"; a round on the blocking pool then syncs the part file once for every
// request gathered so far and only then saves the record that claims them. Segments never
// wait for a sync, and one sync covers all segments that asked while the previous round ran.
class Checkpointer {
 public:
  // The part file is held by reference and must outlive this object. `record_` is declared before
  // `pending_`, so the slot count is read from the member already filled, not from the moved-from
  // argument.
  Checkpointer(const FileHandle& part, const SideFilePaths& paths, ResumeRecord record,
               std::function<void(std::function<void()>)> run_blocking)
      : part_(part),
        paths_(paths),
        run_blocking_(std::move(run_blocking)),
        record_(std::move(record)),
        pending_(record_.segments.size()) {}
  // A round on the pool uses `this`, so destruction has to wait for it.
  ~Checkpointer() { (void)drain(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The caller has written every byte of segment `index` below `next`.
  void request(size_t index, uint64_t next) {
    {
      std::lock_guard lock(mutex_);
      // After a failure the record must not advance any more, so later requests are dropped.
      if (failure_ || index >= pending_.size()) return;
      pending_[index] = std::max(pending_[index].value_or(0), next);
      // Only the request that turns `busy_` on starts a round; the others leave their number for
      // the running one to collect.
      if (busy_) return;
      busy_ = true;
    }
    // The lock is released by now, because an inline `run` takes the same mutex and would
    // deadlock.
    if (run_blocking_) {
      run_blocking_([this] { run(); });
    } else {
      run();
    }
  }

  std::optional<DownloadError> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Waits until every request so far is on disk and in the record.
  Result<void, DownloadError> drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !busy_; });
    if (failure_) return Err{*failure_};
    return {};
  }

 private:
  // Rounds until nothing is pending: each takes every request so far, syncs the part file,
  // then saves the record.
  void run() {
    for (;;) {
      std::vector<std::optional<uint64_t>> batch(pending_.size());
      {
        std::lock_guard lock(mutex_);
        // The batch is taken before the sync, so the bytes it claims were written before the sync
        // began. A request that arrives later goes into the emptied slots and waits for the next
        // round.
        batch.swap(pending_);
        bool any = false;
        for (const auto& p : batch) any = any || p.has_value();
        if (!any) {
          // The empty test and this reset share one lock: a request either came before the swap
          // and is in the batch, or finds `busy_` false and starts a round itself.
          busy_ = false;
          idle_.notify_all();
          return;
        }
      }
      std::optional<DownloadError> error;
      ResumeRecord copy;
      auto synced = part_.sync_data();
      {
        std::lock_guard lock(mutex_);
        if (!synced.ok()) error = synced.error();
        for (size_t i = 0; !error && i < batch.size(); ++i) {
          if (!batch[i]) continue;
          ResumeSegment& s = record_.segments[i];
          // `end` is inclusive, so for a segment of 0 to 99 a `next` of 100 is valid and means
          // finished.
          if (*batch[i] < s.start || *batch[i] > s.end + 1) {
            error = make_error(ErrorKind::InvalidResponse, "checkpoint outside its segment");
          } else {
            s.next = std::max(s.next, *batch[i]);
          }
        }
        if (!error) {
          // A higher generation marks the newer of the two record files when a later run chooses
          // between them.
          if (record_.generation < std::numeric_limits<uint64_t>::max()) ++record_.generation;
          // Saving a copy keeps file work outside the lock, so segments can hand in requests
          // meanwhile.
          copy = record_;
        }
      }
      if (!error) {
        auto saved = save_resume_record(copy, paths_);
        if (!saved.ok()) error = saved.error();
      }
      if (error) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::move(error);
        busy_ = false;
        idle_.notify_all();
        return;
      }
    }
  }

  const FileHandle& part_;
  SideFilePaths paths_;
  std::function<void(std::function<void()>)> run_blocking_;
  std::mutex mutex_;
  std::condition_variable idle_;
  ResumeRecord record_;
  std::vector<std::optional<uint64_t>> pending_;
  bool busy_ = false;
  std::optional<DownloadError> failure_;
};

// What the segment threads of one transfer share.
struct SegmentRun {
  // The references point at the arguments and locals of `download_segmented`, which joins the
  // threads before it returns.
  const TransferJob& job;
  const TransferEnv& env;
  const FileHandle& part;
  const std::optional<std::string>& etag;
  uint64_t total;
  Checkpointer* checkpointer;  // none when the transfer is not resumable

  std::mutex mutex;
  std::condition_variable changed;
  size_t running = 0;
  std::optional<DownloadError> error;  // the first error of any segment
  // Atomic because segments poll it without the mutex, which guards `running` and `error`.
  std::atomic<bool> abort{false};
};

// Fetches the bytes from `next` to `end` on the calling thread. `next` moves on with the bytes
// received and survives a failed attempt, so a retry asks only for the rest.
Result<void, DownloadError> download_segment(SegmentRun& run, size_t index, uint64_t next,
                                             uint64_t end) {
  const TransferJob& job = run.job;
  const TransferEnv& env = run.env;
  TransferStats& stats = *job.stats;
  Clock& clock = *env.clock;
  ActiveThread active(stats);
  auto stop = [&run, cancel = job.cancel] { return cancel->load() || run.abort.load(); };

  std::vector<char> buffer(std::max<size_t>(env.tuning.write_buffer, 16384));
  size_t filled = 0;  // buffered bytes end at `next`
  EarlyWriteback writeback(run.part, next, env.tuning.writeback_bytes);
  auto flush = [&]() -> Result<void, DownloadError> {
    if (filled == 0) return {};
    // Buffered bytes end at `next`: with 4096 of them and `next` at 10000, the write starts at
    // 5904.
    QIV_TRY(run.part.write_at(buffer.data(), filled, next - filled));
    filled = 0;
    writeback.written_up_to(next);
    return {};
  };
  auto checkpoint = [&]() -> Result<void, DownloadError> {
    // The flush must come first, since a request promises that the bytes below `next` are already
    // in the part file.
    QIV_TRY(flush());
    if (run.checkpointer) {
      if (auto failure = run.checkpointer->failure()) return Err{*failure};
      run.checkpointer->request(index, next);
    }
    return {};
  };
  // A cancel keeps what arrived for the next run; a segment stopped by another's error ends at
  // once, its record standing at its last checkpoint.
  auto stopped = [&]() -> Result<void, DownloadError> {
    if (job.cancel->load()) QIV_TRY(checkpoint());
    return Err{make_error(ErrorKind::Cancelled, "cancelled")};
  };

  uint8_t attempt = 0;
  for (;;) {
    if (next > end) return {};
    if (stop()) return Err{make_error(ErrorKind::Cancelled, "cancelled")};
    char range[64];
    // Both ends of an HTTP byte range are inclusive, like the segment's own: 500 to 999 asks for
    // 500 bytes.
    std::snprintf(range, sizeof range, "bytes=%llu-%llu", static_cast<unsigned long long>(next),
                  static_cast<unsigned long long>(end));
    std::optional<std::string_view> if_match;
    if (run.etag) if_match = *run.etag;
    std::optional<milliseconds> retry_after;
    DownloadError error;

    auto response = send_following_redirects(env, job.url, job.cookie, range, if_match, stop);
    if (!response.ok()) {
      error = response.error();
    } else if (auto checked = check_segment_response(response->head(), next, end, run.total,
                                                     run.etag);
               !checked.ok()) {
      error = checked.error();
      if (should_retry(error, attempt, job.settings.retries)) {
        if (auto value = response->header("retry-after")) retry_after = parse_retry_after(*value);
      }
    } else {
      std::optional<DownloadError> body_error;
      uint64_t checkpoint_next = next;
      auto checkpoint_time = clock.now();
      for (;;) {
        if (stop()) return stopped();
        auto n = response->read(buffer.data() + filled, buffer.size() - filled);
        if (!n.ok()) {
          DownloadError e = map_http_error(n.error());
          if (e.kind == ErrorKind::Cancelled) continue;  // the stop test above answers
          body_error = std::move(e);
          break;
        }
        if (*n == 0) break;
        // Tested before the bytes are counted or written: with 10 bytes left, a read of 11 ends
        // the segment, as the surplus would land in the next segment's range.
        if (next + *n > end + 1) {
          return Err{make_error(ErrorKind::InvalidResponse, "more bytes than the range asked")};
        }
        filled += *n;
        next += *n;
        stats.downloaded += *n;
        // Emptying a full buffer at once leaves room for the next read, so a read of 0 means the
        // end of the body and not a lack of space.
        if (filled == buffer.size()) QIV_TRY(flush());
        if (run.checkpointer) {
          auto now = clock.now();
          if (next - checkpoint_next >= env.tuning.checkpoint_bytes ||
              now - checkpoint_time >= env.tuning.checkpoint_interval) {
            QIV_TRY(checkpoint());
            checkpoint_next = next;
            checkpoint_time = now;
          }
        }
      }
      // Runs after a broken body too: what arrived is kept, and the buffer is empty before the
      // next attempt reads into it.
      QIV_TRY(checkpoint());
      // A body error after the last wanted byte no longer matters; the segment is complete.
      if (next > end) {
        stats.segmentsCompleted += 1;
        return {};
      }
      error = body_error ? std::move(*body_error)
                         : make_error(ErrorKind::IncompleteStream, "the segment ended early");
    }
    // `attempt` is not reset by progress, so the limit holds for the whole segment: with 3 retries
    // it sends at most 4 rounds of requests.
    if (!should_retry(error, attempt, job.settings.retries)) {
      return Err{std::move(error)};
    }
    ++attempt;
    QIV_TRY(wait_before_retry(job, env, attempt, retry_after, error, stop));
  }
}

}  // namespace

// Takes over an earlier part file or creates a new one, then runs one thread per unfinished
// segment while this thread reports progress and watches for errors. Success needs every segment
// to end, the last checkpoint to be saved, the byte count to match and a final sync.
Result<void, DownloadError> download_segmented(const TransferJob& job, const TransferEnv& env,
                                               const SideFilePaths& paths, uint64_t total,
                                               const std::optional<std::string>& etag) {
  TransferStats& stats = *job.stats;
  std::string identity = resume_identity(job.url);
  // Without an ETag a later run could not tell whether the server still has the same file, so no
  // record is kept.
  bool resumable = job.settings.resume && etag.has_value() && !etag->empty();
  stats.resumable = resumable;
  stats.total = total;

  // Side files are resumed only when they are the download's own (`open_existing` and
  // `load_resume_record` refuse links and other users' files); otherwise everything starts over.
  std::optional<ResumeRecord> record;
  FileHandle part;
  if (resumable) {
    auto existing = FileHandle::open_existing(paths.part);
    std::optional<uint64_t> part_length;
    if (existing.ok()) part_length = existing->length();
    record = pick_resume_record({load_resume_record(paths.record),
                                 load_resume_record(paths.record_tmp)},
                                identity, total, *etag, part_length);
    if (record) part = std::move(existing).value();
  }
  bool resumed = record.has_value();
  if (!resumed) {
    remove_side_files(paths, RemovePart::Yes);
    auto created = FileHandle::create_new(paths.part);
    if (!created.ok()) return Err{created.error()};
    part = std::move(created).value();
    // The full length is set up front because segments write at their own offsets, and a later run
    // accepts the part file only at that length.
    QIV_TRY(part.allocate(total));
    QIV_TRY(part.sync());
    record = ResumeRecord{0, identity, total, etag.value_or(""),
                          plan_segments(total, job.settings.threads)};
    // Follows the sync above, so even the first record describes a part file already on disk.
    if (resumable) QIV_TRY(save_resume_record(*record, paths));
  }

  uint64_t on_disk = 0, finished = 0;
  for (const ResumeSegment& s : record->segments) {
    // A segment starting at 100 with `next` at 150 adds 50 bytes.
    on_disk += s.next - s.start;
    if (s.finished()) ++finished;
  }
  uint64_t resumed_bytes = resumed ? on_disk : 0;
  stats.resumedBytes = resumed_bytes;
  stats.downloaded = on_disk;
  // A resumed record keeps its old plan, so this number can differ from the thread setting.
  stats.threads = record->segments.size();
  stats.segmentsTotal = record->segments.size();
  stats.segmentsCompleted = finished;

  std::optional<Checkpointer> checkpointer;
  if (resumable) {
    // The checkpointer advances its own copy; the local record keeps the starting positions that
    // the loop below reads.
    checkpointer.emplace(part, paths, *record, env.run_blocking);
  }
  SegmentRun run{job, env, part, etag, total, checkpointer ? &*checkpointer : nullptr};

  std::vector<std::thread> threads;
  auto finish = [&run](Result<void, DownloadError> result) {
    std::lock_guard lock(run.mutex);
    // The first error stays; segments stopped because of it report "cancelled" later and must not
    // replace it.
    if (!result.ok() && !run.error) run.error = result.error();
    run.running -= 1;
    run.changed.notify_all();
  };
  for (size_t i = 0; i < record->segments.size(); ++i) {
    const ResumeSegment& s = record->segments[i];
    if (s.finished()) continue;
    {
      std::lock_guard lock(run.mutex);
      // Counted before the thread starts, because its `finish` may run at once and subtracts one.
      run.running += 1;
    }
    try {
      threads.emplace_back([&run, &finish, i, next = s.next, end = s.end] {
        // An exception leaving a thread's function would terminate the process, so it becomes an
        // ordinary error.
        try {
          finish(download_segment(run, i, next, end));
        } catch (...) {
          finish(Err{make_error(ErrorKind::InvalidResponse, "a segment ended abnormally")});
        }
      });
    } catch (...) {
      // Takes back the count made above and records the error, so the threads already started are
      // still stopped and joined.
      finish(Err{make_error(ErrorKind::InvalidResponse, "could not start a segment")});
    }
  }

  Clock& clock = *env.clock;
  auto started = clock.now();
  auto report = [&] {
    uint64_t downloaded = stats.downloaded.load();
    // Resumed bytes would inflate the speed: 700 bytes with 500 resumed count as 200.
    uint64_t fresh = downloaded > resumed_bytes ? downloaded - resumed_bytes : 0;
    emit(job, ProgressEvent{"downloading", downloaded, total,
                            transfer_speed(fresh, clock.now() - started)});
  };
  report();
  auto next_report = std::chrono::steady_clock::now() + env.tuning.segment_progress_interval;
  {
    std::unique_lock lock(run.mutex);
    for (;;) {
      if (run.error || run.running == 0) break;
      if (job.cancel->load()) {
        run.error = make_error(ErrorKind::Cancelled, "cancelled");
        break;
      }
      if (checkpointer) {
        if (auto failure = checkpointer->failure()) {
          run.error = *failure;
          break;
        }
      }
      // Only `finish` notifies, so a cancel or a checkpoint failure is noticed at the next report
      // time at the latest.
      run.changed.wait_until(lock, next_report);
      if (std::chrono::steady_clock::now() >= next_report) {
        // The report calls out of this code; holding the mutex meanwhile would block segments that
        // are finishing.
        lock.unlock();
        report();
        lock.lock();
        next_report = std::chrono::steady_clock::now() + env.tuning.segment_progress_interval;
      }
    }
    if (run.error) run.abort = true;
  }
  // Joining comes before the drain, as a running segment could still hand in a checkpoint, and it
  // uses locals of this function.
  for (auto& t : threads) t.join();

  std::optional<DownloadError> error = run.error;
  if (checkpointer) {
    auto drained = checkpointer->drain();
    // An earlier error takes precedence over one from the last checkpoint.
    if (!error && !drained.ok()) error = drained.error();
  }
  if (error) return Err{std::move(*error)};
  // The counter began at the resumed bytes and grew with each read, so a complete transfer gives
  // exactly `total`.
  if (stats.downloaded.load() != total) {
    return Err{make_error(ErrorKind::InvalidResponse, "the segments do not add up")};
  }
  // Also covers a transfer without checkpoints, whose data has not been synced since the file was
  // allocated.
  QIV_TRY(part.sync());
  return {};
}

}  // namespace qiv::download
