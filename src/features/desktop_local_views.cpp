/*
 * Reloads the local page of a toolbar or sidebar whose web process ended, waiting longer as ends
 * follow one another. The handler gets the wait from next_local_restart, then a timer or the
 * schedule hook runs restart_local_view. That stamps the start time in the shared record, which
 * the next end reads to judge whether the streak is over.
 */
#include "features/desktop_local_views.h"

#include <iterator>

#include "base/expect.h"
#include "base/runtime.h"
#include "channel_trace.h"
#include "core/desktop_browse.h"
#include "desktop_actions/views.h"

namespace qiv {

// Ends one to six of a streak wait 0, 1, 2, 4, 8 and 16 seconds; the seventh gives up. An end at
// least 60 seconds after the last restart counts as the first again, even after giving up.
std::optional<std::chrono::milliseconds> next_local_restart(LocalRestartRecord& record,
                                                            MonoTime now) {
  if (record.started && now - *record.started >= LOCAL_RESTART_STREAK_RESET) {
    record.streak = 0;
    record.given_up = false;
  }
  if (record.given_up) return std::nullopt;
  int index = record.streak++;
  if (index >= static_cast<int>(std::size(LOCAL_RESTART_DELAYS))) {
    record.given_up = true;
    return std::nullopt;
  }
  return LOCAL_RESTART_DELAYS[index];
}

DesktopLocalViewsState& local_views_state(shell::Application& app) {
  return app.states().state_or_emplace<DesktopLocalViewsState>();
}

namespace {

MonoTime now_of(DesktopLocalViewsState& state) {
  auto clock = state.clock.copy();
  return clock ? clock() : std::chrono::steady_clock::now();
}

void restart_local_view(shell::Application& app, View which) {
  auto* view = find_view(app, which);
  if (!view) return;
  auto& state = local_views_state(app);
  MonoTime now = now_of(state);
  // Without this stamp the streak would never reset.
  state.records.with_locked([&](auto& records) { records[which].started = now; });
  trace_channel("restart", "local-page", which);
  view->load_url(LOCAL_PAGE_URL, shell::UserAsked::No);
}

}  // namespace

void handle_local_process_ended(shell::Application& app, shell::WebView& view,
                                shell::ProcessEnd reason) {
  auto which = view_of(view);
  if (!which || !is_local_view(*which)) return;
  trace_channel("process-ended", reason == shell::ProcessEnd::OutOfMemory ? "memory" : "crashed",
                *which);
  auto& state = local_views_state(app);
  MonoTime now = now_of(state);
  bool first_give_up = false;
  auto delay = state.records.with_locked([&](auto& records) {
    auto& record = records[*which];
    // Read before the rule can change it, so giving up is logged once per streak.
    bool had_given_up = record.given_up;
    auto next = next_local_restart(record, now);
    first_give_up = !next && !had_given_up;
    return next;
  });
  if (!delay) {
    if (first_give_up)
      log_error("the local page's web process keeps ending; it is not started again: ",
                view_label(*which));
    return;
  }
  // Keeps the view's name, not a reference, and looks the view up again after the wait.
  auto run = [&app, which = *which] { restart_local_view(app, which); };
  if (auto schedule = state.schedule.copy()) {
    schedule(*delay, std::move(run));
    return;
  }
  // Even without a wait, the load starts after the engine's own report of the end has returned.
  app.runtime().after(*delay, [&app, run] { app.post_to_main(run); });
}

}  // namespace qiv
