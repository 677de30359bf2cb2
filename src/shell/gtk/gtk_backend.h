#pragma once
// The GTK 3 + WebKitGTK 4.1 implementation of the shell interface. Private to the backend: the
// application code sees only shell.h and gtk_shell.h.
//
// Ownership: the application owns its windows, a window owns its web views; none of them is
// destroyed before the event loop has ended, so the raw pointers handed to GTK signal handlers
// stay valid for as long as the signals can fire.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/gtk_support.h"

namespace qiv::shell::gtk {

class GtkShellApp;
class GtkShellWindow;

// Stops the process when a shell method runs off the main thread.
void expect_main_thread(const Application& app);

class GtkShellWebView final : public WebView {
 public:
  GtkShellWebView(GtkShellApp& app, GtkShellWindow& window, WebViewOptions options);
  ~GtkShellWebView() override;

  const std::string& label() const override { return options_.label; }
  std::optional<std::string> current_url() const override;
  std::optional<std::string> committed_url() const override;
  void load_url(const std::string& url, UserAsked asked) override;
  void load_html(const std::string& html, const std::string& base_url) override;
  void evaluate_script(const std::string& script) override;
  void evaluate_script_checked(const std::string& script, std::string_view world,
                               std::function<void(Result<void>)> done) override;
  void reload() override;
  void set_bounds(const Rect& bounds) override;
  Rect bounds() const override;
  void set_visible(bool visible) override;
  bool visible() const override;
  void set_zoom(double factor) override;
  double zoom() const override;
  void focus() override;
  void raise_to_top() override;
  void set_background_color(Rgba color) override;
  void hide_tooltip() override;
  void cookie_header_for(const std::string& url,
                         std::function<void(Result<std::string>)> done) override;

  GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
  WebKitWebView* view() const { return view_.get(); }
  GtkShellWindow& window() const { return window_; }
  const WebViewOptions& options() const { return options_; }
  // The view that owns a WebKit web view of ours, or nullptr.
  static GtkShellWebView* from(WebKitWebView* view);
  // A download WebKit wants to start in this view: handed over, never run by WebKit.
  void hand_over_download(WebKitDownload* download);

