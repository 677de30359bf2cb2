#pragma once
// The platform layer: what the application needs of the desktop shell. Two backends implement
// it: GTK 3 + WebKitGTK (src/shell/gtk) and a headless one for tests (src/shell/headless).
//
// Threads: every method runs on the main thread unless it says otherwise. `post_to_main` and
// `is_main_thread` may be called from any thread; work posted from the main thread itself runs
// at once, inside the call. `WebView::current_url` and `committed_url` answer from copies the
// shell keeps, from any thread, so a call can never deadlock against the event loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/state_registry.h"

namespace qiv {
class Runtime;
}

namespace qiv::shell {

namespace fs = std::filesystem;

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

enum class Theme { Light, Dark };

// Whether the user asked for a load the application starts (the toolbar, the sidebar, the
// menu, a sign-in): only such a load vouches for a download it leads to. A retry or a reload of
// a URL a page chose says No.
enum class UserAsked : uint8_t { No, Yes };

// One navigation as the shell sees it before it proceeds. The engine does not say whether the
// top document or a frame navigates, so nothing here does either.
struct NavigationRequest {
  std::string url;
  // The engine reports that the user started it: a link the user clicked, a form the user sent,
  // a new window asked for by a click. A server redirect of such a navigation keeps it. A
  // frame's own load and a page's or a frame's script navigating by itself carry none, and
  // neither do the loads the application starts.
  bool user_gesture = false;
  // The committed URL of the view's document when the navigation started, when the shell knows
  // it (empty for loads the application starts).
  std::string source_url;
  // True when the navigation opens a new window (target=_blank, window.open).
  bool new_window = false;
};

enum class PageLoadEvent { Started, Finished };

// What a failed load counts as, whatever the engine called it.
enum class LoadFailureKind : uint8_t {
  Offline,      // no network: none at all, the connection lost, no name service
  Timeout,
  Unreachable,  // anything else: a host not found, a refused connection, an error answer
  Secure,       // a certificate or a secure connection that failed
};

// A top-level load that failed. A backend reports only loads that failed: a load the engine gave
// up (cancelled, or interrupted by a policy decision, as when the shell refused a redirect or
// took an answer for a download) is no failure and is not reported.
struct LoadFailure {
  std::string failing_url;
  LoadFailureKind kind = LoadFailureKind::Unreachable;
  // The engine's own error, for the record (the domain "g-io-error-quark" and the code 38).
  std::string domain;
  int code = 0;
  std::string message;
  bool provisional = true;  // failed before the page committed
};

// Why a web view's web process ended without being asked to.
enum class ProcessEnd { Crashed = 0, OutOfMemory = 1 };

// How a web process that ended reaches a view's load-failure handler: the page it showed failed.
inline LoadFailure process_ended_failure(std::string url, ProcessEnd reason) {
  LoadFailure failure;
  failure.failing_url = std::move(url);
  failure.kind = LoadFailureKind::Unreachable;
  failure.domain = "WebKitWebProcessTerminated";
  failure.code = static_cast<int>(reason);
  failure.message = "the web process ended";
  failure.provisional = false;
  return failure;
}

// A request of a custom URI scheme.
struct SchemeRequest {
  std::string uri;
  std::string method = "GET";
  std::string webview_label;
};

struct SchemeResponse {
  int status = 200;
  std::string reason;  // status text, e.g. "OK", "Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A download that a web view wants to start.
struct DownloadRequest {
  std::string url;
  std::string suggested_filename;
  // A navigation the user started led to it (a click on a link that serves a file or on a
  // download link, in the page or in a frame, or a server redirect of one), or a load the
  // application started itself. A page's or a frame's script that moves the page to a file or
  // clicks a download link by itself, and a frame's own load, carry none; so does the top
  // document's answer then, since a frame may move the page it is in.
  bool user_initiated = false;
};

struct UserScript {
  std::string source;
  // Only documents of these origins ("https://host" or "scheme://host") get the script; empty
  // means every top document.
  std::vector<std::string> allowed_origins;
};

struct MenuItem {
  enum class Kind { Action, Separator, Submenu };
  Kind kind = Kind::Action;
  std::string id;           // reported to the menu handler for actions
  std::string label;        // shown text (mnemonics not used)
  std::string accelerator;  // e.g. "Ctrl+K", "Ctrl+Shift+R", "Ctrl+plus"; empty for none
  bool enabled = true;
  std::vector<MenuItem> children;  // for submenus
  // A standard item the shell carries out itself ("about", "services", "hide", "hide-others",
  // "show-all", "quit", "undo", "redo", "cut", "copy", "paste", "select-all", "fullscreen",
  // "minimize", "zoom", "close-window"); empty for the application's own items. A standard
  // item is never reported to the menu handler.
  std::string role;
  // The accelerator is shown but not bound: the key belongs to the focused web page (copy,
  // paste, cut, select all, undo and redo in a text field).
  bool accelerator_is_hint = false;

