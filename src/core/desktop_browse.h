#pragma once
// What the features need of navigation, below the policy and the gate: the pages a view may
// show, deferred navigation and the system browser.
//
// Everything here runs on the main thread unless it says otherwise.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/url.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr std::chrono::milliseconds DEFERRED_NAVIGATION_DELAY{1};
inline constexpr std::chrono::milliseconds EXTERNAL_OPEN_INTERVAL{2000};

// --- pages ---

inline constexpr const char* LOCAL_SCHEME = "qiv-video";
inline constexpr const char* LOCAL_PAGE_URL = "qiv-video://localhost/";
// The https form of the local scheme, used by action URLs of the local pages.
inline constexpr std::string_view LOCAL_HTTPS_HOST = "qiv-video.localhost";

// The three allowed site hosts besides the public origin: the user-center host, and the web
// sites of Discord and the Steam community.
bool is_allowed_site_host(const Url& url);
// http, https, mailto and tel links, except the https form of the local scheme.
bool is_external_link_url(const Url& url);

// qiv-video://localhost/ (any query or fragment), the one page the local views show.
bool is_local_page_url(const Url& url);

// --- deferred navigation and the system browser ---

// Navigates the view 1 ms later, after the current callback has returned; navigations start in
// the order they were asked for. Any thread.
// `asked` says whether the user asked for it (see shell::UserAsked).
void navigate_deferred(shell::Application& app, shell::WebView& view, Url url,
                       shell::UserAsked asked);
// Starts the oldest deferred navigation.
void run_deferred_navigation(shell::Application& app);

// The last link opened with the system's default handler, and when.
struct ExternalOpen {
  std::string url;
  MonoTime at;
};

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

// The content web view's new-window rule: public-origin and allowed-site pages open in "main",
// external links in the system browser when the user asked for the window, anything else
// nowhere.
void handle_new_window(shell::Application& app, const Url& url,
                       const shell::NavigationRequest& request);

// Shows, unminimizes and focuses the window "main", when it exists.
void reveal_main_window(shell::Application& app);

// --- shared state ---

struct DeferredNavigation {
  std::string label;
  Url url;
  shell::UserAsked asked = shell::UserAsked::No;
};

// The deferred navigations, the last external open and the runner of blocking work. Registered
// with the application's states on first use.
struct DesktopBrowseState {
  Guarded<std::deque<DeferredNavigation>> deferred;
  Guarded<std::optional<ExternalOpen>> last_external_open;
  // Runs blocking work such as opening the browser; unset: the run time's pool for blocking
  // work. Tests replace it to run the work where they can watch it.
  Guarded<std::function<void(std::function<void()>)>> run_blocking;
};
DesktopBrowseState& browse_state(shell::Application& app);

}  // namespace qiv
