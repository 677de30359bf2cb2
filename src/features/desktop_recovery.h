#pragma once
// Connection recovery of the content web view "main": the recovery record and every way into
// and out of an episode (failed navigations, page errors and network failures the page script
// reports, the online signal, the toolbar's Retry and Home, load starts and restores), the
// automatic recovery loop with its origin probe and the reload watchdog, and the recovery events
// the toolbar draws. Also the challenge allow-list of the navigation policy.
//
// Threads: the entry points run on the main thread (`report_page_failure` also in the load
// watchdog's task); the loop, the watchdog and the probe run as tasks on the pool for blocking
// work. The record lock is held only for bookkeeping, never across a wait, a probe, a web-view
// call or a publication.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/runtime.h"
#include "base/state_registry.h"
#include "base/url.h"
#include "desktop_actions/query.h"
#include "features/network_diagnostics.h"
#include "shell/shell.h"

namespace qiv {

enum class NavigationFailureKind : uint8_t { Offline = 0, Timeout, Unreachable, Secure };

// "offline", "timeout", "unreachable", "secure": the reason texts of failed navigations.
std::string_view navigation_failure_kind_text(NavigationFailureKind kind);

// One failed top-level load of the content web view.
struct NavigationFailure {
  std::optional<Url> url;  // the URL whose load failed, when the error names one that parses
  NavigationFailureKind kind = NavigationFailureKind::Unreachable;
  std::string code;  // the engine's error domain, a blank and the decimal code
};

enum class OriginProbeResult : uint8_t { Reachable = 0, TryLater = 1, ServerFailure = 2 };

inline constexpr uint8_t RECOVERY_MAX_ATTEMPTS = 5;
inline constexpr std::chrono::seconds RECOVERY_RETRY_DELAYS[RECOVERY_MAX_ATTEMPTS] = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
    std::chrono::seconds(8), std::chrono::seconds(16)};
inline constexpr std::chrono::seconds RECOVERY_LOAD_WAIT{60};
inline constexpr std::chrono::seconds RECOVERY_RELOAD_WATCHDOG{60};
inline constexpr uint8_t RECOVERY_DIAGNOSIS_ATTEMPT = 3;
inline constexpr std::chrono::seconds ORIGIN_PROBE_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds ORIGIN_PROBE_TIMEOUT{15};
inline constexpr int ORIGIN_PROBE_MAX_REDIRECTS = 3;

// What the recovery tasks take from outside: the time, the waits, the origin probe, where a task
// runs and the automatic diagnosis. Given once, with the recovery state; tests pass fakes.
class RecoveryEnv {
 public:
  virtual ~RecoveryEnv() = default;
  // Wall time of the events' next-retry time and the watchdog's monotonic deadline.
  virtual const Clock& clock() = 0;
  // Waits for one of the listener's signals or the time-out; the signal's position or none.
  virtual std::optional<size_t> wait(SignalListener& listener,
                                     std::chrono::milliseconds timeout) = 0;
  virtual OriginProbeResult probe(shell::Application& app) = 0;
  // Starts a task; the real one runs it on the pool for blocking work.
  virtual void spawn(shell::Application& app, std::function<void()> task) = 0;
  // Starts an automatic diagnosis; the real one asks the network diagnosis with "desktop-chrome".
  virtual void start_diagnosis(shell::Application& app, DiagnosisTrigger trigger) = 0;
};
// The real one: the system clock, the listener's own wait, `probe_public_origin`, the pool for
// blocking work and the network diagnosis on the main thread.
std::shared_ptr<RecoveryEnv> make_system_recovery_env();

struct RecoveryRecord {
  Url target;
  std::string reason = "load_failed";
  std::optional<std::string> code;
  uint64_t generation = 0;
  std::optional<uint16_t> http_status;
  bool active = false;
  bool page_error_shown = false;
  bool page_reloading = false;
  bool exhausted = false;
  uint8_t attempt = 0;
};

struct DesktopRecoveryState {
  DesktopRecoveryState(Url target, std::shared_ptr<RecoveryEnv> env)
      : env(std::move(env)), record(RecoveryRecord{std::move(target)}) {}
  // How recovery's tasks run, wait and probe; given once and never changed.
  const std::shared_ptr<RecoveryEnv> env;
  Guarded<RecoveryRecord> record;
  Signal state_changed;
  Signal load_failure;
  Signal retry_now;
  Guarded<std::optional<std::string>> last_event;
};

