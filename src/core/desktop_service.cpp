/*
 * Decides whether a URL belongs to the public origin and whether "main" holds a document from it,
 * and builds the User-Agent. The root URL and its host are worked out once and kept in
 * function-local statics, which the origin test compares against.
 */
#include "core/desktop_service.h"

#include <sys/utsname.h>

#include <cstdio>

#include "base/expect.h"
#include "build_settings.h"
#include "core/desktop_state.h"
#include "desktop_actions/views.h"

namespace qiv {

const char* const PUBLIC_ROOT = QIV_PUBLIC_ROOT;

const Url& public_root_url(std::string_view message) {
  // A failed parse is kept too, so every later call would fail with its own message.
  static const std::optional<Url> parsed = Url::parse(QIV_PUBLIC_ROOT);
  if (!parsed) fail_fast(message);
  return *parsed;
}

std::string_view public_host() {
  static const std::string host = [] {
    std::string_view root = QIV_PUBLIC_ROOT;
    auto host = public_root_url().host();
    // Stricter than parsing: a root without its trailing slash parses but fails here.
    expect(root.starts_with("https://") && root.ends_with('/') && host && !host->empty(),
           "PUBLIC_ROOT must be a valid URL");
    return std::string(*host);
  }();
  return host;
}

bool is_service_origin_url(const Url& url) {
  if (url.scheme() != "https") return false;
  auto host = url.host();
  if (!host || *host != public_host()) return false;
  // The parser drops a scheme's default port, so ":443" passes here while ":8443" is refused.
  if (url.port()) return false;
  return url.username().empty() && url.password().empty();
}

namespace {

std::optional<Url> parsed_view_url(shell::Application& app, const shell::WebView& view,
                                   std::optional<std::string> (shell::WebView::*which)() const) {
  // Only "main" waits for its first load; other views are asked at once.
  if (is_view(view, View::Main) &&
      !app.states().state<DesktopState>().main_load_started.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  auto text = (view.*which)();
  if (!text || text->empty()) return std::nullopt;
  return Url::parse(*text);
}

}  // namespace

std::optional<Url> current_webview_url(shell::Application& app, const shell::WebView& view) {
  return parsed_view_url(app, view, &shell::WebView::current_url);
}

std::optional<Url> committed_webview_url(shell::Application& app, const shell::WebView& view) {
  return parsed_view_url(app, view, &shell::WebView::committed_url);
}

shell::WebView* main_on_public_origin(shell::Application& app) {
  auto* main = find_view(app, View::Main);
  if (!main) return nullptr;
  // The committed URL counts, not the current one: while a load towards the public origin has only
  // started, the previous document would still receive the script.
  auto url = committed_webview_url(app, *main);
  return url && is_service_origin_url(*url) ? main : nullptr;
}

SystemVersion system_version() {
  SystemVersion v;
  struct utsname name {};
  // Scanning stops at the first mismatch, so "6.1-rc2" gives 6.1.0; if uname fails, the result is
  // 0.0.0.
  if (::uname(&name) == 0) {
    // "6.1.0-18-amd64" → 6.1.0; missing parts stay 0.
    std::sscanf(name.release, "%d.%d.%d", &v.major, &v.minor, &v.patch);
  }
  return v;
}

std::string build_desktop_user_agent(std::string_view app_version, SystemVersion s) {
  // The architecture is fixed text, not read from uname.
  std::string ua = "Mozilla/5.0 (Qiv Video Desktop; Linux/";
  ua += std::to_string(s.major) + "." + std::to_string(s.minor) + "." + std::to_string(s.patch);
  ua += "; x86_64; desktop/";
  ua += app_version;
  ua += ") QivVideoDesktop/";
  ua += app_version;
  return ua;
}

std::string build_desktop_user_agent(std::string_view app_version) {
  return build_desktop_user_agent(app_version, system_version());
}

}  // namespace qiv
