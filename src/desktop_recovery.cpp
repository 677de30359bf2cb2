#include "desktop_recovery.h"

#include <utility>

#include "desktop_service.h"

namespace qiv {

namespace {

// Bot-challenge services: the domain itself or any host below it.
constexpr std::string_view kChallengeDomains[] = {"challenges.cloudflare.com", "hcaptcha.com"};

struct CaptchaPage {
  std::string_view host;
  std::string_view path_prefix;
};
constexpr CaptchaPage kCaptchaPages[] = {{"www.google.com", "/recaptcha/"},
                                         {"www.recaptcha.net", "/recaptcha/"}};

// The character before the suffix must be a dot, otherwise "nothcaptcha.com" would pass as a
// subdomain. For "js.hcaptcha.com" the sizes are 15 and 12, so index 2 is checked and holds the
// dot.
bool host_matches_domain(std::string_view host) {
  for (auto domain : kChallengeDomains) {
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

bool is_recaptcha_url(std::string_view host, const Url& url) {
  for (const auto& page : kCaptchaPages) {
    if (host == page.host && url.path().starts_with(page.path_prefix)) return true;
  }
  return false;
}

}  // namespace

std::string_view navigation_failure_kind_text(NavigationFailureKind kind) {
  switch (kind) {
    case NavigationFailureKind::Offline: return "offline";
    case NavigationFailureKind::Timeout: return "timeout";
    case NavigationFailureKind::Unreachable: return "unreachable";
    case NavigationFailureKind::Secure: return "secure";
    case NavigationFailureKind::Crashed: return "crashed";
  }
  return "unreachable";
}

void handle_navigation_failure(shell::Application&, const NavigationFailure&) {}

void handle_page_error(shell::Application&, shell::WebView&, const Url&) {}

void handle_network_failure(shell::Application&, shell::WebView&, const Url&) {}

void handle_network_online(shell::Application&, shell::WebView&, const Url&) {}

void report_page_failure(shell::Application&, shell::WebView&, std::string_view) {}

OriginProbeResult probe_public_origin(shell::Application&) { return OriginProbeResult::Reachable; }

void note_page_load_started(shell::Application&, shell::WebView&) {}

void mark_recovery_restored(shell::Application& app, const RestoreRule& rule) {
  auto& recovery = app.states().state<DesktopRecoveryState>();
  auto restored = recovery.record.with_locked([&](RecoveryRecord& record) { return rule(record); });
  if (restored) recovery.state_changed.notify_all();
}

std::optional<RestoredRecovery> take_restorable_failure(RecoveryRecord& record) {
  bool shows_page_error = record.http_status && record.page_error_shown;
  if (shows_page_error || !(record.active || record.exhausted)) return std::nullopt;
  RestoredRecovery restored{record.attempt, record.reason};
  record.active = false;
  record.exhausted = false;
  record.page_error_shown = false;
  record.page_reloading = false;
  record.attempt = 0;
  record.code.reset();
  record.http_status.reset();
  ++record.generation;
  return restored;
}

std::optional<RestoredRecovery> take_restorable_failure_without_status(RecoveryRecord& record) {
  if (record.http_status || !(record.active || record.exhausted)) return std::nullopt;
  RestoredRecovery restored{record.attempt, record.reason};
  record.active = false;
  record.exhausted = false;
  record.code.reset();
  record.http_status.reset();
  record.page_error_shown = false;
  record.page_reloading = false;
  ++record.generation;
  return restored;
}

bool reload_after_page_error(shell::Application&, shell::WebView&, const std::optional<Url>&) {
  return false;
}

bool restart_recovery_for_failure(shell::Application&, shell::WebView&,
                                  const std::optional<Url>&) {
  return false;
}

void start_manual_recovery(shell::Application&, shell::WebView&, std::string_view, const Url&) {}

Url recovery_target_for_webview(shell::Application& app, shell::WebView& view) {
  auto current = current_webview_url(app, view);
  if (current && is_service_origin_url(*current)) return current->without_fragment();
  return public_root_url();
}

bool is_challenge_navigation_url(const Url& url) {
  // These two are accepted first because they would fail the https test below. Everything else
  // needs https, no explicit port, no user name or password, and a host from one of the two lists.
  if (url.href() == "about:srcdoc" || url.href() == "about:blank") return true;
  if (url.scheme() != "https" || url.port()) return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  auto host = url.host();
  if (!host) return false;
  return host_matches_domain(*host) || is_recaptcha_url(*host, url);
}

}  // namespace qiv
