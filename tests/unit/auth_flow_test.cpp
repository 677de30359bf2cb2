// The sign-in flows on the headless shell: the embedded sign-in and the deep link it hands back,
// links from the system after a browser sign-in, the provider's refusal moved to the browser,
// the redemption scripts' injection and the acknowledgements.
#include <gtest/gtest.h>

#include "base/ids.h"
#include "desktop_auth/auth.h"
#include "tests/unit/bridge_harness.h"

namespace qiv {
namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

// Forty characters pass the link's ticket check, whereas the five of "short" further down do not.
// The tests tell tickets apart by their letter, so a refused ticket can be seen not to have
// replaced an accepted one.
const std::string TICKET(40, 'T');
const std::string USER_TICKET(40, 'U');
// Serializing under the one-letter key "x" and cutting the first two characters ("x=") leaves just
// the percent-encoded return address. The text ends in "&ticket=" so that a test can append a
// ticket directly; answer() relies on that ending.
const std::string LINK = "com.bemtaro.mobile://auth-return?url=" +
                         form_urlencoded_serialize({{"x", ROOT + "my"}}).substr(2) + "&ticket=";
const std::string EMBEDDED_PAGE =
    ROOT + "bemtaro2/api/frontend/login?next=x&desktop_auth=embedded";

// Every test gets its own harness, with a public page already showing in "main". Tests set up the
// sign-in records with edit(), act through a navigation or a direct call, then read three
// outcomes: the records, the states published to the toolbar and the deferred loads. The helpers
// that drain a list also empty it, so each check sees what happened since the previous drain.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override { h.show_public_page(); }

  HeadlessWebView& main() { return h.view("main"); }
  // A copy, so it does not follow later changes: call it again after each navigation whose effect
  // is to be checked. Changing the result leaves the live records as they were; edit() is the way
  // to alter those.
  SignInRecords records() { return h.sign_in().copy(); }
  template <class Fn>
  void edit(Fn fn) {
    h.sign_in().with_locked(fn);
  }
  // A running total over the whole test, so a test that expects a reveal compares it with the
  // value read just before the action.
  int reveals() { return h.app().headless_window("main")->focus_count; }

  // The states published to the toolbar since the last call.
  std::vector<std::string> published() {
    // Publishing is queued work, so the queue has to run before the toolbar's scripts are read.
    // Without this a state would turn up in the next call and be blamed on the wrong step.
    h.app().run_pending();
    std::vector<std::string> out;
    const std::string marker = "\"qiv-video-desktop-auth\", { detail: {\"state\":\"";
    for (const auto& s : h.view("desktop-chrome").scripts) {
      auto at = s.find(marker);
      if (at == std::string::npos) continue;
      // From the end of the marker up to the next quote is the state's name: a script holding
      // {"state":"waiting"} after the event's name gives "waiting". Scripts without the marker are
      // skipped.
      at += marker.size();
      out.push_back(s.substr(at, s.find('"', at) - at));
    }
    // Emptying the list is what makes "since the last call" hold. Several tests call published()
    // and ignore its result just to drop the states left by their setup.
    h.view("desktop-chrome").scripts.clear();
    return out;
  }

  // The deferred navigations of "main" once they ran.
  std::vector<std::string> loads(size_t expected) {
    // Waits for at least the expected number but returns everything recorded, so comparing the
    // whole vector also catches an extra navigation that had arrived by then.
    h.app().run_until([&] { return main().loads.size() >= expected; });
    auto out = main().loads;
    main().loads.clear();
    return out;
  }

  // Opens an embedded sign-in with a state of its own and gives the link that answers it, up to
  // the ticket.
  std::string open_embedded_sign_in() {
    // The state is made here and handed to open_sign_in_url() so that the same value can go into
    // the answering link. The load of the sign-in page is drained as well; otherwise the next
    // loads(1) would return at once with that page instead of the navigation under test.
    std::string state = new_sign_in_state();
    open_sign_in_url(h.app(), main(), url_of(EMBEDDED_PAGE), url_of(ROOT + "my"), state);
    loads(1);
    return answer(state);
  }
  static std::string answer(const std::string& state) {
    // The 8 is the length of "&ticket=", which is cut off, the state put in, and the parameter
    // added again at the end. Callers can thus append a ticket to this link just as they do to
    // LINK. Change the number if LINK's ending changes.
    return LINK.substr(0, LINK.size() - 8) + "&state=" + state + "&ticket=";
  }

  // The scripts evaluated in the redemption's world since the last call.
  std::vector<std::string> redemption_scripts() {
    h.app().run_pending();
    std::vector<std::string> out;
    for (const auto& s : main().world_scripts) {
      // EXPECT and not ASSERT, because a fatal GoogleTest assertion needs a function that returns
      // void. The check makes every test that reads these scripts also prove that none ran in
      // another world.
      EXPECT_EQ(s.world, REDEMPTION_SCRIPT_WORLD);
      out.push_back(s.source);
    }
    main().world_scripts.clear();
    return out;
  }

