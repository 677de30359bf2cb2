// Connection recovery on the headless shell: the episode record and its entry points, the
// automatic loop with an injected clock, wait and probe, the reload watchdog and the events the
// toolbar hears. Tasks are kept by the harness and run here, on the test's (main) thread.
#include <gtest/gtest.h>

#include <deque>

#include "features/desktop_recovery.h"
#include "policy/desktop_dispatch.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/bridge_harness.h"

namespace qiv {
namespace {

using namespace bridge_test;
using shell::headless::HeadlessWebView;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The action's own parameters follow this with an "&", so the token comes first in each query
// built from it.
const std::string T = "token=" + LOCAL_TOKEN;
const std::string A = "qiv-video-action://";

class RecoveryTest : public ::testing::Test {
 protected:
  // Recovery's clock, waits, probes, tasks and diagnoses, all kept by the fixture.
  class Env final : public RecoveryEnv {
   public:
    explicit Env(RecoveryTest& test) : t_(test) {}
    const Clock& clock() override { return t_.clock; }
    // An empty result means the wait ran its full length, and only then does the clock move. A
    // wait ended by a signal costs no time, which is what the tests on elapsed_ms() rely on.
    std::optional<size_t> wait(SignalListener& listener, milliseconds timeout) override {
      t_.waits.push_back(timeout);
      // The hook runs before the listener is looked at, so a signal it raises counts as arriving
      // during this wait. It gets the number of waits so far, this one included, so the first call
      // passes 1.
      if (t_.during_wait) t_.during_wait(t_.waits.size(), timeout);
      auto fired = listener.wait_for(milliseconds(0));
      if (!fired) t_.clock.sleep_for(timeout);
      return fired;
    }
    OriginProbeResult probe(shell::Application&) override {
      ++t_.probes;
      if (t_.during_probe) t_.during_probe(t_.probes);
      // A test that sets no answers gets an origin that can be reached on each probe.
      if (t_.probe_answers.empty()) return OriginProbeResult::Reachable;
      auto answer = t_.probe_answers.front();
      // The last answer stays in the queue and is given to each later probe, so a single
      // ServerFailure stands for an origin that never recovers.
      if (t_.probe_answers.size() > 1) t_.probe_answers.pop_front();
      return answer;
    }
    void spawn(shell::Application&, std::function<void()> task) override {
      // The task is only stored, so a test can look at the record and count the tasks before
      // anything has run.
      t_.tasks.push_back(std::move(task));
    }
    void start_diagnosis(shell::Application&, DiagnosisTrigger trigger) override {
      // Fails the running test if the loop asks for a diagnosis under some other trigger.
      EXPECT_EQ(trigger, DiagnosisTrigger::AutomaticRecovery);
      ++t_.diagnoses;
    }

   private:
    RecoveryTest& t_;
  };

  void SetUp() override {
    // The address has a query and a fragment, so the tests can tell which paths keep the fragment
    // in the target and which drop it.
    h.show_public_page("watch?v=1#t=5");
    // Drops what the toolbar received while the page was shown, so states() begins with the test's
    // own events.
    chrome().scripts.clear();
  }

  HeadlessWebView& chrome() { return h.view("desktop-chrome"); }
  HeadlessWebView& main() { return h.view("main"); }
  // Returns a snapshot. A copy taken before a later dispatch does not follow the change, so the
  // tests call this again after each step.
  RecoveryRecord record() { return h.app().states().state<DesktopRecoveryState>().record.copy(); }

  // As the gate hands an admitted action on.
  void dispatch(const std::string& sender, const std::string& url) {
    dispatch_admitted(h.app(), h.view(sender), url_of(url));
  }

  // Runs every kept task, and those they start, in order.
  void run_tasks() {
    while (!tasks.empty()) {
      // The task is moved out and popped before it runs, because it may spawn another one and so
      // change the queue.
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
    // Whatever the application itself has queued is run last, once no kept task is left.
    h.app().run_pending();
  }

  // The recovery events the toolbar got, as "state attempt" lines.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& d : details()) out.push_back(d["state"].get<std::string>() + " " + std::to_string(d["attempt"].get<int>()));
    return out;
  }
  std::vector<Json> details() {
    std::vector<Json> out;
    const std::string head = "window.dispatchEvent(new CustomEvent(\"qiv-video-desktop-recovery\", { detail: ";
    for (const auto& s : chrome().scripts) {
      if (!s.starts_with(head)) continue;
      out.push_back(*parse_json(s.substr(head.size(), s.size() - head.size() - 4)));
    }
    return out;
  }
  ChromeOverlayMode overlay_mode() {
    return h.app().states().state<DesktopChromeState>().chrome_overlay.copy().mode;
  }

