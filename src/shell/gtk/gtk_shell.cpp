/*
 * Runs a GTK 3 and WebKitGTK application that owns a name on the session bus. Control enters at
 * run(): a launch that finds a running instance sends its links or a raise over D-Bus and returns
 * 0, while a first launch goes through build(), run_loop() and finish() in that order. Later
 * launches arrive as activate or open signals and meet in deliver_launch(), which passes links to
 * the listener or queues them. Windows, the web context and GTK calls belong to the main thread,
 * so other threads hand work over through post_to_main() or queue_on_main().
 */
#include "shell/gtk/gtk_shell.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/expect.h"
#include "base/files.h"
#include "shell/gtk/gtk_backend.h"

namespace qiv::shell::gtk {

void expect_main_thread(const Application& app) {
  expect(app.is_main_thread(), "a shell method was called off the main thread");
}

namespace {

// Reads the link the kernel keeps to the running binary. It is called at construction because
// Linux adds " (deleted)" to the link's text once the file is removed or replaced, and that path
// would not serve a restart. readlink writes no closing zero byte, so the string is built from the
// length n. An empty result stands for an unknown path.
std::string recorded_executable_path() {
  char buffer[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// Joins both sources, options first, and drops a hook scheme that is already listed: options {"a",
// "b"} and hooks {"b", "c"} give {"a", "b", "c"}. The comparison is exact, so case matters. As a
// free function it can serve run() before a GtkShellApp exists.
std::vector<std::string> deep_link_schemes_of(const GtkShellOptions& options, const ShellHooks& hooks) {
  std::vector<std::string> schemes = options.deep_link_schemes;
  for (const auto& s : hooks.deep_link_schemes)
    if (std::find(schemes.begin(), schemes.end(), s) == schemes.end()) schemes.push_back(s);
  return schemes;
}

// A launch's Wayland token, read before GTK starts; GTK hands over the X11 startup id itself.
std::string& launcher_wayland_token() {
  static std::string token;
  return token;
}

// What the launch being handled handed over with its call, kept on the application object from
// before its signal until the next launch.
constexpr const char* kLaunchToken = "qiv-launch-token";
constexpr const char* kLaunchFolder = "qiv-launch-folder";

// The object keeps ownership of its text, so a copy is returned; a key that was not set gives an
// empty string.
std::string launch_datum(GApplication* application, const char* key) {
  auto* value = static_cast<const char*>(g_object_get_data(G_OBJECT(application), key));
  return value ? std::string(value) : std::string();
}

// The application object: a GtkApplication that also carries the launch's activation token to
// the running instance and reads it there.
struct QivApplication {
  // The parent instance has to be the first member, because GObject casts one and the same pointer
  // between QivApplication, GtkApplication and GApplication. The class struct below follows the
  // same rule.
  GtkApplication parent;
};
struct QivApplicationClass {
  GtkApplicationClass parent_class;
};
// Defines qiv_application_get_type() and the qiv_application_parent_class pointer, through which
// the two overrides below reach GTK's own versions.
G_DEFINE_TYPE(QivApplication, qiv_application, GTK_TYPE_APPLICATION)

void qiv_application_init(QivApplication*) {}

// Called in a launch that talks to a running instance, while GApplication gathers the dictionary
// it sends along with activate or open. The parent runs first so that GTK's own entries stay in
// it.
void qiv_application_add_platform_data(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(qiv_application_parent_class)->add_platform_data(application, builder);
  const std::string& token = launcher_wayland_token();
  // A GVariant string must be valid UTF-8 and the environment does not promise that, so a token
  // that fails the check is left out and the launch goes on without one.
  if (!token.empty() && g_utf8_validate(token.c_str(), -1, nullptr))
    g_variant_builder_add(builder, "{sv}", "activation-token", g_variant_new_string(token.c_str()));
}

// Called in the running instance just before the signal for a launch is emitted, so on_activate()
// and on_open() find the token and the folder on the object. Both keys are written on each call,
// with an empty string when the launch sent nothing; otherwise the values of the launch before
// would be taken for this one's.
void qiv_application_before_emit(GApplication* application, GVariant* platform_data) {
  G_APPLICATION_CLASS(qiv_application_parent_class)->before_emit(application, platform_data);
  auto lookup = [platform_data](const char* key) -> std::optional<std::string> {
    if (!platform_data) return std::nullopt;
    // The expected type is part of the lookup: an entry of another type counts as absent, so
    // g_variant_get_string is not called on it.
    g_autoptr(GVariant) value = g_variant_lookup_value(platform_data, key, G_VARIANT_TYPE_STRING);
    if (!value) return std::nullopt;
    return std::string(g_variant_get_string(value, nullptr));
  };
  std::string token = activation_token_in(lookup);
  g_object_set_data_full(G_OBJECT(application), kLaunchToken, g_strdup(token.c_str()), g_free);
  std::string folder;
  // The folder travels as a byte string, since file names on Linux need not be valid UTF-8.
  if (platform_data)
    if (g_autoptr(GVariant) cwd = g_variant_lookup_value(platform_data, "cwd", G_VARIANT_TYPE_BYTESTRING))
      folder = g_variant_get_bytestring(cwd);
  g_object_set_data_full(G_OBJECT(application), kLaunchFolder, g_strdup(folder.c_str()), g_free);
}

void qiv_application_class_init(QivApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->add_platform_data = qiv_application_add_platform_data;
  G_APPLICATION_CLASS(klass)->before_emit = qiv_application_before_emit;
}

// Work posted to the main loop, run once.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removes the source after one run; G_SOURCE_CONTINUE would run the same work again.
  return G_SOURCE_REMOVE;
}

// Destroy notify for the source made in queue_on_main(). GLib calls it when the source goes away,
// whether or not the work has run, so the function object is deleted once in both cases.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// ---------------------------------------------------------------- building

GtkShellApp::GtkShellApp(ShellHooks hooks, GtkShellOptions options, std::vector<std::string> args,
                         GtkApplication* application, std::vector<std::string> launch_links)
    : hooks_(std::move(hooks)),
      options_(std::move(options)),
      args_(std::move(args)),
      executable_(recorded_executable_path()),
      env_(process_env()),
      runtime_(std::make_unique<Runtime>(0, 16)),
      main_thread_(std::this_thread::get_id()),
      application_(GObjectPtr<GtkApplication>::ref(application)),
      launch_urls_(std::move(launch_links)) {
  // Reads the members and not the parameters, which the initializer list has already moved from.
  deep_link_schemes_ = deep_link_schemes_of(options_, hooks_);
  loop_ = g_main_loop_new(nullptr, FALSE);
}

// The windows were built with a reference to this object, so they go first, while its other
// members still exist.
GtkShellApp::~GtkShellApp() {
  windows_.clear();
  if (loop_) g_main_loop_unref(loop_);
}

// Prepares what the loop needs without running it. run() has already registered the name, and the
// handlers are connected before the loop turns, so a launch that arrives meanwhile finds them in
// place. An error from the web context ends the start. The menu hook runs before the setup hook,
// so it cannot count on anything setup does.
Result<void> GtkShellApp::build() {
  if (hooks_.register_states) hooks_.register_states(states_);

  // The platform facilities, in their fixed order.
  // 1. Single instance: later launches and the desktop reach us from now on, through the
  // application's name on the session bus; their calls wait in the queue until the loop runs.
  g_signal_connect(application_.get(), "activate", G_CALLBACK(on_activate), this);
  // Registration does not emit activate by itself and g_application_run is not used here, so both
  // handlers serve calls that come over the bus and not this process's own command line.
  g_signal_connect(application_.get(), "open", G_CALLBACK(on_open), this);
  // 2. Deep links: the ones this process was started with are in launch_urls_.
  // 3-5. Dialogs, the opener and the window-state file need nothing until they are used.

  QIV_TRY(build_web_context());
  set_default_window_icon();
  if (hooks_.build_menu) menu_ = hooks_.build_menu(*this);

  // The setup step runs once the loop is running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShellApp*>(data);
        if (!self->hooks_.setup) return G_SOURCE_REMOVE;
        auto result = self->hooks_.setup(*self);
        // A loop callback has no caller to return an error to, so a failed setup prints one line
        // and aborts the process.
        if (!result) {
          std::string line = "Failed to setup app: " + result.error() + "\n";
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fflush(stderr);
          std::abort();
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  return {};
}

// Tries the themed icon by name first and falls back to the embedded PNG; with neither, no default
// icon is set. A PNG that cannot be decoded is logged and the start goes on.
void GtkShellApp::set_default_window_icon() {
  const std::string& name = options_.icon_name;
  if (!name.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) {
    gtk_window_set_default_icon_name(name.c_str());
    return;
  }
  const auto& png = options_.default_icon_png;
  if (png.empty()) return;
  GObjectPtr<GdkPixbufLoader> loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  g_autoptr(GError) error = nullptr;
  // Writing feeds the bytes and closing ends the decoding, so a cut-off image may pass the first
  // call and fail in the second. The pixbuf is fetched after both have succeeded.
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(),
                               &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    log_error("the window icon is not set: ", error ? error->message : "");
    return;
  }
  // The pixbuf belongs to the loader, which is released at the end of this method; GTK keeps the
  // icon through a reference of its own.
  if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_default_icon(icon);
}

// Sets up what the web views share: storage, cookies, the application's schemes, the demo proxy
// and certificate, and the download signal. A data or cache folder that cannot be found is
// returned as an error, but a demo certificate that cannot be loaded is logged and does not stop
// the start.
Result<void> GtkShellApp::build_web_context() {
  auto data = local_data_dir();
  if (!data) return Err{data.error()};
  auto cache = cache_dir();
  if (!cache) return Err{cache.error()};
  fs::path data_dir = *data / "webkit";
  fs::path cache_dir = *cache / "webkit";
  data_manager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(data_manager_.get()));
  // Cookies outlive the process, as a signed-in user expects.
  fs::path cookie_file = data_dir / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data_manager_.get()), cookie_file.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  for (auto& [scheme, handler] : hooks_.schemes) {
    using Handler = std::function<void(const SchemeRequest&, std::function<void(SchemeResponse)>)>;
    // One exists per registered scheme. WebKit passes it back with each request and deletes it
    // through the destroy notify given at registration. The handler is a copy, so it does not
    // refer into hooks_.
    struct SchemeData {
      GtkShellApp* app;
      Handler handler;
    };
    auto* scheme_data = new SchemeData{this, handler};
    webkit_web_context_register_uri_scheme(
        context_.get(), scheme.c_str(),
        [](WebKitURISchemeRequest* raw, gpointer data) {
          auto* sd = static_cast<SchemeData*>(data);
          SchemeRequest request;
          // A std::string cannot be built from null, so a missing uri becomes an empty string, and
          // a missing method leaves the value the request started with.
          request.uri = webkit_uri_scheme_request_get_uri(raw) ? webkit_uri_scheme_request_get_uri(raw) : "";
          if (const char* m = webkit_uri_scheme_request_get_http_method(raw)) request.method = m;
          if (auto* view = GtkShellWebView::from(webkit_uri_scheme_request_get_web_view(raw)))
            request.webview_label = view->label();
          // The responder answers once, on the main thread; one never called answers with an
          // error so that the page does not wait for ever.
          struct Pending {
            GtkShellApp* app;
            GObjectPtr<WebKitURISchemeRequest> request;
            bool answered = false;
            ~Pending() {
              if (answered || !request) return;
              // The last responder may be dropped on any thread, so the reference is passed to the
              // main thread as a raw pointer, adopted there and released after the error is sent.
              // The lambda must not capture this Pending, which is gone by the time queued work
              // runs.
              auto* req = request.release();
              auto finish = [req] {
                GObjectPtr<WebKitURISchemeRequest> owned = GObjectPtr<WebKitURISchemeRequest>::adopt(req);
                g_autoptr(GError) error =
                    g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no response");
                webkit_uri_scheme_request_finish_error(owned.get(), error);
              };
              app->post_to_main(finish);
            }
          };
          auto pending = std::make_shared<Pending>();
          pending->app = sd->app;
          pending->request = GObjectPtr<WebKitURISchemeRequest>::ref(raw);
          // A std::function needs captures that can be copied, so copies of the responder share
          // one Pending through a shared_ptr. The WebKit objects are created and used inside the
          // posted work, whichever thread calls the responder.
          auto respond = [pending](SchemeResponse response) {
            GtkShellApp* app = pending->app;
            app->post_to_main([pending, response = std::move(response)] {
              // The check sits in the posted work and not in the responder itself, so calls from
              // different threads are put in order by the main loop: the first to run answers the
              // request and a second one returns here.
              if (pending->answered) return;
              pending->answered = true;
              // g_bytes_new copies the body, so the stream stays readable after the captured
              // response is destroyed.
              g_autoptr(GBytes) bytes = g_bytes_new(response.body.data(), response.body.size());
              GObjectPtr<GInputStream> stream =
                  GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
              GObjectPtr<WebKitURISchemeResponse> answer = GObjectPtr<WebKitURISchemeResponse>::adopt(
                  webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
              webkit_uri_scheme_response_set_status(
                  answer.get(), static_cast<guint>(response.status),
                  response.reason.empty() ? nullptr : response.reason.c_str());
              SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
              for (const auto& [name, value] : response.headers) {
                // The response object has a setter of its own for the content type, so this
                // header, in whatever case it is written, goes there and into the header list as
                // well.
                if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                  webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
                soup_message_headers_append(headers, name.c_str(), value.c_str());
              }
              webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes it
              webkit_uri_scheme_request_finish_with_response(pending->request.get(), answer.get());
            });
          };
          // The handler may answer now or keep the responder for later. An answer given on the
          // main thread runs at once inside post_to_main(), so the request can be finished before
          // this call returns.
          sd->handler(request, std::move(respond));
        },
        scheme_data, [](gpointer data) { delete static_cast<SchemeData*>(data); });
    // The application's own pages: a secure context, and out of reach of remote pages.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  }

  if (!options_.dev_proxy.empty()) {
    WebKitNetworkProxySettings* proxy =
        webkit_network_proxy_settings_new(options_.dev_proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        data_manager_.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  // dev_ca_ stays null when the file cannot be read or is not a PEM certificate, and
  // trusts_dev_certificate() then answers false for every host.
  if (!options_.dev_ca_file.empty()) {
    g_autoptr(GError) error = nullptr;
    // Read only when no other user could have planted it; the demo CA may also not exist (no
    // demo service). Either way nothing extra is trusted then.
    auto pem = read_trusted_file(options_.dev_ca_file);
    GTlsCertificate* ca =
        pem ? g_tls_certificate_new_from_pem(pem->data(), static_cast<gssize>(pem->size()), &error)
            : nullptr;
    if (ca)
      dev_ca_ = GObjectPtr<GTlsCertificate>::adopt(ca);
    else
      log_error("the demo certificate authority is not loaded: ",
                !pem ? pem.error() : error ? std::string(error->message) : std::string());
  }
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);
  return {};
}

// ---------------------------------------------------------------- loop and threads

int GtkShellApp::run_loop() {
  // g_main_loop_quit has no lasting effect on a loop that is not running, so a quit() made during
  // build() would be lost. The flag catches it and the loop is not entered.
  if (!quit_requested_) g_main_loop_run(loop_);
  return exit_code_;
}

// Expects the loop to have ended. Window state is saved before the restart check because a
// successful execv does not return, and the new process reads what was saved.
void GtkShellApp::finish() {
  for (auto& w : windows_) w->save_state();
  if (!restart_requested_) return;
  // The new start must find the name free, or it would hand itself to this ending process.
  GApplication* application = G_APPLICATION(application_.get());
  // The call waits for the bus, so the release has been handled before execv. Its result is not
  // looked at and the restart goes on either way. Without a connection there is no name to give
  // back.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
    g_autoptr(GVariant) released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", g_application_get_application_id(application)), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  }
  if (executable_.empty()) {
    log_error("cannot restart: ", "the executable path is unknown");
    return;
  }
  // A deep link was handled by this run; the new one must not handle it again.
  std::vector<char*> argv;
  // Leaves out arguments that are links and keeps index 0 unchecked as the program's name: with
  // "a" as a known scheme, {"qiv", "--x", "a:page"} becomes {"qiv", "--x"} and the closing null.
  // The pointers lead into args_, which must not change before execv.
  for (size_t i = 0; i < args_.size(); ++i) {
    if (i > 0 && !deep_links_in({args_[i]}, deep_link_schemes_).empty()) continue;
    argv.push_back(args_[i].data());
  }
  argv.push_back(nullptr);
  ::execv(executable_.c_str(), argv.data());
  // execv returns only when it has failed, so from here the old process carries on to its normal
  // end.
  log_error("cannot restart: ", errno_text(errno));
}

// On the main thread the work has already run when this returns; from another thread it runs later
// and this returns at once. Callers that need the work deferred on either thread use
// queue_on_main().
void GtkShellApp::post_to_main(std::function<void()> work) {
  if (is_main_thread()) {
    work();
    return;
  }
  queue_on_main(std::move(work));
}

void GtkShellApp::queue_on_main(std::function<void()> work) {
  // Always queued on the default context: g_main_context_invoke would run the work on this
  // thread while the loop is not running yet.
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority. At G_PRIORITY_DEFAULT the work takes its turn with
  // ordinary events and is not held back behind redraws.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)), free_posted);
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference once the source is attached, so the one from creation is
  // given up.
  g_source_unref(source);
}

bool GtkShellApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// The code and the flag are set before the loop is told to stop, so run_loop() finds both; a later
// call replaces the code. The lambda captures the loop pointer by value and does not touch this
// object.
void GtkShellApp::quit(int exit_code) {
  exit_code_ = exit_code;
  quit_requested_ = true;
  GMainLoop* loop = loop_;
  post_to_main([loop] { g_main_loop_quit(loop); });
}

std::optional<fs::path> GtkShellApp::executable_path() const {
  if (executable_.empty()) return std::nullopt;
  return fs::path(executable_);
}

// Nothing is replaced yet and the caller keeps running. Going through quit() lets run_loop()
// return normally, and finish() then does the restart.
void GtkShellApp::restart() {
  restart_requested_ = true;
  quit(0);
}

// ---------------------------------------------------------------- windows

Result<Window*> GtkShellApp::create_window(const WindowOptions& options) {
  expect_main_thread(*this);
  if (window(options.label))
    return Err{std::string("a window labelled '") + options.label + "' already exists"};
  // The list owns the window through a unique_ptr, so the returned pointer stays valid when the
  // vector grows and moves its elements.
  windows_.push_back(std::make_unique<GtkShellWindow>(*this, options));
  return static_cast<Window*>(windows_.back().get());
}

Window* GtkShellApp::window(const std::string& label) {
  expect_main_thread(*this);
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

WebView* GtkShellApp::webview(const std::string& label) {
  expect_main_thread(*this);
  for (auto& w : windows_)
    if (auto* v = w->find_webview(label)) return v;
  return nullptr;
}

// Picks the window that dialogs and menu events belong to: the active open one, else the first
// open one in list order, else null. The second pass matters when another application has the
// focus. Callers must cope with null.
GtkShellWindow* GtkShellApp::parent_window() const {
  for (auto& w : windows_)
    if (!w->closed() && gtk_window_is_active(w->gtk_window())) return w.get();
  for (auto& w : windows_)
    if (!w->closed()) return w.get();
  return nullptr;
}

// The window that reports must already answer true to closed(), or it would count as open and the
// application would not end. Closed windows may still be in the list, so its size says nothing
// here.
void GtkShellApp::window_closed() {
  // Closing the last window ends the application.
  bool any_open = std::any_of(windows_.begin(), windows_.end(),
                              [](const auto& w) { return !w->closed(); });
  if (!any_open) quit(0);
}

// ---------------------------------------------------------------- paths and window state

Result<fs::path> GtkShellApp::config_dir() const {
  return user_folder(UserFolder::Config, options_.identifier, env_);
}
Result<fs::path> GtkShellApp::local_data_dir() const {
  return user_folder(UserFolder::Data, options_.identifier, env_);
}
Result<fs::path> GtkShellApp::cache_dir() const {
  return user_folder(UserFolder::Cache, options_.identifier, env_);
}

// Reads the file once and answers from memory afterwards. A missing or unreadable file counts as
// no saved states, and that is remembered too. An error in finding the folder is returned but not
// remembered, so the next call tries again.
Result<WindowStates> GtkShellApp::load_window_states() {
  if (window_states_) return *window_states_;
  auto folder = config_dir();
  if (!folder) return Err{folder.error()};
  auto text = read_file(*folder / window_state_file_name());
  window_states_ = text ? parse_window_states(*text) : WindowStates{};
  return *window_states_;
}

void GtkShellApp::store_window_geometry(const std::string& label, const WindowGeometry& geometry) {
  // Called for its effect: after success window_states_ holds a value, which the dereferences
  // below rely on.
  auto states = load_window_states();
  if (!states) return;
  if ((*window_states_)[label] == geometry) return;
  (*window_states_)[label] = geometry;
  auto folder = config_dir();
  // The folder is the application's to create; while it is missing (a reset is removing it)
  // nothing is written.
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return;
  // The whole map is written, so the saved states of other windows stay in the file.
  auto saved = save_file_atomically(*folder / window_state_file_name(),
                                    serialize_window_states(*window_states_));
  if (!saved) log_error("failed to save the window state: ", saved.error());
}

// ---------------------------------------------------------------- navigation and menus

bool GtkShellApp::allow_navigation(GtkShellWebView& view, const NavigationRequest& request) {
  // Both checks must agree, the view's own filter first. A refusal there ends the matter without
  // asking the application's hook, and a check that is not set lets the request pass.
  if (view.options().filter && !view.options().filter(view, request)) return false;
  if (hooks_.check_navigation && !hooks_.check_navigation(*this, view, request)) return false;
  return true;
}

void GtkShellApp::menu_event(const std::string& id, GtkShellWindow* window) {
  // The result can still be null when no window is open, so the cases that act on a window test
  // it. Quit, About and the application's own ids work without one.
  if (!window) window = parent_window();
  // The platform's own items act by themselves; only the application's ids reach its handler.
  // A standard item's id is its role.
  GtkWindow* win = window ? window->gtk_window() : nullptr;
  switch (standard_action_for(id)) {
    case StandardAction::Editing:
      if (window)
        if (auto* view = window->focused_webview())
          webkit_web_view_execute_editing_command(view->view(), editing_command_for(id));
      return;
    case StandardAction::Quit:
      quit(0);
      return;
    case StandardAction::CloseWindow:
      // Asks for a close as the title bar button does, so a delete-event handler can still refuse
      // it.
      if (win) gtk_window_close(win);
      return;
    case StandardAction::Minimize:
      if (win) gtk_window_iconify(win);
      return;
    case StandardAction::ToggleMaximize:
      if (window) window->toggle_maximize();
      return;
    case StandardAction::Fullscreen:
      if (win) {
        // The state is read from the GdkWindow and not remembered here, so changes made by the
        // window manager count too. Before the widget is realized there is no GdkWindow, and the
        // action then asks for fullscreen.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
          gtk_window_unfullscreen(win);
        else
          gtk_window_fullscreen(win);
      }
      return;
    case StandardAction::About:
      show_about(window);
      return;
    // Returning keeps these ids from the application's handler, unlike Unknown, which breaks out
    // of the switch and reaches it.
    case StandardAction::LeftOut:
      return;
    case StandardAction::Unknown:
      break;
  }
  if (hooks_.on_menu_event) hooks_.on_menu_event(*this, id);
}

void GtkShellApp::show_about(GtkShellWindow* window) {
  gtk_show_about_dialog(window ? window->gtk_window() : nullptr, "program-name",
                        options_.package.name.c_str(), "version", options_.package.version.c_str(),
                        nullptr);
}

// ---------------------------------------------------------------- second launches, deep links

void GtkShellApp::on_activate(GApplication* application, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  std::vector<std::string> args;
  // An activate brings no arguments, so the program's name stands alone. deliver_launch() then
  // finds no links and goes on to the second-instance hook.
  if (!self->args_.empty()) args.push_back(self->args_[0]);
  self->deliver_launch({std::move(args), launch_datum(application, kLaunchFolder),
                        launch_datum(application, kLaunchToken)});
}

void GtkShellApp::on_open(GApplication* application, GFile** files, gint n_files, const gchar*,
                          gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  // The links as arguments after the program's name, as a launch by command line gives them.
  std::vector<std::string> args;
  // The first place is filled even when the name is unknown, because deliver_launch() skips index
  // 0 and would otherwise drop the first link.
  args.push_back(self->args_.empty() ? std::string() : self->args_[0]);
  for (gint i = 0; i < n_files; ++i) {
    g_autofree char* uri = g_file_get_uri(files[i]);
    if (uri) args.push_back(uri);
  }
  self->deliver_launch({std::move(args), launch_datum(application, kLaunchFolder),
                        launch_datum(application, kLaunchToken)});
}

void GtkShellApp::deliver_launch(LaunchMessage message) {
  // Drops the program's name: {"qiv", "a:x"} leaves {"a:x"}. begin() + 1 would be out of bounds on
  // an empty list, so zero or one entries give the empty range from end() to end().
  std::vector<std::string> rest(message.args.size() > 1 ? message.args.begin() + 1
                                                        : message.args.end(),
                                message.args.end());
  auto links = deep_links_in(rest, deep_link_schemes_);
  // The raises this launch asks for use its token; it is good for this launch only.
  activation_token_ = std::move(message.activation_token);
  if (!links.empty()) {
    if (deep_link_listener_)
      deep_link_listener_(links);
    else
      queued_deep_links_.push_back(std::move(links));
  }
  // Runs for launches with and without links, after any links were delivered or queued, and gets
  // the full argument list with the program's name.
  if (hooks_.on_second_instance) hooks_.on_second_instance(*this, message.args, message.cwd);
  activation_token_.clear();
}

// Hands the token out once: a second call during the same launch gets an empty string. The clear()
// is needed because a moved-from string has an unspecified value.
std::string GtkShellApp::take_activation_token() {
  std::string token = std::move(activation_token_);
  activation_token_.clear();
  return token;
}

void GtkShellApp::listen_deep_links(std::function<void(const std::vector<std::string>&)> fn) {
  expect_main_thread(*this);
  deep_link_listener_ = std::move(fn);
  // Links that came before anyone listened are not lost.
  auto queued = std::move(queued_deep_links_);
  // The queue is moved to a local list before the listener runs, so a listener that calls back
  // into this object does not change the list being walked. Batches go out in order of arrival,
  // one call per launch.
  queued_deep_links_.clear();
  if (deep_link_listener_)
    for (const auto& links : queued) deep_link_listener_(links);
}

// ---------------------------------------------------------------- opener and file manager

Result<void> GtkShellApp::open_url(const std::string& url) {
  // Any thread: GIO launches and D-Bus calls are thread-safe, and the callers run them on the
  // blocking pool.
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return Err{std::string("cannot open ") + url + ": " + (error ? error->message : "")};
  return {};
}

Result<void> GtkShellApp::open_path(const fs::path& path) {
  // Any thread: GIO launches and D-Bus calls are thread-safe, and the callers run them on the
  // blocking pool.
  g_autoptr(GError) error = nullptr;
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return Err{std::string("cannot open ") + path.string() + ": " + error->message};
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
    return Err{std::string("cannot open ") + path.string() + ": " + (error ? error->message : "")};
  return {};
}

// Asks the desktop's file manager to show the file, and opens the parent folder when there is no
// session bus or the call fails. Success means that an attempt was made; what goes wrong after the
// path is converted is logged and not returned.
Result<void> GtkShellApp::reveal_path(const fs::path& path) {
  // Any thread: GIO launches and D-Bus calls are thread-safe, and the callers run them on the
  // blocking pool.
  g_autoptr(GError) error = nullptr;
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return Err{std::string("cannot reveal ") + path.string() + ": " + error->message};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GObjectPtr<GDBusConnection> session = GObjectPtr<GDBusConnection>::adopt(bus);
  fs::path folder = path.parent_path();
  // The folder is captured by value because this may run from the D-Bus reply, after the method
  // has returned.
  auto open_folder = [folder] {
    g_autoptr(GError) err = nullptr;
    g_autofree char* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!folder_uri || !g_app_info_launch_default_for_uri(folder_uri, nullptr, &err))
      log_error("failed to reveal the file: ", err ? err->message : folder.string());
  };
  if (!session) {
    open_folder();
    return {};
  }
  const char* uris[] = {uri, nullptr};
  // The reply callback owns this copy. It is called once, with an answer, an error or after the
  // timeout of 5000 ms, so the copy is freed in each case.
  auto* fallback = new std::function<void()>(open_folder);
  g_dbus_connection_call(
      session.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> fallback(static_cast<std::function<void()>*>(data));
        g_autoptr(GError) err = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        // No file manager that can select a file: open the folder that holds it.
        if (!reply) (*fallback)();
      },
      fallback);
  return {};
}

void GtkShellApp::set_clipboard_text(const std::string& text) {
  expect_main_thread(*this);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<gint>(text.size()));
}

std::string GtkShellApp::proxy_for_url(const std::string& url) {
  // The web views use the demo proxy when one is set, else the system's proxy settings.
  if (!options_.dev_proxy.empty()) return options_.dev_proxy;
  g_autoptr(GError) error = nullptr;
  g_auto(GStrv) proxies =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
  if (!proxies) return {};
  for (char** p = proxies; *p; ++p) {
    std::string_view proxy(*p);
    if (proxy == "direct://") return {};
    for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://"}) {
      if (proxy.starts_with(scheme)) return std::string(proxy);
    }
  }
  return {};
}

// ---------------------------------------------------------------- save dialog

namespace {

// Carries one save dialog from the request to the answer. open_save_dialog() fills in the dialog,
// and on_save_dialog_response() takes ownership and deletes the struct. The reference inside keeps
// the native dialog alive, as GTK does not own it.
struct SaveDialogRequest {
  GtkShellApp* app;
  SaveDialogOptions options;
  std::function<void(std::optional<fs::path>)> done;
  GObjectPtr<GtkFileChooserNative> dialog;
};

void on_save_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveDialogRequest> request(static_cast<SaveDialogRequest*>(data));
  // The handler's data is the struct deleted below, so the connection is cut first and a further
  // response cannot reach freed memory.
  g_signal_handlers_disconnect_by_data(dialog, data);
  // Stays empty on cancel, on close and when the choice has no local file name; done is called in
  // those cases too.
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file) chosen = fs::path(file);
  }
  // The callback is moved out because reset() destroys the request that holds it. It runs last,
  // when this request's hold on the dialog has been given up.
  auto done = std::move(request->done);
  request.reset();  // releases the dialog
  done(std::move(chosen));
}