  static MenuItem action(std::string id, std::string label, std::string accel = {}) {
    MenuItem m;
    m.id = std::move(id);
    m.label = std::move(label);
    m.accelerator = std::move(accel);
    return m;
  }
  static MenuItem standard(std::string role, std::string label, std::string accel = {},
                           bool accel_is_hint = false) {
    MenuItem m;
    m.id = role;
    m.role = std::move(role);
    m.label = std::move(label);
    m.accelerator = std::move(accel);
    m.accelerator_is_hint = accel_is_hint;
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
  static MenuItem submenu(std::string label, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.label = std::move(label);
    m.children = std::move(items);
    return m;
  }
};
using MenuModel = std::vector<MenuItem>;  // top-level submenus

struct FileFilter {
  std::string name;                   // shown, e.g. "Video"
  std::vector<std::string> patterns;  // e.g. "*.mp4"
};

struct SaveDialogOptions {
  std::string title;
  std::string suggested_name;
  std::optional<fs::path> folder;  // none: the user's download folder
  std::vector<FileFilter> filters;
};

struct AccessibilitySettings {
  bool reduce_transparency = false;
  bool increase_contrast = false;
  bool reduce_motion = false;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

class WebView;
class Window;
class Application;

// Decides one navigation of a web view: true lets it proceed.
using NavigationFilter = std::function<bool(WebView&, const NavigationRequest&)>;
// A download the web view wants to start; the web view never downloads by itself.
using DownloadHandler = std::function<void(WebView&, const DownloadRequest&)>;
using LoadFailureHandler = std::function<void(WebView&, const LoadFailure&)>;
// The view's web process ended by itself (a crash, the memory limit, a kill): the view shows its
// last picture and takes no input until it loads a page again.
using ProcessEndedHandler = std::function<void(WebView&, ProcessEnd)>;
// The engine took an element of the view's page out of full screen, or put one into it.
using FullscreenHandler = std::function<void(WebView&, bool active)>;

struct WebViewOptions {
  std::string label;
  std::string url;  // first load; "about:blank" to start empty
  std::string user_agent;
  std::vector<UserScript> scripts;  // top frame only, at document start
  bool transparent = false;
  Rect bounds;
  NavigationFilter filter;  // asked before the application's navigation hook
  DownloadHandler download_handler;
  LoadFailureHandler load_failure_handler;
  ProcessEndedHandler process_ended_handler;
  FullscreenHandler fullscreen_handler;
  // Lets the toolbar's page start a window drag / toggle maximize (no other view may).
  bool allow_window_drag = false;
  // Back and forward through the view's history by a swipe on the touchpad or touch screen.
  bool back_forward_gestures = false;
  // The label of an earlier view of the same window whose web process this view shares; empty
  // for a process of its own. The view keeps its own scripts, settings and handlers.
  std::string share_process_with;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual const std::string& label() const = 0;
  // The URL the web view currently shows, as the shell last saw it; any thread. It moves to a
  // new page as soon as its load starts.
  virtual std::optional<std::string> current_url() const = 0;
  // The URL of the document the web view holds: it moves only once a new page has committed
  // (and with same-document changes). Scripts run in this document; any thread.
  virtual std::optional<std::string> committed_url() const = 0;
  virtual void load_url(const std::string& url, UserAsked asked) = 0;
  virtual void load_html(const std::string& html, const std::string& base_url) = 0;
  // Fire and forget: the result and any error are ignored.
  virtual void evaluate_script(const std::string& script) = 0;
  // Runs the script in the named script world of the top document (empty: the page's own):
  // a world shares the document and its network identity (origin, cookies) with the page but
  // not its globals, so the page's script cannot replace what the script calls. Says, on the
  // main thread, whether the script ran without an error (an exception, or no page to run in);
  // its value is not looked at.
  virtual void evaluate_script_checked(const std::string& script, std::string_view world,
                                       std::function<void(Result<void>)> done) = 0;
  virtual void reload() = 0;
  virtual void set_bounds(const Rect& bounds) = 0;
  virtual Rect bounds() const = 0;
  virtual void set_visible(bool visible) = 0;
  virtual bool visible() const = 0;
  virtual void set_zoom(double factor) = 0;
  virtual double zoom() const = 0;
  virtual void focus() = 0;
  // Puts the web view above its siblings in the window.
  virtual void raise_to_top() = 0;
  // The colour the web view paints under a page without a background of its own.
  virtual void set_background_color(Rgba color) = 0;
  // Takes down a tooltip the view shows; the next element with a title the pointer finds
  // shows its own again.
  virtual void hide_tooltip() = 0;
  // The Cookie header value the web view holds for a URL (empty when it holds none); the
  // callback runs on the main thread, or with an error text.
  virtual void cookie_header_for(const std::string& url,
                                 std::function<void(Result<std::string>)> done) = 0;
};

struct WindowOptions {
  std::string label;
  std::string title;
  Size size;
  Size min_size;
  bool center = true;
  bool transparent = false;
  Rgba background;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual WebView& add_webview(WebViewOptions options) = 0;
  virtual WebView* webview(const std::string& label) = 0;
  // Logical size of the area the web views fill.
  virtual Size inner_size() const = 0;
  virtual double scale_factor() const = 0;
  virtual void set_background_color(Rgba color) = 0;
  virtual void set_theme(Theme theme) = 0;
  // The window's own menu bar (where it has one) above the web views.
  virtual void set_menu_bar_visible(bool visible) = 0;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual bool is_focused() const = 0;
  // Called on the main thread after the window's logical size or scale changed.
  virtual void on_resized(std::function<void()> handler) = 0;
  virtual void on_focus_changed(std::function<void(bool focused)> handler) = 0;
  // Called on the main thread when the window enters or leaves full screen.
  virtual void on_fullscreen_changed(std::function<void(bool fullscreen)> handler) = 0;
  // Shows a popup menu at the pointer; the chosen item's id goes to the menu handler.
  virtual void popup_menu(const std::vector<MenuItem>& items) = 0;
  // Restores size, position, maximized state and decorations from the window-state file.
  virtual Result<void> restore_state() = 0;
};

// What `run` registers before the application is built.
struct ShellHooks {
  // Registers the managed states; called first, while the application is built.
  std::function<void(StateRegistry&)> register_states;
  std::function<MenuModel(Application&)> build_menu;
  std::function<void(Application&, const std::string& item_id)> on_menu_event;
  std::function<void(Application&, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;
  // The application's navigation hook: asked for every navigation of every web view, after the
  // web view's own filter; false cancels it.
  std::function<bool(Application&, WebView&, const NavigationRequest&)> check_navigation;
  std::function<void(Application&, WebView&, PageLoadEvent, const std::string& url)> on_page_load;
  // Custom URI schemes with their handlers (answer through the responder, once).
  std::vector<std::pair<std::string,
                        std::function<void(const SchemeRequest&,
                                           std::function<void(SchemeResponse)> respond)>>>
      schemes;
  std::function<Result<void>(Application&)> setup;
  std::vector<std::string> deep_link_schemes;
};

class Application {
 public:
  virtual ~Application() = default;

