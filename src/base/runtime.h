#pragma once
// The run time: a pool of worker threads for tasks and timers, and a separate pool for
// blocking work (name resolution, file syncs, opening the browser, the update install).
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qiv {

// A point on the monotonic clock.
using MonoTime = std::chrono::steady_clock::time_point;

// Time and sleep as parameters, so back-off and time-out tests run instantly.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Milliseconds since the Unix epoch.
  virtual int64_t wall_ms() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  int64_t wall_ms() const override;
  void sleep_for(std::chrono::milliseconds duration) override;
  static SystemClock& instance();
};

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a short task on a worker thread.
  void spawn(std::function<void()> task);
  // Runs blocking work on the blocking pool.
  void spawn_blocking(std::function<void()> work);
  // Runs a task on a worker thread once the delay has passed; blocks no thread meanwhile.
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  // The worker pool's context, for timers and sockets of the tasks.
  asio::io_context& io() { return io_; }
  // Stops accepting work and joins every thread.
  void shutdown();

 private:
  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
  bool stopped_ = false;
};

class SignalListener;

// A wake-up signal: notify wakes every listener present at that moment and keeps no permit for
// later ones.
class Signal {
 public:
  void notify_all();
  // Waits until notified or the time-out passes; true when notified.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  friend class SignalListener;
  std::mutex mutex_;
  std::vector<SignalListener*> listeners_;
};

// Listens on one or more signals from its construction on, so a notify that comes between
// construction and `wait_for` is not lost. One thread waits on it at a time.
class SignalListener {
 public:
  explicit SignalListener(std::initializer_list<Signal*> signals);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  // Waits until one of the signals fired or the time-out passes; the position of the first
  // signal that fired since the last wait, which is then forgotten.
  std::optional<size_t> wait_for(std::chrono::milliseconds timeout);

 private:
  friend class Signal;
  void fire(const Signal* signal);
  std::vector<Signal*> signals_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<size_t> fired_;
};

}  // namespace qiv
