#pragma once
// Sign-in as the page bridge sees it: the pure URL tests the navigation policy and the page-load
// handling decide with, the sign-in status event, and the entry points of the sign-in flows.
//
// The URL tests, the status event and the small record helpers are complete. The flows
// (interception of login pages, the deep-link return, the acknowledgements, the system-browser
// sign-in and the redemption scripts) are not built yet: their entry points are the seams the
// bridge calls, and each says what it does today.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "desktop_state.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr std::string_view DEEP_LINK_SCHEME_NAME = "com.bemtaro.mobile";
inline constexpr std::string_view USER_AUTH_ACK = "user-auth-ack";
inline constexpr std::string_view AUTH_ACK = "auth-ack";
inline constexpr std::string_view AUTH_FAILED = "auth-failed";

enum class AuthState : uint8_t { Opening = 0, Waiting, Finishing, Complete, Failed };
std::string_view auth_state_name(AuthState state);

// The ticket and nonce of a redemption acknowledgement.
struct AuthProof {
  std::string ticket;
  std::string nonce;
};

// A sign-in return deep link.
struct AuthReturnLink {
  Url url;  // on the public origin
  std::string ticket;
  std::optional<std::string> user_ticket;
};

// --- pure URL tests ---

// 32 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_auth_ticket(std::string_view text);
// A version 4 UUID written lower-case and hyphenated (8-4-4-4-12).
std::optional<std::string> keep_canonical_nonce(std::optional<std::string_view> text);
// qiv-video-action://<kind>?ticket=…&nonce=… with exactly those two keys and valid values.
std::optional<AuthProof> parse_auth_proof_url(const Url& url, std::string_view kind);
// com.bemtaro.mobile://auth-return?url=…&ticket=…[&user_ticket=…].
std::optional<AuthReturnLink> parse_auth_return_link(const Url& url);
// https on the user-center host, path "/api/auth/google/login" (trailing "/" ignored).
bool is_third_party_login_start_url(const Url& url);
// https on the provider's domain or below it, or on its video site's accounts host.
bool is_third_party_sign_in_host(const Url& url);
// The provider's page that refuses a sign-in inside an embedded browser.
bool is_provider_rejected_page(const Url& url);
// https on the user-center host, exactly "/auth/native-session", no query, no fragment.
bool is_native_session_page_url(const Url& url);

// --- records (call under the sign-in lock) ---

// Clears `user_center_injected` of the stored record when it is the copied one.
void release_user_center_injection(std::optional<PendingRedemption>& stored,
                                   const PendingRedemption& copy);
// Sets `desktop_session_injected` back from 1 to 0 when the stored record is the copied one.
void release_desktop_session_injection(std::optional<PendingRedemption>& stored,
                                       const PendingRedemption& copy);

// Takes the sign-in lock: a provider sign-in was recorded less than 900 s ago.
bool is_third_party_attempt_fresh(shell::Application& app, MonoTime now);

// "qiv-video-desktop-auth" {state, token} into "desktop-chrome". Any thread.
void publish_auth_state(shell::Application& app, AuthState state);

// --- flow entry points (main thread unless said otherwise) ---

// A login page was reached while a sign-in is under way or just ended; true when it took the
// navigation over. Today: false (sign-in flow not built yet).
bool intercept_login_navigation(shell::Application& app, const Url& target);
// Records the redemption of a sign-in return link. Today: nothing.
void accept_auth_return(shell::Application& app, const AuthReturnLink& link, bool reveal);
// Settles a redemption acknowledgement that came in a navigation of `view`. Today: nothing.
void handle_auth_proof(shell::Application& app, shell::WebView& view, std::string_view kind,
                       const AuthProof& proof);
// The `chrome-command` login: starts the embedded sign-in for a site path. Today: nothing.
void start_sign_in_for_path(shell::Application& app, shell::WebView& view,
                            std::string_view target);
// The page a login URL returns to. Today: the public root.
Url login_return_target(const Url& login_url);
// The embedded sign-in URL for a return target. Today: none, so login URLs load unchanged.
std::optional<Url> build_embedded_sign_in_url(const Url& target);
// Remembers the return target and sends `view` to the sign-in URL. Today: nothing.
void open_sign_in_url(shell::Application& app, shell::WebView& view, const Url& sign_in_url,
                      const Url& target);
// Task body: watches a provider sign-in attempt in "main". Today: returns at once.
void watch_third_party_sign_in(shell::Application& app, uint64_t attempt_id);
// Moves a refused provider sign-in to the system browser. Today: nothing.
void cancel_third_party_sign_in(shell::Application& app, shell::WebView& view);
// The redemption scripts for a copied record; none when one cannot be built.
// Today: none, so nothing is injected.
std::optional<std::string> build_desktop_session_redemption_script(const PendingRedemption& record);
std::optional<std::string> build_user_center_redemption_script(const PendingRedemption& record);

}  // namespace qiv
