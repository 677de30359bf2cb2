// Page loads of "main": the load flags and generations, the load watchdog on a manual clock,
// the engine's load failures and what a finished page sets off.
#include <gtest/gtest.h>

#include "features/desktop_commands.h"
#include "features/desktop_layout.h"
#include "features/desktop_recovery.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/bridge_harness.h"

namespace qiv {
namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

class PageLoadTest : public ::testing::Test {
 public:
  void SetUp() override { main().set_cookie_header(SESSION_COOKIE); }

  HeadlessWebView& main() { return h.view("main"); }
  bool recovering() { return h.app().states().state<DesktopRecoveryState>().record.copy().active; }
  uint64_t generation() { return h.desktop().load_generation.load(); }
  bool ready() { return h.desktop().main_page_ready.load(); }
  // A cookie read after a page load has started (and, with a cookie found, stays done).
  bool cookie_sync_started() { return h.app().states().state<ServiceCookieSync>().pending.load(); }
  // The next telemetry message, once the cookie read has been answered on this thread.
  std::optional<Json> next_telemetry_message() {
    std::optional<Json> message;
    h.app().run_until([&] { return (message = h.telemetry->try_receive()).has_value(); },
                      std::chrono::seconds(2));
    return message;
  }

  static constexpr const char* SESSION_COOKIE = "bemtaro_session=abc";

  BridgeHarness h;
  TestLoadWatchdog& watchdog = *h.watchdog;
};

// Events that carry the content token follow the document "main" holds, not a load that has
// only started: a page of another origin that is navigating toward the service gets none.
TEST_F(PageLoadTest, TokenEventsWaitForTheCommittedPublicPage) {
  const std::string appearance_query =
      "?token=" + LOCAL_TOKEN + "&glassEnabled=true&backgroundOpacity=55&blurPx=30";
  struct Sender {
    const char* name;
    std::function<void()> send;
  } senders[] = {
      {"appearance", [&] { broadcast_appearance(h.app()); }},
      {"appearance preview",
       [&] {
         dispatch_admitted(h.app(), h.view("desktop-chrome"),
                           url_of("qiv-video-action://appearance-preview" + appearance_query));
       }},
      {"appearance saved",
       [&] {
         dispatch_admitted(h.app(), h.view("desktop-chrome"),
                           url_of("qiv-video-action://appearance-settings" + appearance_query));
       }},
      {"glass surface", [&] { apply_overlay_layout(h.app()); }},
      {"navigate", [&] { navigate_content(h.app(), main(), "/watch"); }},
  };
  auto token_events = [&] {
    return std::count_if(main().scripts.begin(), main().scripts.end(), [](const std::string& script) {
      return script.find(CONTENT_TOKEN) != std::string::npos;
    });
  };

  main().navigate(USER_CENTER + "/profile");
  main().finish_load();
  main().start_load(ROOT);  // provisional: the user center's document is still there
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.name);
    auto before = token_events();
    sender.send();
    EXPECT_EQ(token_events(), before);
  }
  // Without the event, "navigate" loads the page itself.
  EXPECT_EQ(main().loads.back(), ROOT + "watch");

  main().start_load(ROOT);
  main().commit_load();
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.name);
    auto before = token_events();
    sender.send();
    EXPECT_EQ(token_events(), before + 1);
  }
}

TEST_F(PageLoadTest, LocalViewsAreNotFollowed) {
  for (const char* label : {"desktop-chrome", "desktop-sidebar"}) {
    h.view(label).start_load(LOCAL_PAGE_URL);
    h.view(label).finish_load();
  }
  EXPECT_EQ(generation(), 0u);
  EXPECT_FALSE(h.desktop().main_load_started.load());
  EXPECT_TRUE(watchdog.timers.empty());
  EXPECT_TRUE(h.view("desktop-chrome").scripts.empty());
}

