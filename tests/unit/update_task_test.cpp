// The update task's state changes as the toolbar sees them: the check and the download-and-
// install on the headless shell, whose requests find no service (the demo's proxy port is closed
// in the test's network namespace), so every request fails at once.
#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop_update/state.h"
#include "desktop_update/task.h"
#include "tests/unit/feature_app.h"

namespace qiv {
namespace {

// Runs the update task with only a toolbar view, so whatever the task reports arrives as a script
// on chrome. A test seeds the record with offer(), calls the task, then reads the reported states
// back with events() and checks the record and the busy flag directly.
class UpdateTaskTest : public ::testing::Test {
 public:
  UpdateTaskTest()
      : f({.main = false, .chrome = true, .sidebar = false}, {"en-US"},
          std::filesystem::path("/nonexistent/Qiv Video/qiv-video-desktop")),
        app(f.app.get()),
        chrome(f.chrome) {}

  DesktopUpdateState& update() { return app->states().state<DesktopUpdateState>(); }

  // Puts the record in the state a successful check would leave. The time of 5 is a marker: a
  // check that rewrote it would show at once.
  void offer() {
    update().record.with_locked([](UpdateRecord& r) {
      r.offer = UpdateOffer{"1.9.9", "qiv-1.9.9.tar.xz",
                            "https://qiv.test/bemtaro2/api/app-builds/linux/qiv-1.9.9.tar.xz",
                            std::string(64, 'a'), 10, "notes", false};
      r.status = {UpdateStatusKind::Available, std::nullopt};
      r.checked_at_ms = 5;
    });
  }

  // The states of the update events sent so far, with their error codes.
  std::vector<std::string> events() {
    // Queued work has to run first, or scripts still waiting would be missing. Scripts add up
    // between calls, so each result lists everything since the last clear.
    app->run_pending();
    std::vector<std::string> states;
    for (const auto& script : chrome->scripts) {
      auto begin = script.find("{ detail: ");
      if (begin == std::string::npos) continue;
      // Skips the ten characters of the marker just found, so that parsing starts at the JSON
      // itself.
      begin += 10;
      auto detail = parse_json(script.substr(begin, script.rfind(" }));") - begin));
      std::string word = (*detail)["state"];
      if ((*detail)["error"].is_string()) word += ":" + (*detail)["error"].get<std::string>();
      // A failed check with an offer still held reads "failed:check_failed+offer".
      if (!(*detail)["offer"].is_null()) word += "+offer";
      states.push_back(word);
    }
    return states;
  }

  FeatureApp f;
  shell::headless::HeadlessApplication* app;
  shell::headless::HeadlessWebView* chrome;
};

TEST_F(UpdateTaskTest, AFailedManualCheckKeepsTheOfferAndAnAutomaticOneChangesNothing) {
  offer();
  // The automatic check fails too, yet it reports only the state already held, with no "checking"
  // or "failed" step.
  check_for_updates(*app, CheckKind::Automatic);
  EXPECT_EQ(events(), (std::vector<std::string>{"available+offer"}));
  check_for_updates(*app, CheckKind::Manual);
  EXPECT_EQ(events(), (std::vector<std::string>{"available+offer", "checking+offer",
                                                "failed:check_failed+offer"}));
  EXPECT_EQ(update().record.copy().checked_at_ms, 5u);
  EXPECT_FALSE(update().busy.load());
}

TEST_F(UpdateTaskTest, WorkAlreadyRunningTurnsAManualCheckIntoAReportOnly) {
  offer();
  // Stands in for a check or install under way. The calls below must neither start work nor clear
  // a flag they did not set.
  update().busy.store(true);
  check_for_updates(*app, CheckKind::Automatic);
  EXPECT_TRUE(events().empty());
  check_for_updates(*app, CheckKind::Manual);
  EXPECT_EQ(events(), std::vector<std::string>{"available+offer"});
  install_update(*app);
  EXPECT_EQ(events(), std::vector<std::string>{"available+offer"});
  EXPECT_TRUE(update().busy.load());
}

TEST_F(UpdateTaskTest, InstallFailuresEndWithTheirCodeTheOfferKeptAndNoFileLeft) {
  struct Case {
    const char* name;
    // Runs after offer(), so it can take away part of what that set up.
    std::function<void(UpdateTaskTest&)> prepare;
    std::vector<std::string> events;
  } cases[] = {
      {"no offer", [](UpdateTaskTest& t) {
         t.update().record.with_locked([](UpdateRecord& r) { r.offer.reset(); });
       }, {}},
      {"no cache folder", [](UpdateTaskTest& t) { t.app->paths_error = "no cache"; },
       {"downloading+offer", "failed:storage_failed+offer"}},
      {"the package cannot be fetched", [](UpdateTaskTest&) {},
       {"downloading+offer", "failed:download_failed+offer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chrome->scripts.clear();
    app->paths_error.reset();
    offer();
    // Plants a cancel left over from earlier work. The expected codes are plain failures, so a new
    // install must not take it for its own.
    update().cancel_requested.store(true);
    c.prepare(*this);
    install_update(*app);
    EXPECT_EQ(events(), c.events);
    EXPECT_FALSE(update().busy.load());
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "cache" / "com.nadri.bemtaro.desktop" / "updates" / "qiv-1.9.9.tar.xz"));
  }
  EXPECT_EQ(app->restart_count, 0);
}

}  // namespace
}  // namespace qiv
