#pragma once
// A clock that only moves when someone sleeps, so back-off waits cost no real time.
#include <atomic>
#include <chrono>

#include "base/runtime.h"

namespace qiv::testing {

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_.load()));
  }
  int64_t wall_ms() const override { return 1'700'000'000'000 + now_ns_.load() / 1'000'000; }
  void sleep_for(std::chrono::milliseconds duration) override {
    now_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    slept_ms_ += duration.count();
  }
  int64_t slept_ms() const { return slept_ms_.load(); }

 private:
  std::atomic<int64_t> now_ns_{1'000'000'000'000};
  std::atomic<int64_t> slept_ms_{0};
};

}  // namespace qiv::testing
