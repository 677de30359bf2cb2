/*
 * Turns a download's state and its live transfer counters into one JSON object, and wraps such an
 * object in a script that raises a browser event. An engine report is first mapped to a
 * `DownloadRecord`, whose string views only borrow their text, so it must be serialised while the
 * caller's strings still live. No state is kept between calls.
 */
#include "desktop_download/records.h"

#include "desktop_actions/vocabulary.h"

namespace qiv::download {

namespace {

// Each counter is loaded separately, so a record built while segments run may mix values from
// slightly different moments.
Json add_transfer_stats(Json record, const TransferStats& s) {
  record["threads"] = s.threads.load();
  record["activeThreads"] = s.activeThreads.load();
  record["retries"] = s.retries.load();
  record["maxRetries"] = s.maxRetries.load();
  record["resumable"] = s.resumable.load();
  record["resumedBytes"] = s.resumedBytes.load();
  record["segmentsCompleted"] = s.segmentsCompleted.load();
  record["segmentsTotal"] = s.segmentsTotal.load();
  return record;
}

}  // namespace

DownloadRecord progress_record(std::string_view id, std::string_view filename,
                               const ProgressEvent& event) {
  return {id, filename, event.state, RecordCounts{event.downloaded, event.total, event.speed},
          event.retry_in_ms, event.error_code};
}

Json build_download_record(const DownloadRecord& record, const TransferStats& stats) {
  Json json = Json::object();
  json["id"] = record.id;
  json["filename"] = record.filename;
  json["state"] = record.state;
  // An absent optional leaves its keys out instead of writing null or zero.
  if (record.counts) {
    json["downloaded"] = record.counts->downloaded;
    json["total"] = record.counts->total;
    json["speed"] = record.counts->speed;
  }
  if (record.retry_in_ms) json["retryInMs"] = *record.retry_in_ms;
  if (record.error_code) json["errorCode"] = *record.error_code;
  return add_transfer_stats(std::move(json), stats);
}

Json build_settings_record(const DownloadSettings& settings, bool saved) {
  Json record = Json::object();
  record["id"] = "settings";
  record["settings"] = build_download_settings_json(settings);
  record["state"] = saved ? "settings" : "settings-failed";
  return record;
}

std::string build_download_event_script(std::string_view token, const Json& record) {
  std::string s = "window.dispatchEvent(new CustomEvent(";
  s += json_quote(DOWNLOAD_EVENT);
  // `Object.assign` copies from left to right, so a record key named "token" would win; the
  // records built above have none.
  s += ", { detail: Object.assign({ token: ";
  s += json_quote(token);
  s += " }, ";
  s += record.is_object() ? to_compact_json(record) : std::string("{}");
  s += ") }));";
  return s;
}

}  // namespace qiv::download
