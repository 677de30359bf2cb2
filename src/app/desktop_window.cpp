#include "app/desktop_window.h"

#include <cmath>

#include "app_config.h"
#include "base/expect.h"
#include "build_settings.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_actions/views.h"
#include "desktop_download/manager.h"
#include "features/desktop_appearance.h"
#include "features/desktop_layout.h"
#include "features/desktop_local_views.h"
#include "features/desktop_reset.h"
#include "page_assets.h"
#include "policy/desktop_navigation.h"

namespace qiv {

// ---------------------------------------------------------------- local page scheme

shell::SchemeResponse local_page_response(std::string_view uri) {
  // The path without the query: empty without a scheme and path, "/" for a scheme with an
  // empty path, otherwise up to the first "?" (or "#").
  std::string_view path;
  auto colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  auto end = rest.find_first_of("?#");
  path = rest.substr(0, end);
  if (path.empty() && colon != std::string_view::npos) path = "/";

  shell::SchemeResponse response;
  if (path == "/") {
    response.status = 200;
    response.reason = "OK";
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    response.body = std::string(page_assets::local_page_document());
    expect(response.body.size() == 446, "valid desktop chrome response");
  } else {
    response.status = 404;
    response.reason = "Not Found";
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    response.body = "Not found";
  }
  return response;
}

void serve_local_page(const shell::SchemeRequest& request,
                      std::function<void(shell::SchemeResponse)> respond) {
  respond(local_page_response(request.uri));
}

// ---------------------------------------------------------------- page script

std::string fill_page_script(std::string_view tpl, std::string_view token_json,
                             std::string_view settings_json, std::string_view version_json,
                             std::string_view appearance_json, std::string_view role_json) {
  // Replaces each quoted placeholder once, in order, scanning the template itself: a value
  // can never be taken for a later placeholder.
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"\"__QIV_NATIVE_TOKEN__\"", token_json},
      {"\"__QIV_DOWNLOAD_SETTINGS__\"", settings_json},
      {"\"__QIV_DESKTOP_VERSION__\"", version_json},
      {"\"__QIV_DESKTOP_APPEARANCE__\"", appearance_json},
      {"\"__QIV_DESKTOP_ROLE__\"", role_json},
  };
  std::string out;
  out.reserve(tpl.size() + 1024);
  size_t pos = 0;
  for (auto [placeholder, value] : fills) {
    auto at = tpl.find(placeholder, pos);
    expect(at != std::string_view::npos, "desktop page script placeholders must be in order");
    out.append(tpl.substr(pos, at - pos));
    out.append(value);
    pos = at + placeholder.size();
  }
  out.append(tpl.substr(pos));
  return out;
}

std::string build_desktop_page_script(shell::Application& app, std::string_view role) {
  const auto& tokens = app.states().state<ActionTokens>();
  const std::string& token = role == "content" ? tokens.content : tokens.local;
  return fill_page_script(page_assets::desktop_page_script(), json_quote(token),
                          to_compact_json(current_download_settings_json(app)),
                          json_quote(app.package_info().version),
                          to_compact_json(build_appearance_json(app)), json_quote(role));
}

// ---------------------------------------------------------------- window

namespace {

shell::WebViewOptions local_view_options(shell::Application& app, View view,
                                         std::string_view role, const std::string& user_agent,
                                         shell::NavigationFilter filter) {
  shell::WebViewOptions options;
  options.label = view_label(view);
  options.url = LOCAL_PAGE_URL;
  options.user_agent = user_agent;
  options.transparent = true;
  // The local token unlocks every action: its script goes into the local document only.
  options.scripts.push_back({build_desktop_page_script(app, role), {"qiv-video://localhost"}});
  options.filter = std::move(filter);
  options.process_ended_handler = [&app](shell::WebView& view, shell::ProcessEnd reason) {
    handle_local_process_ended(app, view, reason);
  };
  return options;
}

}  // namespace