TEST_F(PageLoadTest, EachStartClearsReadinessAndArmsA15SecondWatchdog) {
  h.show_public_page();
  EXPECT_TRUE(ready());
  main().navigate(ROOT + "watch");
  EXPECT_TRUE(h.desktop().main_load_started.load());
  EXPECT_FALSE(ready());
  EXPECT_EQ(generation(), 2u);
  ASSERT_EQ(watchdog.timers.size(), 2u);
  EXPECT_EQ(watchdog.timers[0].delay, 15000ms);
  EXPECT_EQ(watchdog.timers[1].delay, 15000ms);
}

TEST_F(PageLoadTest, TheWatchdogReportsOnlyAStuckLoadWhileTheOriginFails) {
  struct Case {
    const char* name;
    OriginProbeResult probe;
    std::function<void(PageLoadTest&)> meanwhile;  // before the 15 s pass
    std::function<void(PageLoadTest&)> during_probe;
    int probes;
    bool reported;
  } cases[] = {
      {"stuck, server failure", OriginProbeResult::ServerFailure, nullptr, nullptr, 1, true},
      {"stuck, origin reachable", OriginProbeResult::Reachable, nullptr, nullptr, 1, false},
      {"stuck, try later", OriginProbeResult::TryLater, nullptr, nullptr, 1, false},
      {"finished in time", OriginProbeResult::ServerFailure,
       [](PageLoadTest& t) { t.main().finish_load(); }, nullptr, 0, false},
      {"a newer load started", OriginProbeResult::ServerFailure,
       [](PageLoadTest& t) { t.main().navigate(ROOT + "next"); }, nullptr, 0, false},
      {"the page said it is ready", OriginProbeResult::ServerFailure,
       [](PageLoadTest& t) { t.h.desktop().main_page_ready.store(true); }, nullptr, 0, false},
      {"a newer load started while probing", OriginProbeResult::ServerFailure, nullptr,
       [](PageLoadTest& t) { t.main().navigate(ROOT + "next"); }, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watchdog.timers.clear();
    watchdog.reports.clear();
    watchdog.probes = 0;
    watchdog.probe_result = c.probe;
    watchdog.during_probe =
        c.during_probe ? [this, f = c.during_probe] { f(*this); } : std::function<void()>{};
    main().navigate(ROOT);
    ASSERT_FALSE(watchdog.timers.empty());
    auto first = std::move(watchdog.timers.front().task);
    if (c.meanwhile) c.meanwhile(*this);
    first();
    EXPECT_EQ(watchdog.probes, c.probes);
    EXPECT_EQ(watchdog.reports, c.reported ? std::vector<std::string>{"main:load_timeout"}
                                  : std::vector<std::string>{});
  }
}

TEST_F(PageLoadTest, AFinishedPageCountsAsReadyOnlyOnTheSiteAndItsSignIn) {
  struct Case {
    std::string url;
    bool ready;
  } cases[] = {
      {ROOT + "watch", true},
      {USER_CENTER + "/profile", true},
      {PROVIDER_ACCOUNTS + "/signin", true},
      {"https://discord.com/x", true},
      {"about:blank", false},
      {"https://challenges.cloudflare.com/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    main().start_load(c.url);
    main().finish_load();
    EXPECT_EQ(ready(), c.ready);
  }
}

TEST_F(PageLoadTest, APublicPageHandsCookiesOverAndTellsTheViews) {
  h.show_public_page();
  EXPECT_TRUE(cookie_sync_started());
  auto message = next_telemetry_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, Json({{"event", "cookies"}, {"id", ""}, {"cookie", SESSION_COOKIE}}));
  auto has_event = [](const HeadlessWebView& view, const std::string& name) {
    for (const auto& s : view.scripts)
      if (s.find("\"" + name + "\"") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has_event(h.view("desktop-chrome"), "qiv-video-desktop-appearance"));
  EXPECT_TRUE(has_event(main(), "qiv-video-desktop-appearance"));
  EXPECT_TRUE(has_event(main(), "qiv-video-desktop-glass-surface"));

  // A page elsewhere sets nothing of that off.
  main().scripts.clear();
  main().start_load(USER_CENTER + "/");
  main().finish_load();
  EXPECT_TRUE(main().scripts.empty());
  // Once a cookie was handed over, no page of this run reads them again.
  h.show_public_page("again");
  EXPECT_FALSE(next_telemetry_message());
}

TEST_F(PageLoadTest, WhileSignedOutEveryPublicPageReadsTheCookiesAgain) {
  main().set_cookie_header("");
  for (const char* path : {"", "explore"}) {
    SCOPED_TRACE(path);
    h.show_public_page(path);
    EXPECT_TRUE(cookie_sync_started());
    h.app().run_until([&] { return !cookie_sync_started(); }, std::chrono::seconds(2));
    EXPECT_FALSE(cookie_sync_started());
  }
  EXPECT_FALSE(h.telemetry->try_receive());
  main().set_cookie_header(SESSION_COOKIE);
  h.show_public_page("my");
  auto message = next_telemetry_message();
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["cookie"], SESSION_COOKIE);
}

TEST_F(PageLoadTest, APublicPageEndsARecoveryWithoutHttpStatus) {
  struct Case {
    const char* name;
    std::optional<uint16_t> status;
    bool active, exhausted, restored;
    uint64_t generation;  // after the load: a restore, or the watched reload of an error page
  } cases[] = {
      {"active", std::nullopt, true, false, true, 1},
      {"exhausted", std::nullopt, false, true, true, 1},
      {"idle", std::nullopt, false, false, false, 0},
      {"page error", 503, true, false, false, 1},
  };
  auto& recovery = h.app().states().state<DesktopRecoveryState>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recovery.record.with_locked([&](RecoveryRecord& r) {
      r = RecoveryRecord{url_of(ROOT)};
      r.http_status = c.status;
      r.active = c.active;
      r.exhausted = c.exhausted;
      r.code = "g-io-error-quark 24";
    });
    h.show_public_page();
    auto r = recovery.record.copy();
    EXPECT_EQ(r.generation, c.generation);
    EXPECT_EQ(r.active, c.active && !c.restored);
    EXPECT_EQ(r.code.has_value(), !c.restored);
  }
}

