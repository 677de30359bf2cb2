/*
 * Runs tasks and timers on an asio context served by worker threads, keeps blocking work on a pool
 * of its own, and lets threads wait for signals. Signals and listeners point at each other: a
 * listener enrols on construction and leaves on destruction, so each signal must outlive its
 * listeners.
 */
#include "base/runtime.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace qiv {

std::chrono::steady_clock::time_point SystemClock::now() const {
  return std::chrono::steady_clock::now();
}
int64_t SystemClock::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
void SystemClock::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}
SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

// The work guard keeps io_.run() from returning while no task is queued, so it must exist before
// the workers start.
Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : guard_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io_.get_executor())),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (worker_threads == 0) {
    worker_threads = std::thread::hardware_concurrency();
    if (worker_threads == 0) worker_threads = 4;
  }
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

// Must not run on one of the pool's own threads, which would then join itself. Stopping the
// context abandons tasks still queued and timers still pending.
void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn(std::function<void()> task) { asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) {
  asio::post(blocking_, std::move(work));
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  // The handler holds the timer's shared_ptr, because destroying the timer would cancel the wait.
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

// Holding the signal's mutex while firing keeps listeners alive, as their destructor needs the
// same mutex to leave the list.
void Signal::notify_all() {
  std::lock_guard lock(mutex_);
  for (SignalListener* listener : listeners_) listener->fire(this);
}

bool Signal::wait_for(std::chrono::milliseconds timeout) {
  SignalListener listener({this});
  return listener.wait_for(timeout).has_value();
}

SignalListener::SignalListener(std::initializer_list<Signal*> signals) : signals_(signals) {
  for (Signal* signal : signals_) {
    std::lock_guard lock(signal->mutex_);
    signal->listeners_.push_back(this);
  }
}

SignalListener::~SignalListener() {
  for (Signal* signal : signals_) {
    std::lock_guard lock(signal->mutex_);
    std::erase(signal->listeners_, this);
  }
}

void SignalListener::fire(const Signal* signal) {
  {
    std::lock_guard lock(mutex_);
    // The first signal wins until the wait collects it: with signals {a, b}, b then a yields 1,
    // and a's firing is dropped.
    if (fired_) return;
    for (size_t i = 0; i < signals_.size(); ++i) {
      if (signals_[i] == signal) {
        fired_ = i;
        break;
      }
    }
  }
  cv_.notify_all();
}

std::optional<size_t> SignalListener::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate returns at once if a signal fired before the wait, and ignores spurious
  // wake-ups.
  cv_.wait_for(lock, timeout, [&] { return fired_.has_value(); });
  auto fired = fired_;
  fired_.reset();
  return fired;
}

}  // namespace qiv
