#pragma once
// The toolbar and the sidebar outlive their web process: a local view whose process ended (a
// crash, the memory limit, a kill) loads its local page again, which mounts as at start and
// reports `local-ready`, so it is sent what it is owed as a new toolbar is. A process that keeps
// ending is started again later each time, and not at all after a few tries in a row.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/runtime.h"
#include "desktop_actions/views.h"
#include "shell/shell.h"

namespace qiv {

// The waits before the 1st, 2nd, … restart of one streak of ends; after the last there is none.
inline constexpr std::chrono::milliseconds LOCAL_RESTART_DELAYS[] = {
    std::chrono::milliseconds(0),    std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
    std::chrono::milliseconds(8000), std::chrono::milliseconds(16000)};
// A view whose page was started again this long ago without its process ending counts as well
// again: its next end starts a new streak.
inline constexpr std::chrono::milliseconds LOCAL_RESTART_STREAK_RESET{60000};

// The ends of one local view's process in a row.
struct LocalRestartRecord {
  int streak = 0;                  // ends since the view last ran well for a while
  std::optional<MonoTime> started;  // when its page was last started again
  bool given_up = false;
};

// The rule: counts the end at `now` and says how long to wait before starting the page again,
// or nothing when the view has ended too often in a row.
std::optional<std::chrono::milliseconds> next_local_restart(LocalRestartRecord& record,
                                                            MonoTime now);

struct DesktopLocalViewsState {
  Guarded<std::map<View, LocalRestartRecord>> records;
  // Runs the restart after the wait, on the main thread. Unset: the run time's timer. Tests
  // replace it to see the waits without sleeping.
  Guarded<std::function<void(std::chrono::milliseconds, std::function<void()>)>> schedule;
  // The clock the rule reads. Unset: the steady clock.
  Guarded<std::function<MonoTime()>> clock;
};
DesktopLocalViewsState& local_views_state(shell::Application& app);

// The process-ended handler of the toolbar and the sidebar.
void handle_local_process_ended(shell::Application& app, shell::WebView& view,
                                shell::ProcessEnd reason);

}  // namespace qiv
