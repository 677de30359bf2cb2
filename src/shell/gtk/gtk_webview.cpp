#include <libsoup/soup.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "base/expect.h"
#include "channel_trace.h"
#include "shell/gtk/gtk_backend.h"

namespace qiv::shell::gtk {

namespace {

constexpr const char* kViewKey = "qiv-shell-webview";
constexpr const char* kWindowMessageHandler = "qivWindow";
// Loads of a page whose certificate was just trusted, the first at once.
constexpr int kTrustRetries = 3;
constexpr guint kTrustRetryStepMs = 150;
// A download link's click turns into a download at once; a remembered click that long ago, or
// beyond that many, no longer vouches for one.
constexpr gint64 kUserNavigationLifeUs = 5 * G_USEC_PER_SEC;
constexpr size_t kUserNavigationsKept = 16;

std::string host_of(const std::string& uri) {
  g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed || !g_uri_get_host(parsed)) return {};
  g_autofree char* host = g_ascii_strdown(g_uri_get_host(parsed), -1);
  return host;
}

std::string scheme_of(const std::string& uri) {
  g_autofree char* scheme = g_uri_parse_scheme(uri.c_str());
  return scheme ? std::string(scheme) : std::string();
}

std::string certificate_flags_text(GTlsCertificateFlags flags) {
  struct Name {
    GTlsCertificateFlags flag;
    const char* text;
  } names[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "the certificate is not signed by a trusted authority"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "the certificate does not match the host"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "the certificate is not valid yet"},
      {G_TLS_CERTIFICATE_EXPIRED, "the certificate has expired"},
      {G_TLS_CERTIFICATE_REVOKED, "the certificate has been revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "the certificate uses an insecure algorithm"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "the certificate could not be checked"},
  };
  std::string out;
  for (const auto& n : names) {
    if (!(flags & n.flag)) continue;
    if (!out.empty()) out += "; ";
    out += n.text;
  }
  return out.empty() ? std::string("the certificate is not trusted") : out;
}

}  // namespace