// Where a save dialog opens when the application names no folder: the user's download folder,
// as desktop users expect, else the home folder; never the process's working folder.
fs::path default_save_folder() {
  std::error_code ec;
  // GLib gives null when no download folder is configured, and a configured one may have been
  // deleted, so it is also checked on disk.
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    if (fs::is_directory(downloads, ec)) return downloads;
  return g_get_home_dir();
}

gboolean open_save_dialog(gpointer data) {
  auto* request = static_cast<SaveDialogRequest*>(data);
  // The parent is chosen when the dialog opens and not when it was asked for, so a window closed
  // in between is not used.
  GtkShellWindow* parent = request->app->parent_window();
  request->dialog = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      request->options.title.c_str(), parent ? parent->gtk_window() : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  fs::path folder = request->options.folder.value_or(default_save_folder());
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (!request->options.suggested_name.empty())
    gtk_file_chooser_set_current_name(chooser, request->options.suggested_name.c_str());
  for (const auto& filter : request->options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();  // the chooser takes the floating reference
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(f, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->dialog.get()), TRUE);
  // The request (with the dialog) lives until the answer.
  g_signal_connect(request->dialog.get(), "response", G_CALLBACK(on_save_dialog_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->dialog.get()));
  return G_SOURCE_REMOVE;
}

}  // namespace