  int64_t elapsed_ms() { return clock.slept_ms(); }

  // Declared first, so it is built before the fields below and destroyed after them. Env therefore
  // takes just a reference to the fixture, and kept tasks are gone before the application they may
  // refer to.
  BridgeHarness h{std::make_shared<Env>(*this)};
  testing::FakeClock clock;
  std::deque<std::function<void()>> tasks;
  // Filled by a test before the tasks run. The front is the answer to the next probe.
  std::deque<OriginProbeResult> probe_answers;
  // Holds back-off waits and 60 s page-load waits alike, in the order they began, so an index here
  // is not an attempt number once loads take place.
  std::vector<milliseconds> waits;
  // Called with the number of the wait and its timeout. Tests tell a load wait from a back-off by
  // its 60 s timeout.
  std::function<void(size_t, milliseconds)> during_wait;
  std::function<void(int)> during_probe;
  int probes = 0;
  int diagnoses = 0;
};

// Each attempt gives a waiting and a probing event. The third failed probe in a row adds the
// diagnosis under the same attempt number, and the fifth ends the episode.
const std::vector<std::string> kFiveFailedAttempts = {
    "waiting 1", "probing 1", "waiting 2", "probing 2", "waiting 3", "probing 3", "diagnosing 3",
    "waiting 4", "probing 4", "waiting 5", "probing 5", "exhausted 5"};

TEST_F(RecoveryTest, AnOriginAnswering503FiveTimesExhaustsWithOneDiagnosis) {
  // One entry is enough for all five probes, since the last answer is repeated.
  probe_answers = {OriginProbeResult::ServerFailure};
  dispatch("main", A + "network-failure?" + T + "&reason=server_error");
  // A second report while the episode runs is dropped.
  dispatch("main", A + "network-failure?" + T + "&reason=request_failed");
  // Both reports came in before the loop ran, so this count shows that the second one spawned
  // nothing. The reason checked below is still the first one's.
  ASSERT_EQ(tasks.size(), 1u);
  run_tasks();

  EXPECT_EQ(states(), kFiveFailedAttempts);
  // The back-off doubles from one second, which makes 31 s in all for the five attempts.
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)}));
  EXPECT_EQ(diagnoses, 1);
  EXPECT_EQ(overlay_mode(), ChromeOverlayMode::Recovery);
  // "main" was never sent anywhere.
  EXPECT_EQ(main().loads, std::vector<std::string>{});
  auto r = record();
  // An exhausted episode is no longer active but keeps its attempt, reason and target, which a
  // later retry or online signal builds on.
  EXPECT_FALSE(r.active);
  EXPECT_TRUE(r.exhausted);
  EXPECT_EQ(r.attempt, 5);
  EXPECT_EQ(r.reason, "server_error");
  EXPECT_EQ(r.target.href(), ROOT + "watch?v=1#t=5");
  for (const auto& d : details()) {
    EXPECT_EQ(d["maxAttempts"], 5);
    EXPECT_EQ(d["reason"], "server_error");
    EXPECT_TRUE(d["code"].is_null());
    EXPECT_TRUE(d["status"].is_null());
    EXPECT_EQ(d["token"], LOCAL_TOKEN);
    if (d["state"] == "waiting") {
      // 31000 ms is the sum of the five waits, so the bound reaches back over the whole episode to
      // cover the earliest waiting event too.
      EXPECT_GE(d["nextRetryAtMs"].get<uint64_t>(), uint64_t(clock.wall_ms()) - 31000);
    } else {
      // Only a waiting event has a retry ahead of it. The key is still present in the others, with
      // null as its value.
      EXPECT_TRUE(d["nextRetryAtMs"].is_null());
    }
  }
}