  // Each call makes a new nonce, so two records with the same ticket still count as different
  // sign-ins. With user_center the record also holds the pair of user ticket and verifier, which
  // has to be redeemed at the user center before the site's own session.
  PendingRedemption pending(bool user_center = false) {
    PendingRedemption record{TICKET, url_of(ROOT + "my"), std::nullopt, uuid_v4_hyphenated()};
    if (user_center) record.user_center = std::pair{USER_TICKET, std::string(64, 'v')};
    return record;
  }

  BridgeHarness h;
};

// ---------------------------------------------------------------- deep links inside a view

TEST_F(SignInTest, AViewsDeepLinkCountsOnlyWithTheStateOfTheSignInTheApplicationOpened) {
  // One state serves all the rows: the accepted links carry it, and the refused rows each break
  // one condition, such as the state, the age or the view. The limit is 900 s exclusive. A sign-in
  // set 899 s back has just under a second to be answered, while one set 900 s back is too old by
  // the time it is checked.
  const std::string state = new_sign_in_state();
  struct Case {
    const char* name;
    std::string label;
    std::string link;
    std::string source;
    std::optional<std::chrono::seconds> opened_ago;
    bool accepted;
  } cases[] = {
      {"from the embedded sign-in's page", "main", answer(state), EMBEDDED_PAGE, 1s, true},
      // A provider sign-in that ends inside the view, with the provider's page committed.
      {"from the provider's page", "main", answer(state), PROVIDER_ACCOUNTS + "/signin/identifier", 899s, true},
      {"without the state", "main", LINK, EMBEDDED_PAGE, 1s, false},
      {"with another state", "main", answer(new_sign_in_state()), EMBEDDED_PAGE, 1s, false},
      {"no sign-in opened", "main", answer(state), EMBEDDED_PAGE, std::nullopt, false},
      {"a sign-in opened too long ago", "main", answer(state), EMBEDDED_PAGE, 900s, false},
      {"the toolbar", "desktop-chrome", answer(state), EMBEDDED_PAGE, 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full reset matters because every row uses the same TICKET. A ticket accepted in an
    // earlier row stays among the recent ones and would be refused as a repeat. Rows without
    // opened_ago leave embedded_sign_in empty.
    edit([&](SignInRecords& r) {
      r = SignInRecords{};
      if (c.opened_ago)
        r.embedded_sign_in = EmbeddedSignIn{state, std::chrono::steady_clock::now() - *c.opened_ago};
    });
    published();
    // The navigation is refused in every row, accepted or not, since a deep link is not a page to
    // load. Whether it counted shows in the records and the published state.
    EXPECT_FALSE(h.view(c.label).navigate(c.link + TICKET, {.source_url = c.source}));
    auto r = records();
    EXPECT_EQ(r.pending_redemption.has_value(), c.accepted);
    EXPECT_EQ(published(), c.accepted ? std::vector<std::string>{"finishing"} : std::vector<std::string>{});
    if (c.accepted) {
      EXPECT_EQ(loads(1), std::vector<std::string>{ROOT + "my"});
    }
  }
  // Unlike a link from the system, a link inside a view does not bring the window to the front,
  // whichever way it was decided.
  EXPECT_EQ(reveals(), 0);
}

// The second link carries the right state and a fresh ticket, so the reason for its refusal is
// that the first link cleared embedded_sign_in, and not that the ticket was a repeat.
TEST_F(SignInTest, TheFirstLinkWithTheStateUsesUpTheEmbeddedSignIn) {
  std::string link = open_embedded_sign_in();
  EXPECT_FALSE(main().navigate(link + TICKET, {.source_url = EMBEDDED_PAGE}));
  EXPECT_FALSE(main().navigate(link + std::string(40, 'S'), {.source_url = EMBEDDED_PAGE}));
  EXPECT_EQ(records().pending_redemption->ticket, TICKET);
  EXPECT_FALSE(records().embedded_sign_in);
  // A link that fails its checks, or comes without the state, leaves the sign-in open.
  edit([](SignInRecords& r) { r = SignInRecords{}; });
  link = open_embedded_sign_in();
  // Each of these two links fails in one way: the first has the right state with a ticket that is
  // too short, the second a good ticket with no state. Both must leave the sign-in open, or a
  // stray link could cancel the user's own.
  EXPECT_FALSE(main().navigate(link + "short", {.source_url = EMBEDDED_PAGE}));
  EXPECT_FALSE(main().navigate(LINK + TICKET, {.source_url = EMBEDDED_PAGE}));
  EXPECT_TRUE(records().embedded_sign_in);
  EXPECT_FALSE(records().pending_redemption);
}

// A frame of the page the embedded sign-in was opened from (or any script of a page) hands
// back a link with a ticket of its own: without the sign-in's state it signs nobody in, and the
// user's own sign-in stays open for its answer.
TEST_F(SignInTest, AFramesOwnTicketDoesNotAnswerTheEmbeddedSignIn) {
  std::string link = open_embedded_sign_in();
  main().set_current_url(EMBEDDED_PAGE);
  // The source may be the sign-in page itself, another page of the site or unknown; the missing
  // state decides in all three cases. The empty one is written std::string() because a plain ""
  // would keep the list from having a single element type.
  for (auto source : {EMBEDDED_PAGE, ROOT + "__demo/probe/forged-links", std::string()}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(main().navigate(LINK + std::string(40, 'F'), {.source_url = source, .in_frame = true}));
  }
  EXPECT_FALSE(records().pending_redemption);
  EXPECT_TRUE(published().empty());
  EXPECT_FALSE(main().navigate(link + TICKET, {.source_url = EMBEDDED_PAGE}));
  EXPECT_EQ(records().pending_redemption->ticket, TICKET);
}

// ---------------------------------------------------------------- links from the system

TEST_F(SignInTest, ASystemLinkAnswersOnlyTheBrowserSignInOfTheLast900Seconds) {
  const std::string with_user = LINK + TICKET + "&user_ticket=" + USER_TICKET;
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> started_ago;
    bool verifier;
    std::string link;
    // window_kept tells whether browser_sign_in_started_at survives. An accepted link uses it up
    // and an expired one is cleared, but a link that does not answer the sign-in leaves it in
    // place, so that the real answer can still arrive.
    bool accepted, window_kept;
  } cases[] = {
      {"899 s", 899s, true, with_user, true, false},
      {"900 s", 900s, true, with_user, false, false},
      {"no browser sign-in", std::nullopt, true, with_user, false, false},
      // The forged links: a ticket of someone else's, alone, or a user ticket while no
      // challenge was sent. Neither answers a sign-in, so neither changes anything.
      {"a ticket alone while a verifier is held", 1s, true, LINK + TICKET, false, true},
      {"a ticket alone without a verifier", 1s, false, LINK + TICKET, false, true},
      {"a user ticket without a verifier", 1s, false, with_user, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit([&](SignInRecords& r) {
      r = SignInRecords{};
      if (c.started_ago) r.browser_sign_in_started_at = std::chrono::steady_clock::now() - *c.started_ago;
      if (c.verifier) r.browser_verifier = std::string(64, 'v');
    });
    published();
    // The window comes to the front once per handled link, even for a refused one, so the count is
    // compared with its value before the call and not with zero.
    int before = reveals();
    handle_deep_link_urls(h.app(), {c.link});
    auto r = records();
    EXPECT_EQ(r.pending_redemption.has_value(), c.accepted);
    EXPECT_EQ(r.browser_sign_in_started_at.has_value(), c.window_kept);
    EXPECT_EQ(reveals(), before + 1);
    // What follows holds for the refused rows: a link that answers nothing must not record a
    // failure or publish a state, since either would disturb a sign-in still under way.
    if (c.accepted) continue;
    EXPECT_FALSE(r.auth_failed_at);
    EXPECT_TRUE(published().empty());
  }
}

TEST_F(SignInTest, ASystemLinkIsTheFirstAuthReturnOfItsBatch) {
  // Both values are needed for a link with a user ticket: the start time opens the window, and the
  // verifier is moved from the records into the redemption, paired with the user ticket. That pair
  // is why the first load goes to the user center's native-session page and not to the return
  // address.
  edit([](SignInRecords& r) {
    r.browser_sign_in_started_at = std::chrono::steady_clock::now();
    r.browser_verifier = std::string(64, 'v');
  });
  handle_deep_link_urls(h.app(), {"com.bemtaro.mobile://other", LINK + TICKET + "&user_ticket=" + USER_TICKET});
  auto r = records();
  ASSERT_TRUE(r.pending_redemption);
  ASSERT_TRUE(r.pending_redemption->user_center);
  EXPECT_EQ(r.pending_redemption->user_center->first, USER_TICKET);
  EXPECT_EQ(r.pending_redemption->user_center->second, std::string(64, 'v'));
  EXPECT_FALSE(r.browser_verifier);
  EXPECT_EQ(loads(1), std::vector<std::string>{USER_CENTER + "/auth/native-session"});
  // A second link finds the window used up.
  edit([](SignInRecords& r) { r.browser_verifier = std::string(64, 'w'); });
  // A new verifier was put back and the ticket is new too, which leaves the closed window as the
  // one reason to refuse this link. The pending record must still be the first one.
  handle_deep_link_urls(h.app(), {LINK + std::string(40, 'S') + "&user_ticket=" + USER_TICKET});
  EXPECT_EQ(records().pending_redemption->ticket, TICKET);

  // A batch holding a text that is no URL is dropped without a word.
  int before = reveals();
  // The first link would be readable by itself, yet the unreadable second one drops the whole
  // batch: not even the window is brought forward, as it is for other links.
  handle_deep_link_urls(h.app(), {LINK + TICKET, "not a url"});
  EXPECT_EQ(reveals(), before);
}

TEST_F(SignInTest, EachTicketCountsOnceAmongTheLast32) {
  // The number makes each ticket distinct: 33 characters for 0 to 9, 34 for 10 to 32.
  auto ticket = [](int i) { return std::string(32, 'a') + std::to_string(i); };
  // Accepted: a new record replaced the pending one.
  auto accept = [&](const std::string& t) {
    // The nonce is compared and not the ticket, because every accepted return gets a new nonce. A
    // refused one leaves the old record, nonce included, in place.
    auto before = records().pending_redemption;
    accept_auth_return(h.app(), {url_of(ROOT), t, std::nullopt}, false);
    auto after = records().pending_redemption;
    return after && (!before || after->nonce != before->nonce);
  };
  EXPECT_TRUE(accept(ticket(0)));
  EXPECT_FALSE(accept(ticket(0)));  // pending
  // Ticket 0 and these 32 make 33, so the list of 32 now holds 1 to 32 and ticket 0 is accepted
  // again. Adding it pushes out ticket 1, while ticket 5 is still remembered and refused.
  for (int i = 1; i <= 32; ++i) EXPECT_TRUE(accept(ticket(i)));
  EXPECT_EQ(records().recent_tickets.size(), 32u);
  EXPECT_TRUE(accept(ticket(0)));  // pushed out by the 33rd
  EXPECT_FALSE(accept(ticket(5)));
}

TEST_F(SignInTest, AUserTicketWithoutItsVerifierFails) {
  published();
  // The records are fresh, so no verifier is held and the user ticket cannot be redeemed. The
  // whole return is refused, including its ordinary ticket, and that ticket is not entered among
  // the recent ones. The user lands on the paused login page, which keeps the path of the return
  // address in next.
  accept_auth_return(h.app(), {url_of(ROOT + "my"), TICKET, USER_TICKET}, false);
  auto r = records();
  EXPECT_FALSE(r.pending_redemption);
  EXPECT_TRUE(r.auth_failed_at);
  EXPECT_TRUE(r.recent_tickets.empty());
  EXPECT_EQ(published(), std::vector<std::string>{"failed"});
  EXPECT_EQ(loads(1), std::vector<std::string>{ROOT + "login?paused=1&next=%2Fmy"});
}

// ---------------------------------------------------------------- embedded sign-in

TEST_F(SignInTest, TheLoginCommandOpensTheEmbeddedSignInForASitePath) {
  struct Case {
    std::string target;
    // Empty means the target is refused. Only a path that starts with a single slash is taken:
    // "//evil.example/" would resolve to another host. For the login page itself the return is its
    // next value, so that signing in does not lead back to the login page.
    std::optional<std::string> returns_to;
  } cases[] = {
      {"/", ROOT},
      {"/watch-history?x=1", ROOT + "watch-history?x=1"},
      {"/login?next=%2Fmy", ROOT + "my"},
      {"", std::nullopt},
      {"watch", std::nullopt},
      {"//evil.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A failure is recorded first to show both sides: opening a sign-in clears it, and a refused
    // target leaves it untouched.
    edit([](SignInRecords& r) { r = SignInRecords{}; r.auth_failed_at = std::chrono::steady_clock::now(); });
    start_sign_in_for_path(h.app(), main(), c.target);
    auto r = records();
    EXPECT_EQ(r.auth_failed_at.has_value(), !c.returns_to);
    if (!c.returns_to) {
      EXPECT_FALSE(r.sign_in_return_target);
      continue;
    }
    EXPECT_EQ(r.sign_in_return_target->href(), *c.returns_to);
    ASSERT_TRUE(r.embedded_sign_in);
    auto opened = loads(1);
    ASSERT_EQ(opened.size(), 1u);
    // The state is different for each sign-in, so the expected address is built from the one in
    // the records. This also proves that the page was opened with the very state a link will be
    // checked against.
    EXPECT_EQ(opened[0], build_embedded_sign_in_url(url_of(*c.returns_to), r.embedded_sign_in->state)->href());
  }
}

TEST_F(SignInTest, ASignInPageRightAfterASignInShowsThePausedPage) {
  auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    // A failure counts for less than 120 s: at 119 s the paused page is shown, at 120 s the login
    // page loads normally. An older failure with a browser sign-in under way gives "waiting",
    // while a recent completion gives "failed" even though a browser sign-in is recorded too.
    std::optional<MonoTime> failed, completed, browser;
    std::optional<std::string> state;
  } cases[] = {
      {"119 s after a failure", now - 119s, std::nullopt, std::nullopt, "failed"},
      {"120 s after a failure", now - 120s, std::nullopt, std::nullopt, std::nullopt},
      {"120 s after a failure, a browser sign-in under way", now - 120s, std::nullopt, now - 5s, "waiting"},
      {"just after a completion", std::nullopt, now - 1s, now - 1s, "failed"},
      {"nothing recent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit([&](SignInRecords& r) {
      r = SignInRecords{};
      r.auth_failed_at = c.failed;
      r.auth_completed_at = c.completed;
      r.browser_sign_in_started_at = c.browser;
    });
    published();
    bool allowed = main().navigate(ROOT + "login?next=%2Fwatch");
    // A published state and a refused navigation go together: the login page is either let
    // through, or replaced by the paused page with the same next value.
    EXPECT_EQ(allowed, !c.state);
    if (!c.state) continue;
    EXPECT_EQ(published(), std::vector<std::string>{*c.state});
    EXPECT_EQ(loads(1), std::vector<std::string>{ROOT + "login?paused=1&next=%2Fwatch"});
  }
  // The paused page itself always loads.
  edit([&](SignInRecords& r) { r.auth_failed_at = now; });
  // This must pass even with a failure just recorded, because it is the address the refusal above
  // redirects to. Stopping it as well would redirect the paused page to itself without end.
  EXPECT_TRUE(main().navigate(ROOT + "login?paused=1&next=%2Fwatch"));
}

