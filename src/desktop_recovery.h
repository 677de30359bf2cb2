#pragma once
// Connection recovery as the page bridge sees it: the failure record it hands over, the entry
// points the navigation policy, the page-load handling and the dispatcher call, the origin probe
// and the challenge allow-list.
//
// The allow-list and the two restore rules are complete here; the other entry points are the
// seams of the recovery loop, which is not built yet (each says what it does today).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "desktop_state.h"
#include "shell/shell.h"

namespace qiv {

enum class NavigationFailureKind : uint8_t { Offline = 0, Timeout, Unreachable, Secure, Crashed };

// "offline", "timeout", "unreachable", "secure", "crashed": the reason texts of recovery.
std::string_view navigation_failure_kind_text(NavigationFailureKind kind);

// One failed top-level load of the content web view.
struct NavigationFailure {
  std::optional<Url> url;  // the URL whose load failed, when the error names one that parses
  NavigationFailureKind kind = NavigationFailureKind::Unreachable;
  std::string code;  // the engine's error domain, a blank and the decimal code
};

enum class OriginProbeResult : uint8_t { Reachable = 0, TryLater = 1, ServerFailure = 2 };

// What a restore rule yields: the attempt and the reason the "restored" event carries.
struct RestoredRecovery {
  uint8_t attempt = 0;
  std::string reason;
};
using RestoreRule = std::function<std::optional<RestoredRecovery>(RecoveryRecord&)>;

// Main thread. Records a failed load of "main" and starts or steers recovery.
// Today: nothing (the recovery loop is not built yet).
void handle_navigation_failure(shell::Application& app, const NavigationFailure& failure);

// The `page-error`, `network-failure` and `network-online` actions, after the dispatcher's
// checks. Today: nothing.
void handle_page_error(shell::Application& app, shell::WebView& sender, const Url& url);
void handle_network_failure(shell::Application& app, shell::WebView& sender, const Url& url);
void handle_network_online(shell::Application& app, shell::WebView& sender, const Url& url);

// A load of `view` that never finished ("load_timeout"). Any thread. Today: nothing.
void report_page_failure(shell::Application& app, shell::WebView& view, std::string_view reason);

// A GET of the public root with a short-lived client of its own. Blocks: call it on the pool
// for blocking work. Today: always Reachable, so the load watchdog reports nothing.
OriginProbeResult probe_public_origin(shell::Application& app);

// A load of "main" started: steers a page-error recovery into its reload phase. Main thread.
// Today: nothing.
void note_page_load_started(shell::Application& app, shell::WebView& view);

// Applies the rule under the recovery lock; when it yields, wakes the tasks waiting for a state
// change. (The "restored" event is the recovery events' job and is not sent yet.)
void mark_recovery_restored(shell::Application& app, const RestoreRule& rule);

// The rule of `content-ready`: ends an active or exhausted recovery unless it shows a page error.
std::optional<RestoredRecovery> take_restorable_failure(RecoveryRecord& record);
// The rule after a finished page of the public origin: ends an active or exhausted recovery that
// holds no HTTP status.
std::optional<RestoredRecovery> take_restorable_failure_without_status(RecoveryRecord& record);

// The toolbar's home and retry commands, tried in this order; each of the first two answers
// whether it took the command. Today: false, false, nothing.
bool reload_after_page_error(shell::Application& app, shell::WebView& main,
                             const std::optional<Url>& target);
bool restart_recovery_for_failure(shell::Application& app, shell::WebView& main,
                                  const std::optional<Url>& target);
void start_manual_recovery(shell::Application& app, shell::WebView& main, std::string_view reason,
                           const Url& target);
// The page a recovery of `view` reloads. Today: the view's page when it is on the public origin,
// else the public root.
Url recovery_target_for_webview(shell::Application& app, shell::WebView& view);

// about:blank, about:srcdoc, the bot-challenge and captcha pages that may load in any view.
bool is_challenge_navigation_url(const Url& url);

}  // namespace qiv