TEST_F(RecoveryTest, WaitingEventsCarryTheNextRetryTime) {
  probe_answers = {OriginProbeResult::TryLater};
  std::vector<int64_t> wall_at_wait;
  // The hook runs before the clock moves, so this is the wall time at which the wait begins, not
  // the time at which it ends.
  during_wait = [&](size_t, milliseconds) { wall_at_wait.push_back(clock.wall_ms()); };
  dispatch("main", A + "network-failure?" + T + "&reason=request_failed");
  run_tasks();
  std::vector<uint64_t> next;
  for (const auto& d : details())
    if (d["state"] == "waiting") next.push_back(d["nextRetryAtMs"]);
  ASSERT_EQ(next.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The announced time is the start of the wait plus its length, so the fifth event points 16000
    // ms past the fifth recorded time.
    EXPECT_EQ(next[i], uint64_t(wall_at_wait[i]) + uint64_t(waits[i].count()));
  }
}

TEST_F(RecoveryTest, SlowAnswersNeverStartTheDiagnosis) {
  for (auto answer : {OriginProbeResult::TryLater}) {
    probe_answers = {answer};
    dispatch("main", A + "network-failure?" + T + "&reason=request_failed");
    run_tasks();
    // Five failed attempts as before, but TryLater does not count towards the server failures that
    // lead to a diagnosis. The episode still ends as exhausted and shows the view.
    EXPECT_EQ(diagnoses, 0);
    EXPECT_EQ(states().back(), "exhausted 5");
    EXPECT_EQ(overlay_mode(), ChromeOverlayMode::Recovery);
  }
}

TEST_F(RecoveryTest, AReachableOriginLoadsTheTargetAndAFinishedPageRestores) {
  during_wait = [&](size_t n, milliseconds timeout) {
    // The load wait of attempt 1: the page arrives.
    if (timeout == seconds(60)) {
      // The first wait is the one-second back-off and the second is the load wait, as no probe
      // answers were set and the origin counts as reachable.
      ASSERT_EQ(n, 2u);
      main().finish_load();
    }
  };
  dispatch("main", A + "network-failure?" + T + "&reason=resource_failed");
  run_tasks();
  EXPECT_EQ(states(), (std::vector<std::string>{"waiting 1", "probing 1", "loading 1", "restored 1"}));
  EXPECT_EQ(main().loads, std::vector<std::string>{ROOT + "watch?v=1#t=5"});
  auto r = record();
  // A restore resets the attempt to 0 and leaves the episode neither active nor exhausted, unlike
  // an episode that ran out.
  EXPECT_FALSE(r.active);
  EXPECT_FALSE(r.exhausted);
  EXPECT_EQ(r.attempt, 0);
  // Nothing is left to replay to a toolbar that mounts now.
  EXPECT_FALSE(h.app().states().state<DesktopRecoveryState>().last_event.copy());
}

TEST_F(RecoveryTest, NetworkOnlineEndsTheWaitAtOnce) {
  probe_answers = {OriginProbeResult::ServerFailure};
  during_wait = [&](size_t n, milliseconds) {
    // By the fifth wait the loop is on its last attempt. The signal shortens the wait but grants
    // no extra attempts, so the failing probe that follows still exhausts the episode.
    if (n == 5) dispatch("desktop-chrome", A + "network-online?" + T);
  };
  dispatch("main", A + "network-failure?" + T + "&reason=server_error");
  run_tasks();
  EXPECT_EQ(states().back(), "exhausted 5");
  // 1 + 2 + 4 + 8 s waited out; the 16 s wait ended at once.
  EXPECT_EQ(elapsed_ms(), 15000);
}