// ---------------------------------------------------------------- provider and browser

TEST_F(SignInTest, ARefusedProviderSignInMovesToTheBrowserWithAChallenge) {
  const std::string start = USER_CENTER + "/api/auth/google/login?" +
                            form_urlencoded_serialize({{"callback", "/oauth2.1/authorize?c=1"}});
  open_embedded_sign_in();
  // The user's click, and the server redirects that follow it.
  EXPECT_TRUE(main().navigate(start, {.user_gesture = true}));
  EXPECT_TRUE(records().third_party_sign_in);
  EXPECT_TRUE(main().navigate(PROVIDER_ACCOUNTS + "/signin/identifier", {.user_gesture = true}));
  published();
  // The refusal page is stopped before it loads. The login address kept in third_party_sign_in at
  // the click is then used to start over in the system browser, and the record is cleared.
  EXPECT_FALSE(main().navigate(PROVIDER_ACCOUNTS + "/v3/signin/rejected", {.user_gesture = true}));

  auto r = records();
  EXPECT_FALSE(r.third_party_sign_in);
  ASSERT_TRUE(r.browser_verifier);
  EXPECT_TRUE(r.browser_sign_in_started_at);
  EXPECT_EQ(published(), std::vector<std::string>{"opening"});
  auto opened = h.opened_links();
  ASSERT_EQ(opened.size(), 1u);
  // The parser undoes the percent-encoding, so the callback can be compared as plain text. It
  // already had a query ("?c=1"), so the challenge is joined with "&". The link carries only the
  // challenge derived from the verifier; the verifier stays in the records until a system link
  // returns.
  auto callback = form_urlencoded_parse(url_of(opened[0]).query().value_or(""))[0].second;
  EXPECT_EQ(callback, "/oauth2.1/authorize?c=1&native_session_challenge=" +
                          derive_sign_in_challenge(*r.browser_verifier));
  // The state moves from "opening" to "waiting" once the browser has been opened, which is why
  // this is read after opened_links() and the check for "opening" before it.
  EXPECT_EQ(published(), std::vector<std::string>{"waiting"});
  EXPECT_EQ(loads(1), std::vector<std::string>{ROOT + "login?paused=1&next=%2Fmy"});

  // The same link opened from a page just before does not keep the sign-in from the browser.
  h.app().opened_urls.clear();
  open_in_system_browser(h.app(), opened[0]);
  start_browser_sign_in(h.app(), url_of(start));
  EXPECT_EQ(h.opened_links().size(), 2u);
}