TEST_F(PageLoadTest, AStartReopensTheRedemptionOfThePendingSignIn) {
  struct Case {
    uint8_t injected_before, injected_after;
    bool user_center;
  } cases[] = {{1, 0, false}, {2, 2, false}, {0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.injected_before));
    h.sign_in().with_locked([&](SignInRecords& records) {
      PendingRedemption pending{"ticket", url_of(ROOT)};
      pending.hold_until_navigation = true;
      pending.desktop_session_injected = c.injected_before;
      if (c.user_center) pending.user_center = {{"user", "verifier"}};
      pending.user_center_injected = true;
      records.pending_redemption = pending;
    });
    main().start_load(USER_CENTER + "/");
    auto pending = *h.sign_in().copy().pending_redemption;
    EXPECT_FALSE(pending.hold_until_navigation);
    EXPECT_EQ(pending.desktop_session_injected, c.injected_after);
    EXPECT_EQ(pending.user_center_injected, !c.user_center);
  }
}

// The backend says what a failure counts as; recovery hears it with the engine's own code.
TEST_F(PageLoadTest, AFailureOfMainReachesRecoveryWithItsKindAndTheEnginesCode) {
  using K = shell::LoadFailureKind;
  struct Case {
    K kind;
    std::string domain;
    int code;
    const char* reason;
  } cases[] = {
      {K::Offline, "g-io-error-quark", 38, "offline"},
      {K::Timeout, "g-io-error-quark", 24, "timeout"},
      {K::Unreachable, "HTTP", 403, "unreachable"},
      {K::Secure, "GTlsError", 2, "secure"},
      {K::Unreachable, "WebKitWebProcessTerminated", 0, "unreachable"},
  };
  h.show_public_page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + std::to_string(c.code));
    main().fail_load({ROOT + "watch", c.kind, c.domain, c.code, "failed"});
    auto record = h.app().states().state<DesktopRecoveryState>().record.copy();
    EXPECT_TRUE(record.active);
    EXPECT_EQ(record.reason, c.reason);
    EXPECT_EQ(record.code, c.domain + " " + std::to_string(c.code));
  }
}