void GtkShellApp::show_save_dialog(const SaveDialogOptions& options,
                                   std::function<void(std::optional<fs::path>)> done) {
  expect_main_thread(*this);
  // Shown from the loop, never inside the WebKit callback that may have asked for it.
  g_idle_add(open_save_dialog, new SaveDialogRequest{this, options, std::move(done), nullptr});
}

// ---------------------------------------------------------------- website data and downloads

void GtkShellApp::clear_website_data(std::function<void(Result<void>)> done) {
  expect_main_thread(*this);
  auto* callback = new std::function<void(Result<void>)>(std::move(done));
  // A timespan of 0 clears data of any age. The call returns at once, and done gets success or the
  // error text when WebKit has finished.
  webkit_website_data_manager_clear(
      data_manager_.get(), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<void>)>> done(
            static_cast<std::function<void(Result<void>)>*>(data));
        g_autoptr(GError) error = nullptr;
        if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                     &error))
          (*done)(Result<void>{});
        else
          (*done)(Err{std::string("cannot clear the website data: ") +
                      (error ? error->message : "")});
      },
      callback);
}

// Connected to the context, so it sees the downloads of the views that share it. A download that
// cannot be matched to a view of this shell has nothing to take it over and is cancelled.
void GtkShellApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (auto* view = GtkShellWebView::from(webkit_download_get_web_view(download))) {
    view->hand_over_download(download);
  } else {
    webkit_download_cancel(download);
  }
}

