#include "core/desktop_browse.h"

#include <mutex>

#include "base/expect.h"
#include "base/runtime.h"
#include "build_settings.h"
#include "channel_trace.h"
#include "core/desktop_service.h"
#include "desktop_actions/views.h"

namespace qiv {

namespace {

constexpr std::string_view kAllowedSiteHosts[] = {QIV_USER_CENTER_HOST, "discord.com",
                                                  "steamcommunity.com"};

}  // namespace

// ---------------------------------------------------------------- pages

bool is_allowed_site_host(const Url& url) {
  if (url.scheme() != "https") return false;
  auto host = url.host();
  if (!host) return false;
  bool listed = false;
  for (auto allowed : kAllowedSiteHosts) listed = listed || *host == allowed;
  if (!listed || url.port()) return false;
  return url.username().empty() && url.password().empty();
}

bool is_external_link_url(const Url& url) {
  auto scheme = url.scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return false;
  auto host = url.host();
  return !host || *host != LOCAL_HTTPS_HOST;
}

bool is_local_page_url(const Url& url) {
  // Only the application's own scheme: "qiv-video.localhost" over http or https names the
  // local origin in action URLs, but as a page it would be whatever answers on that host.
  auto host = url.host();
  return url.scheme() == LOCAL_SCHEME && host && *host == "localhost" && url.path() == "/";
}

// ---------------------------------------------------------------- deferred navigation

void navigate_deferred(shell::Application& app, shell::WebView& view, Url url,
                       shell::UserAsked asked) {
  browse_state(app).deferred.with_locked([&](std::deque<DeferredNavigation>& queue) {
    queue.push_back(DeferredNavigation{view.label(), std::move(url), asked});
  });
  // Each timer starts the oldest navigation on the main thread, so the order holds however the
  // timers and the posts interleave.
  app.runtime().after(DEFERRED_NAVIGATION_DELAY, [&app] {
    app.post_to_main([&app] { run_deferred_navigation(app); });
  });
}

void run_deferred_navigation(shell::Application& app) {
  auto next = browse_state(app).deferred.with_locked(
      [](std::deque<DeferredNavigation>& queue) -> std::optional<DeferredNavigation> {
        if (queue.empty()) return std::nullopt;
        DeferredNavigation front = std::move(queue.front());
        queue.pop_front();
        return front;
      });
  if (!next) return;
  auto* view = app.webview(next->label);
  if (!view) {
    log_error("deferred desktop navigation failed: ", "no web view labelled " + next->label);
    return;
  }
  view->load_url(next->url.href(), next->asked);
}

// ---------------------------------------------------------------- system browser

bool claim_external_open(Guarded<std::optional<ExternalOpen>>& last, std::string_view text,
                         MonoTime now) {
  return last.with_locked([&](std::optional<ExternalOpen>& opened) {
    if (opened && opened->url == text &&
        (now < opened->at || now - opened->at < EXTERNAL_OPEN_INTERVAL))
      return false;
    opened = ExternalOpen{std::string(text), now};
    return true;
  });
}

void open_in_system_browser(shell::Application& app, std::string_view text, MonoTime now) {
  auto& last = browse_state(app).last_external_open;
  if (!claim_external_open(last, text, now)) return;
  // The caller never learns whether the browser opened.
  run_blocking_work(app, [&app, text = std::string(text)] { (void)open_url_blocking(app, text); });
}

void run_blocking_work(shell::Application& app, std::function<void()> job) {
  if (auto run_blocking = browse_state(app).run_blocking.copy()) {
    run_blocking(std::move(job));
  } else {
    app.runtime().spawn_blocking(std::move(job));
  }
}

void open_in_system_browser(shell::Application& app, std::string_view text) {
  open_in_system_browser(app, text, std::chrono::steady_clock::now());
}

void open_external_link(shell::Application& app, std::string_view view_label, const Url& url,
                        const shell::NavigationRequest& request) {
  trace_channel(request.user_gesture ? "to-browser" : "kept-from-browser", url.href(), view_label);
  if (request.user_gesture) open_in_system_browser(app, url.href());
}

Result<void> open_url_blocking(shell::Application& app, const std::string& text) {
  // One opening at a time: the pool has several threads and the opener keeps state of its own.
  static std::mutex opener;
  std::lock_guard lock(opener);
  return app.open_url(text);
}

void handle_new_window(shell::Application& app, const Url& url,
                       const shell::NavigationRequest& request) {
  if (is_service_origin_url(url) || is_allowed_site_host(url)) {
    // Shown in "main" as the page it opened would be: the user's only after a click.
    auto asked = request.user_gesture ? shell::UserAsked::Yes : shell::UserAsked::No;
    if (auto* main = find_view(app, View::Main)) navigate_deferred(app, *main, url, asked);
    return;
  }
  if (is_external_link_url(url)) open_external_link(app, view_label(View::Main), url, request);
}

void reveal_main_window(shell::Application& app) {
  auto* window = main_window(app);
  trace_channel("reveal", window ? "shown" : "no-window", MAIN_WINDOW_LABEL);
  if (!window) return;
  window->show();
  window->unminimize();
  window->set_focus();
}

DesktopBrowseState& browse_state(shell::Application& app) {
  return app.states().state_or_emplace<DesktopBrowseState>();
}

}  // namespace qiv
