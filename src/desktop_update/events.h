#pragma once
// The update event: "qiv-video-desktop-update" into "desktop-chrome", whose detail is a snapshot
// of DesktopUpdateState. Any thread: the detail is built under the state's lock and the script
// is evaluated on the main thread after the lock is released.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop_actions/vocabulary.h"
#include "desktop_update/state.h"
#include "shell/shell.h"

namespace qiv {

// The page word of a status ("up_to_date", "restarting", ...).
std::string_view update_state_word(UpdateStatusKind kind);
// {state, error, current, offer {version, size, notes, mandatory} or null, received,
// checkedAtMs}; the file, download URL and SHA-256 of the offer are never sent.
Json build_update_detail(const UpdateRecord& record, std::string_view current_version);
// The detail with `token` added, wrapped in the event's script.
std::string build_update_event_script(std::string_view local_token, Json detail);

// Sends the current state to this toolbar web view (the one that sent `local-ready`).
void emit_update_state(shell::Application& app, shell::WebView& chrome);
// Sends the current state to "desktop-chrome" when it exists.
void send_update_state(shell::Application& app);
// Stores the byte count, then sends the state.
void publish_update_progress(shell::Application& app, uint64_t received);

}  // namespace qiv
