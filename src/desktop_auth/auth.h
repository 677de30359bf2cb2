#pragma once
// Sign-in: the embedded sign-in that the page asks for, the move of a refused provider sign-in
// to the system browser with a challenge, the deep-link return with its ticket checks, and the
// sign-in status event. The URL rules are in `urls.h`, the session redemption in
// `redemption.h`, the status both publish in `status.h`.
//
// Every operation on the sign-in records takes the sign-in lock, copies what it needs and
// releases it before it publishes an event, evaluates a script or starts a navigation.
// Main thread unless said otherwise.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/state_registry.h"
#include "base/url.h"
#include "desktop_auth/records.h"
#include "desktop_auth/redemption.h"
#include "desktop_auth/status.h"
#include "desktop_auth/urls.h"
#include "shell/shell.h"

namespace qiv {

// A browser sign-in admits one deep link from the system, and a provider attempt stays
// current, for this long; an embedded sign-in that was opened admits one link from "main" too.
inline constexpr std::chrono::seconds SIGN_IN_LINK_WINDOW{900};
// A browser sign-in, a failure or a completion keeps "main" off the sign-in pages this long.
inline constexpr std::chrono::seconds SIGN_IN_RECENT_WINDOW{120};
inline constexpr std::chrono::milliseconds SIGN_IN_WATCH_INTERVAL{1000};

// Whether an instant lies less than `window` (in whole seconds) before now, or after it.
bool is_within(std::optional<MonoTime> at, MonoTime now, std::chrono::seconds window);

// --- embedded sign-in ---

// The `chrome-command` login: opens the embedded sign-in for a site path ("/…", not "//…").
void start_sign_in_for_path(shell::Application& app, shell::WebView& view,
                            std::string_view target);
// Remembers the return target and the state the sign-in's deep link carries, and sends `view`
// to the sign-in.
void open_sign_in_url(shell::Application& app, shell::WebView& view, const Url& sign_in_url,
                      const Url& target, std::string_view state);
// A sign-in page was reached while a sign-in is under way or just ended: publishes waiting or
// failed and shows the paused sign-in page instead. True when it took the navigation over.
bool intercept_login_navigation(shell::Application& app, const Url& target);

// --- provider and browser sign-in ---

// The navigation policy's record of a provider sign-in the user started in "main"; starts its
// watcher.
void record_third_party_sign_in(shell::Application& app, const Url& login_url);
// Takes the sign-in lock: a provider sign-in was recorded less than 900 s ago.
bool is_third_party_attempt_fresh(shell::Application& app, MonoTime now);
// Moves a refused provider sign-in to the system browser and shows the paused page in `view`.
void cancel_third_party_sign_in(shell::Application& app, shell::WebView& view);
// Opens the provider-login URL in the system browser with a challenge. A URL that cannot carry
// one (its return is not the user center's authorization) is not opened: only the verifier's
// answer may sign in from the system, so it could only end in a failure, or in a ticket of
// someone else's. The status is then failed and the verifier held stays.
void start_browser_sign_in(shell::Application& app, const Url& login_url);

enum class WatchStep : uint8_t { Again, End };
// One look of the watcher of attempt `attempt` at "main"; `left` says whether it has been away
// from the public origin. Any thread but the main one.
WatchStep watch_third_party_sign_in_once(shell::Application& app, uint64_t attempt, bool& left);
// Looks every second until the attempt is gone, old or settled. Any thread.
void watch_third_party_sign_in(shell::Application& app, uint64_t attempt);

// --- deep-link return ---

// Links the system delivers (at launch and later): the first auth-return link is handled, any
// batch that holds a text that is no URL is dropped. A link signs in only as the answer to the
// browser sign-in under way: with a user ticket, while its verifier is held; any other only
// brings the window forward.
void handle_deep_link_urls(shell::Application& app, const std::vector<std::string>& urls);
// A deep link met in a navigation of `view`: accepted only in "main" and only with the state of
// the embedded sign-in that was opened and not yet used up. Which document or frame navigates
// does not matter (the engine does not say): only the sign-in the application opened knows it.
void handle_view_deep_link(shell::Application& app, shell::WebView& view, const Url& url);
// Turns a link into the pending redemption (or a failure for lack of a verifier).
void accept_auth_return(shell::Application& app, const AuthReturnLink& link, bool reveal);

// Registers the sign-in's state at start-up.
void install_sign_in_state(StateRegistry& states);

}  // namespace qiv
