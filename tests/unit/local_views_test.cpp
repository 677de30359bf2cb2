// The views against the engine's own reports: a local view whose web process ended comes back
// (with a bounded back-off), the content view's ended process still goes to recovery, and an
// element of the content page in full screen gets the whole window until any of its ways out.
#include <gtest/gtest.h>

#include "app/desktop_app.h"
#include "app/desktop_window.h"
#include "build_settings.h"
#include "core/desktop_state.h"
#include "features/desktop_layout.h"
#include "features/desktop_local_views.h"
#include "shell/headless/headless_shell.h"
#include "tests/unit/bridge_harness.h"
#include "tests/unit/temp_dir.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessApplication;
using shell::headless::HeadlessOptions;
using shell::headless::HeadlessWebView;

TEST(LocalRestart, BacksOffAndStopsAfterAStreakUntilTheViewRanWell) {
  struct Step {
    std::chrono::milliseconds at;  // when the process ends, from the start
    std::optional<std::chrono::milliseconds> wait;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one end restarts at once", {{0ms, 0ms}}},
      {"ends in a row wait longer each time, then not at all",
       {{0ms, 0ms}, {100ms, 1000ms}, {1200ms, 2000ms}, {3300ms, 4000ms}, {7400ms, 8000ms},
        {15500ms, 16000ms}, {31600ms, std::nullopt}, {31700ms, std::nullopt}}},
      {"a view that ran well for a minute starts a new streak",
       {{0ms, 0ms}, {100ms, 1000ms}, {61200ms, 0ms}, {61300ms, 1000ms}}},
      {"a view given up on and loaded again by other means counts afresh a minute later",
       {{0ms, 0ms}, {1ms, 1000ms}, {1002ms, 2000ms}, {3003ms, 4000ms}, {7004ms, 8000ms},
        {15005ms, 16000ms}, {31006ms, std::nullopt}, {91006ms, 0ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRestartRecord record;
    const MonoTime start{};
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      auto wait = next_local_restart(record, start + step.at);
      EXPECT_EQ(wait, step.wait);
      // The page is started again once the wait is over.
      if (wait) record.started = start + step.at + *wait;
    }
  }
}

struct Scheduled {
  std::chrono::milliseconds delay;
  std::function<void()> run;
};

// The whole window as the setup step builds it, on the headless backend.
class WholeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessOptions options;
    options.root = dir.path();
    // Recovery's tasks are kept, not run: an ended content process only has to start one.
    app = std::make_unique<HeadlessApplication>(
        build_shell_hooks(std::make_shared<bridge_test::KeptRecoveryTasks>(recovery_tasks)),
        options);
    ASSERT_TRUE(app->run_setup().ok());
    window = app->headless_window("main");
    main = app->headless_webview("main");
    chrome = app->headless_webview("desktop-chrome");
    sidebar = app->headless_webview("desktop-sidebar");
    ASSERT_TRUE(window && main && chrome && sidebar);
    auto& local = local_views_state(*app);
    local.schedule.set([this](std::chrono::milliseconds delay, std::function<void()> run) {
      scheduled.push_back({delay, std::move(run)});
    });
    local.clock.set([this] { return now; });
  }
  void TearDown() override { app->runtime().shutdown(); }

  const ActionTokens& tokens() { return app->states().state<ActionTokens>(); }
  // An action the content page sends, through the gate.
  void from_content(const std::string& kind, const std::string& pairs) {
    main->navigate("https://qiv-video.localhost/?__qiv_action=" + kind + "&token=" +
                       tokens().content + "&" + pairs,
                   {.source_url = PUBLIC_ROOT});
  }
  void local_ready(HeadlessWebView& view) {
    view.navigate("qiv-video-action://local-ready?token=" + tokens().local);
  }
  static bool has_event(const HeadlessWebView& view, const std::string& name) {
    for (const auto& s : view.scripts)
      if (s.find("'" + name + "'") != std::string::npos ||
          s.find("\"" + name + "\"") != std::string::npos)
        return true;
    return false;
  }
  bool laid_out_normally() const {
    return main->visible() && chrome->visible() && sidebar->visible() &&
           main->bounds() == shell::Rect{236, 56, 1044, 744} &&
           chrome->bounds() == shell::Rect{0, 0, 1280, 56};
  }
  bool content_fills_window() const {
    return main->visible() && !chrome->visible() && !sidebar->visible() &&
           main->bounds() == shell::Rect{0, 0, 1280, 800};
  }

  TempDir dir;
  std::unique_ptr<HeadlessApplication> app;
  shell::headless::HeadlessWindow* window = nullptr;
  HeadlessWebView *main = nullptr, *chrome = nullptr, *sidebar = nullptr;
  std::vector<Scheduled> scheduled;
  std::vector<std::function<void()>> recovery_tasks;
  MonoTime now{};
};