// ---------------------------------------------------------------- trust for the demo service

bool GtkShellApp::trusts_dev_certificate(GTlsCertificate* certificate, const std::string& host) {
  // Three conditions must hold: a demo authority is loaded, the host is on the list, and
  // verification reports no fault. The list check comes before verification, so the demo authority
  // has no say over other hosts.
  if (!dev_ca_) return false;
  bool listed = std::any_of(options_.dev_hosts.begin(), options_.dev_hosts.end(),
                            [&](const std::string& h) { return g_ascii_strcasecmp(h.c_str(), host.c_str()) == 0; });
  if (!listed) return false;
  // The chain must end at the demo CA and the certificate must name the host.
  GObjectPtr<GSocketConnectable> identity =
      GObjectPtr<GSocketConnectable>::adopt(g_network_address_new(host.c_str(), 443));
  GTlsCertificateFlags flags = g_tls_certificate_verify(certificate, identity.get(), dev_ca_.get());
  // The flags are a set of faults, so a single one, such as an expired date or a name that does
  // not match, makes the answer false.
  return flags == 0;
}

// Ignores case, as URI schemes are case-insensitive. An empty scheme matches nothing.
bool GtkShellApp::is_local_scheme(const std::string& scheme) const {
  return std::any_of(hooks_.schemes.begin(), hooks_.schemes.end(), [&](const auto& s) {
    return !scheme.empty() && g_ascii_strcasecmp(s.first.c_str(), scheme.c_str()) == 0;
  });
}