GtkShellWebView::GtkShellWebView(GtkShellApp& app, GtkShellWindow& window, WebViewOptions options)
    : app_(app), window_(window), options_(std::move(options)), bounds_(options_.bounds) {
  content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  for (const auto& script : options_.scripts) {
    std::vector<std::string> patterns = allow_list_patterns(script.allowed_origins);
    if (!script.allowed_origins.empty() && patterns.empty()) {
      // An allow-list we cannot express must never widen to "everywhere".
      log_error("a user script was not installed: its origins are not valid: ",
                script.allowed_origins.front());
      continue;
    }
    std::vector<const char*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    g_autoptr(WebKitUserScript) user_script = webkit_user_script_new(
        script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, patterns.empty() ? nullptr : allow.data(),
        nullptr);
    webkit_user_content_manager_add_script(content_.get(), user_script);
  }
  if (options_.allow_window_drag) {
    webkit_user_content_manager_register_script_message_handler(content_.get(),
                                                                kWindowMessageHandler);
    g_signal_connect(content_.get(), "script-message-received::qivWindow",
                     G_CALLBACK(on_window_message), this);
  }

  settings_ = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  if (!options_.user_agent.empty())
    webkit_settings_set_user_agent(settings_.get(), options_.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_.get(),
                                                              options_.back_forward_gestures);

  // A related view runs in its relative's web process. Built with the properties rather than
  // webkit_web_view_new_with_related_view, it keeps the user-content manager and settings made
  // above instead of taking the relative's; its context is the relative's, which is ours.
  WebKitWebView* related = nullptr;
  if (!options_.share_process_with.empty()) {
    GtkShellWebView* relative = window_.find_webview(options_.share_process_with);
    expect(relative != nullptr, "a web view shares the process of an earlier view of its window");
    related = relative->view();
  }
  view_ = GObjectPtr<WebKitWebView>::ref_sink(WEBKIT_WEB_VIEW(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                             "user-content-manager", content_.get(), "settings", settings_.get(),
                             nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context(),
                             "user-content-manager", content_.get(), "settings",
                             settings_.get(), nullptr)));
  g_object_set_data(G_OBJECT(view_.get()), kViewKey, this);
  if (options_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_.get(), &clear);
  }
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_.get(), "load-failed-with-tls-errors",
                   G_CALLBACK(on_load_failed_with_tls_errors), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_.get(), "resource-load-started", G_CALLBACK(on_resource_load_started), this);
  g_signal_connect(view_.get(), "notify::uri", G_CALLBACK(on_notify_uri), this);
  g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   this);
  g_signal_connect(view_.get(), "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), this);
  g_signal_connect(view_.get(), "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), this);
  // A click on a control that opens a surface must not bring the control's tooltip back over
  // the surface: the tooltip text WebKit reported for the hover can arrive just after the
  // press, which turns the tooltip on again. It stays down until the pointer moves on, when
  // WebKit reports the title under the pointer anew.
  g_signal_connect(view_.get(), "button-press-event", G_CALLBACK(on_button_press_tooltip), this);
  g_signal_connect(view_.get(), "motion-notify-event", G_CALLBACK(on_motion_tooltip), this);
  g_signal_connect(view_.get(), "notify::has-tooltip", G_CALLBACK(on_notify_has_tooltip), this);
}

gboolean GtkShellWebView::on_button_press_tooltip(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  self->tooltip_held_down_ = true;
  self->hide_tooltip();
  return FALSE;
}

gboolean GtkShellWebView::on_motion_tooltip(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShellWebView*>(data)->tooltip_held_down_ = false;
  return FALSE;
}

void GtkShellWebView::on_notify_has_tooltip(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  if (self->tooltip_held_down_ && gtk_widget_get_has_tooltip(self->widget()))
    gtk_widget_set_has_tooltip(self->widget(), FALSE);
}

GtkShellWebView::~GtkShellWebView() {
  if (started_idle_) g_source_remove(started_idle_);
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    g_object_set_data(G_OBJECT(view_.get()), kViewKey, nullptr);
  }
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
}

GtkShellWebView* GtkShellWebView::from(WebKitWebView* view) {
  if (!view) return nullptr;
  return static_cast<GtkShellWebView*>(g_object_get_data(G_OBJECT(view), kViewKey));
}

// ---------------------------------------------------------------- interface

std::optional<std::string> GtkShellWebView::current_url() const {
  std::lock_guard lock(url_mutex_);
  return current_url_;
}

void GtkShellWebView::set_current_url(std::optional<std::string> url) {
  std::lock_guard lock(url_mutex_);
  current_url_ = std::move(url);
}

std::optional<std::string> GtkShellWebView::committed_url() const {
  std::lock_guard lock(url_mutex_);
  if (committed_url_.empty()) return std::nullopt;
  return committed_url_;
}

void GtkShellWebView::set_committed_url(std::string url) {
  std::lock_guard lock(url_mutex_);
  committed_url_ = std::move(url);
}

void GtkShellWebView::remember_own_load(OwnLoad kind, std::optional<std::string> uri,
                                        UserAsked asked) {
  if (!uri) {
    // WebKit has already normalised the URI it is about to ask about.
    const char* pending = webkit_web_view_get_uri(view_.get());
    uri = pending ? pending : "";
  }
  own_loads_.push_back({kind, std::move(*uri), asked});
  while (own_loads_.size() > 8) own_loads_.pop_front();
}

std::optional<GtkShellWebView::PendingLoad> GtkShellWebView::take_own_load(const std::string& uri,
                                                                           bool reload) {
  for (auto it = own_loads_.begin(); it != own_loads_.end(); ++it) {
    if (it->kind == OwnLoad::Reload ? !reload : it->uri != uri) continue;
    PendingLoad taken = std::move(*it);
    own_loads_.erase(own_loads_.begin(), it + 1);
    return taken;
  }
  return std::nullopt;
}

