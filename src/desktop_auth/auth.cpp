#include "desktop_auth/auth.h"

#include <chrono>

#include "build_settings.h"
#include "desktop_events.h"
#include "desktop_service.h"

namespace qiv {

namespace {

constexpr std::string_view kUserCenterHost = QIV_USER_CENTER_HOST;
// The outside identity provider and the accounts host of its video site.
constexpr std::string_view kProviderDomain = "google.com";
constexpr std::string_view kProviderAccountsHost = "accounts.google.com";
constexpr std::string_view kVideoSiteAccountsHost = "accounts.youtube.com";

constexpr auto kProviderAttemptLifetime = std::chrono::seconds(900);

bool plain_https(const Url& url) {
  return url.scheme() == "https" && !url.port() && url.username().empty() &&
         url.password().empty() && url.host().has_value();
}

bool on_user_center(const Url& url) { return plain_https(url) && *url.host() == kUserCenterHost; }

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Scheme, host, path "" or "/", and nothing else in the authority or after the query.
bool bare_link_of(const Url& url, std::string_view scheme, std::string_view host) {
  if (url.scheme() != scheme) return false;
  auto h = url.host();
  if (!h || *h != host) return false;
  if (!url.path().empty() && url.path() != "/") return false;
  if (url.port() || !url.username().empty() || !url.password().empty()) return false;
  return !url.fragment().has_value();
}

}  // namespace

std::string_view auth_state_name(AuthState state) {
  switch (state) {
    case AuthState::Opening: return "opening";
    case AuthState::Waiting: return "waiting";
    case AuthState::Finishing: return "finishing";
    case AuthState::Complete: return "complete";
    case AuthState::Failed: return "failed";
  }
  return "failed";
}

bool is_valid_auth_ticket(std::string_view text) {
  if (text.size() < 32 || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> keep_canonical_nonce(std::optional<std::string_view> text) {
  if (!text || text->size() != 36) return std::nullopt;
  for (size_t i = 0; i < 36; ++i) {
    char c = (*text)[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !is_hex_lower(c)) return std::nullopt;
  }
  if ((*text)[14] != '4') return std::nullopt;
  return std::string(*text);
}

std::optional<AuthProof> parse_auth_proof_url(const Url& url, std::string_view kind) {
  if (!bare_link_of(url, "qiv-video-action", kind)) return std::nullopt;
  std::optional<std::string> ticket, nonce;
  for (auto& [key, value] : form_urlencoded_parse(url.query().value_or(""))) {
    std::optional<std::string>* slot = key == "ticket"  ? &ticket
                                       : key == "nonce" ? &nonce
                                                        : nullptr;
    if (!slot || slot->has_value()) return std::nullopt;
    *slot = std::move(value);
  }
  if (!ticket || !nonce || !is_valid_auth_ticket(*ticket)) return std::nullopt;
  if (!keep_canonical_nonce(*nonce)) return std::nullopt;
  return AuthProof{std::move(*ticket), std::move(*nonce)};
}

std::optional<AuthReturnLink> parse_auth_return_link(const Url& url) {
  if (!bare_link_of(url, DEEP_LINK_SCHEME_NAME, "auth-return")) return std::nullopt;
  std::optional<std::string> target, ticket, user_ticket;
  for (auto& [key, value] : form_urlencoded_parse(url.query().value_or(""))) {
    std::optional<std::string>* slot = key == "url"           ? &target
                                       : key == "ticket"      ? &ticket
                                       : key == "user_ticket" ? &user_ticket
                                                              : nullptr;
    if (!slot || slot->has_value()) return std::nullopt;
    *slot = std::move(value);
  }
  if (!ticket || !is_valid_auth_ticket(*ticket)) return std::nullopt;
  if (user_ticket && !is_valid_auth_ticket(*user_ticket)) return std::nullopt;
  if (!target) return std::nullopt;
  auto parsed = Url::parse(*target);
  if (!parsed || !is_service_origin_url(*parsed)) return std::nullopt;
  return AuthReturnLink{std::move(*parsed), std::move(*ticket), std::move(user_ticket)};
}

bool is_third_party_login_start_url(const Url& url) {
  return on_user_center(url) && without_trailing_slashes(url.path()) == "/api/auth/google/login";
}

bool is_third_party_sign_in_host(const Url& url) {
  if (!plain_https(url)) return false;
  std::string_view host = *url.host();
  if (host == kProviderDomain || host == kVideoSiteAccountsHost) return true;
  return host.size() > kProviderDomain.size() && host.ends_with(kProviderDomain) &&
         host[host.size() - kProviderDomain.size() - 1] == '.';
}

bool is_provider_rejected_page(const Url& url) {
  if (!is_third_party_sign_in_host(url) || *url.host() != kProviderAccountsHost) return false;
  std::string_view path = without_trailing_slashes(url.path());
  if (path.starts_with("/signin/oauth/error")) return true;
  if (!path.starts_with("/signin/") && !path.starts_with("/v3/signin/")) return false;
  return path.ends_with("/rejected") || path.find("deniedsigninrejected") != std::string_view::npos;
}

bool is_native_session_page_url(const Url& url) {
  return on_user_center(url) && url.path() == "/auth/native-session" && !url.query() &&
         !url.fragment();
}

void release_user_center_injection(std::optional<PendingRedemption>& stored,
                                   const PendingRedemption& copy) {
  if (!stored || stored->ticket != copy.ticket || stored->nonce != copy.nonce) return;
  if (stored->user_center && stored->user_center_injected) stored->user_center_injected = false;
}

void release_desktop_session_injection(std::optional<PendingRedemption>& stored,
                                       const PendingRedemption& copy) {
  if (!stored || stored->ticket != copy.ticket || stored->nonce != copy.nonce) return;
  if (stored->desktop_session_injected == 1) stored->desktop_session_injected = 0;
}

bool is_third_party_attempt_fresh(shell::Application& app, MonoTime now) {
  return app.states().state<DesktopState>().sign_in.with_locked([&](SignInRecords& records) {
    if (!records.third_party_sign_in) return false;
    return now - records.third_party_sign_in->started_at < kProviderAttemptLifetime;
  });
}

void publish_auth_state(shell::Application& app, AuthState state) {
  Json detail = Json::object();
  detail["state"] = std::string(auth_state_name(state));
  send_page_event(app, "desktop-chrome", "qiv-video-desktop-auth", std::move(detail));
}

// ---------------------------------------------------------------- flows not built yet

bool intercept_login_navigation(shell::Application&, const Url&) { return false; }

void accept_auth_return(shell::Application&, const AuthReturnLink&, bool) {}

void handle_auth_proof(shell::Application&, shell::WebView&, std::string_view, const AuthProof&) {}

void start_sign_in_for_path(shell::Application&, shell::WebView&, std::string_view) {}

Url login_return_target(const Url&) { return public_root_url(); }

std::optional<Url> build_embedded_sign_in_url(const Url&) { return std::nullopt; }

void open_sign_in_url(shell::Application&, shell::WebView&, const Url&, const Url&) {}

void watch_third_party_sign_in(shell::Application&, uint64_t) {}

void cancel_third_party_sign_in(shell::Application&, shell::WebView&) {}

std::optional<std::string> build_desktop_session_redemption_script(const PendingRedemption&) {
  return std::nullopt;
}

std::optional<std::string> build_user_center_redemption_script(const PendingRedemption&) {
  return std::nullopt;
}

}  // namespace qiv