// Registers the recovery state at start-up, aimed at the public root, with the tasks' environment.
void install_recovery_state(StateRegistry& states, std::shared_ptr<RecoveryEnv> env);

// What a restore rule yields: the attempt and the reason the "restored" event carries.
struct RestoredRecovery {
  uint8_t attempt = 0;
  std::string reason;
};
using RestoreRule = std::function<std::optional<RestoredRecovery>(RecoveryRecord&)>;

// --- the record ---

// Starts a new episode (the record lock held by the caller); returns its generation.
uint64_t record_recovery_failure(RecoveryRecord& record, Url target, std::string_view reason);
// The page worth returning to: none off the public origin; the public root for sign-in pages.
std::optional<Url> recovery_target_from_url(const Url& url);
// The page a recovery of `view` reloads: its page, else that of "main", else the public root.
Url recovery_target_for_webview(shell::Application& app, shell::WebView& view);

// --- entry points (main thread) ---

// Records a failed load of "main" and starts or steers recovery.
void handle_navigation_failure(shell::Application& app, const NavigationFailure& failure);
// The `page-error`, `network-failure` and `network-online` actions, after the dispatcher's
// checks; every bad value is dropped silently.
void handle_page_error(shell::Application& app, shell::WebView& sender, const ActionQuery& query);
void handle_network_failure(shell::Application& app, shell::WebView& sender,
                            const ActionQuery& query);
void handle_network_online(shell::Application& app, shell::WebView& sender,
                           const ActionQuery& query);
// A failure the page script or the load watchdog saw; dropped while an episode is active.
// Any thread.
void report_page_failure(shell::Application& app, shell::WebView& view, std::string_view reason);
// A load of "main" started: turns a shown error page into a watched reload.
void note_page_load_started(shell::Application& app, shell::WebView& view);

// The toolbar's Retry and Home, tried in this order; the first two answer whether they applied.
bool reload_after_page_error(shell::Application& app, shell::WebView& main,
                             const std::optional<Url>& target);
bool restart_recovery_for_failure(shell::Application& app, shell::WebView& main,
                                  const std::optional<Url>& target);
void start_manual_recovery(shell::Application& app, shell::WebView& main, std::string_view reason,
                           const Url& target);

// Applies the rule under the record lock; when it yields, wakes the episode's tasks and
// publishes "restored".
void mark_recovery_restored(shell::Application& app, const RestoreRule& rule);
// The rule of `content-ready`: ends an active or exhausted recovery unless it shows a page error.
std::optional<RestoredRecovery> take_restorable_failure(RecoveryRecord& record);
// The rule after a finished page of the public origin: ends an active or exhausted recovery that
// holds no HTTP status.
std::optional<RestoredRecovery> take_restorable_failure_without_status(RecoveryRecord& record);

// --- tasks (any thread but the main thread; each blocks) ---

bool is_recovery_current(shell::Application& app, uint64_t generation);
void run_recovery_loop(shell::Application& app, uint64_t generation);
void run_page_failure_recovery(shell::Application& app, std::string reason, uint64_t generation);
void run_navigation_failure_recovery(shell::Application& app, NavigationFailureKind kind,
                                     uint64_t generation);
void run_page_reload(shell::Application& app, Url target, uint64_t generation);
void watch_page_reload(shell::Application& app, uint64_t generation);

// A GET of the public root with a client of its own (no pooled connection, no User-Agent, the
// web views' proxy). Blocks.
OriginProbeResult probe_public_origin(shell::Application& app);
// Pure: what a probe's answer or error means for the loop.
OriginProbeResult classify_origin_probe_status(int status);
OriginProbeResult classify_origin_probe_error(const http::Error& error);

// --- events ---

// window.dispatchEvent(new CustomEvent("qiv-video-desktop-recovery", { detail: {...} }));
std::string build_recovery_event_script(std::string_view token, std::string_view state,
                                        uint8_t attempt, std::string_view reason,
                                        std::optional<uint64_t> next_retry_at_ms,
                                        std::optional<uint16_t> status,
                                        const std::optional<std::string>& code);
// Publishes a loop state with the record's code. Any thread.
void publish_recovery_state(shell::Application& app, std::string_view state, uint8_t attempt,
                            std::string_view reason, std::optional<uint64_t> next_retry_at_ms);
// Publishes "page_error" or "page_loading" with the status. Any thread.
void publish_page_state(shell::Application& app, std::string_view state, uint16_t status);

// about:blank, about:srcdoc, the bot-challenge and captcha pages that may load in any view.
bool is_challenge_navigation_url(const Url& url);

}  // namespace qiv