// The attack: a frame of a page "main" allows navigates twice by itself, first to the user
// center's provider login with a return of its own, then to the provider's refusal, hoping to
// open its URL in the browser, drop the verifier held, and so open the system's deep link to a
// ticket of its own.
TEST_F(SignInTest, AFramesTwoNavigationsStartNoBrowserSignIn) {
  const std::string foreign = USER_CENTER + "/api/auth/google/login?" +
                              form_urlencoded_serialize({{"callback", "https://elsewhere.example/x"}});
  const std::string refusal = PROVIDER_ACCOUNTS + "/v3/signin/rejected";
  // Kept in a variable so that the later checks can compare the exact time: a sign-in that was
  // started anew would also have a start time, just not this one.
  auto started = std::chrono::steady_clock::now() - 5s;
  edit([&](SignInRecords& r) {
    r.browser_verifier = std::string(64, 'v');
    r.browser_sign_in_started_at = started;
  });
  published();
  struct Case {
    const char* name;
    bool gesture;
  } cases[] = {{"by itself", false}, {"clicked by the user inside the frame", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main().navigate(foreign, {.user_gesture = c.gesture, .source_url = ROOT, .in_frame = true});
    main().navigate(refusal, {.user_gesture = c.gesture, .source_url = ROOT, .in_frame = true});
    h.app().run_pending();
    EXPECT_TRUE(h.opened_links().empty());
    auto r = records();
    EXPECT_EQ(r.browser_verifier, std::string(64, 'v'));
    EXPECT_EQ(r.browser_sign_in_started_at, started);
    EXPECT_FALSE(r.third_party_sign_in);
    // With a gesture the attempt gets as far as a published "failed", but it still opens nothing
    // and leaves the verifier and the start time as they were. Without one, nothing is published
    // at all.
    EXPECT_EQ(published(), c.gesture ? std::vector<std::string>{"failed"} : std::vector<std::string>{});
    edit([](SignInRecords& r) { r.third_party_sign_in.reset(); });
  }
  // The frame's ticket, alone, then signs nobody in.
  handle_deep_link_urls(h.app(), {LINK + std::string(40, 'F')});
  EXPECT_FALSE(records().pending_redemption);
  EXPECT_EQ(records().browser_sign_in_started_at, started);
}

TEST_F(SignInTest, AProviderLoginThatCannotCarryAChallengeOpensNothing) {
  // The three logins have two callbacks, a callback that leads to another host
  // ("//elsewhere.example/" once decoded) and no callback. In each case there is no single local
  // address to add the challenge to, so the attempt ends before a new verifier replaces the one
  // held or a window opens.
  for (const auto& login : {USER_CENTER + "/api/auth/google/login?callback=a&callback=b",
                            USER_CENTER + "/api/auth/google/login?callback=%2F%2Felsewhere.example%2F",
                            USER_CENTER + "/api/auth/google/login"}) {
    SCOPED_TRACE(login);
    edit([](SignInRecords& r) { r = SignInRecords{}; r.browser_verifier = std::string(64, 'v'); });
    published();
    start_browser_sign_in(h.app(), url_of(login));
    EXPECT_TRUE(h.opened_links().empty());
    EXPECT_EQ(records().browser_verifier, std::string(64, 'v'));
    EXPECT_FALSE(records().browser_sign_in_started_at);
    EXPECT_EQ(published(), std::vector<std::string>{"failed"});
  }
}

TEST_F(SignInTest, TheLoginInterfaceOpensTheEmbeddedSignInOnlyForTheUsersNavigation) {
  const std::string login = ROOT + "bemtaro2/api/frontend/login?next=" +
                            form_urlencoded_serialize({{"x", ROOT + "watch"}}).substr(2);
  // A frame or a script: not rewritten, and no sign-in is opened for a link to answer.
  EXPECT_TRUE(main().navigate(login, {.source_url = ROOT, .in_frame = true}));
  // Navigations are deferred, so the queue has to run before the empty list of loads proves
  // anything.
  h.app().run_pending();
  EXPECT_FALSE(records().embedded_sign_in);
  EXPECT_TRUE(main().loads.empty());
  // The user's click.
  EXPECT_FALSE(main().navigate(login, {.user_gesture = true, .source_url = ROOT}));
  auto r = records();
  ASSERT_TRUE(r.embedded_sign_in);
  EXPECT_EQ(loads(1), std::vector<std::string>{
                          build_embedded_sign_in_url(url_of(ROOT + "watch"), r.embedded_sign_in->state)->href()});
}

TEST_F(SignInTest, ABrowserThatDoesNotOpenFailsTheSignIn) {
  h.app().open_error = "no handler for https";
  start_browser_sign_in(h.app(), url_of(USER_CENTER + "/api/auth/google/login?callback=%2Foauth2.1%2Fauthorize"));
  EXPECT_TRUE(records().browser_verifier);
  // The capture has to start before opened_links(), since the attempt to open the browser, and so
  // the message, comes during that call. Its result is not needed here.
  testing::internal::CaptureStderr();
  h.opened_links();
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
      "failed to open the system login browser: no handler for https\n"));
  EXPECT_EQ(published(), (std::vector<std::string>{"opening", "failed"}));
  // The failure to open the browser does not close the window: the start time and the verifier
  // both stay in the records.
  EXPECT_TRUE(records().browser_sign_in_started_at);
}

