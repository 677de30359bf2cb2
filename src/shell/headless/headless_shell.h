#pragma once
// The headless backend: a real implementation of the shell that records what the application
// asks of it and lets a test play the platform's side (navigations, page loads, load failures,
// script results, cookies, dialog answers). The test's thread is the main thread.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "shell/shell.h"

namespace qiv::shell::headless {

class HeadlessApplication;

// How the engine reports a navigation that a test plays, and where it loads it.
struct PlayedNavigation {
  bool user_gesture = false;
  std::string source_url;
  // The engine loads an allowed frame navigation into the frame: the view's URL stays.
  bool in_frame = false;
};

class HeadlessWebView final : public WebView {
 public:
  HeadlessWebView(HeadlessApplication& app, WebViewOptions options);

  const std::string& label() const override { return options_.label; }
  std::optional<std::string> current_url() const override;
  std::optional<std::string> committed_url() const override;
  void load_url(const std::string& url, UserAsked asked) override;
  void load_html(const std::string& html, const std::string& base_url) override;
  void evaluate_script(const std::string& script) override;
  void evaluate_script_checked(const std::string& script, std::string_view world,
                               std::function<void(Result<void>)> done) override;
  void reload() override;
  void set_bounds(const Rect& bounds) override { bounds_ = bounds; }
  Rect bounds() const override { return bounds_; }
  void set_visible(bool visible) override { visible_ = visible; }
  bool visible() const override { return visible_; }
  void set_zoom(double factor) override { zoom_ = factor; }
  double zoom() const override { return zoom_; }
  void focus() override { ++focus_count; }
  void raise_to_top() override;
  void set_background_color(Rgba color) override { background = color; }
  void hide_tooltip() override { ++tooltip_hides; }
  void cookie_header_for(const std::string& url,
                         std::function<void(Result<std::string>)> done) override;

  // --- test side ---
  const WebViewOptions& options() const { return options_; }
  // Asks the web view's filter and the application's hook, like a navigation the page starts.
  // An allowed navigation of the view's document becomes the current URL and a started load.
  // A refused one fails no load, as with the engine: until the next load starts, a failure
  // played for its URL is not reported.
  bool navigate(const std::string& url, PlayedNavigation how = {});
  // A load moves the current URL when it starts, and the committed one when it commits; a
  // finished load has committed. As with the engine, a failed load ends as finished too, which is
  // no finished page: a finish after a failure, before the next load starts, is not reported.
  void start_load(const std::string& url);
  void commit_load();
  void finish_load();
  void fail_load(LoadFailure failure);
  // The view's web process ends by itself, reported as the engine reports it: to the view's
  // process-ended handler, then as a failed load of the page it showed.
  void end_process(ProcessEnd reason = ProcessEnd::Crashed);
  // The engine puts an element of the page into full screen or takes it out.
  void change_fullscreen(bool active);
  // Asks the download handler as the web engine would.
  void request_download(DownloadRequest request);
  // The server answers a navigation of the view with a file: a download the user started only
  // when the user made that navigation (a gesture let through) or asked for the load that made
  // it (`UserAsked::Yes`), as the engine's backend tells them.
  void answer_with_download(const std::string& url, std::string suggested_filename = "");
  // Puts the view on a page that has committed.
  void set_current_url(std::optional<std::string> url);
  void set_cookie_header(std::string value) { cookie_header_ = std::move(value); }
  void set_cookie_error(std::string error) { cookie_error_ = std::move(error); }

  std::vector<std::string> loads;     // load_url and load_html base URLs, in order
  std::vector<std::string> scripts;   // evaluated scripts of the page's world, in order
  struct WorldScript {
    std::string world;
    std::string source;
  };
  std::vector<WorldScript> world_scripts;  // scripts evaluated in a named world, in order
  int tooltip_hides = 0;
  std::optional<std::string> script_error;  // makes checked evaluations fail
  std::vector<std::string> html;      // load_html documents
  int reloads = 0;
  int focus_count = 0;
  uint64_t raised_at = 0;
  std::optional<Rgba> background;  // order stamp of the last raise (0: never raised)

