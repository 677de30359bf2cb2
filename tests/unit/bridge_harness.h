#pragma once
// A headless application with the three web views and the navigation hooks installed, for the
// page-bridge tests. The load watchdog is the tests' own: its tasks wait in `timers` until a
// test runs them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_window.h"
#include "build_settings.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_auth/auth.h"
#include "desktop_download/manager.h"
#include "desktop_telemetry/cookie_sync.h"
#include "desktop_update/state.h"
#include "features/desktop_appearance.h"
#include "features/desktop_content.h"
#include "features/desktop_context_menu.h"
#include "features/desktop_menu.h"
#include "features/desktop_recovery.h"
#include "policy/desktop_dispatch.h"
#include "policy/desktop_navigation.h"
#include "shell/headless/headless_shell.h"
#include "tests/unit/temp_dir.h"

namespace qiv::bridge_test {

using shell::headless::HeadlessApplication;
using shell::headless::HeadlessWebView;

inline const std::string LOCAL_TOKEN = "0123456789abcdef0123456789abcdef";
inline const std::string CONTENT_TOKEN = "fedcba9876543210fedcba9876543210";
inline const std::string ROOT = PUBLIC_ROOT;
inline const std::string USER_CENTER = std::string("https://") + QIV_USER_CENTER_HOST;
// The identity provider: its accounts host, its domain and its video site's accounts host.
inline const std::string PROVIDER_ACCOUNTS = std::string("https://") + QIV_PROVIDER_ACCOUNTS_HOST;
inline const std::string PROVIDER_DOMAIN = QIV_PROVIDER_DOMAIN;
inline const std::string VIDEO_SITE_ACCOUNTS = std::string("https://") + QIV_VIDEO_SITE_ACCOUNTS_HOST;

struct Timer {
  std::chrono::milliseconds delay;
  std::function<void()> task;
};

// Recovery whose tasks are kept in `tasks`, not run, and whose origin probe answers; the rest is
// the real environment.
class KeptRecoveryTasks final : public RecoveryEnv {
 public:
  explicit KeptRecoveryTasks(std::vector<std::function<void()>>& tasks) : tasks_(tasks) {}
  const Clock& clock() override { return real_->clock(); }
  std::optional<size_t> wait(SignalListener& listener, std::chrono::milliseconds timeout) override {
    return real_->wait(listener, timeout);
  }
  OriginProbeResult probe(shell::Application&) override { return OriginProbeResult::Reachable; }
  void spawn(shell::Application&, std::function<void()> task) override {
    tasks_.push_back(std::move(task));
  }
  void start_diagnosis(shell::Application& app, DiagnosisTrigger trigger) override {
    real_->start_diagnosis(app, trigger);
  }

 private:
  std::vector<std::function<void()>>& tasks_;
  std::shared_ptr<RecoveryEnv> real_ = make_system_recovery_env();
};

// The load watchdog of the tests: its waits are kept in `timers`, its probe answers
// `probe_result` (after `during_probe`, when set) and its reports are kept as "label:reason".
class TestLoadWatchdog final : public LoadWatchdog {
 public:
  void after(shell::Application&, std::chrono::milliseconds delay,
             std::function<void()> task) override {
    timers.push_back({delay, std::move(task)});
  }
  OriginProbeResult probe(shell::Application&) override {
    ++probes;
    if (during_probe) during_probe();
    return probe_result;
  }
  void report(shell::Application&, shell::WebView& main, std::string_view reason) override {
    reports.push_back(main.label() + ":" + std::string(reason));
  }

  std::vector<Timer> timers;
  int probes = 0;
  OriginProbeResult probe_result = OriginProbeResult::ServerFailure;
  std::function<void()> during_probe;
  std::vector<std::string> reports;
};

class BridgeHarness {
 public:
  // Recovery tasks are kept, not run: the bridge's tests look at what starts them.
  explicit BridgeHarness(bool with_views = true) {
    build(std::make_shared<KeptRecoveryTasks>(recovery_tasks), with_views);
  }
  // Recovery runs in the environment given.
  explicit BridgeHarness(std::shared_ptr<RecoveryEnv> recovery, bool with_views = true) {
    build(std::move(recovery), with_views);
  }