TEST_F(SignInTest, TheWatcherFollowsItsAttemptThroughTheProvidersRedirects) {
  auto record = [&](uint64_t attempt, std::chrono::seconds ago) {
    edit([&](SignInRecords& r) {
      r.third_party_sign_in = ThirdPartySignIn{url_of(USER_CENTER + "/api/auth/google/login?callback=%2Foauth2.1%2Fauthorize"),
                                               std::chrono::steady_clock::now() - ago, attempt};
    });
  };
  // Belongs to the caller and is carried from one step to the next: the watcher sets it once
  // "main" is on the provider's pages. It separates a page that has not left the site yet (Again)
  // from one that has returned to it (End).
  bool left = false;
  record(1, 0s);
  EXPECT_EQ(watch_third_party_sign_in_once(h.app(), 2, left), WatchStep::End);  // replaced
  record(1, 900s);
  EXPECT_EQ(watch_third_party_sign_in_once(h.app(), 1, left), WatchStep::End);  // too old

  record(1, 0s);
  EXPECT_EQ(watch_third_party_sign_in_once(h.app(), 1, left), WatchStep::Again);  // still on the site
  main().set_current_url(PROVIDER_ACCOUNTS + "/signin/identifier");
  EXPECT_EQ(watch_third_party_sign_in_once(h.app(), 1, left), WatchStep::Again);
  EXPECT_TRUE(left);
  main().set_current_url(ROOT);
  EXPECT_EQ(watch_third_party_sign_in_once(h.app(), 1, left), WatchStep::End);  // came back
  // Coming back to the site ends the watching but not the attempt, so the record stays. The
  // refusal page below ends both.
  EXPECT_TRUE(records().third_party_sign_in);

  left = false;
  // set_current_url() changes the address without a call to navigate(), so no navigation check
  // sees the refusal and the watcher has to find it. It does so even with left reset to false, and
  // moves the sign-in to the browser.
  main().set_current_url(PROVIDER_ACCOUNTS + "/v3/signin/rejected");
  EXPECT_EQ(watch_third_party_sign_in_once(h.app(), 1, left), WatchStep::End);
  h.app().run_pending();
  EXPECT_FALSE(records().third_party_sign_in);
  EXPECT_TRUE(records().browser_sign_in_started_at);
}