// ---------------------------------------------------------------- system settings

AccessibilitySettings GtkShellApp::accessibility() const {
  expect_main_thread(*this);
  AccessibilitySettings out;
  GtkSettings* settings = gtk_settings_get_default();
  // There are no settings without a default screen; the struct's own defaults are returned then.
  if (!settings) return out;
  gboolean animations = TRUE;
  g_autofree char* theme = nullptr;
  g_object_get(settings, "gtk-enable-animations", &animations, "gtk-theme-name", &theme, nullptr);
  out.reduce_motion = !animations;
  // A prefix test, so that HighContrastInverse counts as well. The theme name can be null and is
  // tested first.
  out.increase_contrast = theme && g_str_has_prefix(theme, "HighContrast");
  return out;
}

// Turns GLib's locale names, most preferred first, into language tags. For de_DE.UTF-8 GLib offers
// de_DE.UTF-8, de_DE, de.UTF-8, de and C; cutting the suffix and replacing the underscore gives
// de-DE twice and de twice, so the result is {"de-DE", "de"}. C and POSIX name no language and are
// dropped.
std::vector<std::string> GtkShellApp::preferred_languages() const {
  expect_main_thread(*this);
  std::vector<std::string> out;
  for (const char* const* name = g_get_language_names(); name && *name; ++name) {
    std::string tag = *name;
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  }
  return out;
}

