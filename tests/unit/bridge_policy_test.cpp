// The navigation policy and the local views' filters, deferred navigation and the system
// browser.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/desktop_app.h"
#include "core/desktop_events.h"
#include "desktop_auth/auth.h"
#include "features/desktop_appearance.h"
#include "features/desktop_recovery.h"
#include "tests/unit/bridge_harness.h"
#include "tests/unit/diagnosis_fake.h"

namespace qiv {
namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

const std::string LOCAL_ACTION = "https://qiv-video.localhost/?__qiv_action=diagnose-network&token=";

TEST(LocalPage, IsTheLocalDocumentOfTheApplicationsScheme) {
  struct Case {
    std::string url;
    bool local;
  } cases[] = {
      {"qiv-video://localhost/", true},
      {"qiv-video://localhost/?x=1#y", true},
      {"qiv-video://localhost", false},
      // The https form names the local origin only in action URLs: as a page it is refused.
      {"https://qiv-video.localhost/", false},
      {"http://qiv-video.localhost:8080/", false},
      {"https://qiv-video.localhost:47300/", false},
      {"qiv-video://localhost/x", false},
      {"qiv-video://LOCALHOST/", false},
      {"qiv-video://other/", false},
      {"https://qiv-video.localhost/index.html", false},
      {"https://localhost/", false},
      {ROOT, false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_local_page_url(url_of(c.url)), c.local);
  }
}

TEST(ChallengeList, AcceptsBlankPagesAndTheChallengeHosts) {
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:blank#x", false},
      {"about:config", false},
      {"https://challenges.cloudflare.com/cdn-cgi/x", true},
      {"https://a.challenges.cloudflare.com/", true},
      {"https://xchallenges.cloudflare.com/", false},
      {"https://hcaptcha.com/1/api.js", true},
      {"https://newassets.hcaptcha.com/captcha", true},
      {"https://www.google.com/recaptcha/api2/anchor", true},
      {"https://www.recaptcha.net/recaptcha/api.js", true},
      {"https://www.google.com/recaptcha", false},
      {"https://www.google.com/search", false},
      {"https://google.com/recaptcha/api2/anchor", false},
      {"http://hcaptcha.com/", false},
      {"https://hcaptcha.com:8443/", false},
      {"https://hcaptcha.com:443/", true},
      {"https://u:p@hcaptcha.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_challenge_navigation_url(url_of(c.url)), c.accepted);
  }
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A dispatched diagnose-network starts the diagnosis; its task is recorded, not run.
    FakeDiagnosis::install(h.app(), [this](std::function<void()>) {
      diagnosed.push_back("diagnose");
      network_diagnostics_state(h.app()).busy.store(false);
    });
    h.show_public_page();
  }

  // The links handed to the system browser so far, sorted.
  std::vector<std::string> opened() {
    auto urls = h.opened_links();
    std::sort(urls.begin(), urls.end());
    return urls;
  }

  BridgeHarness h;
  std::vector<std::string> diagnosed;
};

TEST_F(PolicyTest, LocalViewsShowOnlyTheirPageAndDispatchTheirActionsOnce) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {LOCAL_PAGE_URL, true},
      {"qiv-video://localhost/?x=1#y", true},
      {"http://qiv-video.localhost:8080/", false},
      {"https://qiv-video.localhost/", false},
      {ROOT, false},
      {ROOT + "watch", false},
      {USER_CENTER + "/", false},
      {"about:blank", false},
      {"https://example.com/", false},
      {"mailto:a@example.com", false},
      {"qiv-video-action://local-ready?token=" + LOCAL_TOKEN, false},
  };
  for (std::string label : {"desktop-chrome", "desktop-sidebar"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(label + " " + c.url);
      EXPECT_EQ(h.view(label).navigate(c.url), c.allowed);
      // The policy itself holds the same rule when the filter was not asked.
      shell::NavigationRequest request{c.url};
      EXPECT_EQ(check_navigation(h.app(), h.view(label), request), c.allowed);
    }
    diagnosed.clear();
    EXPECT_FALSE(h.view(label).navigate(LOCAL_ACTION + LOCAL_TOKEN));
    EXPECT_EQ(diagnosed, std::vector<std::string>{"diagnose"});
  }
  EXPECT_TRUE(opened().empty());
}