 private:
  void build(std::shared_ptr<RecoveryEnv> recovery, bool with_views) {
    shell::ShellHooks hooks;
    auto appearance_path = dir_.path() / "desktop-appearance.json";
    auto settings_path = dir_.path() / "download-settings.json";
    // The download state with a telemetry queue whose messages the test can take.
    auto queue = make_telemetry_queue();
    telemetry.emplace(std::move(queue.receiver));
    hooks.register_states = [appearance_path, settings_path, sender = queue.sender,
                             recovery](StateRegistry& states) {
      install_zoom_state(states);
      install_context_link_state(states);
      states.emplace<DesktopState>();
      install_content_state(states);
      install_sign_in_state(states);
      states.manage(std::make_shared<ActionTokens>(ActionTokens{LOCAL_TOKEN, CONTENT_TOKEN}));
      install_recovery_state(states, recovery);
      install_chrome_state(states);
      install_update_state(states);
      states.emplace<DesktopAppearanceSettings>(appearance_path, AppearanceSettings{});
      states.emplace<DownloadState>(settings_path, nullptr, DownloadSettings{}, sender);
    };
    install_navigation_facility(hooks, watchdog);
    install_action_dispatcher(hooks);
    shell::headless::HeadlessOptions options;
    options.root = dir_.path();
    app_ = std::make_unique<HeadlessApplication>(std::move(hooks), options);
    if (!app_->run_setup()) std::abort();
    install_service_cookie_sync(*app_, queue.sender);

    browse_state(*app_).run_blocking.set(
        [this](std::function<void()> job) { blocking_jobs.push_back(std::move(job)); });

    if (!with_views) return;
    auto window = app_->create_window({"main", "Qiv Video", {1280, 800}, {960, 640}});
    if (!window) std::abort();
    shell::WebViewOptions main;
    main.label = "main";
    main.load_failure_handler = [this](shell::WebView& view, const shell::LoadFailure& failure) {
      report_navigation_failure(*app_, view, failure);
    };
    (*window)->add_webview(std::move(main));
    for (const char* label : {"desktop-chrome", "desktop-sidebar"}) {
      shell::WebViewOptions local;
      local.label = label;
      std::string name = label;
      local.filter = [this, name](shell::WebView& view, const shell::NavigationRequest& request) {
        return name == "desktop-chrome" ? filter_chrome_navigation(*app_, view, request)
                                        : filter_sidebar_navigation(*app_, view, request);
      };
      (*window)->add_webview(std::move(local));
      view(label).set_current_url(std::string(LOCAL_PAGE_URL));
    }
  }

 public:
  ~BridgeHarness() {
    app_->shutdown_runtime();
  }

  HeadlessApplication& app() { return *app_; }
  HeadlessWebView& view(const std::string& label) { return *app_->headless_webview(label); }
  DesktopState& desktop() { return app_->states().state<DesktopState>(); }
  Guarded<SignInRecords>& sign_in() { return app_->states().state<SignInState>().records; }
  DownloadState& downloads() { return app_->states().state<DownloadState>(); }

  // "main" shows a finished page of the public origin.
  void show_public_page(const std::string& path = "") {
    view("main").navigate(ROOT + path);
    view("main").finish_load();
  }

  // Runs the blocking jobs handed over so far; returns the links opened in the browser.
  std::vector<std::string> opened_links() {
    for (size_t i = 0; i < blocking_jobs.size(); ++i) blocking_jobs[i]();
    blocking_jobs.clear();
    return app_->opened_urls;
  }

  std::shared_ptr<TestLoadWatchdog> watchdog = std::make_shared<TestLoadWatchdog>();
  std::vector<std::function<void()>> blocking_jobs;
  std::optional<TelemetryReceiver> telemetry;
  std::vector<std::function<void()>> recovery_tasks;

 private:
  TempDir dir_;
  std::unique_ptr<HeadlessApplication> app_;
};

inline Url url_of(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) std::abort();
  return *url;
}

}  // namespace qiv::bridge_test
