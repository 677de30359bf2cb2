/*
 * Carries a pending sign-in record through one or two page scripts and acts on what they report.
 * An inject function claims the record under the sign-in lock, builds a script from a copy and
 * evaluates it in "main"; the script posts its ticket and answers by navigating to a proof URL.
 * `handle_auth_proof` matches that proof to the stored record and moves it on. A record with a
 * user ticket goes through the user-center script first, and the desktop-session script can be
 * claimed only once that ticket is cleared. The injected flags and `hold_until_navigation` keep a
 * page from being given the same script twice.
 */
#include "desktop_auth/redemption.h"

#include <chrono>

#include "base/expect.h"
#include "base/json.h"
#include "core/desktop_browse.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_auth/status.h"
#include "desktop_auth/urls.h"

namespace qiv {

namespace {

// One more than the back-off has entries, so there is a wait after each attempt but the last:
// request, 250 ms, request, 750 ms, request, 1500 ms, request, then the failure URL.
constexpr int kAttempts = 4;
// Applies to each attempt, not to the whole run. If every request times out, the user-center
// script reports failure after about 4 × 10 s + 2.5 s = 42.5 s.
constexpr int kRequestTimeoutMs = 10000;
constexpr std::chrono::milliseconds kHeldNavigationCheck{700};
// Counts the first navigation too: with the 700 ms check they start at about 0, 700 and 1400 ms.
constexpr int kRedemptionNavigations = 3;

// The loop both scripts share: `request(signal)` answers with a Response or throws; `accepts`
// says whether a response signs in. Retryable statuses, network errors and time-outs are tried
// again after the back-off; anything else ends the attempts.
constexpr std::string_view kRedemptionLoop = R"JS(
  const retryable = [408, 425, 429, 500, 502, 503, 504];
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // A navigation the page's own script starts soon after may take the place of ours before it
  // leaves: it is said again until the app has moved the page on.
  const acknowledge = (url, left = 5) => {
    window.location.assign(url);
    if (left > 1) setTimeout(() => acknowledge(url, left - 1), 400);
  };
  const run = async () => {
    for (let attempt = 0; attempt < config.attempts; attempt += 1) {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), config.timeoutMs);
      let retry = false;
      try {
        const response = await request(controller.signal);
        if (await accepts(response)) {
          acknowledge(config.success);
          return;
        }
        retry = retryable.includes(response.status);
      } catch (_) {
        retry = true;
      } finally {
        clearTimeout(timer);
      }
      if (!retry) break;
      if (attempt < config.backoff.length) await wait(config.backoff[attempt]);
    }
    acknowledge(config.failure);
  };
  run();
)JS";

// Parsed once and then shared. The dereference relies on `redemption_backoff_json` returning valid
// JSON, so an edit of that text must keep it a well-formed array of numbers.
const Json& backoff() {
  static const Json parsed = *parse_json(redemption_backoff_json());
  return parsed;
}

// The part of the configuration both scripts need; the callers add `success` and their own
// addresses. `ticket` is passed apart from the record because the user-center script posts the
// user ticket, while the proof URLs carry the record's own ticket in both cases.
Json script_config(const PendingRedemption& record, std::string_view ticket) {
  Json config = Json::object();
  config["attempts"] = kAttempts;
  config["backoff"] = backoff();
  config["failure"] = build_auth_proof_url(AUTH_FAILED, record).href();
  config["ticket"] = std::string(ticket);
  config["timeoutMs"] = kRequestTimeoutMs;
  return config;
}

// The body must come before the loop: the loop ends by calling `run()`, which uses the body's
// `request` and `accepts`, and a `const` cannot be read before its declaration has run. Both share
// one function, so a `return` in the body's origin check also skips the loop. The configuration
// enters as a JSON argument, so tickets are never spliced into the code.
std::string immediately_invoked(std::string_view name, std::string_view body, const Json& config) {
  std::string s = "(function ";
  s.append(name).append("(config) {\n").append(body).append(kRedemptionLoop).append("})(");
  s.append(to_compact_json(config)).append(");");
  return s;
}

// Copies the record under the lock after setting its flag, when `claim` does.
template <class Claim>
std::optional<PendingRedemption> claim_record(shell::Application& app, Claim claim) {
  // The test and the setting of the flag happen in one hold of the lock, so two finished pages
  // cannot both claim the record. The caller gets a copy and works on it after the lock is
  // released.
  return app.states().state<SignInState>().records.with_locked(
      [&](SignInRecords& records) -> std::optional<PendingRedemption> {
        auto& pending = records.pending_redemption;
        // A held record is refused before `claim` runs, so its flags stay as they were. `claim`
        // must change nothing when it returns false.
        if (!pending || pending->hold_until_navigation || !claim(*pending)) return std::nullopt;
        return *pending;
      });
}

