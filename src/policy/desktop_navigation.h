#pragma once
// Navigations of the three web views: the navigation policy and the local views' filters, the
// page-load handling of "main" with its load watchdog and the hand-over of its failed loads to
// recovery. The helpers that features use (deferred navigation, the system browser, which pages a
// view may show) are in desktop_browse.h, below the gate.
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
#include "core/desktop_browse.h"
#include "desktop_actions/views.h"
#include "features/desktop_recovery.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr std::chrono::milliseconds LOAD_TIMEOUT{15000};

// --- navigation policy ---

// The filter of a local view, asked before `check_navigation`: dispatches the view's actions and
// lets it show nothing but its local page.
bool filter_local_navigation(shell::Application& app, View local,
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

// --- shared state ---

// Installs `check_navigation` and `handle_page_load` as the shell's navigation hooks, the page
// loads with their watchdog.
void install_navigation_facility(shell::ShellHooks& hooks,
                                 std::shared_ptr<LoadWatchdog> watchdog);

}  // namespace qiv