  // --- any thread ---
  virtual void post_to_main(std::function<void()> work) = 0;
  // Queues the work on the main thread's loop, also when called there: it runs once the event
  // being handled now (a signal, a policy decision) has returned.
  virtual void queue_on_main(std::function<void()> work) = 0;
  virtual bool is_main_thread() const = 0;
  virtual StateRegistry& states() = 0;
  virtual Runtime& runtime() = 0;
  virtual const PackageInfo& package_info() const = 0;
  // Asks the event loop to end with the exit code.
  virtual void quit(int exit_code) = 0;
  // Ends the event loop, releases the single-instance lock and starts the executable again at
  // its recorded path, without the deep links the process was opened with.
  virtual void restart() = 0;
  // The running executable's path, recorded when the process started; none when that failed.
  virtual std::optional<fs::path> executable_path() const = 0;

  // --- main thread ---
  virtual Result<Window*> create_window(const WindowOptions& options) = 0;
  virtual Window* window(const std::string& label) = 0;
  virtual WebView* webview(const std::string& label) = 0;

  // Paths: the configuration folder and the local-data folder, named after the identifier.
  virtual Result<fs::path> config_dir() const = 0;
  virtual Result<fs::path> local_data_dir() const = 0;
  virtual Result<fs::path> cache_dir() const = 0;
  // The window-state facility's file name, in the configuration folder; every backend's.
  std::string window_state_file_name() const { return ".window-state.json"; }

  // Opener and file manager; any thread (they may block: callers use the blocking pool).
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> open_path(const fs::path& path) = 0;
  virtual Result<void> reveal_path(const fs::path& path) = 0;
  virtual void set_clipboard_text(const std::string& text) = 0;
  // The proxy the web views use for that URL ("http://host:port", "socks5://…"); empty for a
  // direct connection. Any thread; may block (the system's proxy resolver).
  virtual std::string proxy_for_url(const std::string& url) = 0;

  // The native save dialog; the answer comes later on the main thread (nullopt: cancelled).
  virtual void show_save_dialog(const SaveDialogOptions& options,
                                std::function<void(std::optional<fs::path>)> done) = 0;

  // Website data of every web view (cookies, storage, caches).
  virtual void clear_website_data(std::function<void(Result<void>)> done) = 0;

  virtual AccessibilitySettings accessibility() const = 0;
  // The system's preferred languages, most preferred first ("en-US", "zh-Hans-CN", ...).
  virtual std::vector<std::string> preferred_languages() const = 0;

  // Deep links: URLs the application was opened with, and a listener for later ones.
  virtual std::vector<std::string> launch_urls() const = 0;
  virtual void listen_deep_links(std::function<void(const std::vector<std::string>&)> fn) = 0;
};

// Runs work on the main thread and waits for its answer: at once on the main thread, else the
// calling thread blocks until the event loop has run it.
template <class T>
T call_on_main(Application& app, std::function<T()> fn) {
  if (app.is_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  app.post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  return future.get();
}

}  // namespace qiv::shell