void GtkShellWebView::load_url(const std::string& url, UserAsked asked) {
  expect_main_thread(app_);
  webkit_web_view_load_uri(view_.get(), url.c_str());
  remember_own_load(OwnLoad::Url, std::nullopt, asked);
}

void GtkShellWebView::load_html(const std::string& html, const std::string& base_url) {
  expect_main_thread(app_);
  webkit_web_view_load_html(view_.get(), html.c_str(), base_url.empty() ? nullptr : base_url.c_str());
  remember_own_load(OwnLoad::Html);
}

void GtkShellWebView::evaluate_script(const std::string& script) {
  expect_main_thread(app_);
  trace_page_event(script, label());
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShellWebView::evaluate_script_checked(const std::string& script, std::string_view world,
                                              std::function<void(Result<void>)> done) {
  expect_main_thread(app_);
  trace_page_event(script, label());
  auto* callback = new std::function<void(Result<void>)>(std::move(done));
  std::string world_name(world);
  webkit_web_view_evaluate_javascript(
      view_.get(), script.c_str(), static_cast<gssize>(script.size()),
      world_name.empty() ? nullptr : world_name.c_str(), nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<void>)>> done(
            static_cast<std::function<void(Result<void>)>*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          (*done)(Err{std::string("the script failed: ") + error->message});
          return;
        }
        (*done)(Result<void>{});
      },
      callback);
}

void GtkShellWebView::reload() {
  expect_main_thread(app_);
  webkit_web_view_reload(view_.get());
  remember_own_load(OwnLoad::Reload, std::string());
}

void GtkShellWebView::set_bounds(const Rect& bounds) {
  expect_main_thread(app_);
  if (bounds == bounds_) return;
  bounds_ = bounds;
  window_.relayout();
}

void GtkShellWebView::hide_tooltip() {
  expect_main_thread(app_);
  // WebKit turns the widget's tooltip on again when the pointer next finds an element with a
  // title; until then the text it last reported would keep coming back.
  if (!gtk_widget_get_has_tooltip(widget())) return;
  gtk_widget_set_has_tooltip(widget(), FALSE);
  gtk_widget_trigger_tooltip_query(widget());
}

Rect GtkShellWebView::bounds() const {
  expect_main_thread(app_);
  return bounds_;
}

void GtkShellWebView::set_visible(bool visible) {
  expect_main_thread(app_);
  visible_ = visible;
  gtk_widget_set_visible(widget(), visible);
}

bool GtkShellWebView::visible() const {
  expect_main_thread(app_);
  return visible_;
}

void GtkShellWebView::set_zoom(double factor) {
  expect_main_thread(app_);
  if (!(factor > 0) || !std::isfinite(factor)) return;
  webkit_web_view_set_zoom_level(view_.get(), factor);
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", factor);
  trace_channel("zoom", text, label());
}

double GtkShellWebView::zoom() const {
  expect_main_thread(app_);
  return webkit_web_view_get_zoom_level(view_.get());
}

void GtkShellWebView::focus() {
  expect_main_thread(app_);
  gtk_widget_grab_focus(widget());
}