Result<void> create_main_window(shell::Application& app,
                                std::optional<std::filesystem::path> pending_reset) {
  const WindowEntry* entry =
      build_app_config_on_large_stack().window(std::string(MAIN_WINDOW_LABEL));
  if (!entry) return Err{std::string("window not found")};
  WindowEntry copy = *entry;
  if (pending_reset) {
    expect(Url::parse("about:blank").has_value(), "about:blank must be a valid URL");
    copy.url = "about:blank";
  }
  // No native glass on this platform: the pages draw the material from the start.
  fall_back_to_css_material(app);

  std::string content_script = build_desktop_page_script(app, "content");
  std::string user_agent = build_desktop_user_agent(app.package_info().version);

  // The window itself stays opaque: with the page-drawn material there is nothing for a
  // transparent window to show through, and its solid colour is what the views sit on.
  auto window = app.create_window({copy.label, copy.title, copy.inner_size, copy.min_inner_size,
                                   copy.center, /*transparent=*/false, copy.background});
  if (!window) return Err{window.error()};
  shell::Window& win = **window;

  shell::WebViewOptions main;
  main.label = view_label(View::Main);
  main.url = copy.url;
  main.user_agent = user_agent;
  main.transparent = true;
  main.back_forward_gestures = true;
  // The content token is only ever put into pages of the public origin: this script by the
  // engine's origin list, every event by `evaluate_in_public_content`.
  main.scripts.push_back({std::move(content_script), {public_root_url().origin()}});
  if (pending_reset) main.scripts.push_back({std::string(reset_spinner_script()), {}});
  main.download_handler = [&app](shell::WebView& view, const shell::DownloadRequest& request) {
    handle_webview_download(app, view, request);
  };
  main.load_failure_handler = [&app](shell::WebView& view, const shell::LoadFailure& failure) {
    report_navigation_failure(app, view, failure);
  };
  // A page's element leaves full screen also where the page cannot say so (a new document, a
  // web process that ended): the layout follows the engine then.
  main.fullscreen_handler = [&app](shell::WebView&, bool active) {
    if (!active) set_content_fullscreen(app, false);
  };
  main.process_ended_handler = [&app](shell::WebView&, shell::ProcessEnd) {
    set_content_fullscreen(app, false);
  };
  win.add_webview(std::move(main));

  expect(Url::parse(LOCAL_PAGE_URL).has_value(), "desktop chrome URL must be valid");
  auto chrome = local_view_options(app, View::Chrome, "chrome", user_agent,
                                   [&app](shell::WebView& v, const shell::NavigationRequest& r) {
                                     return filter_chrome_navigation(app, v, r);
                                   });
  chrome.allow_window_drag = true;
  expect(Url::parse(LOCAL_PAGE_URL).has_value(), "desktop sidebar URL must be valid");
  auto sidebar = local_view_options(app, View::Sidebar, "sidebar", user_agent,
                                    [&app](shell::WebView& v, const shell::NavigationRequest& r) {
                                      return filter_sidebar_navigation(app, v, r);
                                    });
  // The two local views show the same trusted local page: one web process serves both, while
  // the content view, which shows the site, keeps a process of its own.
  sidebar.share_process_with = view_label(View::Chrome);

  // First placement of the local views, before the layout pass takes over.
  shell::Size inner = win.inner_size();
  double s = win.scale_factor();
  double toolbar = std::max(1.0, std::round(56 * s)) / s;
  double sidebar_width =
      std::min(std::max(inner.width * s - 1, 1.0), std::max(std::round(236 * s), 1.0)) / s;
  chrome.bounds = {0, 0, inner.width, toolbar};
  sidebar.bounds = {0, toolbar, sidebar_width, std::max(inner.height - toolbar, 1.0 / s)};
  win.add_webview(std::move(chrome));
  win.add_webview(std::move(sidebar));

  apply_window_material(app);
  win.on_resized([&app] { layout_webviews(app); });
  win.on_focus_changed([&app](bool focused) {
    if (focused) broadcast_appearance(app);
  });
  win.on_fullscreen_changed([&app](bool fullscreen) {
    if (!fullscreen) window_left_fullscreen(app);
  });

  if (!pending_reset) {
    if (auto restored = win.restore_state(); !restored)
      log_error("failed to restore the desktop window state: ", restored.error());
  } else {
    app.clear_website_data([](Result<void> cleared) {
      if (!cleared) log_error("startup WebView data reset fallback failed: ", cleared.error());
    });
    start_finish_pending_reset(app, *pending_reset);
  }
  layout_webviews(app);
  win.show();
  run_delayed_relayout(app);
  return {};
}

}  // namespace qiv
