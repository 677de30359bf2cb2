#pragma once
// The telemetry worker: one long-lived task owns the outbox of pending reports, registers each
// download attempt with the service's cookies and then posts its result. Nothing of this
// reaches the user: failures only decide retry or drop.
//
// Threads: the worker is the queue's only receiver; its state belongs to it alone.
// `TelemetryWorker` is the worker's logic without I/O of its own: the service and the store are
// passed in, so tests drive it with a fake service and clock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/json.h"
#include "base/runtime.h"
#include "desktop_telemetry/messages.h"
#include "desktop_telemetry/outbox.h"
#include "desktop_telemetry/service.h"

namespace qiv {

inline constexpr std::chrono::seconds TELEMETRY_TICK{15};

struct TelemetryEnv {
  std::string version;                       // the application version
  std::function<int64_t()> wall_seconds;     // Unix seconds; negative before 1970
  std::function<uint8_t()> random_byte;      // the back-off jitter
  std::function<std::string()> new_attempt;  // a hyphenated lower-case UUID v4
  // Writes the store; failures are silent.
  std::function<void(const TelemetryOutbox&)> save;
  static TelemetryEnv system(std::string version, std::filesystem::path store);
};

// The worker's rules over its own state. Not thread-safe: one worker task drives it.
class TelemetryWorker {
 public:
  TelemetryWorker(TelemetryEnv env, std::shared_ptr<TelemetryService> service,
                  TelemetryOutbox outbox = {});
  // One message from the queue: its effect, then (for a message with a string id) a save and
  // a send pass.
  void handle_message(const Json& message);
  // A tick of the timer: a send pass.
  void tick();

  const TelemetryOutbox& outbox() const { return outbox_; }
  const std::set<std::string>& started_ids() const { return started_; }
  const std::map<std::string, std::string>& early_cookies() const { return early_cookies_; }

 private:
  void on_start(const std::string& id, const Json& message);
  void on_finish(const std::string& id, const Json& message);
  void on_cookies(const std::string& id, const Json& message);
  void send_pass();
  void back_off(Json& entry);
  void save();
  int64_t now() const;

  TelemetryEnv env_;
  std::shared_ptr<TelemetryService> service_;
  TelemetryOutbox outbox_;
  std::set<std::string> started_;
  std::map<std::string, std::string> early_cookies_;
};

// The task: reads the store on the blocking pool, then takes messages and 15-second ticks
// (whichever comes first, a fair choice when both are ready) until the queue is finished.
// Requests and saves run on the blocking pool, one at a time.
void run_telemetry_worker(Runtime& runtime, std::filesystem::path store,
                          std::shared_ptr<TelemetryService> service, TelemetryReceiver receiver,
                          TelemetryEnv env, std::chrono::milliseconds tick = TELEMETRY_TICK);

}  // namespace qiv