 private:
  // Loads the shell starts itself and how their navigation decision is taken.
  enum class OwnLoad { Url, Html, Reload, TrustRetry };
  struct PendingLoad {
    OwnLoad kind;
    std::string uri;
    UserAsked asked = UserAsked::No;
  };

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer);
  static gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                 GTlsCertificateFlags, gpointer self);
  static void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*,
                                       gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_notify_uri(GObject*, GParamSpec*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean on_enter_fullscreen(WebKitWebView*, gpointer self);
  static gboolean on_leave_fullscreen(WebKitWebView*, gpointer self);
  static void on_window_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  // A press takes the tooltip down until the pointer moves on (see the constructor).
  static gboolean on_button_press_tooltip(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_motion_tooltip(GtkWidget*, GdkEvent*, gpointer self);
  static void on_notify_has_tooltip(GObject*, GParamSpec*, gpointer self);

  NavigationRequest request_of(WebKitNavigationAction* action, bool new_window) const;
  bool decide_navigation(WebKitNavigationPolicyDecision* decision, bool new_window);
  void decide_response(WebKitResponsePolicyDecision* decision);
  void set_current_url(std::optional<std::string> url);
  void set_committed_url(std::string url);
  void flush_started(const char* provisional_uri = nullptr);
  void remember_own_load(OwnLoad kind, std::optional<std::string> uri = std::nullopt,
                         UserAsked asked = UserAsked::No);
  std::optional<PendingLoad> take_own_load(const std::string& uri, bool reload);
  void load_again_if_stopped();
  // Loads the URI from the main loop, after the present event (and `delay_ms`), as an own load.
  void load_own_later(OwnLoad kind, std::string uri, guint delay_ms,
                      UserAsked asked = UserAsked::No);
  void remember_user_navigation(const std::string& uri);
  bool take_user_navigation(const std::string& uri);

  GtkShellApp& app_;
  GtkShellWindow& window_;
  WebViewOptions options_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitSettings> settings_;
  GObjectPtr<WebKitWebView> view_;

  mutable std::mutex url_mutex_;
  std::optional<std::string> current_url_;  // guarded by url_mutex_
  std::string committed_url_;               // guarded by url_mutex_

  bool provisional_ = false;
  bool load_failed_ = false;
  bool started_pending_ = false;
  unsigned started_idle_ = 0;
  bool tooltip_held_down_ = false;
  std::deque<PendingLoad> own_loads_;
  // An own load let through that has not committed yet (see load_again_if_stopped).
  std::optional<PendingLoad> own_load_decided_;
  // Navigations the user (or the application) started that the hooks let through, until a
  // response answers them. A click on a download link becomes a download with no response
  // decision before it: this is how that download is known to be the user's.
  struct UserNavigation {
    std::string uri;
    gint64 at;  // monotonic, microseconds
  };
  std::deque<UserNavigation> user_navigations_;
  std::map<std::string, int> trust_retries_;  // by "host\n<certificate>", once it is trusted
  Rect bounds_;
  bool visible_ = true;
};

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkShellApp& app, WindowOptions options);
  ~GtkShellWindow() override;

  const std::string& label() const override { return options_.label; }
  WebView& add_webview(WebViewOptions options) override;
  WebView* webview(const std::string& label) override;
  Size inner_size() const override;
  double scale_factor() const override;
  void set_background_color(Rgba color) override;
  void set_theme(Theme theme) override;
  void set_menu_bar_visible(bool visible) override;
  void show() override;
  void unminimize() override;
  void set_focus() override;
  bool is_focused() const override;
  void on_resized(std::function<void()> handler) override;
  void on_focus_changed(std::function<void(bool)> handler) override;
  void on_fullscreen_changed(std::function<void(bool)> handler) override;
  void popup_menu(const std::vector<MenuItem>& items) override;
  Result<void> restore_state() override;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_.get()); }
  GtkShellWebView* find_webview(const std::string& label) const;
  GtkShellWebView* focused_webview() const;
  // Puts a web view above its siblings or lays the views out again after a bounds change.
  void relayout();
  void raise(GtkShellWebView& view);
  // Writes this window's geometry into the window-state file now.
  void save_state();
  bool closed() const { return closed_; }
  void start_drag();
  void toggle_maximize();

 private:
  void fill_menu(GtkWidget* shell, const std::vector<MenuItem>& items, bool bind_accelerators);
  static gboolean on_child_position(GtkOverlay*, GtkWidget*, GdkRectangle*, gpointer self);
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self);
  static void on_notify_scale(GObject*, GParamSpec*, gpointer self);
  static void on_notify_active(GObject*, GParamSpec*, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  void schedule_resized();
  void schedule_views_redraw();
  static void on_view_realize(GtkWidget* widget, gpointer);
  static void on_view_invalidated(GdkWindow* window, cairo_region_t* region);
  void redraw_views_above(GtkWidget* view, const cairo_region_t* region);
  static gboolean on_popup_unmapped(GSignalInvocationHint*, guint, const GValue* params,
                                    gpointer self);
  void schedule_save();
  void note_geometry();

  GtkShellApp& app_;
  WindowOptions options_;
  GObjectPtr<GtkWidget> window_;
  GtkWidget* box_ = nullptr;      // owned by window_
  GtkWidget* menubar_ = nullptr;  // owned by box_
  GtkWidget* overlay_ = nullptr;  // owned by box_
  GtkWidget* base_ = nullptr;     // owned by overlay_: sizes the overlay, draws nothing
  GObjectPtr<GtkAccelGroup> accel_;
  GObjectPtr<GtkWidget> popup_;
  std::vector<std::unique_ptr<GtkShellWebView>> webviews_;
  Rgba background_;
  std::function<void()> resized_;
  std::function<void(bool)> focus_changed_;
  std::function<void(bool)> fullscreen_changed_;
  Size reported_size_{-1, -1};
  int reported_scale_ = 0;
  bool allocated_ = false;
  unsigned resize_idle_ = 0;
  unsigned redraw_timers_[2] = {0, 0};
  gulong popup_hook_ = 0;
  unsigned save_timer_ = 0;
  WindowGeometry geometry_;
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool closed_ = false;
  int menubar_height_ = 0;
};