shell::LoadFailure failure_of(std::string url, std::string domain, int code) {
  shell::LoadFailure failure;
  failure.failing_url = std::move(url);
  failure.domain = std::move(domain);
  failure.code = code;
  return failure;
}

// The engine ends a failed load as finished too, and so does the headless backend; neither
// reports that finish, so a failed load is never taken for a page of the site.
TEST_F(PageLoadTest, AFinishAfterAFailureIsNoLoadedPage) {
  main().navigate(ROOT);
  main().fail_load(failure_of(ROOT, "g-io-error-quark", 38));
  main().finish_load();
  EXPECT_FALSE(ready());
  EXPECT_FALSE(cookie_sync_started());
  EXPECT_NE(main().committed_url(), ROOT);
  // The next load is judged afresh.
  h.show_public_page("again");
  EXPECT_TRUE(ready());
  EXPECT_TRUE(cookie_sync_started());
}

// The engine fails a load whose redirect the policy refused as interrupted by the policy, which
// the backend drops, and then ends it as finished: no failure, and no page either.
TEST_F(PageLoadTest, ALoadWhoseRedirectWasRefusedEndsWithNoPage) {
  main().navigate(ROOT + "to-elsewhere", {.user_gesture = true});
  EXPECT_FALSE(main().navigate("https://example.com/", {.user_gesture = true}));
  main().fail_load(failure_of("https://example.com/", "WebKitPolicyError", 102));
  main().finish_load();
  EXPECT_FALSE(recovering());
  EXPECT_FALSE(ready());
  EXPECT_FALSE(cookie_sync_started());
}

// A navigation the policy refused fails no load, as with the engine: a failure played for its URL
// is not reported until the next load starts; one of another URL is.
TEST_F(PageLoadTest, ANavigationThePolicyRefusedFailsNoLoad) {
  const std::string content_ready =
      "https://qiv-video.localhost/?__qiv_action=content-ready&token=" + CONTENT_TOKEN + "&dark=false";
  struct Case {
    const char* name;
    std::string navigation;
    bool user_gesture;
  } cases[] = {
      {"an action the policy took", content_ready, true},
      {"a link sent to the browser", "https://example.com/", true},
      {"an action a script sent with a forged token", "qiv-video-action://download?token=x", false},
  };
  h.show_public_page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = generation();
    EXPECT_FALSE(main().navigate(c.navigation, {.user_gesture = c.user_gesture, .source_url = ROOT}));
    main().fail_load(failure_of(c.navigation, "WebKitNetworkError", 399));
    EXPECT_FALSE(recovering());
    EXPECT_LE(generation() - before, 1u);  // content-ready moves the generation on once
    EXPECT_EQ(main().current_url(), ROOT);
  }

  main().fail_load(failure_of(ROOT, "g-io-error-quark", 38));
  EXPECT_TRUE(recovering());
}

// A load that starts ends what a refusal covered.
TEST_F(PageLoadTest, AFailureOfARefusedURLCountsOnceItsLoadStarted) {
  h.show_public_page();
  EXPECT_FALSE(main().navigate("https://example.com/", {.user_gesture = true, .source_url = ROOT}));
  main().start_load("https://example.com/");
  main().fail_load(failure_of("https://example.com/", "g-io-error-quark", 38));
  EXPECT_TRUE(recovering());
}

TEST_F(PageLoadTest, OnlyFailuresOfMainCount) {
  h.view("desktop-chrome").fail_load(failure_of(LOCAL_PAGE_URL, "g-io-error-quark", 24));
  report_navigation_failure(h.app(), h.view("desktop-sidebar"),
                            failure_of(LOCAL_PAGE_URL, "g-io-error-quark", 24));
  EXPECT_FALSE(recovering());
}

}  // namespace
}  // namespace qiv
