#pragma once
// Download reports to the service. Download code puts messages ("start", "finish", "cookies")
// on a bounded queue; one long-lived worker owns the outbox of pending reports, keeps it in
// "download-telemetry.json", registers each attempt with the service's cookies and then posts
// its result. Nothing of this reaches the user: failures only decide retry or drop.
//
// Threads: senders (the save dialog's waiting thread, download tasks, cookie reads on the
// blocking pool) never wait. The worker is the queue's only receiver; its state belongs to it
// alone. `TelemetryWorker` is the worker's logic without I/O of its own: the service and the
// store are passed in, so tests drive it with a fake service and clock.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"
#include "base/runtime.h"
#include "shell/shell.h"

namespace qiv {

namespace download {
struct TransferStats;
}

inline constexpr size_t TELEMETRY_QUEUE_CAPACITY = 1000;
inline constexpr size_t TELEMETRY_OUTBOX_LIMIT = 1000;
inline constexpr size_t TELEMETRY_BODY_LIMIT = 4096;
inline constexpr int64_t TELEMETRY_ENTRY_LIFETIME_S = 604'800;  // 7 days
inline constexpr std::chrono::seconds TELEMETRY_TICK{15};
inline constexpr const char* TELEMETRY_FILE_NAME = "download-telemetry.json";

// The public origin followed by "/bemtaro2/api/download-telemetry".
std::string telemetry_base_url();

// ---------------------------------------------------------------- the queue

struct TelemetryChannel;

// A sending end. Copies share one end; the queue closes once every end is gone.
class TelemetrySender {
 public:
  explicit TelemetrySender(std::shared_ptr<TelemetryChannel> channel);
  // Appends the message unless the queue is full or closed; never waits. False when dropped.
  bool send(Json message) const;

 private:
  struct Life;
  std::shared_ptr<TelemetryChannel> channel_;
  std::shared_ptr<Life> life_;
};

// The receiving end; one per queue.
class TelemetryReceiver {
 public:
  explicit TelemetryReceiver(std::shared_ptr<TelemetryChannel> channel);
  std::optional<Json> try_receive();
  // Every sending end is gone and nothing is left to take.
  bool finished() const;
  // Calls `ready` once, from the sending thread, when a message arrives or the queue closes.
  // False, without keeping `ready`, when one is waiting already or the queue is finished.
  bool notify_when_ready(std::function<void()> ready);

 private:
  std::shared_ptr<TelemetryChannel> channel_;
};

struct TelemetryQueue {
  TelemetrySender sender;
  TelemetryReceiver receiver;
};
TelemetryQueue make_telemetry_queue(size_t capacity = TELEMETRY_QUEUE_CAPACITY);

// ---------------------------------------------------------------- the messages

enum class DownloadOutcome : uint8_t { Completed, Cancelled, Failed };

// {event "start", id, authorization (or null), created: Unix seconds, 0 before 1970}.
Json build_start_message(std::string_view id, const std::optional<std::string>& authorization,
                         int64_t wall_ms);
// {event "finish", id, result {outcome, received_bytes, transferred_bytes, elapsed_ms, error_code}}.
Json build_finish_message(std::string_view id, DownloadOutcome outcome,
                          const download::TransferStats& stats);
// {event "cookies", id, cookie ("" when absent)} onto the queue.
void send_cookie_reply(const std::optional<TelemetrySender>& sender, std::string_view id,
                       const std::optional<std::string>& cookie);

// Reads the content view's cookies for PUBLIC_ROOT on the blocking pool and hands them over
// as the download's "cookies" message (the empty string when there are none).
void start_fetch_service_cookies(shell::Application& app, std::string view_label,
                                 std::string download_id, std::optional<TelemetrySender> sender);
// After a finished page of the public origin in "main": starts one cookie read unless one is
// running or a cookie was already handed over in this run.
void start_service_cookie_sync(shell::Application& app);

// ---------------------------------------------------------------- the service

// What a request to the service came to.
struct TelemetryAnswer {
  enum class Kind : uint8_t { NoAnswer, Status };
  enum class Body : uint8_t { Read, TooLarge, Unreadable };
  Kind kind = Kind::NoAnswer;
  int status = 0;
  Body body_state = Body::Read;
  std::string body;  // registration answers only, at most the body limit
};

class TelemetryService {
 public:
  virtual ~TelemetryService() = default;
  // POST <base>/attempts with the Cookie header (always sent, maybe empty).
  virtual TelemetryAnswer register_attempt(const std::string& cookie, const std::string& body) = 0;
  // POST <base>/attempts/<server id as one path segment>/result with "Bearer <token>".
  virtual TelemetryAnswer post_result(const std::string& server_id, const std::string& token,
                                      const std::string& body) = 0;
};

// The service over the telemetry HTTP client (no redirects, 5 s per request, no User-Agent).
std::shared_ptr<TelemetryService> make_http_telemetry_service(std::shared_ptr<http::Client> client,
                                                              std::string base_url);

// A server id as one path segment: everything but unreserved characters and sub-delimiters
// percent-encoded, and a segment of dots written encoded, so it never climbs the path.
std::string encode_path_segment(std::string_view text);

// ---------------------------------------------------------------- the worker

// Download id to its pending report.
using TelemetryOutbox = std::map<std::string, Json>;

struct TelemetryEnv {
  std::string version;                       // the application version
  std::function<int64_t()> wall_seconds;     // Unix seconds; negative before 1970
  std::function<uint8_t()> random_byte;      // the back-off jitter
  std::function<std::string()> new_attempt;  // a hyphenated lower-case UUID v4
  // Writes the store; failures are silent.
  std::function<void(const TelemetryOutbox&)> save;
  static TelemetryEnv system(std::string version, std::filesystem::path store);
};

// The outbox from the store file's text: an object's members whose values are objects, each
// with `urgent` false; an empty outbox for anything else.
TelemetryOutbox parse_telemetry_outbox(std::string_view text);
std::string serialize_telemetry_outbox(const TelemetryOutbox& outbox);
// Removes entries 7 days old (a missing or invalid `created` counts as 0).
void prune_telemetry_outbox(TelemetryOutbox& outbox, int64_t now_seconds);
// Writes "download-telemetry.pending" (owner-only, also over an older file with wider
// permissions) and renames it over the store. Every failure is silent.
void save_telemetry_outbox(const std::filesystem::path& store, const TelemetryOutbox& outbox);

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