TEST_F(PolicyTest, DecidesNavigationsOfMain) {
  struct Case {
    std::string url;
    bool allowed;
    bool opens_browser;
  } cases[] = {
      {ROOT + "watch?v=1", true, false},
      {ROOT + "login?paused=1", true, false},
      {ROOT + "bemtaro2/api/frontend/login?desktop_auth=embedded", true, false},
      {USER_CENTER + "/profile", true, false},
      {"https://discord.com/invite/x", true, false},
      {"about:blank", true, false},
      {"https://challenges.cloudflare.com/x", true, false},
      {"http://" + std::string(public_host()) + "/watch", false, true},
      {"https://example.com/page", false, true},
      {"mailto:help@example.com", false, true},
      {"tel:+123", false, true},
      {"ftp://example.com/file", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,hi", false, false},
      {"javascript:alert(1)", false, false},
      {"qiv-video://localhost/", false, false},
      {"com.bemtaro.mobile://auth-return?url=x", false, false},
      {"qiv-video-action://auth-ack?ticket=x&nonce=y", false, false},
  };
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // As the user's clicks: an external link goes to the browser.
    EXPECT_EQ(h.view("main").navigate(c.url, {.user_gesture = true, .source_url = ROOT}), c.allowed);
    if (c.opens_browser) expected_opened.push_back(url_of(c.url).href());
  }
  std::sort(expected_opened.begin(), expected_opened.end());
  EXPECT_EQ(opened(), expected_opened);
}

