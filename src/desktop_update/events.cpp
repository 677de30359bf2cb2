#include "desktop_update/events.h"

#include "channel_trace.h"
#include "core/desktop_events.h"
#include "core/desktop_state.h"
#include "desktop_actions/views.h"

namespace qiv {

std::string_view update_state_word(UpdateStatusKind kind) {
  switch (kind) {
    case UpdateStatusKind::Idle: return "idle";
    case UpdateStatusKind::Checking: return "checking";
    case UpdateStatusKind::UpToDate: return "up_to_date";
    case UpdateStatusKind::Available: return "available";
    case UpdateStatusKind::Downloading: return "downloading";
    case UpdateStatusKind::Installing: return "installing";
    case UpdateStatusKind::Restarting: return "restarting";
    case UpdateStatusKind::Opened: return "opened";
    case UpdateStatusKind::Failed: return "failed";
  }
  // The switch has no default, so compilers can warn about an enumerator without a word; a value
  // outside the enumeration ends up here.
  return "idle";
}

Json build_update_detail(const UpdateRecord& record, std::string_view current_version) {
  Json detail = Json::object();
  detail["state"] = update_state_word(record.status.kind);
  detail["error"] = record.status.kind == UpdateStatusKind::Failed && record.status.error
                        ? Json(std::string(update_failure_text(*record.status.error)))
                        : Json(nullptr);
  detail["current"] = current_version;
  if (record.offer) {
    detail["offer"] = Json{{"version", record.offer->version},
                           {"size", record.offer->size},
                           {"notes", record.offer->notes},
                           {"mandatory", record.offer->mandatory}};
  } else {
    detail["offer"] = nullptr;
  }
  detail["received"] = record.received;
  detail["checkedAtMs"] = record.checked_at_ms ? Json(*record.checked_at_ms) : Json(nullptr);
  return detail;
}

std::string build_update_event_script(std::string_view local_token, Json detail) {
  // detail is passed by value, so the token goes into this function's own object.
  if (detail.is_object()) detail["token"] = local_token;
  return build_event_script(UPDATE_EVENT, detail);
}

namespace {

std::string current_update_script(shell::Application& app) {
  Json detail = app.states().state<DesktopUpdateState>().record.with_locked(
      [&](const UpdateRecord& record) {
        return build_update_detail(record, app.package_info().version);
      });
  // Test builds trace each state sent, with its error code and the version of the offer held,
  // for the end-to-end tests.
  std::string word = detail["state"];
  if (detail["error"].is_string()) word += ":" + detail["error"].get<std::string>();
  if (detail["offer"].is_object()) word += "@" + detail["offer"]["version"].get<std::string>();
  trace_channel("update", word, View::Chrome);
  return build_update_event_script(app.states().state<ActionTokens>().local, std::move(detail));
}

}  // namespace

void emit_update_state(shell::Application& app, shell::WebView& chrome) {
  chrome.evaluate_script(current_update_script(app));
}

void send_update_state(shell::Application& app) {
  evaluate_in_webview(app, View::Chrome, current_update_script(app));
}

// The lock is taken once to store the count and again inside send_update_state for the snapshot,
// so the event may already show a later change made by another thread.
void publish_update_progress(shell::Application& app, uint64_t received) {
  app.states().state<DesktopUpdateState>().record.with_locked(
      [&](UpdateRecord& record) { record.received = received; });
  send_update_state(app);
}

}  // namespace qiv
