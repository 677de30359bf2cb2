#pragma once
// The counters of one download.
#include <atomic>
#include <cstdint>

namespace qiv::download {

// Per-download counters shared by the job, the transfer threads and the record builder.
struct TransferStats {
  std::atomic<uint64_t> threads{0};
  std::atomic<uint64_t> activeThreads{0};
  std::atomic<uint64_t> retries{0};
  std::atomic<uint64_t> resumedBytes{0};
  std::atomic<uint64_t> segmentsCompleted{0};
  std::atomic<uint64_t> segmentsTotal{0};
  std::atomic<uint64_t> downloaded{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> elapsedMs{0};
  std::atomic<uint8_t> maxRetries{0};
  std::atomic<bool> resumable{false};
};

}  // namespace qiv::download
