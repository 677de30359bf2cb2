#pragma once
// Pieces shared by the single-stream and the segmented transfer; not for other modules.
#include <atomic>
#include <functional>
#include <optional>

#include "desktop_download/transfer.h"

namespace qiv::download {

// Raises `activeThreads` for as long as it lives.
class ActiveThread {
 public:
  explicit ActiveThread(TransferStats& stats) : stats_(stats) { stats_.activeThreads += 1; }
  ~ActiveThread() { stats_.activeThreads -= 1; }
  ActiveThread(const ActiveThread&) = delete;
  ActiveThread& operator=(const ActiveThread&) = delete;

 private:
  TransferStats& stats_;
};

// Starts writeback of a stream's written bytes a step at a time, from `from` on. Only an early
// start: what must be durable is still synced.
class EarlyWriteback {
 public:
  EarlyWriteback(const FileHandle& file, uint64_t from, uint64_t step)
      : file_(file), from_(from), step_(step) {}
  // Every byte below `end` has been written.
  void written_up_to(uint64_t end) {
    if (step_ == 0 || end < from_ + step_) return;
    file_.start_writeback(from_, end - from_);
    from_ = end;
  }

 private:
  const FileHandle& file_;
  uint64_t from_;
  uint64_t step_;
};

void emit(const TransferJob& job, const ProgressEvent& event);

// Raises the retry statistic, reports "retrying" and waits out the back-off in slices of at
// most 250 ms; Cancelled as soon as `stop` says so.
Result<void, DownloadError> wait_before_retry(const TransferJob& job, const TransferEnv& env,
                                              uint8_t attempt,
                                              std::optional<std::chrono::milliseconds> retry_after,
                                              const DownloadError& error,
                                              const std::function<bool()>& stop);

// The segmented transfer into paths.part; RangeUnsupported asks for a single stream instead.
Result<void, DownloadError> download_segmented(const TransferJob& job, const TransferEnv& env,
                                               const SideFilePaths& paths, uint64_t total,
                                               const std::optional<std::string>& etag);

}  // namespace qiv::download