// ---------------------------------------------------------------- redemption

TEST_F(SignInTest, RedemptionScriptsRunOncePerPageAndAgainAfterAFailedInjection) {
  edit([&](SignInRecords& r) { r.pending_redemption = pending(); });
  h.show_public_page("my");
  redemption_scripts();
  h.show_public_page("my");  // held until a load starts, which this one did
  auto injected = [&] {
    size_t n = 0;
    for (const auto& s : redemption_scripts()) {
      // Other scripts in the redemption's world are passed over, so the count covers only those
      // that redeem the site's session.
      if (!s.starts_with("(function redeemDesktopSession")) continue;
      EXPECT_NE(s.find("\"ticket\":\"" + TICKET + "\""), std::string::npos);
      ++n;
    }
    return n;
  };
  EXPECT_EQ(injected(), 1u);
  EXPECT_EQ(records().pending_redemption->desktop_session_injected, 1);
  main().finish_load();  // a second finish of the same page
  EXPECT_EQ(injected(), 0u);

  // The failing script is still recorded as evaluated, hence the count of 1, but the record's own
  // counter goes back to 0. That lets the next finish of the same page inject again, where after a
  // success it would do nothing.
  main().script_error = "the page went away";
  h.show_public_page("my");
  EXPECT_EQ(injected(), 1u);
  EXPECT_EQ(records().pending_redemption->desktop_session_injected, 0);
  main().script_error.reset();
  main().finish_load();
  EXPECT_EQ(injected(), 1u);

  // A record that still holds the user center's pair waits for the native-session page.
  edit([&](SignInRecords& r) { r.pending_redemption = pending(true); });
  h.show_public_page("my");
  EXPECT_EQ(injected(), 0u);
  // The order is fixed: while the user center's pair is in the record, the site's pages get no
  // redemption script, and the native-session page gets the one for the user center.
  main().start_load(USER_CENTER + "/auth/native-session");
  main().finish_load();
  auto scripts = redemption_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].starts_with("(function redeemUserCenterSession"));
  EXPECT_TRUE(records().pending_redemption->user_center_injected);
}