class GtkShellApp final : public Application {
 public:
  // `application` is registered on the session bus as the one instance (or alone, without a
  // bus); `launch_links` are the deep links this process was started with.
  GtkShellApp(ShellHooks hooks, GtkShellOptions options, std::vector<std::string> args,
              GtkApplication* application, std::vector<std::string> launch_links);
  ~GtkShellApp() override;

  // Builds the facilities in their order, the web context and the menu.
  Result<void> build();
  // Runs the event loop until quit; returns its exit code.
  int run_loop();
  // After the loop: saves window state, gives up the application's name on the bus and, when
  // asked to, replaces the process with a new start of the executable.
  void finish();

  void post_to_main(std::function<void()> work) override;
  void queue_on_main(std::function<void()> work) override;
  bool is_main_thread() const override;
  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return *runtime_; }
  const PackageInfo& package_info() const override { return options_.package; }
  void quit(int exit_code) override;
  void restart() override;
  std::optional<fs::path> executable_path() const override;

  Result<Window*> create_window(const WindowOptions& options) override;
  Window* window(const std::string& label) override;
  WebView* webview(const std::string& label) override;

  Result<fs::path> config_dir() const override;
  Result<fs::path> local_data_dir() const override;
  Result<fs::path> cache_dir() const override;

  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const fs::path& path) override;
  Result<void> reveal_path(const fs::path& path) override;
  void set_clipboard_text(const std::string& text) override;
  std::string proxy_for_url(const std::string& url) override;
  void show_save_dialog(const SaveDialogOptions& options,
                        std::function<void(std::optional<fs::path>)> done) override;
  void clear_website_data(std::function<void(Result<void>)> done) override;
  AccessibilitySettings accessibility() const override;
  std::vector<std::string> preferred_languages() const override;
  std::vector<std::string> launch_urls() const override {
    expect_main_thread(*this);
    return launch_urls_;
  }
  void listen_deep_links(std::function<void(const std::vector<std::string>&)> fn) override;

  // --- backend side ---
  const ShellHooks& hooks() const { return hooks_; }
  const MenuModel& menu() const { return menu_; }
  WebKitWebContext* context() const { return context_.get(); }
  WebKitWebsiteDataManager* data_manager() const { return data_manager_.get(); }
  // The two navigation layers: the view's filter, then the application's hook.
  bool allow_navigation(GtkShellWebView& view, const NavigationRequest& request);
  void menu_event(const std::string& id, GtkShellWindow* window);
  // True when the certificate may be trusted for the host under the demo settings.
  bool trusts_dev_certificate(GTlsCertificate* certificate, const std::string& host);
  bool is_local_scheme(const std::string& scheme) const;
  void window_closed();
  Result<WindowStates> load_window_states();
  void store_window_geometry(const std::string& label, const WindowGeometry& geometry);
  GtkShellWindow* parent_window() const;
  // The activation token of the second launch being handled, once; empty otherwise.
  std::string take_activation_token();

 private:
  static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer self);
  // Later launches and the desktop, through the session bus.
  static void on_activate(GApplication*, gpointer self);
  static void on_open(GApplication*, GFile** files, gint n_files, const gchar* hint, gpointer self);
  void deliver_launch(LaunchMessage message);
  void show_about(GtkShellWindow* window);
  Result<void> build_web_context();
  // The icon every window of the application shows.
  void set_default_window_icon();

  ShellHooks hooks_;
  GtkShellOptions options_;
  std::vector<std::string> args_;
  std::string executable_;
  EnvLookup env_;
  std::vector<std::string> deep_link_schemes_;
  StateRegistry states_;
  std::unique_ptr<Runtime> runtime_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> restart_requested_{false};
  GObjectPtr<GtkApplication> application_;
  GObjectPtr<WebKitWebsiteDataManager> data_manager_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<GTlsCertificate> dev_ca_;
  MenuModel menu_;
  std::vector<std::unique_ptr<GtkShellWindow>> windows_;
  std::vector<std::string> launch_urls_;
  std::function<void(const std::vector<std::string>&)> deep_link_listener_;
  std::vector<std::vector<std::string>> queued_deep_links_;
  std::string activation_token_;
  std::optional<WindowStates> window_states_;
};

}  // namespace qiv::shell::gtk
