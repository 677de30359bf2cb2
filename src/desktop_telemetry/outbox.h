#pragma once
// The worker's outbox: download id to its pending report, kept in "download-telemetry.json" so
// that reports survive a restart. An entry is handled as JSON throughout: a member is read with
// a type test, so an entry that lacks one or holds another type follows the rules for "absent".
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qiv {

inline constexpr size_t TELEMETRY_OUTBOX_LIMIT = 1000;
inline constexpr int64_t TELEMETRY_ENTRY_LIFETIME_S = 604'800;  // 7 days
inline constexpr const char* TELEMETRY_FILE_NAME = "download-telemetry.json";

// Download id to its pending report.
using TelemetryOutbox = std::map<std::string, Json>;

// An entry's member as an unsigned integer; 0 when absent or of another type.
uint64_t entry_unsigned(const Json& entry, const char* key);
// The member is the boolean true.
bool entry_is_true(const Json& entry, const char* key);
bool entry_is_missing_or_null(const Json& entry, const char* key);

// The outbox from the store file's text: an object's members whose values are objects, each
// with `urgent` false; an empty outbox for anything else.
TelemetryOutbox parse_telemetry_outbox(std::string_view text);
std::string serialize_telemetry_outbox(const TelemetryOutbox& outbox);
// Removes entries 7 days old (a missing or invalid `created` counts as 0).
void prune_telemetry_outbox(TelemetryOutbox& outbox, int64_t now_seconds);
// Writes "download-telemetry.pending" (owner-only, also over an older file with wider
// permissions) and renames it over the store. Every failure is silent.
void save_telemetry_outbox(const std::filesystem::path& store, const TelemetryOutbox& outbox);

}  // namespace qiv
