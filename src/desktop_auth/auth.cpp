/*
 * Carries a sign-in from its start to the redemption of its ticket, in three forms: embedded in a
 * web view, through a third-party provider, and in the system browser. Their shared state is
 * SignInRecords, read and changed only under its lock, while publishing and navigating happen
 * after the lock is released. A provider attempt is watched by a timer and moves to the browser
 * when the provider rejects the page. Returning links come from the system or from a navigation of
 * "main"; each path first matches the link to a sign-in this application started, then both meet
 * in accept_auth_return.
 */
#include "desktop_auth/auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "base/expect.h"
#include "base/ids.h"
#include "base/runtime.h"
#include "channel_trace.h"
#include "core/desktop_browse.h"
#include "core/desktop_events.h"
#include "core/desktop_service.h"
#include "desktop_actions/views.h"

namespace qiv {

void install_sign_in_state(StateRegistry& states) { states.emplace<SignInState>(); }

namespace {

constexpr size_t kRecentTickets = 32;

MonoTime now() { return std::chrono::steady_clock::now(); }

Guarded<SignInRecords>& sign_in_records(shell::Application& app) {
  return app.states().state<SignInState>().records;
}

void navigate_main(shell::Application& app, const Url& url) {
  if (auto* main = find_view(app, View::Main))
    navigate_deferred(app, *main, url, shell::UserAsked::Yes);
}

// Runs as blocking work. Waiting is published only once the opener has succeeded; until then the
// state is the Opening that start_browser_sign_in published.
void open_sign_in_in_browser(shell::Application& app, const std::string& text) {
  if (auto opened = open_url_blocking(app, text); !opened) {
    log_error("failed to open the system login browser: ", opened.error());
    publish_auth_state(app, AuthState::Failed);
    return;
  }
  publish_auth_state(app, AuthState::Waiting);
}

// Each timer fires once and the next is set only after a step asks for it, so the steps of one
// attempt do not overlap. `left` is shared because it must outlive the single step.
void schedule_watch(shell::Application& app, uint64_t attempt, std::shared_ptr<bool> left) {
  app.runtime().after(SIGN_IN_WATCH_INTERVAL, [&app, attempt, left] {
    if (watch_third_party_sign_in_once(app, attempt, *left) == WatchStep::Again)
      schedule_watch(app, attempt, left);
  });
}

}  // namespace

// The window's end is excluded: with 60 seconds, an age of 59.9 counts and 60.0 does not. A time
// later than `now` counts as within, which can happen because callers read the clock before taking
// the lock and another thread may write a record in between.
bool is_within(std::optional<MonoTime> at, MonoTime now, std::chrono::seconds window) {
  if (!at) return false;
  if (*at > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *at) < window;
}


// ---------------------------------------------------------------- embedded sign-in

void start_sign_in_for_path(shell::Application& app, shell::WebView& view,
                            std::string_view target) {
  if (target.empty() || target.front() != '/') return;
  // "/watch" is a path on the public root, but "//host/x" would resolve to another host, so it is
  // refused before parsing.
  if (target.size() > 1 && target[1] == '/') return;
  auto resolved = Url::parse(target, &public_root_url());
  if (!resolved) return;
  Url return_target = resolve_sign_in_return_target(*resolved);
  std::string state = new_sign_in_state();
  auto embedded = build_embedded_sign_in_url(return_target, state);
  if (!embedded) return;
  // An explicit request starts afresh.
  sign_in_records(app).with_locked([](SignInRecords& records) { records.auth_failed_at.reset(); });
  open_sign_in_url(app, view, *embedded, return_target, state);
}

void open_sign_in_url(shell::Application& app, shell::WebView& view, const Url& sign_in_url,
                      const Url& target, std::string_view state) {
  auto opened = now();
  // The state is stored before the navigation starts, so the return link finds it. A new sign-in
  // overwrites the earlier one, whose state then no longer matches.
  sign_in_records(app).with_locked([&](SignInRecords& records) {
    records.sign_in_return_target = target;
    records.embedded_sign_in = EmbeddedSignIn{std::string(state), opened};
  });
  navigate_deferred(app, view, sign_in_url, shell::UserAsked::Yes);
}

bool intercept_login_navigation(shell::Application& app, const Url& target) {
  auto at = now();
  // The order decides: a recent failure or completion gives Failed even while a browser sign-in is
  // also recent, and only then does the running browser sign-in give Waiting. With neither, the
  // result is false and nothing has been published or navigated.
  auto decision = sign_in_records(app).with_locked([&](SignInRecords& records) {
    if (is_within(records.auth_failed_at, at, SIGN_IN_RECENT_WINDOW) ||
        is_within(records.auth_completed_at, at, SIGN_IN_RECENT_WINDOW))
      return std::optional{AuthState::Failed};
    if (is_within(records.browser_sign_in_started_at, at, SIGN_IN_RECENT_WINDOW))
      return std::optional{AuthState::Waiting};
    return std::optional<AuthState>{};
  });
  if (!decision) return false;
  publish_auth_state(app, *decision);
  navigate_main(app, build_sign_in_page_url(target));
  return true;
}

// ---------------------------------------------------------------- provider and browser

void record_third_party_sign_in(shell::Application& app, const Url& login_url) {
  auto started = now();
  // The counter gives every attempt its own number. A watch started for attempt 1 finds number 2
  // in the record after a new start and ends by itself.
  uint64_t attempt = sign_in_records(app).with_locked([&](SignInRecords& records) {
    ++records.sign_in_attempt_counter;
    records.third_party_sign_in = ThirdPartySignIn{login_url, started, records.sign_in_attempt_counter};
    return records.sign_in_attempt_counter;
  });
  watch_third_party_sign_in(app, attempt);
}

bool is_third_party_attempt_fresh(shell::Application& app, MonoTime at) {
  return sign_in_records(app).with_locked([&](SignInRecords& records) {
    return records.third_party_sign_in &&
           is_within(records.third_party_sign_in->started_at, at, SIGN_IN_LINK_WINDOW);
  });
}

void cancel_third_party_sign_in(shell::Application& app, shell::WebView& view) {
  std::optional<Url> return_target;
  // Taking the record out in one locked step means that of two cancellations only one starts a
  // browser sign-in.
  auto taken = sign_in_records(app).with_locked([&](SignInRecords& records) {
    auto attempt = std::move(records.third_party_sign_in);
    // Moving from an optional leaves it engaged, so it must be emptied explicitly or the attempt
    // would still seem present.
    records.third_party_sign_in.reset();
    if (attempt) return_target = records.sign_in_return_target;
    return attempt;
  });
  if (!taken) return;
  start_browser_sign_in(app, taken->login_start_url);
  navigate_deferred(app, view, build_sign_in_page_url(return_target.value_or(public_root_url())),
                    shell::UserAsked::Yes);
}

void start_browser_sign_in(shell::Application& app, const Url& login_url) {
  // The login URL gets only the challenge derived from the verifier; the verifier itself stays in
  // the records until a link with a user ticket takes it.
  std::string verifier = generate_sign_in_verifier();
  auto rewritten = rewrite_provider_login_url(login_url, derive_sign_in_challenge(verifier));
  if (!rewritten) {
    trace_channel("browser-sign-in", "no-challenge", View::Main);
    publish_auth_state(app, AuthState::Failed);
    return;
  }
  auto started = now();
  // Stored before the browser is opened, because a link that comes back without a verifier on
  // record is dropped. A second start replaces the verifier and restarts the window.
  sign_in_records(app).with_locked([&](SignInRecords& records) {
    records.browser_verifier = verifier;
    records.browser_sign_in_started_at = started;
  });
  publish_auth_state(app, AuthState::Opening);
  // Straight to the opener, past the de-duplication of links opened from pages.
  run_blocking_work(app, [&app, text = rewritten->href()] { open_sign_in_in_browser(app, text); });
}

// One look at where "main" is. For example: still on the service, `left` is false, so look again;
// then on the provider, `left` turns true, look again; then back on the service, the watch ends.
// Without `left`, the first look could end the watch before the page had moved.
WatchStep watch_third_party_sign_in_once(shell::Application& app, uint64_t attempt, bool& left) {
  auto at = now();
  // This ends the watch when the attempt was taken, replaced or outlived its window, so the looks
  // cannot go on forever.
  bool current = sign_in_records(app).with_locked([&](SignInRecords& records) {
    const auto& record = records.third_party_sign_in;
    return record && record->attempt_id == attempt &&
           is_within(record->started_at, at, SIGN_IN_LINK_WINDOW);
  });
  if (!current) return WatchStep::End;
  auto shown = shell::call_on_main<std::optional<Url>>(app, [&app]() -> std::optional<Url> {
    auto* main = find_view(app, View::Main);
    return main ? current_webview_url(app, *main) : std::nullopt;
  });
  if (!shown) return WatchStep::Again;
  if (is_service_origin_url(*shown)) return left ? WatchStep::End : WatchStep::Again;
  left = true;
  if (!is_provider_rejected_page(*shown)) return WatchStep::Again;
  // The cancellation navigates a view, so it is posted to the main thread, and the view is looked
  // up again there because it may be gone by then.
  app.post_to_main([&app] {
    if (auto* main = find_view(app, View::Main)) cancel_third_party_sign_in(app, *main);
  });
  return WatchStep::End;
}

void watch_third_party_sign_in(shell::Application& app, uint64_t attempt) {
  schedule_watch(app, attempt, std::make_shared<bool>(false));
}

// ---------------------------------------------------------------- deep-link return

void handle_deep_link_urls(shell::Application& app, const std::vector<std::string>& texts) {
  std::vector<Url> urls;
  for (const auto& text : texts) {
    auto url = Url::parse(text);
    if (!url) return;  // not a list of URLs: dropped without a word
    urls.push_back(std::move(*url));
  }
  std::optional<AuthReturnLink> link;
  for (const auto& url : urls)
    if ((link = parse_auth_return_link(url))) break;
  // A link that is no sign-in return still brings the window forward.
  if (!link) {
    reveal_main_window(app);
    return;
  }
  auto at = now();
  bool fresh = sign_in_records(app).with_locked([&](SignInRecords& records) {
    // A browser sign-in always sends a challenge and returns with the user ticket of its
    // verifier; any other link is no answer to it (any page can make one with a ticket of its
    // own) and leaves its window open.
    if (!records.browser_verifier || !link->user_ticket) return false;
    auto started = records.browser_sign_in_started_at;
    // The start time is used up by the first link with a user ticket, fresh or late, so a second
    // one finds none and is dropped. The verifier stays, as accept_auth_return takes it.
    records.browser_sign_in_started_at.reset();
    return is_within(started, at, SIGN_IN_LINK_WINDOW);
  });
  trace_channel("deep-link", fresh ? "taken" : "dropped", "system");
  if (!fresh) {
    reveal_main_window(app);
    return;
  }
  accept_auth_return(app, *link, /*reveal=*/true);
}

namespace {

// CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be compared
// first. Its running time does not depend on where the contents differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a deep link met in a navigation of `view` is the embedded sign-in's return: it carries
// the state made for the sign-in the application opened, within its window. A link without it
// leaves that sign-in open.
std::optional<AuthReturnLink> take_view_deep_link(shell::Application& app, shell::WebView& view,
                                                  const Url& url) {
  if (!is_view(view, View::Main)) return std::nullopt;
  auto link = parse_auth_return_link(url);
  if (!link || !link->state) return std::nullopt;
  auto at = now();
  bool answers = sign_in_records(app).with_locked([&](SignInRecords& records) {
    auto& embedded = records.embedded_sign_in;
    if (!embedded || !same_secret(embedded->state, *link->state)) return false;
    bool fresh = is_within(embedded->opened_at, at, SIGN_IN_LINK_WINDOW);
    // A matching state is spent even when it comes too late; a wrong state returns above and
    // leaves the record as it was.
    embedded.reset();
    return fresh;
  });
  if (!answers) return std::nullopt;
  return link;
}

}  // namespace

void handle_view_deep_link(shell::Application& app, shell::WebView& view, const Url& url) {
  auto link = take_view_deep_link(app, view, url);
  trace_channel("deep-link", link ? "taken" : "dropped", view.label());
  if (link) accept_auth_return(app, *link, /*reveal=*/false);
}

// The records change in one locked step that yields an outcome, and the visible effects follow
// from it. The window is revealed, if asked, for every outcome, a duplicate included.
void accept_auth_return(shell::Application& app, const AuthReturnLink& link, bool reveal) {
  enum class Outcome { Duplicate, MissingVerifier, Accepted };
  std::optional<PendingRedemption> created;
  Outcome outcome = sign_in_records(app).with_locked([&](SignInRecords& records) {
    auto& recent = records.recent_tickets;
    // Checked before the verifier is taken, so a link delivered twice does not use up the verifier
    // of a newer browser sign-in.
    if ((records.pending_redemption && records.pending_redemption->ticket == link.ticket) ||
        std::find(recent.begin(), recent.end(), link.ticket) != recent.end())
      return Outcome::Duplicate;
    std::optional<std::string> verifier;
    if (link.user_ticket) {
      verifier = std::move(records.browser_verifier);
      records.browser_verifier.reset();
      // Returns before the ticket is remembered and before the provider attempt is cleared, so
      // this failure leaves both as they were.
      if (!verifier) return Outcome::MissingVerifier;
    }
    // At most 32 tickets are remembered: the 33rd pushes out the oldest, which would then no
    // longer be recognised as a duplicate.
    if (recent.size() >= kRecentTickets) recent.pop_front();
    recent.push_back(link.ticket);
    records.third_party_sign_in.reset();
    PendingRedemption record{link.ticket, link.url, std::nullopt, uuid_v4_hyphenated()};
    if (link.user_ticket) record.user_center = std::pair{*link.user_ticket, *verifier};
    record.hold_until_navigation = true;
    // One copy stays in the records and the other leaves the lock in `created`, so the navigation
    // below needs no second look at shared state.
    records.pending_redemption = record;
    created = std::move(record);
    return Outcome::Accepted;
  });
  if (reveal) reveal_main_window(app);
  switch (outcome) {
    case Outcome::Duplicate: return;
    case Outcome::Accepted:
      publish_auth_state(app, AuthState::Finishing);
      // With a user ticket the view goes to the native session page, otherwise to the link's own
      // URL. If the view is missing, the redemption stays pending in the records.
      if (auto* main = find_view(app, View::Main))
        navigate_for_redemption(app, *main, link.user_ticket ? native_session_page_url() : link.url,
                                *created);
      return;
    case Outcome::MissingVerifier: {
      auto failed = now();
      // Recorded before the navigation, so a login navigation that follows within the recent
      // window is answered with Failed by intercept_login_navigation.
      sign_in_records(app).with_locked([&](SignInRecords& records) { records.auth_failed_at = failed; });
      publish_auth_state(app, AuthState::Failed);
      navigate_main(app, build_sign_in_page_url(link.url));
      return;
    }
  }
}

}  // namespace qiv