void GtkShellWebView::set_background_color(Rgba color) {
  expect_main_thread(app_);
  GdkRGBA rgba{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
  webkit_web_view_set_background_color(view_.get(), &rgba);
}

void GtkShellWebView::raise_to_top() {
  expect_main_thread(app_);
  window_.raise(*this);
}

void GtkShellWebView::cookie_header_for(const std::string& url,
                                        std::function<void(Result<std::string>)> done) {
  expect_main_thread(app_);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(app_.data_manager());
  auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_cookie_manager_get_cookies(
      cookies, url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> done(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        g_autoptr(GError) error = nullptr;
        GList* list =
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        if (error) {
          (*done)(Err{std::string("cannot read the cookies: ") + error->message});
          return;
        }
        std::vector<std::pair<std::string, std::string>> pairs;
        for (GList* l = list; l; l = l->next) {
          auto* cookie = static_cast<SoupCookie*>(l->data);
          pairs.emplace_back(soup_cookie_get_name(cookie), soup_cookie_get_value(cookie));
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        (*done)(cookie_header(pairs));
      },
      callback);
}

// ---------------------------------------------------------------- navigation policy

NavigationRequest GtkShellWebView::request_of(WebKitNavigationAction* action, bool new_window) const {
  NavigationRequest nav;
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  nav.url = raw ? raw : "";
  nav.new_window = new_window;
  nav.source_url = committed_url().value_or("");
  // The one report of who started a navigation that the engine gives; it names no frame.
  nav.user_gesture = webkit_navigation_action_is_user_gesture(action);
  return nav;
}

bool GtkShellWebView::decide_navigation(WebKitNavigationPolicyDecision* decision, bool new_window) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  NavigationRequest nav = request_of(action, new_window);

  std::optional<PendingLoad> own_load;
  if (!new_window) {
    bool reload = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
    own_load = take_own_load(nav.url, reload);
    if (own_load) {
      // Documents and reloads the shell itself puts in, and the retry of an allowed load after
      // its certificate was trusted, were decided when they were asked for.
      if (own_load->kind != OwnLoad::Url) return true;
      nav.source_url.clear();
      nav.user_gesture = false;
    }
  }
  bool allowed = app_.allow_navigation(*this, nav);
  if (own_load)
    own_load_decided_ = allowed ? own_load : std::nullopt;
  else if (!new_window && !allowed)
    load_again_if_stopped();
  // A download it leads to is one the user asked for: by a gesture in the page, or by a load
  // the application started because the user asked for it. A retry or reload of a URL a page
  // chose vouches for nothing.
  bool vouched = nav.user_gesture || (own_load && own_load->asked == UserAsked::Yes);
  if (allowed && !new_window && vouched) remember_user_navigation(nav.url);
  return allowed;
}

// A navigation the page starts stops a load whose policy answer the engine is still waiting on,
// or one under way that has not committed, even a navigation it then refuses itself (a page's
// action): the page stays where it was and the load the application asked for is lost. Such a
// load is asked for once more, after the refusal's reply.
void GtkShellWebView::load_again_if_stopped() {
  if (!own_load_decided_) return;
  // Asked for as the stopped load was: it vouches only if that one did.
  load_own_later(OwnLoad::Url, std::move(own_load_decided_->uri), 0, own_load_decided_->asked);
  own_load_decided_.reset();
}

void GtkShellWebView::load_own_later(OwnLoad kind, std::string uri, guint delay_ms,
                                     UserAsked asked) {
  struct Later {
    GtkShellWebView* view;
    OwnLoad kind;
    std::string uri;
    UserAsked asked;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        webkit_web_view_load_uri(later->view->view_.get(), later->uri.c_str());
        later->view->remember_own_load(later->kind, later->uri, later->asked);
        return G_SOURCE_REMOVE;
      },
      new Later{this, kind, std::move(uri), asked}, [](gpointer data) { delete static_cast<Later*>(data); });
}

void GtkShellWebView::remember_user_navigation(const std::string& uri) {
  gint64 now = g_get_monotonic_time();
  while (!user_navigations_.empty() &&
         (user_navigations_.size() >= kUserNavigationsKept ||
          now - user_navigations_.front().at > kUserNavigationLifeUs))
    user_navigations_.pop_front();
  user_navigations_.push_back({uri, now});
}

bool GtkShellWebView::take_user_navigation(const std::string& uri) {
  gint64 now = g_get_monotonic_time();
  for (auto it = user_navigations_.begin(); it != user_navigations_.end(); ++it) {
    if (it->uri != uri) continue;
    bool fresh = now - it->at <= kUserNavigationLifeUs;
    user_navigations_.erase(it);
    return fresh;
  }
  return false;
}