// The engine does not say whether a frame or the page navigates; it says whether the user did.
// Only that opens the browser: a frame loading by itself (an embedded player, an ad) or a
// script moving the page is denied and opens nothing.
TEST_F(PolicyTest, OnlyTheUsersNavigationsOpenTheBrowser) {
  struct Case {
    const char* name;
    std::string url;
    shell::headless::PlayedNavigation how;
    bool opens;
  } cases[] = {
      {"a foreign frame loading by itself", "https://ads.example.com/frame", {.source_url = ROOT, .in_frame = true}, false},
      {"a frame's mail link by script", "mailto:a@example.com", {.source_url = ROOT, .in_frame = true}, false},
      {"the page's script", "https://elsewhere.example/by-script", {.source_url = ROOT}, false},
      {"a load the application starts", "https://elsewhere.example/own", {}, false},
      {"a clicked link", "https://elsewhere.example/clicked", {.user_gesture = true, .source_url = ROOT}, true},
      // The engine keeps the gesture on a server redirect of the clicked link.
      {"the redirect of a clicked service link", "https://elsewhere.example/landed",
       {.user_gesture = true, .source_url = ROOT}, true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(h.view("main").navigate(c.url, c.how));
    if (c.opens) expected.push_back(url_of(c.url).href());
    EXPECT_EQ(h.view("main").current_url(), ROOT);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened(), expected);
}

// A page's frames may load what the allow-lists hold, and nothing they do unasked reaches the
// browser or the action channel.
TEST_F(PolicyTest, FramesLoadOnlyTheAllowListsAndSendNoActions) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {ROOT + "embed", true},
      {"https://www.google.com/recaptcha/api2/anchor", true},
      {"https://ads.example.com/frame", false},
      {"mailto:a@example.com", false},
      {LOCAL_ACTION + LOCAL_TOKEN, false},
      {"qiv-video-action://diagnose-network?token=" + LOCAL_TOKEN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(h.view("main").navigate(c.url, {.source_url = ROOT, .in_frame = true}), c.allowed);
  }
  EXPECT_TRUE(diagnosed.empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(h.view("main").current_url(), ROOT);
}

TEST_F(PolicyTest, NewWindowsAreNeverOpened) {
  auto ask = [&](const std::string& label, const std::string& url, bool gesture = true) {
    shell::NavigationRequest request{url, gesture, ROOT, /*new_window=*/true};
    auto& view = h.view(label);
    if (view.options().filter && !view.options().filter(view, request)) return false;
    return check_navigation(h.app(), view, request);
  };
  EXPECT_FALSE(ask("main", ROOT + "watch?v=2"));
  EXPECT_FALSE(ask("main", "https://example.com/"));
  EXPECT_FALSE(ask("main", LOCAL_ACTION + CONTENT_TOKEN));
  EXPECT_FALSE(ask("main", "https://ads.example.com/", /*gesture=*/false));
  EXPECT_FALSE(ask("desktop-chrome", "https://example.org/"));
  EXPECT_FALSE(ask("desktop-sidebar", LOCAL_ACTION + LOCAL_TOKEN));
  // "main" opens a page of the site itself, and an outside link in the browser when the user
  // asked for the window.
  auto& main = h.view("main");
  ASSERT_TRUE(h.app().run_until([&] { return !main.loads.empty(); }));
  EXPECT_EQ(main.loads, std::vector<std::string>{ROOT + "watch?v=2"});
  EXPECT_TRUE(diagnosed.empty());
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/"});
}

TEST_F(PolicyTest, ActionFormsWinOverEveryOtherRule) {
  // The local https form on a local page of a local view is still an action, not the page.
  EXPECT_FALSE(h.view("desktop-sidebar").navigate(LOCAL_ACTION + LOCAL_TOKEN));
  // From "main", a local-view kind is dropped by the gate, and the page stays.
  EXPECT_FALSE(h.view("main").navigate(LOCAL_ACTION + CONTENT_TOKEN, {.source_url = ROOT}));
  EXPECT_EQ(diagnosed, std::vector<std::string>{"diagnose"});
  EXPECT_EQ(h.view("main").current_url(), ROOT);
  EXPECT_TRUE(opened().empty());
}

// The page sends its next action on the answer to it; it must come after the policy's reply,
// so it is queued, never evaluated while the navigation is being decided.
TEST_F(PolicyTest, AnswersEveryActionInItsViewWithItsIdOnceTheNavigationIsDecided) {
  struct Case {
    std::string label, url;
    std::string id;  // echoed in the answer; none: no answer
  } cases[] = {
      {"desktop-chrome", LOCAL_ACTION + LOCAL_TOKEN + "&__qiv_id=1f", "1f"},
      {"desktop-sidebar", "qiv-video://localhost/?__qiv_action=local-ready&__qiv_id=2&token=" + LOCAL_TOKEN,
       "2"},
      {"main", "https://qiv-video.localhost/?__qiv_action=content-ready&__qiv_id=3&token=" + CONTENT_TOKEN,
       "3"},
      // Refused by the gate (a local kind, a wrong token), as a frame's action would be: still
      // answered, with the id the sender chose, which the page's own queue does not take.
      {"main", LOCAL_ACTION + CONTENT_TOKEN + "&__qiv_id=4", "4"},
      {"main", LOCAL_ACTION + "wrong&__qiv_id=5", "5"},
      // Without an id there is nothing to answer.
      {"main", "https://qiv-video.localhost/?__qiv_action=content-ready&token=" + CONTENT_TOKEN, ""},
      {"desktop-sidebar", "qiv-video-action://local-ready?token=" + LOCAL_TOKEN, ""},
  };
  auto answers = [this](const std::string& label) {
    std::vector<std::string> found;
    for (const auto& script : h.view(label).scripts)
      if (script.find("qiv-video-desktop-action-decided") != std::string::npos) found.push_back(script);
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.url);
    h.app().run_pending();
    for (std::string label : {"main", "desktop-chrome", "desktop-sidebar"}) h.view(label).scripts.clear();
    EXPECT_FALSE(h.view(c.label).navigate(c.url, {.source_url = c.label == "main" ? ROOT : ""}));
    EXPECT_TRUE(answers(c.label).empty());
    h.app().run_pending();
    auto found = answers(c.label);
    for (std::string label : {"main", "desktop-chrome", "desktop-sidebar"})
      if (label != c.label) EXPECT_TRUE(answers(label).empty()) << label;
    if (c.id.empty()) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("\"id\":\"" + c.id + "\""), std::string::npos) << found[0];
  }
  // A page's own navigation is no action and gets no answer.
  h.view("main").scripts.clear();
  EXPECT_TRUE(h.view("main").navigate(ROOT + "watch", {.user_gesture = true, .source_url = ROOT}));
  h.app().run_pending();
  EXPECT_TRUE(answers("main").empty());
}