TEST_F(RecoveryTest, AFailedNavigationDuringALoadCountsAsAServerFailure) {
  // The origin answers each probe here, and it is the page load after it that fails, in each of
  // the five attempts.
  during_wait = [&](size_t, milliseconds timeout) {
    if (timeout == seconds(60))
      main().fail_load({ROOT, shell::LoadFailureKind::Unreachable, "g-io-error-quark", 39, "refused"});
  };
  dispatch("main", A + "network-failure?" + T + "&reason=request_failed");
  run_tasks();
  EXPECT_EQ(diagnoses, 1);
  auto s = states();
  ASSERT_GE(s.size(), 10u);
  // An attempt now gives three events, waiting, probing and loading. Three attempts fill indexes 0
  // to 8, and the diagnosis comes at index 9.
  EXPECT_EQ(s[9], "diagnosing 3");
  EXPECT_EQ(s.back(), "exhausted 5");
  // The failure steered the running episode: its reason and code, no second loop.
  auto d = details().back();
  EXPECT_EQ(d["reason"], "unreachable");
  // The code is the error's domain and number joined by a blank.
  EXPECT_EQ(d["code"], "g-io-error-quark 39");
  // Only the back-offs add up here, 1 + 2 + 4 + 8 + 16 s. The five load waits were ended by the
  // failure and cost nothing.
  EXPECT_EQ(elapsed_ms(), 31000);
}

TEST_F(RecoveryTest, ANavigationFailureOpensWithADiagnosisAndRetryRestartsIt) {
  probe_answers = {OriginProbeResult::ServerFailure};
  main().fail_load(
      {ROOT + "video/2#c", shell::LoadFailureKind::Offline, "g-io-error-quark", 38, "unreachable network"});
  // The fragment "#c" of the failed address is not kept in the target. The record is set as soon
  // as the load fails, before any task has run.
  EXPECT_EQ(record().target.href(), ROOT + "video/2");
  run_tasks();
  auto s = states();
  // Attempt 0 marks an event sent before the first attempt, so the opening diagnosis can be told
  // from the loop's own "diagnosing 3".
  EXPECT_EQ(s.front(), "diagnosing 0");
  EXPECT_EQ(s.back(), "exhausted 5");
  EXPECT_EQ(diagnoses, 2);  // the opening one and the loop's own after attempt 3
  EXPECT_EQ(details().front()["code"], "g-io-error-quark 38");
  EXPECT_EQ(details().front()["reason"], "offline");

  // Retry after exhaustion restarts the loop with the same reason and code; the view stays.
  chrome().scripts.clear();
  dispatch("desktop-chrome", A + "chrome-command?" + T + "&command=retry");
  EXPECT_EQ(overlay_mode(), ChromeOverlayMode::Recovery);
  auto r = record();
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.reason, "offline");
  EXPECT_EQ(r.code, "g-io-error-quark 38");
  run_tasks();
  // The restarted loop counts from 1 again and has no opening diagnosis this time.
  EXPECT_EQ(states().front(), "waiting 1");
  EXPECT_EQ(details().front()["code"], "g-io-error-quark 38");
}

TEST_F(RecoveryTest, RetryAfterAnExhaustedPageReportStartsAManualRetry) {
  probe_answers = {OriginProbeResult::ServerFailure};
  dispatch("main", A + "network-failure?" + T + "&reason=server_error");
  run_tasks();
  ASSERT_TRUE(record().exhausted);
  dispatch("desktop-chrome", A + "chrome-command?" + T + "&command=retry");
  auto r = record();
  // A page report leaves no code in the record, and retry then replaces its reason. After a
  // navigation failure the reason and code are kept instead, and the view stays open.
  EXPECT_EQ(r.reason, "manual_retry");
  EXPECT_TRUE(r.active);
  EXPECT_EQ(overlay_mode(), ChromeOverlayMode::Closed);
  // Home goes to the root.
  dispatch("desktop-chrome", A + "chrome-command?" + T + "&command=home");
  // The manual retry is still active at this point, so home replaces a running episode, where a
  // page report would have been dropped.
  EXPECT_EQ(record().reason, "manual_home");
  EXPECT_EQ(record().target.href(), ROOT);
}