TEST_F(WholeWindow, ALocalViewWhoseProcessEndedLoadsItsPageAgainAndIsSentWhatItIsOwed) {
  from_content("content-state", "dark=true&target=%2Fvideo%2F1");
  for (HeadlessWebView* view : {chrome, sidebar}) {
    SCOPED_TRACE(view->label());
    scheduled.clear();
    view->loads.clear();
    view->scripts.clear();
    view->end_process(shell::ProcessEnd::Crashed);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].delay, 0ms);
    EXPECT_TRUE(view->loads.empty()) << "the page is loaded after the engine's report returned";
    scheduled[0].run();
    ASSERT_EQ(view->loads.size(), 1u);
    EXPECT_EQ(view->loads[0], LOCAL_PAGE_URL);
    EXPECT_EQ(view->current_url(), LOCAL_PAGE_URL);
    // The new page mounts and says so: it gets the content state as a new one does.
    local_ready(*view);
    EXPECT_TRUE(has_event(*view, "qiv-video-desktop-content-state"));
    EXPECT_EQ(has_event(*view, "qiv-video-desktop-update"), view == chrome);
  }
}

TEST_F(WholeWindow, ALocalProcessThatKeepsEndingIsNotStartedAgainInATightLoop) {
  std::vector<std::chrono::milliseconds> waits;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 8; ++i) {
    scheduled.clear();
    chrome->end_process(i == 3 ? shell::ProcessEnd::OutOfMemory : shell::ProcessEnd::Crashed);
    if (scheduled.empty()) break;
    waits.push_back(scheduled[0].delay);
    now += scheduled[0].delay;
    scheduled[0].run();
    now += 10ms;  // the new page lives a moment before its process ends again
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{0ms, 1000ms, 2000ms, 4000ms, 8000ms,
                                                           16000ms}));
  const std::string given_up =
      "the local page's web process keeps ending; it is not started again: desktop-chrome\n";
  auto at = err.find(given_up);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(given_up, at + 1), std::string::npos) << "said once: " << err;
  // The sidebar keeps a count of its own.
  scheduled.clear();
  sidebar->end_process();
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].delay, 0ms);
}

TEST(ContentProcess, AnEndedContentProcessStillGoesToRecovery) {
  bridge_test::BridgeHarness h;
  h.show_public_page("video/1");
  ASSERT_TRUE(h.recovery_tasks.empty());
  h.view("main").end_process(shell::ProcessEnd::Crashed);
  EXPECT_FALSE(h.recovery_tasks.empty());
  EXPECT_TRUE(h.app().states().state<DesktopRecoveryState>().record.copy().active);
}

TEST_F(WholeWindow, AFullScreenElementGetsTheWindowUntilAnyWayOut) {
  struct Case {
    const char* way_out;
    std::function<void()> leave;
    bool asks_page_to_leave;
  } cases[] = {
      {"the page says so", [this] { from_content("content-fullscreen", "active=false"); }, false},
      {"the engine says so (Escape, a new document)", [this] { main->change_fullscreen(false); },
       false},
      {"the window leaves full screen", [this] { window->set_fullscreen(false); }, true},
      {"the content process ended", [this] { main->end_process(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way_out);
    ASSERT_TRUE(laid_out_normally());
    main->change_fullscreen(true);
    window->set_fullscreen(true);
    EXPECT_TRUE(laid_out_normally()) << "the page's own report decides";
    EXPECT_TRUE(window->menu_bar_visible);
    from_content("content-fullscreen", "active=true");
    EXPECT_TRUE(content_fills_window());
    EXPECT_FALSE(window->menu_bar_visible) << "the element alone fills the screen";
    EXPECT_TRUE(app->states().state<DesktopChromeState>().content_fullscreen.load());
    main->scripts.clear();
    c.leave();
    EXPECT_TRUE(laid_out_normally());
    EXPECT_TRUE(window->menu_bar_visible);
    EXPECT_FALSE(app->states().state<DesktopChromeState>().content_fullscreen.load());
    bool asked = false;
    for (const auto& s : main->scripts) asked = asked || s.find("exitFullscreen") != std::string::npos;
    EXPECT_EQ(asked, c.asks_page_to_leave);
    if (std::string(c.way_out) == "the content process ended") EXPECT_FALSE(recovery_tasks.empty());
    // The page's own report of the way out, when it comes as well, changes nothing more.
    from_content("content-fullscreen", "active=false");
    window->set_fullscreen(false);
    EXPECT_TRUE(laid_out_normally());
    if (std::string(c.way_out) == "the content process ended") {
      // Recovery took the window over; leaving it puts the views back for the next case.
      set_chrome_mode(*app, ChromeOverlayMode::Closed, std::nullopt);
    }
  }
}

TEST_F(WholeWindow, FullScreenReportsThatAreNotTheContentPagesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> send;
  } cases[] = {
      {"a bad value", [this] { from_content("content-fullscreen", "active=yes"); }},
      {"no value", [this] { from_content("content-fullscreen", ""); }},
      {"an extra key", [this] { from_content("content-fullscreen", "active=true&x=1"); }},
      {"from the toolbar",
       [this] {
         chrome->navigate("qiv-video-action://content-fullscreen?token=" + tokens().local +
                          "&active=true");
       }},
      {"a wrong token",
       [this] {
         main->navigate("https://qiv-video.localhost/?__qiv_action=content-fullscreen&token=" +
                            tokens().local + "&active=true",
                        {.source_url = PUBLIC_ROOT});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    EXPECT_TRUE(laid_out_normally());
    EXPECT_FALSE(app->states().state<DesktopChromeState>().content_fullscreen.load());
  }
}

}  // namespace
}  // namespace qiv