void GtkShellWebView::decide_response(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  bool attachment = false;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    char* disposition = nullptr;
    if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
      attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
      g_free(disposition);
    }
  }
  std::string uri;
  WebKitURIRequest* r = webkit_response_policy_decision_get_request(decision);
  if (const char* text = r ? webkit_uri_request_get_uri(r) : nullptr) uri = text;
  // The navigation has its answer: it no longer vouches for a download of its URL. A new top
  // document ends what the user started on the one before.
  bool user_initiated = take_user_navigation(uri);
  if (webkit_response_policy_decision_is_main_frame_main_resource(decision))
    user_navigations_.clear();
  if (attachment || !webkit_response_policy_decision_is_mime_type_supported(decision)) {
    // A download: the handler gets it with the server's file name and whether the user asked
    // for it, and WebKit neither shows nor downloads it. Being the main frame's answer says
    // nothing: a frame may move the page it is in.
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    guint status = webkit_uri_response_get_status_code(response);
    if (SOUP_STATUS_IS_CLIENT_ERROR(status) || SOUP_STATUS_IS_SERVER_ERROR(status)) {
      // An error answer with nothing to show (a proxy that refuses the tunnel answers 403 with
      // an empty body) is a failed load, never a file. The engine then ends the load as
      // interrupted by the policy, which says nothing of why: the failure is reported here.
      // A frame's error answer is the frame's own affair.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return;
      LoadFailure failure;
      failure.failing_url = uri;
      failure.kind = LoadFailureKind::Unreachable;
      failure.domain = "HTTP";
      failure.code = static_cast<int>(status);
      failure.message = "the server answered with an error and no page";
      failure.provisional = true;
      if (options_.load_failure_handler) options_.load_failure_handler(*this, failure);
      return;
    }
    DownloadRequest request;
    request.url = uri;
    if (const char* name = webkit_uri_response_get_suggested_filename(response))
      request.suggested_filename = name;
    request.user_initiated = user_initiated;
    if (options_.download_handler) options_.download_handler(*this, request);
    return;
  }
  webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
}

gboolean GtkShellWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      if (self->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision), false))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // A link with a target of its own. Offered to the hooks, which may send the view there; a
      // new window is never opened.
      self->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision), true);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      self->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      return TRUE;
  }
  return FALSE;
}

void GtkShellWebView::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                               WebKitURIRequest*, gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  if (!self->started_pending_ || webkit_web_view_get_main_resource(view) != resource) return;
  self->flush_started(webkit_web_resource_get_uri(resource));
}

GtkWidget* GtkShellWebView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // A script's window.open asks for a web view here, with no policy decision before it: the
  // same offer to the hooks, and no web view.
  auto* self = static_cast<GtkShellWebView*>(data);
  self->app_.allow_navigation(*self, self->request_of(action, true));
  return nullptr;
}

// ---------------------------------------------------------------- page loads

void GtkShellWebView::flush_started(const char* provisional_uri) {
  if (!started_pending_) return;
  started_pending_ = false;
  if (started_idle_) {
    g_source_remove(started_idle_);
    started_idle_ = 0;
  }
  const char* raw = provisional_uri ? provisional_uri : webkit_web_view_get_uri(view_.get());
  std::string uri = raw ? raw : "";
  set_current_url(uri);
  if (app_.hooks().on_page_load) app_.hooks().on_page_load(app_, *this, PageLoadEvent::Started, uri);
}

void GtkShellWebView::on_notify_uri(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  const char* uri = webkit_web_view_get_uri(self->view_.get());
  self->set_current_url(uri ? std::optional<std::string>(uri) : std::nullopt);
  self->flush_started();
  // Same-document changes (history.pushState, fragments) move the committed document's URL.
  if (uri && !self->provisional_ && !webkit_web_view_is_loading(self->view_.get()))
    self->set_committed_url(uri);
}

void GtkShellWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  if (event != WEBKIT_LOAD_STARTED) self->flush_started();
  const char* raw = webkit_web_view_get_uri(view);
  std::string uri = raw ? raw : "";
  const auto& hooks = self->app_.hooks();
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Our own loads are decided before their load starts; what is left is stale and must
      // not let a later navigation of the page through undecided.
      self->own_loads_.clear();
      // The decided own load, now under way, can still be stopped by a navigation of the page
      // until it commits.
      if (!(self->own_load_decided_ && self->own_load_decided_->uri == uri))
        self->own_load_decided_.reset();
      self->provisional_ = true;
      self->load_failed_ = false;
      // For a navigation the page starts, WebKit moves the view's URI to the new page only
      // when it commits: the event waits for the main resource's request, which names the
      // page being loaded (or for the next load event, or a short time-out).
      self->flush_started();
      self->started_pending_ = true;
      self->started_idle_ = g_timeout_add(
          250,
          [](gpointer data) -> gboolean {
            auto* v = static_cast<GtkShellWebView*>(data);
            v->started_idle_ = 0;
            v->flush_started();
            return G_SOURCE_REMOVE;
          },
          self);
      break;
    case WEBKIT_LOAD_REDIRECTED:
      self->set_current_url(uri);
      break;
    case WEBKIT_LOAD_COMMITTED:
      self->provisional_ = false;
      self->own_load_decided_.reset();
      self->set_committed_url(uri);
      self->set_current_url(uri);
      break;
    case WEBKIT_LOAD_FINISHED:
      self->provisional_ = false;
      // WebKit ends a failed load with FINISHED as well; that is no finished page.
      if (self->load_failed_) {
        self->load_failed_ = false;
        break;
      }
      if (hooks.on_page_load) hooks.on_page_load(self->app_, *self, PageLoadEvent::Finished, uri);
      break;
  }
}

gboolean GtkShellWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri,
                                         GError* error, gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  self->flush_started();
  // The engine ends the load as finished next, failed or given up.
  self->load_failed_ = true;
  // A load stopped by a page's navigation is asked for again if that navigation is refused;
  // one that failed for itself is recovery's affair.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    self->own_load_decided_.reset();
  LoadFailure failure;
  failure.domain = error ? g_quark_to_string(error->domain) : "";
  failure.code = error ? error->code : 0;
  auto kind = load_failure_kind(failure.domain, failure.code);
  if (!kind) return TRUE;
  failure.kind = *kind;
  failure.failing_url = uri ? uri : "";
  failure.message = error && error->message ? error->message : "";
  failure.provisional = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
  if (self->options_.load_failure_handler) self->options_.load_failure_handler(*self, failure);
  // No built-in error page: the view keeps what it showed, as the application expects.
  return TRUE;
}

// A web process that crashed, ran out of memory or was killed loses the page: the view is told,
// and its load-failure handler gets a failed load of what the view showed.
void GtkShellWebView::on_web_process_terminated(WebKitWebView* view,
                                                WebKitWebProcessTerminationReason reason,
                                                gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  ProcessEnd end = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? ProcessEnd::OutOfMemory
                                                                       : ProcessEnd::Crashed;
  if (self->options_.process_ended_handler) self->options_.process_ended_handler(*self, end);
  const char* uri = webkit_web_view_get_uri(view);
  if (self->options_.load_failure_handler)
    self->options_.load_failure_handler(*self, process_ended_failure(uri ? uri : "", end));
}

// An element of the page goes full screen: the engine's own handler makes the window full screen
// and the view stays where the window's layout put it.
gboolean GtkShellWebView::on_enter_fullscreen(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  if (self->options_.fullscreen_handler) self->options_.fullscreen_handler(*self, true);
  return FALSE;
}

// Escape, the page itself, a navigation or a new web process take the element out of full
// screen.
gboolean GtkShellWebView::on_leave_fullscreen(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  if (self->options_.fullscreen_handler) self->options_.fullscreen_handler(*self, false);
  return FALSE;
}