TEST_F(RecoveryTest, NetworkOnlineAfterAnExhaustedNavigationFailureStartsAgain) {
  probe_answers = {OriginProbeResult::ServerFailure};
  main().fail_load({ROOT, shell::LoadFailureKind::Timeout, "g-io-error-quark", 24, "timed out"});
  run_tasks();
  ASSERT_TRUE(record().exhausted);
  chrome().scripts.clear();
  // The signal counts from the sidebar as well as from the toolbar.
  dispatch("desktop-sidebar", A + "network-online?" + T);
  auto r = record();
  EXPECT_TRUE(r.active);
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_EQ(r.code, "g-io-error-quark 24");
  // The recorded failure starts a single new loop with its old reason and code.
  ASSERT_EQ(tasks.size(), 1u);
  run_tasks();
  EXPECT_EQ(states().front(), "waiting 1");
  // With nothing recorded, the signal does nothing.
  mark_recovery_restored(h.app(), take_restorable_failure_without_status);
  // Empties the queue first, so the check below sees only what the signal itself would start.
  tasks.clear();
  dispatch("desktop-sidebar", A + "network-online?" + T);
  EXPECT_TRUE(tasks.empty());
}

TEST_F(RecoveryTest, APageErrorEndsAWaitingLoopSilently) {
  probe_answers = {OriginProbeResult::ServerFailure};
  during_wait = [&](size_t n, milliseconds) {
    // The server did answer, with an error page, so there is nothing left for the loop to wait
    // for.
    if (n == 2) dispatch("main", A + "page-error?" + T + "&status=502");
  };
  dispatch("main", A + "network-failure?" + T + "&reason=server_error");
  run_tasks();
  // No further probe and no "exhausted" follow the page error. Its event has attempt 0, not the 2
  // the loop had reached.
  EXPECT_EQ(states(), (std::vector<std::string>{"waiting 1", "probing 1", "waiting 2", "page_error 0"}));
  auto d = details().back();
  EXPECT_EQ(d["status"], 502);
  EXPECT_EQ(d["reason"], "page_error");
  EXPECT_TRUE(d["code"].is_null());
  EXPECT_TRUE(d["nextRetryAtMs"].is_null());
}

TEST_F(RecoveryTest, ARestoreDuringAWaitEndsTheLoop) {
  probe_answers = {OriginProbeResult::ServerFailure};
  during_wait = [&](size_t n, milliseconds) {
    if (n == 3) dispatch("main", A + "content-ready?" + T + "&dark=false");
  };
  dispatch("main", A + "network-failure?" + T + "&reason=server_error");
  run_tasks();
  // The restored event carries the attempt the loop had reached, here 3. The third probe never
  // takes place, as the count of 2 below confirms.
  EXPECT_EQ(states(), (std::vector<std::string>{"waiting 1", "probing 1", "waiting 2", "probing 2",
                                                "waiting 3", "restored 3"}));
  EXPECT_EQ(probes, 2);
}