TEST_F(SignInTest, APageReadyBeforeItsLoadFinishesRedeemsOnce) {
  edit([&](SignInRecords& r) { r.pending_redemption = pending(); });
  main().start_load(ROOT + "my");
  redemption_scripts();
  const std::string ready = "https://qiv-video.localhost/?__qiv_action=content-ready&token=" +
                            CONTENT_TOKEN + "&dark=false";
  // Both the page's report that it is ready and the end of the load may start the redemption, and
  // they can come in either order. Here the report comes before and after the finish, and the
  // three together must give one script, as a ticket is not to be redeemed twice.
  EXPECT_FALSE(main().navigate(ready));
  main().finish_load();
  EXPECT_FALSE(main().navigate(ready));
  size_t injected = 0;
  for (const auto& s : redemption_scripts()) injected += s.starts_with("(function redeemDesktopSession");
  EXPECT_EQ(injected, 1u);
  EXPECT_EQ(records().pending_redemption->desktop_session_injected, 1);
}

// An acknowledgement is the canonical form in "main": the page-side form goes to the gate, which
// knows it as no action, and the toolbar and the sidebar never take one.
TEST_F(SignInTest, AcknowledgementsCountOnlyInTheCanonicalFormInMain) {
  edit([&](SignInRecords& r) { r.pending_redemption = pending(); });
  published();
  const auto record = *records().pending_redemption;
  // The ticket and the nonce are the right ones, so the refusals below are due to the form of the
  // address or the view it came from. The last two rows use the very address that "main" accepts
  // at the end.
  const std::string proof = form_urlencoded_serialize({{"ticket", record.ticket}, {"nonce", record.nonce}});
  struct Case {
    const char* view;
    std::string url;
  } cases[] = {
      {"main", "https://qiv-video.localhost/?__qiv_action=auth-ack&" + proof},
      {"main", "qiv-video://localhost/?__qiv_action=auth-ack&token=" + CONTENT_TOKEN + "&" + proof},
      {"desktop-chrome", build_auth_proof_url(AUTH_ACK, record).href()},
      {"desktop-sidebar", build_auth_proof_url(AUTH_ACK, record).href()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.view) + " " + c.url);
    EXPECT_FALSE(h.view(c.view).navigate(c.url));
    EXPECT_TRUE(records().pending_redemption);
    EXPECT_TRUE(published().empty());
  }
  EXPECT_FALSE(main().navigate(build_auth_proof_url(AUTH_ACK, record).href()));
  EXPECT_FALSE(records().pending_redemption);
  EXPECT_EQ(published(), std::vector<std::string>{"complete"});
}