// Evaluates the script; an evaluation that fails gives the record back for the next page.
template <class Release>
void evaluate_redemption(shell::Application& app, shell::WebView& main, const std::string& script,
                         PendingRedemption copy, Release release) {
  // In a world of its own: the page's script shares the document but cannot replace what the
  // redemption calls (fetch, JSON, location) nor read its tickets.
  main.evaluate_script_checked(script, REDEMPTION_SCRIPT_WORLD,
                               [&app, copy = std::move(copy), release](Result<void> ran) {
    // A successful evaluation leaves the flag set: the outcome of the redemption itself comes
    // later, as an acknowledgement navigation. On failure the release gets the copy, because
    // another record may have been stored in the meantime.
    if (ran) return;
    app.states().state<SignInState>().records.with_locked(
        [&](SignInRecords& records) { release(records.pending_redemption, copy); });
  });
}

// Both parts must agree, so a late acknowledgement of a replaced sign-in does not touch the
// current one. False when nothing is pending.
bool record_matches(const std::optional<PendingRedemption>& pending, const AuthProof& proof) {
  return pending && pending->ticket == proof.ticket && pending->nonce == proof.nonce;
}

// Starts the navigation and, while `navigations` is above 1, schedules one look at the record.
// Called with 3, it calls itself with 2 and then 1, and the last call schedules nothing.
void navigate_while_held(shell::Application& app, shell::WebView& view, const Url& url,
                         const AuthProof& key, int navigations) {
  navigate_deferred(app, view, url, shell::UserAsked::Yes);
  if (navigations <= 1) return;
  // The view is captured by its label and looked up again on the main thread, since it may be gone
  // when the delay ends; a reference to it could dangle.
  app.runtime().after(kHeldNavigationCheck, [&app, label = view.label(), url, key, navigations] {
    app.post_to_main([&app, label, url, key, navigations] {
      // The hold is cleared by `reopen_redemption` when a page load starts, so a record still held
      // means the navigation has not taken effect. The key check ends the repeats when the record
      // was completed or replaced.
      bool held = app.states().state<SignInState>().records.with_locked([&](SignInRecords& records) {
        return record_matches(records.pending_redemption, key) &&
               records.pending_redemption->hold_until_navigation;
      });
      auto* view = app.webview(label);
      if (held && view) navigate_while_held(app, *view, url, key, navigations - 1);
    });
  });
}

}  // namespace

// Uses the record's ticket and nonce, never the user ticket, so one comparison in `record_matches`
// serves all the events. The values are form-encoded, which keeps a character such as `&` in a
// ticket from splitting the query.
Url build_auth_proof_url(std::string_view event, const PendingRedemption& record) {
  std::string text = std::string(ACTION_SCHEME) + "://" + std::string(event) + "?" +
                     form_urlencoded_serialize({{"ticket", record.ticket}, {"nonce", record.nonce}});
  auto url = Url::parse(text);
  expect(url.has_value(), "native authentication proof URL must be valid");
  return *url;
}

std::optional<AuthAcknowledgement> read_auth_acknowledgement(View sender,
                                                             const ActionRequest& action) {
  auto kind = action.url.host();
  const ActionRow* row = kind ? find_action_row(*kind) : nullptr;
  // Other actions of the vocabulary are turned away here by their admission, before their query is
  // read.
  if (!row || row->admission != Admission::SignInRecord || !row->senders.has(sender))
    return std::nullopt;
  auto query = read_action_query(*row, action);
  if (!query) return std::nullopt;
  auto valid_ticket = keep_valid_auth_ticket(query_value(*query, "ticket"));
  auto valid_nonce = keep_canonical_nonce(query_value(*query, "nonce"));
  if (!valid_ticket || !valid_nonce) return std::nullopt;
  // The event is a string view, so it is taken from the row and not from the local `kind`.
  return AuthAcknowledgement{row->kind, AuthProof{std::move(*valid_ticket), std::move(*valid_nonce)}};
}

std::string_view redemption_backoff_json() { return "[250,750,1500]"; }

