#pragma once
// The session redemption: the two page scripts that turn a pending sign-in's one-time tickets
// into sessions inside "main" (the user-center script on the native-session page, the
// desktop-session script on a page of the public origin), when the page-load handler injects
// them, and the acknowledgement URLs they answer with.
//
// Main thread, inside the page-load and navigation callbacks.
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "desktop_actions/gate.h"
#include "desktop_auth/records.h"
#include "shell/shell.h"

namespace qiv {

// The acknowledgements: rows of the channel's vocabulary that count only with the pending
// sign-in record's ticket and nonce.
inline constexpr std::string_view USER_AUTH_ACK = "user-auth-ack";
inline constexpr std::string_view AUTH_ACK = "auth-ack";
inline constexpr std::string_view AUTH_FAILED = "auth-failed";
// The script world the redemption scripts run in, apart from the page's own script.
inline constexpr std::string_view REDEMPTION_SCRIPT_WORLD = "qiv-video-redemption";

// The ticket and nonce of an acknowledgement.
struct AuthProof {
  std::string ticket;
  std::string nonce;
};

// qiv-video-action://<event>?ticket=…&nonce=… of the record; stops the process when it does
// not parse.
Url build_auth_proof_url(std::string_view event, const PendingRedemption& record);
// An acknowledgement read from an action URL: its kind and its proof.
struct AuthAcknowledgement {
  std::string_view event;
  AuthProof proof;
};
// The action is one of the acknowledgement rows, from a view the row lists, of the row's shape
// and keys (`ticket` and `nonce`, once each), with a valid ticket and a canonical nonce; none
// otherwise.
std::optional<AuthAcknowledgement> read_auth_acknowledgement(View sender,
                                                             const ActionRequest& action);
// "[250,750,1500]": the waits in milliseconds after the first three failed attempts.
std::string_view redemption_backoff_json();

// The scripts for a copied record. Each does nothing in a document other than the one it was
// made for (the public origin; the user center's native-session page).
std::string build_desktop_session_redemption_script(const PendingRedemption& record);
std::string build_user_center_redemption_script(const PendingRedemption& record);

// Under the sign-in lock: undo the injected flag of the stored record when it is the copy's.
void release_user_center_injection(std::optional<PendingRedemption>& stored,
                                   const PendingRedemption& copy);
void release_desktop_session_injection(std::optional<PendingRedemption>& stored,
                                       const PendingRedemption& copy);

// A page load of "main" started: a script of the previous page may run again on the next.
void reopen_redemption(SignInRecords& records);
// A finished page of "main": injects the script its page calls for, once per page.
void inject_user_center_redemption(shell::Application& app, shell::WebView& main);
void inject_desktop_session_redemption(shell::Application& app, shell::WebView& main);

// Sends `view` to the page where the record's next script runs. A navigation the old page
// cancels (its script's own navigations, such as the page's actions, win over ours) shows as a
// record still held after a while, and is started again, twice at most.
void navigate_for_redemption(shell::Application& app, shell::WebView& view, const Url& url,
                             const PendingRedemption& record);

// An acknowledgement met in a navigation of `view`: moves a matching sign-in on.
void handle_auth_proof(shell::Application& app, shell::WebView& view, std::string_view event,
                       const AuthProof& proof);

}  // namespace qiv