// Whatever "main" shows when an event reaches it, a script with the content token runs only in
// a document of the public origin, and asks the origin again where it runs. A frame that moved
// the top to a page of its own hears no answer to its action.
TEST_F(PolicyTest, PutsTheContentTokenOnlyIntoDocumentsOfThePublicOrigin) {
  struct Case {
    const char* name;
    std::string document;
    bool token;
  } cases[] = {
      {"public page", ROOT + "watch", true},
      {"allowed host", USER_CENTER + "/my", false},
      {"challenge host", "https://challenges.cloudflare.com/cdn-cgi/challenge", false},
      {"provider page", PROVIDER_ACCOUNTS + "/signin", false},
      {"about:blank", "about:blank", false},
      {"data: page", "data:text/html,<p>x</p>", false},
  };
  struct Event {
    const char* name;
    std::function<void()> send;
  } events[] = {
      {"action answer",
       [this] {
         h.view("main").navigate(LOCAL_ACTION + "wrong&__qiv_id=9", {.source_url = ""});
       }},
      {"page event", [this] { send_page_event(h.app(), View::Main, "qiv-video-desktop-navigate", Json::object()); }},
      {"appearance", [this] { broadcast_appearance(h.app()); }},
  };
  const std::string guard = "if (window.location.origin === \"" + ROOT.substr(0, ROOT.size() - 1) + "\")";
  for (const auto& c : cases) {
    for (const auto& e : events) {
      SCOPED_TRACE(std::string(c.name) + ", " + e.name);
      h.view("main").set_current_url(c.document);
      h.view("main").scripts.clear();
      e.send();
      h.app().run_pending();
      h.app().run_pending();
      size_t with_token = 0;
      for (const auto& script : h.view("main").scripts) {
        if (script.find(CONTENT_TOKEN) == std::string::npos) continue;
        ++with_token;
        EXPECT_TRUE(script.starts_with(guard)) << script;
      }
      EXPECT_EQ(with_token, c.token ? 1u : 0u);
    }
  }
}

TEST_F(PolicyTest, RecordsAProviderSignInAndFollowsItsPages) {
  const std::string start = USER_CENTER + "/api/auth/google/login/?callback=%2Foauth2.1%2Fauthorize";
  // Only the user's own navigation starts one.
  EXPECT_TRUE(h.view("main").navigate(start, {.in_frame = true}));
  EXPECT_FALSE(h.sign_in().copy().third_party_sign_in);
  EXPECT_TRUE(h.view("main").navigate(start, {.user_gesture = true}));
  auto records = h.sign_in().copy();
  ASSERT_TRUE(records.third_party_sign_in);
  EXPECT_EQ(records.third_party_sign_in->attempt_id, 1u);
  EXPECT_EQ(records.third_party_sign_in->login_start_url.href(), start);
  EXPECT_EQ(records.sign_in_attempt_counter, 1u);

  struct Case {
    std::string url;
    bool gesture, allowed;
  } cases[] = {
      {PROVIDER_ACCOUNTS + "/v3/signin/identifier", true, true},
      {VIDEO_SITE_ACCOUNTS + "/accounts/SetSID", false, true},
      // A refusal nobody clicked towards loads: the watcher judges what "main" shows.
      {PROVIDER_ACCOUNTS + "/v3/signin/rejected/", false, true},
      {PROVIDER_ACCOUNTS + "/signin/oauth/error?x=1", true, false},
      {PROVIDER_ACCOUNTS + "/v3/signin/rejected/", true, false},
      {PROVIDER_ACCOUNTS + "/signin/v2/deniedsigninrejected", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(h.view("main").navigate(c.url, {.user_gesture = c.gesture}), c.allowed);
  }
  // The first refusal moves the sign-in to the browser, with a challenge; the attempt is then
  // over.
  auto links = opened();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].starts_with(USER_CENTER + "/api/auth/google/login/?callback=%2Foauth2.1%2Fauthorize%3Fnative_session_challenge%3D"))
      << links[0];
}

TEST_F(PolicyTest, ProviderPagesWithoutAnAttemptAreOutsideLinks) {
  EXPECT_FALSE(h.view("main").navigate(PROVIDER_ACCOUNTS + "/signin", {.user_gesture = true}));
  EXPECT_EQ(opened(), std::vector<std::string>{PROVIDER_ACCOUNTS + "/signin"});
}