// A 401 is accepted only when the status check then says the session is valid; otherwise the run
// ends at once, since 401 is not among the retryable statuses. A 503, by contrast, is tried again
// after the back-off.
std::string build_desktop_session_redemption_script(const PendingRedemption& record) {
  Json config = script_config(record, record.ticket);
  config["origin"] = public_origin_text();
  config["success"] = build_auth_proof_url(AUTH_ACK, record).href();
  constexpr std::string_view body = R"JS(
  if (window.location.origin !== config.origin) return;
  // Absolute addresses: a <base> of the page must not send the ticket elsewhere.
  const post = (path, body, signal) => fetch(config.origin + path, {
    method: "POST", credentials: "include", cache: "no-store",
    headers: { "Content-Type": "application/json" }, body, signal,
  });
  // A ticket works once: when a page went away before it confirmed the redemption, the retry
  // on the next page is refused although the first one already signed the web view in. The
  // check has the request's time-out too, so a status that never answers still ends in an
  // acknowledgement.
  const signedIn = async () => {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), config.timeoutMs);
    try {
      const response = await post("/bemtaro2/api/frontend/session-status", "{}", controller.signal);
      if (!response.ok) return false;
      const status = await response.json();
      return status !== null && typeof status === "object" && status.valid === true;
    } catch (_) {
      return false;
    } finally {
      clearTimeout(timer);
    }
  };
  const request = (signal) =>
    post("/bemtaro2/api/frontend/mobile-session", JSON.stringify({ ticket: config.ticket }), signal);
  const accepts = async (response) => response.ok || (response.status === 401 && (await signedIn()));
)JS";
  return immediately_invoked("redeemDesktopSession", body, config);
}

std::string build_user_center_redemption_script(const PendingRedemption& record) {
  // Without a user ticket both values are empty strings. `inject_user_center_redemption` claims
  // only records that have one, so that case does not arise from there.
  const auto& [user_ticket, verifier] =
      record.user_center.value_or(std::pair<std::string, std::string>{});
  Json config = script_config(record, user_ticket);
  config["endpoint"] = user_center_origin_text() + "/api/auth/native-session";
  config["origin"] = user_center_origin_text();
  // Checked in the page as well as before the injection, because the document may have changed
  // between the two.
  config["path"] = "/auth/native-session";
  config["success"] = build_auth_proof_url(USER_AUTH_ACK, record).href();
  config["verifier"] = verifier;
  constexpr std::string_view body = R"JS(
  if (window.location.origin !== config.origin || window.location.pathname !== config.path) return;
  const request = (signal) => fetch(config.endpoint, {
    method: "POST", credentials: "include", cache: "no-store",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ ticket: config.ticket, verifier: config.verifier }), signal,
  });
  const accepts = async (response) => response.ok;
)JS";
  return immediately_invoked("redeemUserCenterSession", body, config);
}

// Called when the evaluation failed. The flag is cleared only if the stored record is still the
// one copied, so a newer sign-in keeps its own flag.
void release_user_center_injection(std::optional<PendingRedemption>& stored,
                                   const PendingRedemption& copy) {
  if (!stored || stored->ticket != copy.ticket || stored->nonce != copy.nonce) return;
  if (stored->user_center && stored->user_center_injected) stored->user_center_injected = false;
}

void release_desktop_session_injection(std::optional<PendingRedemption>& stored,
                                       const PendingRedemption& copy) {
  if (!stored || stored->ticket != copy.ticket || stored->nonce != copy.nonce) return;
  // Only 1 goes back to 0. A 2 means a failure was already acknowledged and must stay, or the next
  // page would redeem the failed ticket again.
  if (stored->desktop_session_injected == 1) stored->desktop_session_injected = 0;
}

// Lifts the hold and both injected flags, since a script of the previous page died with it. A
// desktop flag of 2 survives, so a failed record is not tried again by a mere page load.
void reopen_redemption(SignInRecords& records) {
  auto& pending = records.pending_redemption;
  if (!pending) return;
  pending->hold_until_navigation = false;
  if (pending->desktop_session_injected == 1) pending->desktop_session_injected = 0;
  if (pending->user_center) pending->user_center_injected = false;
}

void inject_user_center_redemption(shell::Application& app, shell::WebView& main) {
  if (!app.states().state<DesktopState>().main_page_ready.load()) return;
  // The committed address is the one that counts: a script evaluated for a page not yet reached
  // would find a different origin and do nothing, yet leave the flag set.
  auto current = committed_webview_url(app, main);
  if (!current || !is_native_session_page_url(*current)) return;
  auto copy = claim_record(app, [](PendingRedemption& pending) {
    if (!pending.user_center || pending.user_center_injected) return false;
    pending.user_center_injected = true;
    return true;
  });
  if (!copy) return;
  // Built in a statement of its own, before the copy is moved: the order in which call arguments
  // are evaluated is not fixed, so building it inside the call could read a moved-from record.
  std::string script = build_user_center_redemption_script(*copy);
  evaluate_redemption(app, main, script, std::move(*copy), release_user_center_injection);
}

