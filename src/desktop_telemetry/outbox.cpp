/*
 * Loads, ages out and saves the reports the worker keeps between runs. Whole entries pass through
 * as JSON, and the small readers turn missing or mistyped members into defaults, so the rules that
 * use them need no type checks of their own.
 */
#include "desktop_telemetry/outbox.h"

#include "base/files.h"

namespace qiv {

uint64_t entry_unsigned(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  return json_unsigned(*it).value_or(0);
}

bool entry_is_true(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

bool entry_is_missing_or_null(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() || it->is_null();
}

TelemetryOutbox parse_telemetry_outbox(std::string_view text) {
  TelemetryOutbox outbox;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return outbox;
  for (auto& [id, entry] : parsed->items()) {
    if (!entry.is_object()) continue;
    // Urgency belongs to the run that set it: a loaded report waits until no download is running,
    // unless a new event marks it again.
    entry["urgent"] = false;
    outbox.emplace(id, std::move(entry));
  }
  return outbox;
}

std::string serialize_telemetry_outbox(const TelemetryOutbox& outbox) {
  Json store = Json::object();
  for (const auto& [id, entry] : outbox) store[id] = entry;
  return to_compact_json(store);
}

void prune_telemetry_outbox(TelemetryOutbox& outbox, int64_t now_seconds) {
  uint64_t now = now_seconds > 0 ? static_cast<uint64_t>(now_seconds) : 0;
  std::erase_if(outbox, [now](const auto& item) {
    uint64_t created = entry_unsigned(item.second, "created");
    // A creation time ahead of the clock gives age 0 instead of wrapping, so a clock set back
    // drops nothing. Created at 1000, an entry goes once now reaches 605,800.
    uint64_t age = created < now ? now - created : 0;
    return age >= static_cast<uint64_t>(TELEMETRY_ENTRY_LIFETIME_S);
  });
}

void save_telemetry_outbox(const std::filesystem::path& store, const TelemetryOutbox& outbox) {
  std::filesystem::path pending = store;
  pending.replace_extension(".pending");
  // It holds session cookies. Rewritten after every change, it goes without a sync: the rename
  // leaves the old or the new store after a crash of the process.
  (void)save_file_atomically(store, serialize_telemetry_outbox(outbox),
                             AtomicSave{.temp = pending, .owner_only = true, .sync = false});
}

}  // namespace qiv