 private:
  HeadlessApplication& app_;
  WebViewOptions options_;
  mutable std::mutex url_mutex_;
  std::optional<std::string> current_url_;
  std::optional<std::string> committed_url_;
  Rect bounds_;
  bool visible_ = true;
  double zoom_ = 1.0;
  std::string cookie_header_;
  std::optional<std::string> cookie_error_;
  std::optional<std::string> refused_url_;  // the last refused navigation, until a load starts
  std::vector<std::string> user_navigations_;  // allowed navigations the user made or asked for
  bool load_failed_ = false;
};

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessApplication& app, WindowOptions options);

  const std::string& label() const override { return options_.label; }
  WebView& add_webview(WebViewOptions options) override;
  WebView* webview(const std::string& label) override;
  Size inner_size() const override { return size_; }
  double scale_factor() const override { return scale_; }
  void set_background_color(Rgba color) override { background = color; }
  void set_theme(Theme t) override { theme = t; }
  void set_menu_bar_visible(bool visible) override { menu_bar_visible = visible; }
  void show() override { ++show_count; }
  void unminimize() override { ++unminimize_count; }
  void set_focus() override { ++focus_count; }
  // The headless window keeps the focus.
  bool is_focused() const override { return true; }
  void on_resized(std::function<void()> handler) override { resized_ = std::move(handler); }
  void on_focus_changed(std::function<void(bool)>) override {}
  void on_fullscreen_changed(std::function<void(bool)> handler) override {
    fullscreen_changed_ = std::move(handler);
  }
  void popup_menu(const std::vector<MenuItem>& items) override { popups.push_back(items); }
  Result<void> restore_state() override {
    ++restore_count;
    return {};
  }

  // --- test side ---
  void resize(Size size, double scale = 1.0);
  // The window enters or leaves full screen (the user, the window manager).
  void set_fullscreen(bool fullscreen);
  HeadlessWebView* headless_webview(const std::string& label);

  std::vector<std::unique_ptr<HeadlessWebView>> webviews;
  std::vector<std::vector<MenuItem>> popups;
  std::optional<Rgba> background;
  std::optional<Theme> theme;
  bool menu_bar_visible = true;
  int show_count = 0, unminimize_count = 0, focus_count = 0, restore_count = 0;

 private:
  HeadlessApplication& app_;
  WindowOptions options_;
  Size size_;
  double scale_ = 1.0;
  std::function<void()> resized_;
  std::function<void(bool)> fullscreen_changed_;
};

struct HeadlessOptions {
  fs::path root;  // config, data and cache folders live below it
  PackageInfo package{"Qiv Video", "1.9.8", "Nadri", "", "qiv-video-desktop"};
  std::vector<std::string> launch_urls;
  std::optional<fs::path> executable;  // the recorded executable path
  std::vector<std::string> languages{"en-US"};
  unsigned worker_threads = 2;
  unsigned blocking_threads = 2;
};

class HeadlessApplication final : public Application {
 public:
  HeadlessApplication(ShellHooks hooks, HeadlessOptions options);
  ~HeadlessApplication() override;

  void post_to_main(std::function<void()> work) override;
  void queue_on_main(std::function<void()> work) override;
  bool is_main_thread() const override;
  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return *runtime_; }
  const PackageInfo& package_info() const override { return options_.package; }
  void quit(int exit_code) override { quit_code = exit_code; }
  void restart() override { ++restart_count; }
  std::optional<fs::path> executable_path() const override { return options_.executable; }

  Result<Window*> create_window(const WindowOptions& options) override;
  Window* window(const std::string& label) override;
  WebView* webview(const std::string& label) override;

  Result<fs::path> config_dir() const override;
  Result<fs::path> local_data_dir() const override;
  Result<fs::path> cache_dir() const override;

  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const fs::path& path) override;
  Result<void> reveal_path(const fs::path& path) override;
  void set_clipboard_text(const std::string& text) override { clipboard = text; }
  std::string proxy_for_url(const std::string&) override { return proxy; }
  void show_save_dialog(const SaveDialogOptions& options,
                        std::function<void(std::optional<fs::path>)> done) override;
  void clear_website_data(std::function<void(Result<void>)> done) override;
  AccessibilitySettings accessibility() const override { return accessibility_settings; }
  std::vector<std::string> preferred_languages() const override { return options_.languages; }
  std::vector<std::string> launch_urls() const override { return options_.launch_urls; }
  // Deep links reach the headless application only as launch URLs.
  void listen_deep_links(std::function<void(const std::vector<std::string>&)>) override {}

  // --- test side ---
  // Runs the setup step like the shell does once the loop is ready.
  Result<void> run_setup();
  // Runs work posted from other threads; returns how many ran.
  size_t run_pending();
  // Stops the run time, answering work posted to the main thread meanwhile.
  void shutdown_runtime();
  // Runs posted work until the predicate holds or the time-out passes.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void second_launch(const std::vector<std::string>& args, const std::string& cwd);
  void menu_event(const std::string& id);
  // Answers the oldest open save dialog.
  bool answer_save_dialog(std::optional<fs::path> path);
  size_t open_save_dialogs() const { return dialogs_.size(); }
  HeadlessWindow* headless_window(const std::string& label);
  HeadlessWebView* headless_webview(const std::string& label);
  MenuModel menu;  // built at construction by the registered builder

  // Recorded calls.
  std::vector<std::string> opened_urls;
  std::vector<fs::path> opened_paths, revealed_paths;
  std::vector<SaveDialogOptions> dialog_requests;
  std::string clipboard;
  std::string proxy;  // what proxy_for_url answers
  int clear_data_count = 0;
  std::optional<std::string> clear_data_error;   // makes clearing fail
  std::optional<std::string> open_error;         // makes the opener fail
  std::optional<std::string> paths_error;        // makes the path facility fail
  std::optional<int> quit_code;
  int restart_count = 0;
  AccessibilitySettings accessibility_settings;

 private:
  friend class HeadlessWebView;
  ShellHooks hooks_;
  HeadlessOptions options_;
  StateRegistry states_;
  std::unique_ptr<Runtime> runtime_;
  std::thread::id main_thread_;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::unique_ptr<HeadlessWindow>> windows_;
  std::deque<std::function<void(std::optional<fs::path>)>> dialogs_;
};

}  // namespace qiv::shell::headless