// ---------------------------------------------------------------- entry point

Result<int> run(ShellHooks hooks, GtkShellOptions options, int argc, char** argv) {
  // Copied before gtk_init_check, which removes the options it knows from argc and argv, so the
  // list kept for a restart still has them.
  std::vector<std::string> args(argv, argv + argc);
  if (options.identifier.empty()) return Err{std::string("the application identifier is empty")};
  // The identifier is the application's name on the session bus.
  if (!g_application_id_is_valid(options.identifier.c_str()))
    return Err{"the application identifier is not a valid D-Bus name: " + options.identifier};
  // The session bus starts us with this option to hand over a link or a raise; the name is then
  // claimed as on any other start.
  if (!args.empty())
    args.erase(std::remove(args.begin() + 1, args.end(), std::string("--gapplication-service")),
               args.end());
  // Links are looked for before the application object exists, because a launch that turns out to
  // be remote sends them on without building a shell.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::vector<std::string> links = deep_links_in(rest, deep_link_schemes_of(options, hooks));
  if (auto token = process_env()("XDG_ACTIVATION_TOKEN")) launcher_wayland_token() = *token;

  if (!gtk_init_check(&argc, &argv)) return Err{std::string("cannot open the display")};

  // The session bus is this user's own: a name on it is never another user's instance.
  GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
  g_autoptr(GError) bus_error = nullptr;
  // Shows whether there is a session bus at all. With none, the NON_UNIQUE flag lets registration
  // succeed without claiming a name, and later launches then do not reach this process.
  GObjectPtr<GDBusConnection> bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error));
  if (!bus) {
    log_error("running alone without the session bus: ", bus_error ? bus_error->message : "");
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  }
  GObjectPtr<GtkApplication> application = GObjectPtr<GtkApplication>::adopt(GTK_APPLICATION(
      g_object_new(qiv_application_get_type(), "application-id", options.identifier.c_str(),
                   "flags", flags, nullptr)));
  GApplication* gapp = G_APPLICATION(application.get());
  g_autoptr(GError) error = nullptr;
  // Registration claims the name or finds that another process owns it, and the remote check below
  // tells which. Activate and open need a registered application, so this comes before both
  // branches.
  if (!g_application_register(gapp, nullptr, &error))
    return Err{std::string("cannot register the application on the session bus: ") +
               (error ? error->message : "")};

  if (g_application_get_is_remote(gapp)) {
    // A later launch: the running instance takes the links, or only raises its window.
    if (links.empty()) {
      g_application_activate(gapp);
    } else {
      // One list owns the references and the other holds the plain pointers the C call expects;
      // both must live until g_application_open returns.
      std::vector<GObjectPtr<GFile>> owned;
      std::vector<GFile*> files;
      for (const auto& link : links) {
        owned.push_back(GObjectPtr<GFile>::adopt(g_file_new_for_uri(link.c_str())));
        files.push_back(owned.back().get());
      }
      g_application_open(gapp, files.data(), static_cast<gint>(files.size()), "");
    }
    g_autoptr(GError) flush_error = nullptr;
    // GDBus sends messages in the background, and the process is about to end. The flush waits
    // until they have gone out, so the link or raise is not lost with the exit.
    if (!g_dbus_connection_flush_sync(g_application_get_dbus_connection(gapp), nullptr, &flush_error))
      return Err{std::string("cannot reach the running instance: ") + flush_error->message};
    return 0;
  }

  // Lives until the process ends: tasks and late callbacks may still refer to it.
  auto* app = new GtkShellApp(std::move(hooks), std::move(options), std::move(args),
                              application.get(), std::move(links));
  QIV_TRY(app->build());
  // finish() may replace the process, so it has to follow the loop; after a successful restart the
  // return below is not reached.
  int code = app->run_loop();
  app->finish();
  return code;
}

}  // namespace qiv::shell::gtk
