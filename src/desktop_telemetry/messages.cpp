#include "desktop_telemetry/messages.h"

namespace qiv {

TelemetryQueue make_telemetry_queue(size_t capacity) { return make_bounded_queue<Json>(capacity); }

Json build_start_message(std::string_view id, const std::optional<std::string>& authorization,
                         int64_t wall_ms) {
  Json message = Json::object();
  message["event"] = "start";
  message["id"] = id;
  message["authorization"] = authorization ? Json(*authorization) : Json(nullptr);
  // Whole seconds, rounded down: 1999 ms gives 1. Zero or a negative clock gives 0, which keeps
  // the unsigned cast from wrapping.
  message["created"] = static_cast<uint64_t>(wall_ms > 0 ? wall_ms / 1000 : 0);
  return message;
}

Json build_finish_message(std::string_view id, DownloadOutcome outcome,
                          const TransferSummary& summary) {
  static constexpr uint64_t kMaxElapsedMs = 604'800'000;
  uint64_t received = summary.received_bytes;
  uint64_t resumed = summary.resumed_bytes;
  uint64_t elapsed = summary.elapsed_ms;
  Json result = Json::object();
  result["outcome"] = outcome == DownloadOutcome::Completed   ? "completed"
                      : outcome == DownloadOutcome::Cancelled ? "cancelled"
                                                              : "failed";
  result["received_bytes"] = received;
  result["transferred_bytes"] = received > resumed ? received - resumed : 0;
  result["elapsed_ms"] = elapsed >= 1 && elapsed <= kMaxElapsedMs ? Json(elapsed) : Json(nullptr);
  result["error_code"] = nullptr;
  Json message = Json::object();
  message["event"] = "finish";
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

void send_cookie_reply(const std::optional<TelemetrySender>& sender, std::string_view id,
                       const std::optional<std::string>& cookie) {
  if (!sender) return;
  Json message = Json::object();
  message["event"] = "cookies";
  message["id"] = id;
  message["cookie"] = cookie.value_or("");
  (void)sender->send(std::move(message));
}

}  // namespace qiv