TEST_F(SignInTest, AcknowledgementsMoveOnlyTheirOwnSignIn) {
  enum class Expect { Nothing, UserCenterDone, Complete, Failed };
  struct Case {
    const char* name;
    std::string_view event;
    bool user_center, user_center_injected, same_nonce;
    // The "failed" row has to stay last: the checks after the loop go on with the record it leaves
    // behind.
    Expect expect;
  } cases[] = {
      {"user center done", USER_AUTH_ACK, true, true, true, Expect::UserCenterDone},
      {"user center before its script ran", USER_AUTH_ACK, true, false, true, Expect::Nothing},
      {"user center without its pair", USER_AUTH_ACK, false, false, true, Expect::Nothing},
      {"complete", AUTH_ACK, false, false, true, Expect::Complete},
      {"complete, another nonce", AUTH_ACK, false, false, false, Expect::Nothing},
      {"failed, another nonce", AUTH_FAILED, false, false, false, Expect::Nothing},
      {"failed", AUTH_FAILED, false, false, true, Expect::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = pending(c.user_center);
    record.user_center_injected = c.user_center_injected;
    edit([&](SignInRecords& r) {
      r = SignInRecords{};
      r.pending_redemption = record;
      // Set in every row so that the Complete case can show it being cleared. Its start time is
      // left at the default, as nothing here depends on its age.
      r.third_party_sign_in = ThirdPartySignIn{url_of(USER_CENTER + "/"), {}, 1};
    });
    published();
    PendingRedemption proof = record;
    // Only the nonce is changed and the ticket still matches, so these rows prove that the ticket
    // alone does not identify a sign-in.
    if (!c.same_nonce) proof.nonce = uuid_v4_hyphenated();
    EXPECT_FALSE(main().navigate(build_auth_proof_url(c.event, proof).href()));
    auto r = records();
    switch (c.expect) {
      case Expect::Nothing:
        EXPECT_EQ(r.pending_redemption->desktop_session_injected, 0);
        EXPECT_EQ(r.pending_redemption->user_center.has_value(), c.user_center);
        EXPECT_FALSE(r.auth_failed_at);
        EXPECT_TRUE(published().empty());
        break;
      case Expect::UserCenterDone:
        EXPECT_FALSE(r.pending_redemption->user_center);
        // The user center's pair is gone, so the site's session comes next, but on the page about
        // to load and not on the one still showing. The hold lasts until a load starts.
        EXPECT_TRUE(r.pending_redemption->hold_until_navigation);
        EXPECT_EQ(published(), std::vector<std::string>{"finishing"});
        EXPECT_EQ(loads(1), std::vector<std::string>{ROOT + "my"});
        break;
      case Expect::Complete:
        EXPECT_FALSE(r.pending_redemption);
        EXPECT_TRUE(r.auth_completed_at);
        EXPECT_FALSE(r.third_party_sign_in);
        EXPECT_EQ(published(), std::vector<std::string>{"complete"});
        EXPECT_EQ(loads(1), std::vector<std::string>{ROOT + "my"});
        break;
      case Expect::Failed:
        // The value 2 marks the record as settled by a failure. The record itself stays, yet it
        // gets no further script, and a repeated failure publishes nothing.
        EXPECT_EQ(r.pending_redemption->desktop_session_injected, 2);
        EXPECT_TRUE(r.auth_failed_at);
        EXPECT_EQ(published(), std::vector<std::string>{"failed"});
        EXPECT_EQ(loads(1), std::vector<std::string>{ROOT + "login?paused=1&next=%2Fmy"});
        break;
    }
  }
  // A repeat of the failure's acknowledgement is settled already.
  EXPECT_FALSE(main().navigate(build_auth_proof_url(AUTH_FAILED, *records().pending_redemption).href()));
  EXPECT_TRUE(published().empty());

  // After a failure no script is injected for that record again.
  redemption_scripts();
  h.show_public_page("my");
  EXPECT_TRUE(redemption_scripts().empty());
}

TEST_F(SignInTest, WithoutAToolbarTheFlowGoesOn) {
  BridgeHarness bare(/*with_views=*/false);
  // With no views there is no toolbar to run the script in. Publishing must pass over that, and
  // accepting a return, which publishes a state too, must still store the redemption.
  publish_auth_state(bare.app(), AuthState::Finishing);
  accept_auth_return(bare.app(), {url_of(ROOT), TICKET, std::nullopt}, true);
  bare.app().run_pending();
  EXPECT_TRUE(bare.sign_in().copy().pending_redemption);
}

}  // namespace
}  // namespace qiv
