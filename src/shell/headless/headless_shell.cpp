/*
 * Plays the shell in memory, without a display: windows, views and dialogs record what the
 * application asks for, and callers play the part of the page, the user or the system. A
 * navigation passes the view's filter and the application's hook, then start_load, and ends in
 * finish_load or fail_load. Work for the main thread waits in a queue that moves only when
 * run_pending is called, directly or through run_until or shutdown_runtime. The thread that
 * constructs the application counts as its main thread.
 */
#include "shell/headless/headless_shell.h"

#include <algorithm>
#include <atomic>

#include "base/expect.h"

namespace qiv::shell::headless {

// ---------------------------------------------------------------- web view

HeadlessWebView::HeadlessWebView(HeadlessApplication& app, WebViewOptions options)
    : app_(app), options_(std::move(options)), bounds_(options_.bounds) {}

// The address of the load started last, committed or not. It is returned as a copy made under the
// lock.
std::optional<std::string> HeadlessWebView::current_url() const {
  std::lock_guard lock(url_mutex_);
  return current_url_;
}

// Lags behind current_url from start_load until commit_load or finish_load.
std::optional<std::string> HeadlessWebView::committed_url() const {
  std::lock_guard lock(url_mutex_);
  return committed_url_;
}

// Puts the view in the state of a load already committed, without asking the filter or calling the
// page load hook.
void HeadlessWebView::set_current_url(std::optional<std::string> url) {
  std::lock_guard lock(url_mutex_);
  current_url_ = url;
  committed_url_ = std::move(url);
}

void HeadlessWebView::load_url(const std::string& url, UserAsked asked) {
  // Recorded before the decision, so refused loads are listed too.
  loads.push_back(url);
  // A load the application starts goes through the same decisions as any navigation.
  if (navigate(url) && asked == UserAsked::Yes) user_navigations_.push_back(url);
}

// Skips navigate: no filter, no hook, and the base URL counts as committed at once.
void HeadlessWebView::load_html(const std::string& document, const std::string& base_url) {
  loads.push_back(base_url);
  html.push_back(document);
  set_current_url(base_url);
}

void HeadlessWebView::evaluate_script(const std::string& script) { scripts.push_back(script); }

void HeadlessWebView::evaluate_script_checked(const std::string& script, std::string_view world,
                                              std::function<void(Result<void>)> done) {
  // An empty world name stands for the page's own list of scripts; the others are kept with the
  // name of their world.
  if (world.empty()) {
    scripts.push_back(script);
  } else {
    world_scripts.push_back({std::string(world), script});
  }
  // The script is recorded even when an error is set to be reported. On the main thread
  // post_to_main runs done at once, so it may be called before this method returns.
  auto answer = script_error ? Result<void>{Err{*script_error}} : Result<void>{};
  app_.post_to_main([done = std::move(done), answer] { done(answer); });
}

void HeadlessWebView::reload() { ++reloads; }

void HeadlessWebView::raise_to_top() {
  // One counter for all views, so their stamps can be compared: the view with the highest one was
  // raised last.
  static std::atomic<uint64_t> stamp{0};
  raised_at = ++stamp;
}

// Answers at once on the calling thread, with the same prepared header or error for any address.
void HeadlessWebView::cookie_header_for(const std::string&,
                                        std::function<void(Result<std::string>)> done) {
  if (cookie_error_) {
    done(Err{*cookie_error_});
  } else {
    done(cookie_header_);
  }
}

// Returns whether the navigation was allowed. One in a frame passes the same decisions but starts
// no page load, so the view's address stays.
bool HeadlessWebView::navigate(const std::string& url, PlayedNavigation how) {
  NavigationRequest request{url, how.user_gesture, std::move(how.source_url), false};
  // The filter comes first, and if it refuses, the hook is not asked. Where either is missing, it
  // counts as consent.
  if ((options_.filter && !options_.filter(*this, request)) ||
      (app_.hooks_.check_navigation && !app_.hooks_.check_navigation(app_, *this, request))) {
    // Remembered so that fail_load can tell a refusal from a real failure.
    refused_url_ = url;
    return false;
  }
  if (how.user_gesture) user_navigations_.push_back(url);
  if (!how.in_frame) start_load(url);
  return true;
}

void HeadlessWebView::start_load(const std::string& url) {
  // A new load forgets the refusal and the failure of the one before, so neither can silence its
  // reports.
  refused_url_.reset();
  load_failed_ = false;
  {
    std::lock_guard lock(url_mutex_);
    current_url_ = url;
  }
  // Called after the lock is released, because a hook that asks for current_url takes the same
  // mutex.
  if (app_.hooks_.on_page_load) app_.hooks_.on_page_load(app_, *this, PageLoadEvent::Started, url);
}

void HeadlessWebView::commit_load() {
  std::lock_guard lock(url_mutex_);
  committed_url_ = current_url_;
}

void HeadlessWebView::finish_load() {
  // The finish that follows a failure is swallowed once: nothing is committed and the hook is not
  // told.
  if (load_failed_) {
    load_failed_ = false;
    return;
  }
  // Commits by itself, so a caller need not call commit_load first unless it wants to look at the
  // state in between.
  commit_load();
  std::string url = current_url().value_or("");
  if (app_.hooks_.on_page_load) app_.hooks_.on_page_load(app_, *this, PageLoadEvent::Finished, url);
}

void HeadlessWebView::fail_load(LoadFailure failure) {
  // Set before the check below, so that even an unreported failure keeps the next finish_load
  // silent.
  load_failed_ = true;
  // The application refused this address itself, so it is not told of a failure.
  if (refused_url_ && *refused_url_ == failure.failing_url) return;
  if (options_.load_failure_handler) options_.load_failure_handler(*this, failure);
}

// Reported twice where both handlers are set: first as the end of the process, then as a load
// failure for the current address.
void HeadlessWebView::end_process(ProcessEnd reason) {
  if (options_.process_ended_handler) options_.process_ended_handler(*this, reason);
  if (options_.load_failure_handler)
    options_.load_failure_handler(*this, process_ended_failure(current_url().value_or(""), reason));
}

void HeadlessWebView::change_fullscreen(bool active) {
  if (options_.fullscreen_handler) options_.fullscreen_handler(*this, active);
}

void HeadlessWebView::request_download(DownloadRequest request) {
  if (options_.download_handler) options_.download_handler(*this, request);
}

void HeadlessWebView::answer_with_download(const std::string& url, std::string suggested_filename) {
  // Each noted navigation vouches for one download. After one user navigation to an address, the
  // first download from it is vouched for and a second is not, unless the user goes there again.
  auto it = std::find(user_navigations_.begin(), user_navigations_.end(), url);
  bool vouched = it != user_navigations_.end();
  if (vouched) user_navigations_.erase(it);
  request_download({url, std::move(suggested_filename), vouched});
}

// ---------------------------------------------------------------- window

HeadlessWindow::HeadlessWindow(HeadlessApplication& app, WindowOptions options)
    : app_(app), options_(std::move(options)), size_(options_.size) {}

WebView& HeadlessWindow::add_webview(WebViewOptions options) {
  // Checked before the new view is added, so a view cannot name itself, and a view of another
  // window does not count.
  expect(options.share_process_with.empty() || headless_webview(options.share_process_with),
         "a web view shares the process of an earlier view of its window");
  webviews.push_back(std::make_unique<HeadlessWebView>(app_, std::move(options)));
  auto& view = *webviews.back();
  const std::string first = view.options().url;
  if (!first.empty()) view.load_url(first, UserAsked::No);
  return view;
}

WebView* HeadlessWindow::webview(const std::string& label) { return headless_webview(label); }

HeadlessWebView* HeadlessWindow::headless_webview(const std::string& label) {
  for (auto& v : webviews) {
    if (v->label() == label) return v.get();
  }
  return nullptr;
}

// Calls the handler even if neither size nor scale has changed.
void HeadlessWindow::resize(Size size, double scale) {
  size_ = size;
  scale_ = scale;
  if (resized_) resized_();
}

// Just tells the handler; the window keeps no fullscreen state here.
void HeadlessWindow::set_fullscreen(bool fullscreen) {
  if (fullscreen_changed_) fullscreen_changed_(fullscreen);
}

// ---------------------------------------------------------------- application

HeadlessApplication::HeadlessApplication(ShellHooks hooks, HeadlessOptions options)
    : hooks_(std::move(hooks)),
      options_(std::move(options)),
      runtime_(std::make_unique<Runtime>(options_.worker_threads, options_.blocking_threads)),
      main_thread_(std::this_thread::get_id()) {
  // The states are registered before the menu is built, so build_menu can already rely on them.
  if (hooks_.register_states) hooks_.register_states(states_);
  if (hooks_.build_menu) menu = hooks_.build_menu(*this);
}

HeadlessApplication::~HeadlessApplication() { shutdown_runtime(); }

void HeadlessApplication::shutdown_runtime() {
  // Work that waits for the main thread (a cookie query, a script result) is answered while the
  // run time stops, as the real loop answers it until the application quits.
  std::atomic<bool> stopped{false};
  // The shutdown gets its own thread because it may wait for workers that in turn wait for the
  // main thread. If it ran here, nobody would empty the queue and both sides would wait forever.
  std::thread stopper([&] {
    runtime_->shutdown();
    stopped.store(true);
  });
  while (!stopped.load()) {
    if (run_pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stopper.join();
}

// On the main thread the work runs inside this call, ahead of anything already queued. Use
// queue_on_main where it has to wait its turn.
void HeadlessApplication::post_to_main(std::function<void()> work) {
  if (is_main_thread()) {
    work();
    return;
  }
  queue_on_main(std::move(work));
}

void HeadlessApplication::queue_on_main(std::function<void()> work) {
  std::lock_guard lock(posted_mutex_);
  posted_.push_back(std::move(work));
}

bool HeadlessApplication::is_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

// Runs the queue until it is empty and returns how many items ran. Work queued by an item runs in
// the same call: one item that queues another gives 2.
size_t HeadlessApplication::run_pending() {
  size_t count = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return count;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs without the lock, since the work may itself queue more and would otherwise block on the
    // mutex.
    work();
    ++count;
  }
}

// The condition is tested after the queue is emptied and before the deadline is checked, so even a
// timeout of 0 runs the pending work and tests once.
bool HeadlessApplication::run_until(const std::function<bool()>& done,
                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Labels are unique among windows, and a second use is an error. The returned pointer stays good
// when the list grows, because the list holds the windows by pointer.
Result<Window*> HeadlessApplication::create_window(const WindowOptions& options) {
  if (window(options.label)) return Err{std::string("a window labelled '") + options.label +
                                        "' already exists"};
  windows_.push_back(std::make_unique<HeadlessWindow>(*this, options));
  return static_cast<Window*>(windows_.back().get());
}

Window* HeadlessApplication::window(const std::string& label) { return headless_window(label); }

HeadlessWindow* HeadlessApplication::headless_window(const std::string& label) {
  for (auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

WebView* HeadlessApplication::webview(const std::string& label) {
  return headless_webview(label);
}

// Searches the windows in the order of their creation and returns the first match, or null.
HeadlessWebView* HeadlessApplication::headless_webview(const std::string& label) {
  for (auto& w : windows_) {
    if (auto* v = w->headless_webview(label)) return v;
  }
  return nullptr;
}

// Setting paths_error makes all three folder queries fail. The path is only composed here, not
// created.
Result<fs::path> HeadlessApplication::config_dir() const {
  if (paths_error) return Err{*paths_error};
  return options_.root / "config" / "com.nadri.bemtaro.desktop";
}

Result<fs::path> HeadlessApplication::local_data_dir() const {
  if (paths_error) return Err{*paths_error};
  return options_.root / "data" / "com.nadri.bemtaro.desktop";
}

Result<fs::path> HeadlessApplication::cache_dir() const {
  if (paths_error) return Err{*paths_error};
  return options_.root / "cache" / "com.nadri.bemtaro.desktop";
}

// With open_error set, the request fails and is not recorded; opening and revealing paths work the
// same way.
Result<void> HeadlessApplication::open_url(const std::string& url) {
  if (open_error) return Err{*open_error};
  opened_urls.push_back(url);
  return {};
}

Result<void> HeadlessApplication::open_path(const fs::path& path) {
  if (open_error) return Err{*open_error};
  opened_paths.push_back(path);
  return {};
}

Result<void> HeadlessApplication::reveal_path(const fs::path& path) {
  if (open_error) return Err{*open_error};
  revealed_paths.push_back(path);
  return {};
}

void HeadlessApplication::show_save_dialog(const SaveDialogOptions& options,
                                           std::function<void(std::optional<fs::path>)> done) {
  // The options stay listed for inspection, while the callback waits in a separate queue for
  // answer_save_dialog.
  dialog_requests.push_back(options);
  dialogs_.push_back(std::move(done));
}

// Answers the oldest open dialog first and returns false if none is waiting.
bool HeadlessApplication::answer_save_dialog(std::optional<fs::path> path) {
  if (dialogs_.empty()) return false;
  auto done = std::move(dialogs_.front());
  // Removed before the callback runs, so a callback that opens another dialog finds the queue in
  // order.
  dialogs_.pop_front();
  done(std::move(path));
  return true;
}

void HeadlessApplication::clear_website_data(std::function<void(Result<void>)> done) {
  // Counts failed attempts as well; the answer is given before this method returns.
  ++clear_data_count;
  if (clear_data_error) {
    done(Err{*clear_data_error});
  } else {
    done(Result<void>{});
  }
}

Result<void> HeadlessApplication::run_setup() {
  // An application without a setup hook counts as set up successfully.
  if (!hooks_.setup) return {};
  return hooks_.setup(*this);
}

// Plays the arrival of another launch by calling the hook directly, with no socket or lock
// involved.
void HeadlessApplication::second_launch(const std::vector<std::string>& args,
                                        const std::string& cwd) {
  if (hooks_.on_second_instance) hooks_.on_second_instance(*this, args, cwd);
}

void HeadlessApplication::menu_event(const std::string& id) {
  if (hooks_.on_menu_event) hooks_.on_menu_event(*this, id);
}

}  // namespace qiv::shell::headless