TEST_F(RecoveryTest, PageErrorsAreShownThenReloadedUnderAWatchdog) {
  struct Case {
    std::string status;
    // A status needs exactly three digits and a value above 399 and below 600. "0404" and "4040"
    // fail on their length, "40a" on its last character.
    bool taken;
  } cases[] = {{"404", true}, {"599", true}, {"0404", false}, {"4040", false}, {"40a", false},
               {"399", false}, {"600", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    chrome().scripts.clear();
    dispatch("main", A + "page-error?" + T + "&status=" + c.status);
    EXPECT_EQ(!states().empty(), c.taken);
  }
  // From a local view the action changes nothing.
  chrome().scripts.clear();
  dispatch("desktop-chrome", A + "page-error?" + T + "&status=503");
  EXPECT_TRUE(states().empty());

  dispatch("main", A + "page-error?" + T + "&status=503");
  EXPECT_EQ(overlay_mode(), ChromeOverlayMode::Recovery);
  auto r = record();
  EXPECT_EQ(r.reason, "page_error");
  EXPECT_EQ(r.http_status, 503);
  // While this is set the page on screen is the error page itself, so signs of a finished page do
  // not count as a recovery.
  EXPECT_TRUE(r.page_error_shown);
  EXPECT_EQ(r.target.href(), ROOT + "watch?v=1");
  // The error page's own content-ready restores nothing.
  chrome().scripts.clear();
  dispatch("main", A + "content-ready?" + T + "&dark=false");
  EXPECT_TRUE(states().empty());
  // Neither does a finished load while the status is recorded.
  main().finish_load();
  EXPECT_TRUE(states().empty());

  // Home reloads to the root and watches the reload; 60 s without a page start the loop.
  tasks.clear();
  dispatch("desktop-chrome", A + "chrome-command?" + T + "&command=home");
  EXPECT_EQ(states(), std::vector<std::string>{"page_loading 0"});
  // The status stays in the events while the reload is under way and goes only with the restore.
  EXPECT_EQ(details().back()["status"], 503);
  ASSERT_EQ(tasks.size(), 1u);
  probe_answers = {OriginProbeResult::TryLater};
  run_tasks();
  EXPECT_EQ(main().loads.back(), ROOT);
  auto s = states();
  ASSERT_GE(s.size(), 2u);
  // No hook ends the 60 s wait, so the watchdog runs out and hands over to the ordinary loop, with
  // "load_timeout" as the new reason.
  EXPECT_EQ(s[1], "waiting 1");
  EXPECT_EQ(details()[1]["reason"], "load_timeout");
  EXPECT_EQ(waits.front(), seconds(60));
  EXPECT_EQ(overlay_mode(), ChromeOverlayMode::Recovery);
}

TEST_F(RecoveryTest, TheNextPageAfterAnErrorPageRestoresOnce) {
  dispatch("main", A + "page-error?" + T + "&status=500");
  tasks.clear();
  // The user's own navigation: the load start turns the episode into a watched reload.
  main().navigate(ROOT + "explore");
  EXPECT_EQ(states().back(), "page_loading 0");
  EXPECT_EQ(tasks.size(), 1u);
  // A second start of the same reload starts no second watchdog.
  main().start_load(ROOT + "explore");
  EXPECT_EQ(tasks.size(), 1u);
  dispatch("main", A + "content-ready?" + T + "&dark=true");
  // The same action restored nothing while the error page was showing. It does now because the
  // load start has turned the episode into a reload.
  EXPECT_EQ(states().back(), "restored 0");
  EXPECT_TRUE(details().back()["status"].is_null());
  dispatch("main", A + "content-ready?" + T + "&dark=true");
  auto s = states();
  EXPECT_EQ(std::count(s.begin(), s.end(), "restored 0"), 1);
  // The watchdog of the restored reload ends without a word.
  chrome().scripts.clear();
  // The watchdog was spawned before the restore and is still queued, so it has to notice by itself
  // that its reload is over.
  run_tasks();
  EXPECT_TRUE(states().empty());
}

TEST_F(RecoveryTest, ReportsFromThePageAreCheckedAndDroppedWhileAnEpisodeRuns) {
  struct Case {
    std::string query;
    bool starts;
  } cases[] = {
      {"reason=offline", true},        {"reason=server_error", true},
      {"reason=request_failed", true}, {"reason=resource_failed", true},
      {"reason=timeout", false},       {"reason=Offline", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Ends the episode of the previous row. Otherwise it would still be running, and this row's
    // report would be dropped whatever its reason.
    mark_recovery_restored(h.app(), take_restorable_failure_without_status);
    tasks.clear();
    dispatch("main", A + "network-failure?" + T + (c.query.empty() ? "" : "&" + c.query));
    EXPECT_EQ(tasks.size(), c.starts ? 1u : 0u);
  }
  // An offline report opens the view with a diagnosis before the loop.
  mark_recovery_restored(h.app(), take_restorable_failure_without_status);
  tasks.clear();
  chrome().scripts.clear();
  dispatch("main", A + "network-failure?" + T + "&reason=offline");
  // Setting the answers after the dispatch is early enough, since the probes happen inside the
  // kept tasks.
  probe_answers = {OriginProbeResult::TryLater};
  run_tasks();
  EXPECT_EQ(states().front(), "diagnosing 0");
  EXPECT_EQ(overlay_mode(), ChromeOverlayMode::Recovery);
}

TEST_F(RecoveryTest, TheLastEventIsReplayedToAToolbarThatMounts) {
  probe_answers = {OriginProbeResult::ServerFailure};
  during_wait = [&](size_t n, milliseconds) {
    if (n != 2) return;
    auto last = h.app().states().state<DesktopRecoveryState>().last_event.copy();
    // A failed ASSERT inside the hook leaves the hook only, and the loop around it goes on.
    ASSERT_TRUE(last);
    chrome().scripts.clear();
    dispatch("desktop-chrome", A + "local-ready?" + T);
    ASSERT_FALSE(chrome().scripts.empty());
    // The replayed script is the stored text itself and comes before anything else the toolbar is
    // sent on mounting.
    EXPECT_EQ(chrome().scripts.front(), *last);
    EXPECT_EQ(states().front(), "waiting 2");
  };
  dispatch("main", A + "network-failure?" + T + "&reason=server_error");
  run_tasks();
}

// Sending a view back to a sign-in address would not bring its page back, so these map to the
// root. Other pages on the origin keep query and fragment, and other hosts have no target.
TEST(RecoveryTargets, SignInPagesGoBackToTheRoot) {
  struct Case {
    std::string url;
    std::optional<std::string> target;
  } cases[] = {
      {ROOT + "video/3?x=1#y", ROOT + "video/3?x=1#y"},
      {ROOT + "login", ROOT},
      {ROOT + "auth/login/", ROOT},
      {ROOT + "bemtaro2/api/frontend/login?next=/", ROOT},
      {ROOT + "bemtaro2/oauth2/callback", ROOT},
      {ROOT + "bemtaro2/oauth21/x", ROOT},
      {ROOT + "bemtaro2/api/frontend/mobile-session", ROOT},
      {ROOT + "bemtaro2/api/frontend/mobile-session/x", ROOT + "bemtaro2/api/frontend/mobile-session/x"},
      {"https://example.com/", std::nullopt},
      {USER_CENTER + "/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto target = recovery_target_from_url(url_of(c.url));
    EXPECT_EQ(target ? std::optional<std::string>(target->href()) : std::nullopt, c.target);
  }
}

// The three results matter to the loop in different ways: Reachable leads to a load, while
// TryLater and ServerFailure both fail the attempt and only the latter counts towards a diagnosis.
TEST(OriginProbe, TheAnswerOrTheErrorDecides) {
  struct Case {
    int status;
    OriginProbeResult result;
  } statuses[] = {{200, OriginProbeResult::Reachable}, {302, OriginProbeResult::Reachable},
                  {404, OriginProbeResult::Reachable}, {408, OriginProbeResult::TryLater},
                  {429, OriginProbeResult::TryLater},  {500, OriginProbeResult::ServerFailure},
                  {503, OriginProbeResult::ServerFailure}, {599, OriginProbeResult::ServerFailure}};
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(classify_origin_probe_status(c.status), c.result);
  }
  struct ErrorCase {
    http::ErrorKind kind;
    bool before_connected;
    OriginProbeResult result;
  } errors[] = {
      {http::ErrorKind::Timeout, false, OriginProbeResult::TryLater},
      {http::ErrorKind::Timeout, true, OriginProbeResult::ServerFailure},
      {http::ErrorKind::Connect, false, OriginProbeResult::ServerFailure},
      {http::ErrorKind::Tls, false, OriginProbeResult::ServerFailure},
      {http::ErrorKind::Transport, false, OriginProbeResult::ServerFailure},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(int(c.kind));
    http::Error error{c.kind, "x", c.before_connected};
    EXPECT_EQ(classify_origin_probe_error(error), c.result);
  }
}

TEST(RecoveryEvents, TheDetailHasItsEightKeysInOrder) {
  // The keys are in alphabetical order, which is not the order of the arguments. Absent values are
  // written as null and not left out, and maxAttempts is no argument.
  EXPECT_EQ(build_recovery_event_script("t", "page_error", 0, "page_error", std::nullopt, 502, std::nullopt),
            "window.dispatchEvent(new CustomEvent(\"qiv-video-desktop-recovery\", { detail: "
            "{\"attempt\":0,\"code\":null,\"maxAttempts\":5,\"nextRetryAtMs\":null,\"reason\":"
            "\"page_error\",\"state\":\"page_error\",\"status\":502,\"token\":\"t\"} }));");
  EXPECT_NE(build_recovery_event_script("t", "waiting", 2, "offline", 1234, std::nullopt,
                                        std::string("g-io-error-quark 38"))
                .find("\"code\":\"g-io-error-quark 38\",\"maxAttempts\":5,\"nextRetryAtMs\":1234"),
            std::string::npos);
}

}  // namespace
}  // namespace qiv