TEST_F(PolicyTest, ProviderPagesAreFollowedWhileMainIsOnOne) {
  // No fresh attempt, but "main" already shows a provider page.
  h.view("main").set_current_url(PROVIDER_ACCOUNTS + "/signin");
  EXPECT_TRUE(h.view("main").navigate("https://myaccount." + PROVIDER_DOMAIN + "/"));
  EXPECT_TRUE(opened().empty());
}

// The application's own hooks: the policy decides the window's first navigations.
TEST(NavigationFacility, DecidesTheWindowsNavigationsOnceSetUp) {
  TempDir dir;
  shell::headless::HeadlessOptions options;
  options.root = dir.path();
  HeadlessApplication app(build_shell_hooks(), options);
  ASSERT_TRUE(app.run_setup());
  auto* main = app.headless_webview("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->current_url(), ROOT);
  EXPECT_TRUE(app.states().state<DesktopState>().main_load_started.load());
  EXPECT_FALSE(main->navigate("https://qiv-video.localhost/?__qiv_action=local-ready&token=x"));
  EXPECT_FALSE(app.headless_webview("desktop-chrome")->navigate(ROOT));
  app.shutdown_runtime();
}

TEST(DeferredNavigation, RunsAfterTheCallbackInCallOrder) {
  BridgeHarness h;
  auto& main = h.view("main");
  for (const char* path : {"a", "b", "c", "d"}) navigate_deferred(h.app(), main, url_of(ROOT + path), shell::UserAsked::No);
  EXPECT_TRUE(main.loads.empty());  // nothing happens inside the call
  ASSERT_TRUE(h.app().run_until([&] { return main.loads.size() == 4; }));
  EXPECT_EQ(main.loads, (std::vector<std::string>{ROOT + "a", ROOT + "b", ROOT + "c", ROOT + "d"}));
}

TEST(DeferredNavigation, AViewThatIsGoneWritesOneLine) {
  BridgeHarness h(/*with_views=*/false);
  browse_state(h.app()).deferred.with_locked(
      [](auto& queue) { queue.push_back({"main", url_of(ROOT)}); });
  testing::internal::CaptureStderr();
  run_deferred_navigation(h.app());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "deferred desktop navigation failed: no web view labelled main\n");
  EXPECT_TRUE(browse_state(h.app()).deferred.copy().empty());
}

TEST(SystemBrowser, OpensTheSameLinkAtMostOnceIn2Seconds) {
  const MonoTime t0{std::chrono::seconds(1000)};
  struct Step {
    std::string url;
    std::chrono::milliseconds at;
    bool opens;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"1.9 s apart", {{"a", 0ms, true}, {"a", 1900ms, false}}},
      {"2.0 s apart", {{"a", 0ms, true}, {"a", 2000ms, true}}},
      {"two links", {{"a", 0ms, true}, {"b", 1ms, true}, {"a", 2ms, true}}},
      {"a dropped repeat does not extend the window",
       {{"a", 0ms, true}, {"a", 1900ms, false}, {"a", 2000ms, true}}},
      {"a recorded instant after now", {{"a", 5000ms, true}, {"a", 0ms, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded<std::optional<ExternalOpen>> last;
    for (const auto& step : c.steps)
      EXPECT_EQ(claim_external_open(last, step.url, t0 + step.at), step.opens) << step.url;
  }
}

TEST(SystemBrowser, OpensAsBlockingWorkOffTheCallingThread) {
  BridgeHarness h(false);
  const MonoTime now = std::chrono::steady_clock::now();
  open_in_system_browser(h.app(), "https://example.com/", now);
  open_in_system_browser(h.app(), "https://example.com/", now + 1s);
  open_in_system_browser(h.app(), "mailto:a@example.com", now + 1s);
  EXPECT_TRUE(h.app().opened_urls.empty());
  EXPECT_EQ(h.blocking_jobs.size(), 2u);
  EXPECT_EQ(h.opened_links(), (std::vector<std::string>{"https://example.com/", "mailto:a@example.com"}));
  auto last = browse_state(h.app()).last_external_open.copy();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->url, "mailto:a@example.com");
}

}  // namespace
}  // namespace qiv