gboolean GtkShellWebView::on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri,
                                                         GTlsCertificate* certificate,
                                                         GTlsCertificateFlags errors,
                                                         gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  self->flush_started();
  self->load_failed_ = true;
  std::string failing = uri ? uri : "";
  std::string host = host_of(failing);
  if (certificate && !host.empty() && self->app_.trusts_dev_certificate(certificate, host)) {
    g_autofree char* pem = nullptr;
    g_object_get(certificate, "certificate-pem", &pem, nullptr);
    std::string key = host + "\n" + (pem ? pem : "");
    // The engine carries the trust to its network process on a channel of its own, so the
    // load asked for right after it may still meet the old trust: a few retries, each a little
    // later, then the failure stands.
    int& retries = self->trust_retries_[key];
    if (retries < kTrustRetries) {
      if (retries == 0)
        webkit_web_context_allow_tls_certificate_for_host(self->app_.context(), certificate,
                                                          host.c_str());
      ++retries;
      self->load_own_later(OwnLoad::TrustRetry, failing, kTrustRetryStepMs * (retries - 1));
      return TRUE;
    }
  }
  LoadFailure failure;
  failure.failing_url = failing;
  failure.kind = LoadFailureKind::Secure;
  failure.domain = "GTlsError";
  failure.code = G_TLS_ERROR_BAD_CERTIFICATE;
  failure.message = certificate_flags_text(errors);
  failure.provisional = true;
  if (self->options_.load_failure_handler) self->options_.load_failure_handler(*self, failure);
  return TRUE;
}

// ---------------------------------------------------------------- downloads and window drag

namespace {

struct DownloadHandover {
  GtkShellWebView* view;
  bool user_initiated;
  bool done = false;
};

void deliver_download(WebKitDownload* download, DownloadHandover* handover, const char* suggested) {
  if (handover->done) return;
  handover->done = true;
  DownloadRequest request;
  if (WebKitURIRequest* r = webkit_download_get_request(download))
    if (const char* uri = webkit_uri_request_get_uri(r)) request.url = uri;
  if (suggested) request.suggested_filename = suggested;
  request.user_initiated = handover->user_initiated;
  // The web view never downloads by itself.
  webkit_download_cancel(download);
  GtkShellWebView& view = *handover->view;
  if (view.options().download_handler) view.options().download_handler(view, request);
}

}  // namespace

void GtkShellWebView::hand_over_download(WebKitDownload* download) {
  // WebKit knows the server's file name once the response is in: the download is handed over
  // then and cancelled, before its body is written anywhere. Whether the user clicked is known
  // only now: the link's navigation was the last thing the shell saw of it.
  std::string uri;
  if (WebKitURIRequest* r = webkit_download_get_request(download))
    if (const char* text = webkit_uri_request_get_uri(r)) uri = text;
  auto* handover = new DownloadHandover{this, take_user_navigation(uri)};
  g_signal_connect_data(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
        deliver_download(d, static_cast<DownloadHandover*>(data), suggested);
        return TRUE;
      }),
      handover, [](gpointer data, GClosure*) { delete static_cast<DownloadHandover*>(data); },
      GConnectFlags(0));
  // A download that fails before its response still reaches the handler once.
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer data) {
                     deliver_download(d, static_cast<DownloadHandover*>(data), nullptr);
                   }),
                   handover);
}

void GtkShellWebView::on_window_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                        gpointer data) {
  auto* self = static_cast<GtkShellWebView*>(data);
  // Only the application's own local page may move the window, never a remote one.
  if (!self->app_.is_local_scheme(scheme_of(self->committed_url().value_or("")))) return;
  // A decorated window has a title bar of its own for that; the toolbar then moves nothing.
  if (gtk_window_get_decorated(self->window_.gtk_window())) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  g_autofree char* command = jsc_value_to_string(value);
  std::string_view c = command ? command : "";
  if (c == "start-dragging") {
    self->window_.start_drag();
  } else if (c == "toggle-maximize") {
    self->window_.toggle_maximize();
  }
}

}  // namespace qiv::shell::gtk