void inject_desktop_session_redemption(shell::Application& app, shell::WebView& main) {
  if (!app.states().state<DesktopState>().main_page_ready.load()) return;
  auto current = committed_webview_url(app, main);
  if (!current || !is_service_origin_url(*current)) return;
  auto copy = claim_record(app, [](PendingRedemption& pending) {
    // A user ticket still present means the user-center step has not been acknowledged. Both 1
    // (running) and 2 (failed) refuse the claim.
    if (pending.user_center || pending.desktop_session_injected != 0) return false;
    pending.desktop_session_injected = 1;
    return true;
  });
  if (!copy) return;
  std::string script = build_desktop_session_redemption_script(*copy);
  evaluate_redemption(app, main, script, std::move(*copy), release_desktop_session_injection);
}

// Passes on only the ticket and nonce, which is all the later checks need to recognise the record.
void navigate_for_redemption(shell::Application& app, shell::WebView& view, const Url& url,
                             const PendingRedemption& record) {
  navigate_while_held(app, view, url, AuthProof{record.ticket, record.nonce}, kRedemptionNavigations);
}

// Decides under the lock and copies out what is needed; the status event and the navigation follow
// after the lock is released. An acknowledgement that does not fit the record's present state has
// no effect.
void handle_auth_proof(shell::Application& app, shell::WebView& view, std::string_view event,
                       const AuthProof& proof) {
  enum class Outcome { None, UserCenterDone, Complete, Failed };
  auto now = std::chrono::steady_clock::now();
  std::optional<Url> return_url;
  std::optional<PendingRedemption> held;
  Outcome outcome = app.states().state<SignInState>().records.with_locked(
      [&](SignInRecords& records) {
        auto& pending = records.pending_redemption;
        // The page repeats its acknowledgement up to five times, 400 ms apart. After a completion
        // the record is gone, so the repeats end here.
        if (!record_matches(pending, proof)) return Outcome::None;
        if (event == USER_AUTH_ACK) {
          // Also stops repeats of this acknowledgement: the first one clears the user ticket.
          if (!pending->user_center || !pending->user_center_injected) return Outcome::None;
          pending->user_center.reset();
          pending->user_center_injected = false;
          // Bars the desktop-session claim until the next page load starts, and is what
          // `navigate_while_held` watches to see whether its navigation took hold.
          pending->hold_until_navigation = true;
          return_url = pending->return_url;
          // Copied after the changes above, so the copy no longer carries the user ticket and
          // verifier.
          held = *pending;
          return Outcome::UserCenterDone;
        }
        if (event == AUTH_ACK) {
          records.auth_failed_at.reset();
          records.auth_completed_at = now;
          records.third_party_sign_in.reset();
          return_url = pending->return_url;
          pending.reset();
          return Outcome::Complete;
        }
        if (event == AUTH_FAILED) {
          // A repeat of the acknowledgement already settled.
          if (pending->desktop_session_injected == 2) return Outcome::None;
          // The record stays stored, but marked so that the desktop-session script cannot claim it
          // again.
          pending->desktop_session_injected = 2;
          records.auth_failed_at = now;
          return_url = pending->return_url;
          return Outcome::Failed;
        }
        return Outcome::None;
      });
  // Each outcome other than `None` has set `return_url`, and `UserCenterDone` has set `held` too,
  // so the dereferences below are valid. A new outcome must keep to this.
  switch (outcome) {
    case Outcome::None: return;
    case Outcome::UserCenterDone:
      publish_auth_state(app, AuthState::Finishing);
      navigate_for_redemption(app, view, *return_url, *held);
      return;
    case Outcome::Complete:
      publish_auth_state(app, AuthState::Complete);
      navigate_deferred(app, view, *return_url, shell::UserAsked::Yes);
      return;
    case Outcome::Failed:
      publish_auth_state(app, AuthState::Failed);
      // The return URL is handed to the sign-in page's address, so the target is kept for another
      // try.
      navigate_deferred(app, view, build_sign_in_page_url(*return_url), shell::UserAsked::Yes);
      return;
  }
}

}  // namespace qiv
