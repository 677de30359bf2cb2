/*
 * Brings the main web view back after a failed load by recording the failure, showing it in the
 * toolbar and retrying until the page is restored or the attempts run out. Entry points change one
 * shared record under its lock and, after letting go of it, signal waiting tasks, publish events
 * or spawn a blocking task. A generation number ties a task to its episode: a new failure, reload
 * or restore raises it, and a task with an older number ends at its next check. Failures without
 * an HTTP status go through a loop of delay, probe and load. An HTTP error page is left up until a
 * load starts, and that load is then watched against a deadline.
 */
#include "features/desktop_recovery.h"

#include <limits>
#include <utility>

#include "base/expect.h"
#include "base/http_client.h"
#include "base/json.h"
#include "channel_trace.h"
#include "core/desktop_events.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "core/service_network.h"
#include "desktop_actions/query.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"
#include "desktop_auth/urls.h"
#include "features/desktop_layout.h"

namespace qiv {

namespace {

// Bot-challenge services: the domain itself or any host below it.
constexpr std::string_view kChallengeDomains[] = {"challenges.cloudflare.com", "hcaptcha.com"};

// Here the host must match exactly and the path must begin with the prefix, because these hosts
// are not accepted as a whole.
struct CaptchaPage {
  std::string_view host;
  std::string_view path_prefix;
};
constexpr CaptchaPage kCaptchaPages[] = {{"www.google.com", "/recaptcha/"},
                                         {"www.recaptcha.net", "/recaptcha/"}};

constexpr std::string_view kProbeAccept = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.1";

// Accepts a listed domain or a host below it. The character before the suffix must be a dot:
// "js.hcaptcha.com" matches, "myhcaptcha.com" does not.
bool host_matches_domain(std::string_view host) {
  for (auto domain : kChallengeDomains) {
    if (host == domain) return true;
    // The size test comes first so that the index of the dot cannot fall below zero.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

bool is_recaptcha_url(std::string_view host, const Url& url) {
  for (const auto& page : kCaptchaPages) {
    if (host == page.host && url.path().starts_with(page.path_prefix)) return true;
  }
  return false;
}

const Url& public_root() { return public_root_url("public root must be valid"); }

DesktopRecoveryState& recovery(shell::Application& app) {
  return app.states().state<DesktopRecoveryState>();
}

// The production side of what the tasks need from outside: time, waiting, the probe, threads and
// the diagnosis. The tasks reach these through `RecoveryEnv`, so another environment can be
// installed in its place.
class SystemRecoveryEnv final : public RecoveryEnv {
 public:
  const Clock& clock() override { return SystemClock::instance(); }
  // Gives the index of the signal that fired, in the order the listener was built with, or nothing
  // when the time ran out.
  std::optional<size_t> wait(SignalListener& listener, std::chrono::milliseconds timeout) override {
    return listener.wait_for(timeout);
  }
  OriginProbeResult probe(shell::Application& app) override { return probe_public_origin(app); }
  void spawn(shell::Application& app, std::function<void()> task) override {
    app.runtime().spawn_blocking(std::move(task));
  }
  // May be called from a worker thread, so the toolbar view is looked up inside the posted task;
  // without that view no diagnosis starts.
  void start_diagnosis(shell::Application& app, DiagnosisTrigger trigger) override {
    app.post_to_main([&app, trigger] {
      if (find_view(app, View::Chrome)) start_network_diagnostics(app, trigger);
    });
  }
};

RecoveryEnv& recovery_env(shell::Application& app) { return *recovery(app).env; }

void spawn_task(shell::Application& app, std::function<void()> task) {
  recovery_env(app).spawn(app, std::move(task));
}

// The toolbar takes the whole window for the recovery view.
void cover_with_recovery_view(shell::Application& app) {
  set_chrome_mode(app, ChromeOverlayMode::Recovery, std::nullopt);
}

// Wall time in Unix milliseconds plus the delay, saturating; 0 before 1970.
uint64_t next_retry_at(const Clock& clock, std::chrono::seconds delay) {
  // For example, a wall time of 1,000,000 ms and a delay of 2 s give 1,002,000. The sum is tested
  // by subtracting from the maximum, since adding first could already have wrapped.
  int64_t wall = clock.wall_ms();
  uint64_t now = wall > 0 ? static_cast<uint64_t>(wall) : 0;
  uint64_t add = static_cast<uint64_t>(delay.count()) * 1000;
  uint64_t max = std::numeric_limits<uint64_t>::max();
  return now > max - add ? max : now + add;
}

// The status of `page-error`: exactly three ASCII digits, 400..599.
std::optional<uint16_t> parse_page_error_status(std::string_view text) {
  // The fixed length also keeps the value within 999, so it cannot overflow 16 bits. "503" builds
  // up as 5, 50, 503; "+50" fails at its first character and "200" at the range test.
  if (text.size() != 3) return std::nullopt;
  uint16_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = static_cast<uint16_t>(value * 10 + (c - '0'));
  }
  if (value < 400 || value > 599) return std::nullopt;
  return value;
}

// The complete list of reasons accepted from a page's query; other text is dropped before it
// reaches the record.
bool is_page_failure_reason(std::string_view reason) {
  return reason == "offline" || reason == "server_error" || reason == "request_failed" ||
         reason == "resource_failed";
}

// Clears an episode for a restore rule that applies.
RestoredRecovery take_episode(RecoveryRecord& record) {
  // Attempt and reason are copied out before the reset, because the "restored" event still reports
  // them.
  RestoredRecovery restored{record.attempt, record.reason};
  record.active = false;
  record.exhausted = false;
  record.attempt = 0;
  record.code.reset();
  record.http_status.reset();
  record.page_error_shown = false;
  record.page_reloading = false;
  // Raising the generation is what ends a loop or watch of the old episode at its next check. The
  // target and reason stay in the record.
  ++record.generation;
  return restored;
}

// Sends one state to the toolbar and keeps its script as the last event. "restored" ends the
// episode, so it clears the kept script instead of replacing it.
void send_recovery_event(shell::Application& app, std::string_view state, uint8_t attempt,
                         std::string script) {
  recovery(app).last_event.with_locked([&](std::optional<std::string>& last) {
    if (state == "restored") {
      last.reset();
    } else {
      // Copied, not moved, because the script itself is handed to the toolbar below.
      last = script;
    }
  });
  trace_channel("recovery", std::string(state) + " " + std::to_string(attempt), View::Chrome);
  evaluate_in_webview(app, View::Chrome, std::move(script));
}

// Navigates "main" on the main thread without waiting; show makes it visible first.
enum class ShowMain : uint8_t { No, Yes };
// The address is captured by value since the target may be gone when the posted task runs, and the
// view is looked up there because it may have closed by then.
void navigate_main(shell::Application& app, const Url& target, ShowMain show) {
  app.post_to_main([&app, href = target.href(), show] {
    auto* main = find_view(app, View::Main);
    if (!main) return;
    if (show == ShowMain::Yes) main->set_visible(true);
    main->load_url(href, shell::UserAsked::No);
  });
}

}  // namespace

std::shared_ptr<RecoveryEnv> make_system_recovery_env() {
  return std::make_shared<SystemRecoveryEnv>();
}

void install_recovery_state(StateRegistry& states, std::shared_ptr<RecoveryEnv> env) {
  states.emplace<DesktopRecoveryState>(public_root_url("public root must be valid"), std::move(env));
}

std::string_view navigation_failure_kind_text(NavigationFailureKind kind) {
  switch (kind) {
    case NavigationFailureKind::Offline: return "offline";
    case NavigationFailureKind::Timeout: return "timeout";
    case NavigationFailureKind::Unreachable: return "unreachable";
    case NavigationFailureKind::Secure: return "secure";
  }
  // Reached for a value outside the enum, which the switch does not cover.
  return "unreachable";
}

// ---------------------------------------------------------------- the record

uint64_t record_recovery_failure(RecoveryRecord& record, Url target, std::string_view reason) {
  ++record.generation;
  record.active = true;
  record.attempt = 0;
  record.target = std::move(target);
  record.reason = std::string(reason);
  record.code.reset();
  record.http_status.reset();
  record.page_error_shown = false;
  record.page_reloading = false;
  record.exhausted = false;
  return record.generation;
}

// Returns nothing for a foreign origin, so the caller can try its next source. Sign-in and OAuth
// steps are replaced by the public root, so a retry never loads those addresses again.
std::optional<Url> recovery_target_from_url(const Url& url) {
  if (!is_service_origin_url(url)) return std::nullopt;
  auto path = url.path();
  if (is_login_page_url(url) || path.starts_with("/bemtaro2/oauth21/") ||
      path.starts_with("/bemtaro2/oauth2/") || path == "/bemtaro2/api/frontend/mobile-session")
    return public_root();
  return url;
}

// Tries the reporting view's own address, then that of "main", then the public root, so there is
// always a target.
Url recovery_target_for_webview(shell::Application& app, shell::WebView& view) {
  if (auto current = current_webview_url(app, view)) {
    if (auto target = recovery_target_from_url(*current)) return *target;
  }
  if (auto* main = find_view(app, View::Main)) {
    if (auto current = current_webview_url(app, *main)) {
      if (auto target = recovery_target_from_url(*current)) return *target;
    }
  }
  return public_root();
}

// ---------------------------------------------------------------- entry points

void handle_page_error(shell::Application& app, shell::WebView& sender, const ActionQuery& query) {
  auto status_text = query_value(query, "status");
  if (!status_text) return;
  auto status = parse_page_error_status(*status_text);
  if (!status) return;
  // Computed before the lock is taken, as in `report_page_failure`.
  Url target = recovery_target_for_webview(app, sender).without_fragment();

  auto& state = recovery(app);
  // Opens an episode that carries an HTTP status. No retry loop is spawned for it: the error view
  // stays until a reload or a new load begins.
  state.record.with_locked([&](RecoveryRecord& record) {
    record_recovery_failure(record, std::move(target), "page_error");
    record.http_status = *status;
    record.page_error_shown = true;
  });
  // The generation has changed, so both signals serve to end older tasks: the first wakes a reload
  // watch or a loop waiting for a load, the second a loop in its delay between attempts.
  state.state_changed.notify_all();
  state.retry_now.notify_all();
  cover_with_recovery_view(app);
  publish_page_state(app, "page_error", *status);
}

void handle_network_failure(shell::Application& app, shell::WebView& sender,
                            const ActionQuery& query) {
  auto reason = query_value(query, "reason");
  if (!reason || !is_page_failure_reason(*reason)) return;
  report_page_failure(app, sender, *reason);
}

void report_page_failure(shell::Application& app, shell::WebView& view, std::string_view reason) {
  // Asking a web view for its URL may wait for the main thread: before the lock.
  Url target = recovery_target_for_webview(app, view);
  auto generation = recovery(app).record.with_locked(
      [&](RecoveryRecord& record) -> std::optional<uint64_t> {
        // A second report during an active episode is dropped, so several failing resources on one
        // page start one loop, not several.
        if (record.active) return std::nullopt;
        return record_recovery_failure(record, std::move(target), reason);
      });
  if (!generation) return;
  // The reason is copied into the task because the view passed in may not outlive this call.
  spawn_task(app, [&app, reason = std::string(reason), generation = *generation] {
    run_page_failure_recovery(app, reason, generation);
  });
}

// Restarts an episode that had used up its attempts, with the same target and reason; in other
// cases it just cuts a waiting loop's delay short.
void handle_network_online(shell::Application& app, shell::WebView&, const ActionQuery&) {
  auto& state = recovery(app);
  auto restarted = state.record.with_locked([](RecoveryRecord& record) -> std::optional<uint64_t> {
    if (record.active || record.http_status || !record.exhausted) return std::nullopt;
    // Saved first because `record_recovery_failure` clears the code.
    auto code = record.code;
    auto generation = record_recovery_failure(record, record.target, std::string(record.reason));
    record.code = std::move(code);
    return generation;
  });
  if (!restarted) {
    // A loop waiting between attempts starts its next one at once; a loop of an older episode
    // ends at its next check.
    state.retry_now.notify_all();
    return;
  }
  spawn_task(app, [&app, generation = *restarted] { run_recovery_loop(app, generation); });
}

// Takes a failed top-level load, either as news for the running episode or as the start of a new
// one. The failed address is preferred as the target, since the view may still report another
// page.
void handle_navigation_failure(shell::Application& app, const NavigationFailure& failure) {
  auto* main = find_view(app, View::Main);
  if (!main) return;
  std::optional<Url> target;
  if (failure.url) target = recovery_target_from_url(*failure.url);
  if (!target) target = recovery_target_for_webview(app, *main);
  Url clean = target->without_fragment();
  std::string_view reason = navigation_failure_kind_text(failure.kind);

  auto& state = recovery(app);
  auto started = state.record.with_locked([&](RecoveryRecord& record) -> std::optional<uint64_t> {
    // An episode with an HTTP status has no retry loop to tell, so such a failure opens a new
    // episode instead.
    if (record.active && !record.http_status) {
      // The running loop counts this as a failed load.
      record.reason = std::string(reason);
      record.code = failure.code;
      return std::nullopt;
    }
    auto generation = record_recovery_failure(record, std::move(clean), reason);
    record.code = failure.code;
    return generation;
  });
  // Sent in both cases: a loop waiting for its load stops waiting and goes on to its next attempt.
  state.load_failure.notify_all();
  if (!started) return;
  state.state_changed.notify_all();
  spawn_task(app, [&app, kind = failure.kind, generation = *started] {
    run_navigation_failure_recovery(app, kind, generation);
  });
}

// Reloads while an HTTP error episode is active, and returns false otherwise so that the caller
// can try something else. The status stays in the record, because the watch and the "page_loading"
// event need it.
bool reload_after_page_error(shell::Application& app, shell::WebView&,
                             const std::optional<Url>& target) {
  struct Reload {
    Url target;
    uint16_t status;
    uint64_t generation;
  };
  auto reload = recovery(app).record.with_locked([&](RecoveryRecord& record) -> std::optional<Reload> {
    if (!record.http_status || !record.active) return std::nullopt;
    if (target) record.target = *target;
    ++record.generation;
    // Set before the navigation so that `note_page_load_started` sees the reload as already
    // watched and does not spawn a second watch.
    record.page_reloading = true;
    return Reload{record.target, *record.http_status, record.generation};
  });
  if (!reload) return false;
  publish_page_state(app, "page_loading", reload->status);
  spawn_task(app, [&app, target = reload->target, generation = reload->generation] {
    run_page_reload(app, target, generation);
  });
  return true;
}

// Starts the attempts over for a failure that came with an error code, whether its loop still runs
// or has given up. Returns false without a code or with an HTTP status.
bool restart_recovery_for_failure(shell::Application& app, shell::WebView&,
                                  const std::optional<Url>& target) {
  auto& state = recovery(app);
  auto generation = state.record.with_locked([&](RecoveryRecord& record) -> std::optional<uint64_t> {
    if (record.http_status || !record.code) return std::nullopt;
    auto code = record.code;
    // Without a new target the episode keeps its old one. The reason is passed as a copy because
    // the call overwrites that same field.
    auto next = record_recovery_failure(record, target ? *target : record.target,
                                        std::string(record.reason));
    record.code = std::move(code);
    return next;
  });
  if (!generation) return false;
  state.state_changed.notify_all();
  spawn_task(app, [&app, generation = *generation] { run_recovery_loop(app, generation); });
  return true;
}

// Replaces whatever episode there was, with no condition. A loop already in its delay is not woken
// here, but ends at its next generation check.
void start_manual_recovery(shell::Application& app, shell::WebView&, std::string_view reason,
                           const Url& target) {
  auto& state = recovery(app);
  auto generation = state.record.with_locked(
      [&](RecoveryRecord& record) { return record_recovery_failure(record, target, reason); });
  state.state_changed.notify_all();
  // The toolbar returns to its strip; the retries show in its recovery chip.
  set_chrome_mode(app, ChromeOverlayMode::Closed, std::nullopt);
  spawn_task(app, [&app, generation] { run_recovery_loop(app, generation); });
}

// Handles a load that starts while an HTTP error episode is active, for instance by a link or the
// page's own reload.
void note_page_load_started(shell::Application& app, shell::WebView& view) {
  if (!is_view(view, View::Main)) return;
  struct Watch {
    uint16_t status;
    uint64_t generation;
  };
  auto watch = recovery(app).record.with_locked([](RecoveryRecord& record) -> std::optional<Watch> {
    if (!record.http_status || !record.active) return std::nullopt;
    // Lifts the block in `take_restorable_failure`: from now on a finished load may end the
    // episode, which the error page itself must not do.
    record.page_error_shown = false;
    if (record.page_reloading) return std::nullopt;
    record.page_reloading = true;
    ++record.generation;
    return Watch{*record.http_status, record.generation};
  });
  if (!watch) return;
  publish_page_state(app, "page_loading", watch->status);
  spawn_task(app, [&app, generation = watch->generation] { watch_page_reload(app, generation); });
}

// An error page on display does not count as a recovery, so it blocks the restore. The same status
// with its mark cleared, after a new load has started, no longer does.
std::optional<RestoredRecovery> take_restorable_failure(RecoveryRecord& record) {
  bool shows_page_error = record.http_status && record.page_error_shown;
  if (shows_page_error || !(record.active || record.exhausted)) return std::nullopt;
  return take_episode(record);
}

// The stricter rule: an HTTP status blocks the restore even after a new load has started.
std::optional<RestoredRecovery> take_restorable_failure_without_status(RecoveryRecord& record) {
  if (record.http_status || !(record.active || record.exhausted)) return std::nullopt;
  return take_episode(record);
}

void mark_recovery_restored(shell::Application& app, const RestoreRule& rule) {
  auto& state = recovery(app);
  // The rule tests and clears the record under one lock, so of two callers reporting the same
  // success only one gets a result and publishes it.
  auto restored = state.record.with_locked([&](RecoveryRecord& record) { return rule(record); });
  if (!restored) return;
  // Wakes a loop waiting for its load; it finds its generation outdated and ends without another
  // attempt.
  state.state_changed.notify_all();
  publish_recovery_state(app, "restored", restored->attempt, restored->reason, std::nullopt);
}

// ---------------------------------------------------------------- tasks

bool is_recovery_current(shell::Application& app, uint64_t generation) {
  return recovery(app).record.with_locked([generation](const RecoveryRecord& record) {
    return record.active && record.generation == generation;
  });
}

// Blocks its thread for the whole episode, so it runs in a spawned task. An attempt waits, probes
// the origin and, when that answers, loads the target. Success is not seen here directly: a
// restore raises the generation, and the checks after each wait then end the loop.
void run_recovery_loop(shell::Application& app, uint64_t generation) {
  RecoveryEnv& env = recovery_env(app);
  auto& state = recovery(app);
  bool server_failure_seen = false;
  bool diagnosed = false;

  // The counter is eight bits wide, so the maximum must stay below 255 for the loop to end. The
  // delay table needs an entry for each attempt: attempt 1 uses index 0.
  for (uint8_t n = 1; n <= RECOVERY_MAX_ATTEMPTS; ++n) {
    const auto delay = RECOVERY_RETRY_DELAYS[n - 1];
    if (!is_recovery_current(app, generation)) return;
    struct Attempt {
      std::string reason;
      Url target;
    };
    // Reason and target are read again for each attempt, since `handle_navigation_failure` may
    // have changed the reason meanwhile.
    auto attempt = state.record.with_locked([&](RecoveryRecord& record) -> std::optional<Attempt> {
      if (!record.active || record.generation != generation || record.http_status)
        return std::nullopt;
      record.attempt = n;
      return Attempt{record.reason, record.target};
    });
    if (!attempt) return;

    {
      // Listening starts before the event, so a retry sent in answer to it is not lost.
      SignalListener retry({&state.retry_now});
      publish_recovery_state(app, "waiting", n, attempt->reason, next_retry_at(env.clock(), delay));
      // The result is ignored on purpose of the flow: an early signal and a full delay both lead
      // to the probe.
      env.wait(retry, delay);
    }
    if (!is_recovery_current(app, generation)) return;
    publish_recovery_state(app, "probing", n, attempt->reason, std::nullopt);

    switch (env.probe(app)) {
      case OriginProbeResult::ServerFailure:
        server_failure_seen = true;
        break;
      case OriginProbeResult::TryLater:
        // A slow or busy server does not count as a failure, so this result alone never leads to
        // the diagnosis.
        break;
      case OriginProbeResult::Reachable: {
        publish_recovery_state(app, "loading", n, attempt->reason, std::nullopt);
        // A failure reported while the navigation starts must be caught: listen first.
        SignalListener load({&state.state_changed, &state.load_failure});
        navigate_main(app, attempt->target, ShowMain::Yes);
        auto fired = env.wait(load, RECOVERY_LOAD_WAIT);
        // A time-out gives no index and falls through, so a page that has not been restored in
        // time counts as a spent attempt.
        if (fired == size_t{0} && !is_recovery_current(app, generation)) return;
        if (fired == size_t{1}) server_failure_seen = true;
        break;
      }
    }
    if (!is_recovery_current(app, generation)) return;

    // Runs at most once in a loop. The failure may come from an earlier attempt, since the flag is
    // kept across attempts.
    if (n >= RECOVERY_DIAGNOSIS_ATTEMPT && server_failure_seen && !diagnosed) {
      diagnosed = true;
      cover_with_recovery_view(app);
      publish_recovery_state(app, "diagnosing", n, attempt->reason, std::nullopt);
      env.start_diagnosis(app, DiagnosisTrigger::AutomaticRecovery);
    }
  }

  // Checked again under the lock, because a restore or a new episode may have come in after the
  // last check. The generation is left as it is; `exhausted` is what lets `handle_network_online`
  // start over.
  auto reason = state.record.with_locked([&](RecoveryRecord& record) -> std::optional<std::string> {
    if (!record.active || record.generation != generation) return std::nullopt;
    record.active = false;
    record.exhausted = true;
    return record.reason;
  });
  if (!reason) return;
  cover_with_recovery_view(app);
  publish_recovery_state(app, "exhausted", RECOVERY_MAX_ATTEMPTS, *reason, std::nullopt);
}

// For "offline" the diagnosis starts at once, with attempt 0; other reasons begin with the
// retries, and the loop decides on a diagnosis later.
void run_page_failure_recovery(shell::Application& app, std::string reason, uint64_t generation) {
  if (reason == "offline") {
    cover_with_recovery_view(app);
    publish_recovery_state(app, "diagnosing", 0, "offline", std::nullopt);
    recovery_env(app).start_diagnosis(app, DiagnosisTrigger::AutomaticRecovery);
  }
  run_recovery_loop(app, generation);
}

// A failed top-level load leaves no usable page, so the recovery view and the diagnosis come
// before the first attempt.
void run_navigation_failure_recovery(shell::Application& app, NavigationFailureKind kind,
                                     uint64_t generation) {
  cover_with_recovery_view(app);
  publish_recovery_state(app, "diagnosing", 0, navigation_failure_kind_text(kind), std::nullopt);
  recovery_env(app).start_diagnosis(app, DiagnosisTrigger::AutomaticRecovery);
  run_recovery_loop(app, generation);
}

void run_page_reload(shell::Application& app, Url target, uint64_t generation) {
  app.post_to_main([&app, href = target.href()] {
    auto* main = find_view(app, View::Main);
    if (!main) {
      log_error("desktop page recovery navigation failed: ", "no web view labelled main");
      return;
    }
    main->load_url(href, shell::UserAsked::No);
  });
  // The load was only posted, so the watch runs beside it. Without a main view the watch still
  // runs until its deadline.
  watch_page_reload(app, generation);
}

// Waits for the reload to finish in a restore, a new episode or the deadline. At the deadline the
// HTTP error becomes a "load_timeout" failure, and the retry loop goes on in this same task.
void watch_page_reload(shell::Application& app, uint64_t generation) {
  RecoveryEnv& env = recovery_env(app);
  auto& state = recovery(app);
  // Fixed once, so that wake-ups do not extend it: woken 3 s into a 10 s limit, the next wait
  // would last 7 s.
  const auto deadline = env.clock().now() + RECOVERY_RELOAD_WATCHDOG;
  auto watched = [&](const RecoveryRecord& record) {
    return record.active && record.generation == generation && record.page_reloading &&
           record.http_status.has_value();
  };
  for (;;) {
    // Created before the record is checked; a change between the check and the wait would
    // otherwise go unnoticed.
    SignalListener changed({&state.state_changed});
    if (!state.record.with_locked(watched)) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env.clock().now());
    if (left.count() <= 0 || !env.wait(changed, left)) break;
  }
  auto next = state.record.with_locked([&](RecoveryRecord& record) -> std::optional<uint64_t> {
    // The restore may have come just as the time ran out, so the condition is tested again in the
    // same lock that starts the new episode.
    if (!watched(record)) return std::nullopt;
    // This also clears the HTTP status, which `run_recovery_loop` needs, since it ends at once on
    // a record that has one.
    return record_recovery_failure(record, record.target, "load_timeout");
  });
  if (!next) return;
  cover_with_recovery_view(app);
  run_recovery_loop(app, *next);
}

// ---------------------------------------------------------------- the origin probe

OriginProbeResult classify_origin_probe_status(int status) {
  if (status >= 500 && status <= 599) return OriginProbeResult::ServerFailure;
  if (status == 408 || status == 429) return OriginProbeResult::TryLater;
  return OriginProbeResult::Reachable;
}

OriginProbeResult classify_origin_probe_error(const http::Error& error) {
  // The overall time-out after a connection was made is a slow server; a connect time-out is a
  // server that cannot be reached.
  if (error.kind == http::ErrorKind::Timeout && !error.before_connected)
    return OriginProbeResult::TryLater;
  // Covers the remaining errors, such as a refused connection or a time-out before the connection
  // was made.
  return OriginProbeResult::ServerFailure;
}

// Requests the public root and blocks until there is an answer or an error, so it belongs on a
// worker thread.
OriginProbeResult probe_public_origin(shell::Application& app) {
  http::ClientOptions options;
  options.connect_timeout = ORIGIN_PROBE_CONNECT_TIMEOUT;
  options.overall_timeout = ORIGIN_PROBE_TIMEOUT;
  options.https_only = true;
  options.user_agent = std::nullopt;
  apply_service_network(app, options, ServiceClient::OriginProbe);
  auto client = http::Client::build(std::move(options));
  // Without a client nothing was learned about the server, so this is not counted as its failure.
  if (!client) return OriginProbeResult::TryLater;

  std::string url = PUBLIC_ROOT;
  for (int redirects = 0;; ++redirects) {
    http::Request request;
    request.url = url;
    request.headers.push_back({"Accept", std::string(kProbeAccept)});
    auto response = (*client)->send(request);
    if (!response) return classify_origin_probe_error(response.error());
    int status = response->status();
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = response->header("Location");
    // A redirect status without a Location has nothing to follow and is classified by its number,
    // so a bare 302 counts as reachable.
    if (!redirect || !location) return classify_origin_probe_status(status);
    // Redirects are followed by hand, https only, at most three.
    auto base = Url::parse(url);
    // The previous address serves as the base, so a relative Location such as "/home" resolves
    // against the host that sent it.
    auto next = base ? Url::parse(*location, &*base) : std::nullopt;
    if (redirects >= ORIGIN_PROBE_MAX_REDIRECTS || !next || next->scheme() != "https")
      return OriginProbeResult::ServerFailure;
    url = next->href();
  }
}

// ---------------------------------------------------------------- events

std::string build_recovery_event_script(std::string_view token, std::string_view state,
                                        uint8_t attempt, std::string_view reason,
                                        std::optional<uint64_t> next_retry_at_ms,
                                        std::optional<uint16_t> status,
                                        const std::optional<std::string>& code) {
  Json detail = Json::object();
  detail["attempt"] = attempt;
  detail["code"] = code ? Json(*code) : Json(nullptr);
  detail["maxAttempts"] = RECOVERY_MAX_ATTEMPTS;
  detail["nextRetryAtMs"] = next_retry_at_ms ? Json(*next_retry_at_ms) : Json(nullptr);
  detail["reason"] = std::string(reason);
  detail["state"] = std::string(state);
  detail["status"] = status ? Json(*status) : Json(nullptr);
  detail["token"] = std::string(token);
  return build_event_script(RECOVERY_EVENT, detail);
}

void publish_recovery_state(shell::Application& app, std::string_view state, uint8_t attempt,
                            std::string_view reason, std::optional<uint64_t> next_retry_at_ms) {
  const auto& token = app.states().state<ActionTokens>().local;
  // Takes the record's lock itself, so callers publish after leaving their own `with_locked`
  // block.
  auto code = recovery(app).record.with_locked([](const RecoveryRecord& record) { return record.code; });
  send_recovery_event(app, state, attempt,
                      build_recovery_event_script(token, state, attempt, reason, next_retry_at_ms,
                                                  std::nullopt, code));
}

// Events about an HTTP error page belong to no retry, so they carry attempt 0, no retry time and
// no code, but do carry the status.
void publish_page_state(shell::Application& app, std::string_view state, uint16_t status) {
  const auto& token = app.states().state<ActionTokens>().local;
  send_recovery_event(app, state, 0,
                      build_recovery_event_script(token, state, 0, "page_error", std::nullopt,
                                                  status, std::nullopt));
}

// ---------------------------------------------------------------- challenge pages

bool is_challenge_navigation_url(const Url& url) {
  // These two addresses have no https scheme or host and would fail the tests below, so they are
  // accepted first.
  if (url.href() == "about:srcdoc" || url.href() == "about:blank") return true;
  // An address that carries a port, a user name or a password is refused even when its host is
  // listed.
  if (url.scheme() != "https" || url.port()) return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  auto host = url.host();
  if (!host) return false;
  return host_matches_domain(*host) || is_recaptcha_url(*host, url);
}

}  // namespace qiv
