#pragma once
// The URL rules of sign-in, all pure functions of parsed URLs: the sign-in pages and where a
// sign-in returns to, the embedded sign-in URL and the paused sign-in page, the user center's
// and the outside provider's pages, the browser sign-in's challenge rewrite, and the deep-link
// return with its ticket and nonce rules. Every predicate answers false for a URL it cannot
// judge; a builder gives nothing when an intermediate URL does not parse.
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace qiv {

// The application's one deep-link scheme: the sign-in returns through it.
inline constexpr std::string_view DEEP_LINK_SCHEME_NAME = "com.bemtaro.mobile";
inline constexpr std::string_view DEEP_LINK_HOST = "auth-return";
// The deep-link key of the embedded sign-in's state: a random value made for one sign-in, which
// the service hands back with the link unchanged, so that only the sign-in the application
// opened can answer it.
inline constexpr std::string_view SIGN_IN_STATE_KEY = "state";

// The hosts by role: build settings beside PUBLIC_ROOT.
std::string_view user_center_host();
std::string_view provider_domain();
std::string_view provider_accounts_host();
std::string_view video_site_accounts_host();
// "https://" + the public host, without a trailing "/".
std::string public_origin_text();
// "https://" + the user-center host.
std::string user_center_origin_text();

// --- sign-in pages and return targets ---

// On the public origin, with the path (trailing "/" removed) "/bemtaro2/api/frontend/login",
// "/auth/login" or "/login".
bool is_login_page_url(const Url& url);
// The page a sign-in returns to, never a sign-in page: the URL itself, the `next` (else
// `frontend_url`) of a sign-in page one level deep, or the public root.
Url resolve_sign_in_return_target(const Url& url);
// For a service login URL: the first `next` that is an absolute public-origin URL, resolved.
Url login_return_target(const Url& login_url);
// The paused sign-in page for a return target: /login?paused=1&next=<path and query>.
Url build_sign_in_page_url(const Url& url);
// The service login URL that ends in the application's deep link, which carries `state`; none
// off the public origin.
std::optional<Url> build_embedded_sign_in_url(const Url& target, std::string_view state);
// A fresh state for one embedded sign-in: 32 lower-case hexadecimal digits from the system's
// random source.
std::string new_sign_in_state();
std::optional<Url> keep_public_origin_url(std::optional<Url> url);

// --- the user center and the provider ---

// https on the user-center host, path "/api/auth/google/login" (trailing "/" ignored).
bool is_third_party_login_start_url(const Url& url);
// https on the provider's domain or below it, or on its video site's accounts host.
bool is_third_party_sign_in_host(const Url& url);
// The provider's page that refuses a sign-in inside an embedded browser.
bool is_provider_rejected_page(const Url& url);
// https on the user-center host, exactly "/auth/native-session", no query, no fragment.
bool is_native_session_page_url(const Url& url);
// https://<user-center host>/auth/native-session
Url native_session_page_url();

// --- the browser sign-in's challenge ---

// 64 lower-case hexadecimal digits: two random version 4 UUIDs in their simple form.
std::string generate_sign_in_verifier();
// base64url (no padding) of the SHA-256 of the verifier's ASCII bytes: 43 characters.
std::string derive_sign_in_challenge(std::string_view verifier);
// The provider-login URL with `native_session_challenge` = challenge appended to its one
// `callback`, when that callback is the user center's authorization endpoint; none otherwise.
std::optional<Url> rewrite_provider_login_url(const Url& login_url, std::string_view challenge);

// --- the deep-link return ---

struct AuthReturnLink {
  Url url;  // on the public origin
  std::string ticket;
  std::optional<std::string> user_ticket;
  std::optional<std::string> state;  // the embedded sign-in's, when it carries one
};

// 32 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_auth_ticket(std::string_view text);
std::optional<std::string> keep_valid_auth_ticket(std::optional<std::string_view> text);
// A version 4 UUID of the standard variant, written lower-case and hyphenated (8-4-4-4-12).
std::optional<std::string> keep_canonical_nonce(std::optional<std::string_view> text);
// com.bemtaro.mobile://auth-return?url=…&ticket=…[&user_ticket=…][&state=…], nothing else.
std::optional<AuthReturnLink> parse_auth_return_link(const Url& url);

}  // namespace qiv
