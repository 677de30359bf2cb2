#include "policy/desktop_navigation.h"

#include <mutex>

#include "base/expect.h"
#include "base/runtime.h"
#include "channel_trace.h"
#include "core/desktop_browse.h"
#include "core/desktop_events.h"
#include "core/desktop_page_loads.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_actions/gate.h"
#include "desktop_actions/query.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"
#include "desktop_auth/auth.h"
#include "features/desktop_appearance.h"
#include "features/desktop_layout.h"

namespace qiv {

namespace {

// Every action navigation that carries the page's id is answered in the view that sent it,
// with that id, and the page sends its next action only on the answer to the one it waits for:
// WebKit never frees a navigation that a newer one replaces while its policy is still being
// decided. A frame's action is answered too, with its own id, which the page does not take.
// "main" hears it only on the public origin: elsewhere the page's queue runs on its time-out.
// Queued, so the answer reaches the page after the policy's reply, which is sent once the hook
// has returned.
void take_action(shell::Application& app, shell::WebView& view, ActionRequest action,
                 const shell::NavigationRequest& request) {
  std::string id = action.answer_id;
  auto sender = view_of(view);
  dispatch_action_from_webview(app, view, std::move(action), request);
  if (id.empty() || !sender) return;
  app.queue_on_main([&app, sender = *sender, id = std::move(id)] {
    send_page_event(app, sender, ACTION_DECIDED_EVENT, Json{{"id", id}});
  });
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The value of the first query pair with that name, decoded.
std::optional<std::string> first_pair_value(const Url& url, std::string_view name) {
  for (auto& [key, value] : form_urlencoded_parse(url.query().value_or(""))) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

bool has_pair(const Url& url, std::string_view name, std::string_view value) {
  for (const auto& [k, v] : form_urlencoded_parse(url.query().value_or(""))) {
    if (k == name && v == value) return true;
  }
  return false;
}

// --- navigation policy ---

// The site's login interface, rewritten into the embedded sign-in unless it already is one.
// Only a navigation the user made opens a sign-in: a frame or a script must not start one.
// nullopt: not taken, the policy goes on.
std::optional<bool> intercept_login_interface(shell::Application& app, shell::WebView& view,
                                              const shell::NavigationRequest& request,
                                              const Url& url) {
  if (!is_service_origin_url(url) || url.path() != "/bemtaro2/api/frontend/login") return {};
  if (has_pair(url, "desktop_auth", "embedded") || !request.user_gesture) return {};
  Url target = login_return_target(url);
  std::string state = new_sign_in_state();
  auto embedded = build_embedded_sign_in_url(target, state);
  if (!embedded) return {};
  if (intercept_login_navigation(app, target)) return false;
  open_sign_in_url(app, view, *embedded, target, state);
  return false;
}

// The sign-in roads that only "main" takes. A provider sign-in, and its move to the system
// browser, start only from a navigation the user made (a server redirect of it keeps that);
// a frame may navigate by itself and the engine does not tell it from the page. nullopt: not
// taken.
std::optional<bool> decide_main_sign_in(shell::Application& app, shell::WebView& view,
                                        const shell::NavigationRequest& request, const Url& url) {
  if (is_service_origin_url(url)) {
    auto path = without_trailing_slashes(url.path());
    if (path == "/auth/login" || path == "/login") {
      auto paused = first_pair_value(url, "paused");
      if ((!paused || *paused != "1") && intercept_login_navigation(app, url)) return false;
    }
  }

  if (is_third_party_login_start_url(url) && request.user_gesture) {
    record_third_party_sign_in(app, url);
    return true;
  }

  if (is_third_party_sign_in_host(url)) {
    bool on_provider = is_third_party_attempt_fresh(app, std::chrono::steady_clock::now());
    if (!on_provider) {
      auto current = current_webview_url(app, view);
      on_provider = current && is_third_party_sign_in_host(*current);
    }
    if (on_provider) {
      // A refusal nobody clicked towards loads; when "main" itself shows it, the watcher moves
      // the sign-in on.
      if (!is_provider_rejected_page(url) || !request.user_gesture) return true;
      cancel_third_party_sign_in(app, view);
      return false;
    }
  }
  return {};
}

bool decide_navigation(shell::Application& app, shell::WebView& view,
                       const shell::NavigationRequest& request, const Url& url) {
  const std::string& label = view.label();
  bool main = is_view(view, View::Main);

  // A new window is never opened; "main" shows its page itself or hands it to the browser.
  if (request.new_window) {
    if (main) handle_new_window(app, url, request);
    return false;
  }

  // An action is judged by the gate: by the document "main" shows and by the token, which a
  // page of another origin cannot know. A sign-in acknowledgement, in the canonical form and
  // outside the toolbar and the sidebar, counts only with the pending record's ticket and nonce.
  if (auto action = read_action_url(url)) {
    auto sender = view_of(view);
    if (url.scheme() == ACTION_SCHEME && sender) {
      if (auto acknowledgement = read_auth_acknowledgement(*sender, *action)) {
        handle_auth_proof(app, view, acknowledgement->event, acknowledgement->proof);
        return false;
      }
    }
    take_action(app, view, std::move(*action), request);
    return false;
  }

  // The toolbar and the sidebar hold the local token: they show their local page and nothing
  // else, also when their own filter was not asked.
  if (is_local_view(view)) return is_local_page_url(url);

  // A deep link never loads in a view; only the embedded sign-in the application opened in
  // "main" may hand one back.
  if (url.scheme() == DEEP_LINK_SCHEME_NAME) {
    handle_view_deep_link(app, view, url);
    return false;
  }

  if (auto decided = intercept_login_interface(app, view, request, url)) return *decided;
  if (main) {
    if (auto decided = decide_main_sign_in(app, view, request, url)) return *decided;
  }

  if (is_service_origin_url(url) || is_allowed_site_host(url) || is_challenge_navigation_url(url))
    return true;

  if (is_external_link_url(url)) open_external_link(app, label, url, request);
  return false;
}

// --- page loads ---

class SystemLoadWatchdog final : public LoadWatchdog {
 public:
  void after(shell::Application& app, std::chrono::milliseconds delay,
             std::function<void()> task) override {
    app.runtime().after(delay, [&app, task = std::move(task)] {
      app.runtime().spawn_blocking(task);
    });
  }
  OriginProbeResult probe(shell::Application& app) override { return probe_public_origin(app); }
  void report(shell::Application& app, shell::WebView& main, std::string_view reason) override {
    report_page_failure(app, main, reason);
  }
};

void main_load_started(shell::Application& app, shell::WebView& view,
                       const std::shared_ptr<LoadWatchdog>& watchdog) {
  auto& state = app.states().state<DesktopState>();
  state.main_load_started.store(true);
  state.main_page_ready.store(false);
  uint64_t generation = state.load_generation.fetch_add(1) + 1;
  watchdog->after(app, LOAD_TIMEOUT,
                  [&app, generation, watchdog] { run_load_timeout(app, generation, watchdog); });

  app.states().state<SignInState>().records.with_locked(reopen_redemption);

  note_page_load_started(app, view);
}

void main_load_finished(shell::Application& app, shell::WebView& view, std::string_view text) {
  auto& state = app.states().state<DesktopState>();
  auto url = Url::parse(text);
  if (!url || !is_service_origin_url(*url)) {
    bool ready = url && (is_allowed_site_host(*url) || is_third_party_sign_in_host(*url));
    state.main_page_ready.store(ready);
    if (url && is_native_session_page_url(*url)) inject_user_center_redemption(app, view);
    return;
  }

  state.main_page_ready.store(true);
  notify_service_page_loaded(app);
  mark_recovery_restored(app, take_restorable_failure_without_status);
  apply_overlay_layout(app);
  broadcast_appearance(app);
  inject_desktop_session_redemption(app, view);
}

std::optional<Url> failing_url_of(const shell::LoadFailure& failure) {
  if (failure.failing_url.empty()) return std::nullopt;
  return Url::parse(failure.failing_url);
}

// --- failure mapping ---

NavigationFailureKind navigation_failure_kind(shell::LoadFailureKind kind) {
  switch (kind) {
    case shell::LoadFailureKind::Offline: return NavigationFailureKind::Offline;
    case shell::LoadFailureKind::Timeout: return NavigationFailureKind::Timeout;
    case shell::LoadFailureKind::Secure: return NavigationFailureKind::Secure;
    case shell::LoadFailureKind::Unreachable: break;
  }
  return NavigationFailureKind::Unreachable;
}

}  // namespace

// ---------------------------------------------------------------- navigation policy

bool filter_local_navigation(shell::Application& app, View local,
                             const shell::NavigationRequest& request) {
  auto* view = find_view(app, local);
  if (!view) return false;
  if (request.new_window) return false;
  auto url = Url::parse(request.url);
  if (!url) return false;
  if (auto action = read_action_url(*url)) {
    take_action(app, *view, std::move(*action), request);
    return false;
  }
  return is_local_page_url(*url);
}

bool filter_chrome_navigation(shell::Application& app, shell::WebView&,
                              const shell::NavigationRequest& request) {
  return filter_local_navigation(app, View::Chrome, request);
}

bool filter_sidebar_navigation(shell::Application& app, shell::WebView&,
                               const shell::NavigationRequest& request) {
  return filter_local_navigation(app, View::Sidebar, request);
}

bool check_navigation(shell::Application& app, shell::WebView& view,
                      const shell::NavigationRequest& request) {
  auto url = Url::parse(request.url);
  return url && decide_navigation(app, view, request, *url);
}

// ---------------------------------------------------------------- page loads

std::shared_ptr<LoadWatchdog> system_load_watchdog() {
  return std::make_shared<SystemLoadWatchdog>();
}

void handle_page_load(shell::Application& app, shell::WebView& view, shell::PageLoadEvent event,
                      std::string_view url, const std::shared_ptr<LoadWatchdog>& watchdog) {
  if (!is_view(view, View::Main)) return;
  if (event == shell::PageLoadEvent::Started) {
    main_load_started(app, view, watchdog);
  } else {
    main_load_finished(app, view, url);
  }
}

void run_load_timeout(shell::Application& app, uint64_t generation,
                      const std::shared_ptr<LoadWatchdog>& watchdog) {
  auto& state = app.states().state<DesktopState>();
  auto still_pending = [&state, generation] {
    return state.load_generation.load() == generation && !state.main_page_ready.load();
  };
  if (!still_pending()) return;
  if (watchdog->probe(app) != OriginProbeResult::ServerFailure) return;
  app.post_to_main([&app, still_pending, watchdog] {
    if (!still_pending()) return;
    auto* main = find_view(app, View::Main);
    if (!main) return;
    watchdog->report(app, *main, "load_timeout");
  });
}

// ---------------------------------------------------------------- load failures

std::string load_failure_code(const shell::LoadFailure& failure) {
  return failure.domain + " " + std::to_string(failure.code);
}

void report_navigation_failure(shell::Application& app, shell::WebView& view,
                               const shell::LoadFailure& failure) {
  if (!is_view(view, View::Main)) return;
  trace_channel("failure", load_failure_code(failure), view.label());
  handle_navigation_failure(app, NavigationFailure{failing_url_of(failure),
                                                   navigation_failure_kind(failure.kind),
                                                   load_failure_code(failure)});
}

// ---------------------------------------------------------------- state and hooks

namespace {

// The path, query and fragment of a loaded page, for the channel trace.
std::string_view trace_path(std::string_view url) {
  auto scheme_end = url.find("://");
  auto path = scheme_end == std::string_view::npos ? 0 : url.find('/', scheme_end + 3);
  return path == std::string_view::npos ? "/" : url.substr(path);
}

}  // namespace

void install_navigation_facility(shell::ShellHooks& hooks,
                                 std::shared_ptr<LoadWatchdog> watchdog) {
  hooks.check_navigation = [](shell::Application& app, shell::WebView& view,
                              const shell::NavigationRequest& request) {
    return check_navigation(app, view, request);
  };
  hooks.on_page_load = [watchdog = std::move(watchdog)](shell::Application& app,
                                                       shell::WebView& view,
                                                       shell::PageLoadEvent event,
                                                       const std::string& url) {
    trace_channel("load", event == shell::PageLoadEvent::Started ? "started" : "finished",
                  view.label());
    if (event == shell::PageLoadEvent::Finished) trace_channel("page", trace_path(url), view.label());
    handle_page_load(app, view, event, url, watchdog);
  };
}

}  // namespace qiv
