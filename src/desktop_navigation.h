#pragma once
// Navigations of the three web views: the navigation policy and the local views' filters, the
// page-load handling of "main" with its load watchdog, the hand-over of failed loads of "main"
// to recovery, deferred navigation and the system browser.
//
// Everything here runs on the main thread unless it says otherwise.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/url.h"
#include "desktop_recovery.h"
#include "desktop_state.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr std::chrono::milliseconds LOAD_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds DEFERRED_NAVIGATION_DELAY{1};
inline constexpr std::chrono::milliseconds EXTERNAL_OPEN_INTERVAL{2000};

// --- navigation policy ---

// qiv-video://localhost/ (any query or fragment), the one page the local views show.
bool is_local_page_url(const Url& url);

// The filter of a local view, asked before `check_navigation`: dispatches the view's actions and
// lets it show nothing but its local page.
bool filter_local_navigation(shell::Application& app, std::string_view label,
                             const shell::NavigationRequest& request);
bool filter_chrome_navigation(shell::Application& app, shell::WebView& view,
                              const shell::NavigationRequest& request);
bool filter_sidebar_navigation(shell::Application& app, shell::WebView& view,
                               const shell::NavigationRequest& request);

// The application's navigation hook for every view; true lets the navigation proceed.
bool check_navigation(shell::Application& app, shell::WebView& view,
                      const shell::NavigationRequest& request);

// --- page loads ---

// How the load watchdog of "main" waits, probes and reports. Given once, to
// `install_navigation_facility`; `system_load_watchdog` is the real one.
class LoadWatchdog {
 public:
  virtual ~LoadWatchdog() = default;
  // Runs the task once the delay has passed, where it may block: the probe blocks.
  virtual void after(shell::Application& app, std::chrono::milliseconds delay,
                     std::function<void()> task) = 0;
  virtual OriginProbeResult probe(shell::Application& app) = 0;
  // A load that is still stuck; on the main thread.
  virtual void report(shell::Application& app, shell::WebView& main, std::string_view reason) = 0;
};
// The run time's timer, then the pool for blocking work; `probe_public_origin`;
// `report_page_failure`.
std::shared_ptr<LoadWatchdog> system_load_watchdog();

void handle_page_load(shell::Application& app, shell::WebView& view, shell::PageLoadEvent event,
                      std::string_view url, const std::shared_ptr<LoadWatchdog>& watchdog);

// The watchdog of one load of "main", once its wait is over: ends when a newer load started or
// the page is ready; otherwise probes the public origin and, on a server failure, reports
// "load_timeout" for a load that is still current and unfinished. Any thread.
void run_load_timeout(shell::Application& app, uint64_t generation,
                      const std::shared_ptr<LoadWatchdog>& watchdog);

// --- load failures ---

// The engine's error domain, a blank and the decimal code ("g-io-error-quark 24").
std::string load_failure_code(const shell::LoadFailure& failure);
// The load-failure handler of "main": hands the failure, with its kind and code, to recovery.
void report_navigation_failure(shell::Application& app, shell::WebView& view,
                               const shell::LoadFailure& failure);

// --- deferred navigation and the system browser ---

// Navigates the view 1 ms later, after the current callback has returned; navigations start in
// the order they were asked for. Any thread.
void navigate_deferred(shell::Application& app, shell::WebView& view, Url url);
// Starts the oldest deferred navigation.
void run_deferred_navigation(shell::Application& app);

// Opens a link with the system's default handler, at most once per 2 s for the same text; the
// opener runs on the pool for blocking work.
void open_in_system_browser(shell::Application& app, std::string_view text);
void open_in_system_browser(shell::Application& app, std::string_view text, MonoTime now);
// The road of a navigation to an external link: the system browser when the user started it
// (a click, a sent form, or a server redirect of one), nothing for a navigation nobody asked
// for, such as a frame loading by itself or a script moving the page.
void open_external_link(shell::Application& app, std::string_view view_label, const Url& url,
                        const shell::NavigationRequest& request);
// Records the link as opened now unless the same text opened less than 2 s ago.
bool claim_external_open(Guarded<std::optional<ExternalOpen>>& last, std::string_view text,
                         MonoTime now);
Result<void> open_url_blocking(shell::Application& app, const std::string& text);
// Runs work on the pool for blocking work (or where a test asked it to run).
void run_blocking_work(shell::Application& app, std::function<void()> job);

// --- shared state ---

struct DeferredNavigation {
  std::string label;
  Url url;
};

// What navigation handling keeps between callbacks. Registered with the application's states on
// first use.
struct DesktopNavigationState {
  Guarded<std::deque<DeferredNavigation>> deferred;
  // Runs blocking work such as opening the browser; unset: the run time's pool for blocking
  // work. Tests replace it to run the work where they can watch it.
  Guarded<std::function<void(std::function<void()>)>> run_blocking;
};
DesktopNavigationState& navigation_state(shell::Application& app);

// Installs `check_navigation` and `handle_page_load` as the shell's navigation hooks, the page
// loads with their watchdog.
void install_navigation_facility(shell::ShellHooks& hooks,
                                 std::shared_ptr<LoadWatchdog> watchdog);

}  // namespace qiv
