#pragma once
// What download code tells the telemetry worker, as messages on a bounded queue: "start" when a
// download is queued, "finish" when it ends and "cookies" with the service's cookies. Senders
// (the save dialog's waiting thread, download tasks, the cookie sync) never wait: a message
// that does not fit is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounded_queue.h"
#include "base/json.h"

namespace qiv {

inline constexpr size_t TELEMETRY_QUEUE_CAPACITY = 1000;

using TelemetrySender = QueueSender<Json>;
using TelemetryReceiver = QueueReceiver<Json>;
using TelemetryQueue = BoundedQueue<Json>;
TelemetryQueue make_telemetry_queue(size_t capacity = TELEMETRY_QUEUE_CAPACITY);

enum class DownloadOutcome : uint8_t { Completed, Cancelled, Failed };

// What a finished download's "finish" tells of its transfer.
struct TransferSummary {
  uint64_t received_bytes = 0;
  uint64_t resumed_bytes = 0;
  uint64_t elapsed_ms = 0;
};

// {event "start", id, authorization (or null), created: Unix seconds, 0 before 1970}.
Json build_start_message(std::string_view id, const std::optional<std::string>& authorization,
                         int64_t wall_ms);
// {event "finish", id, result {outcome, received_bytes, transferred_bytes, elapsed_ms, error_code}}.
Json build_finish_message(std::string_view id, DownloadOutcome outcome,
                          const TransferSummary& summary);
// {event "cookies", id, cookie ("" when absent)} onto the queue.
void send_cookie_reply(const std::optional<TelemetrySender>& sender, std::string_view id,
                       const std::optional<std::string>& cookie);

}  // namespace qiv
