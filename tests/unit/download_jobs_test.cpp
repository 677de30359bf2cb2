// Downloads as the application runs them: the request and the save dialog, the records the
// toolbar gets, cancel and reveal, against the loopback test server.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "base/files.h"
#include "base/ids.h"
#include "build_settings.h"
#include "core/desktop_browse.h"
#include "features/desktop_commands.h"
#include "features/desktop_recovery.h"

#include "app/desktop_app.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "core/service_cookies.h"
#include "desktop_download/manager.h"
#include "desktop_update/state.h"
#include "policy/desktop_dispatch.h"
#include "shell/headless/headless_shell.h"
#include "support/test_client.h"
#include "support/test_server.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/temp_dir.h"

namespace qiv {
namespace {

using shell::headless::HeadlessApplication;
using shell::headless::HeadlessWebView;

class DownloadJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::ShellHooks hooks;
    hooks.register_states = register_startup_states;
    shell::headless::HeadlessOptions options;
    options.root = dir_.path();
    options.blocking_threads = 16;
    app_ = std::make_unique<HeadlessApplication>(std::move(hooks), options);
    auto window = app_->create_window({"main", "Qiv Video", {1280, 800}, {960, 640}});
    ASSERT_TRUE(window.ok());
    (*window)->add_webview({.label = "main"});
    (*window)->add_webview({.label = "desktop-chrome"});
    main_ = app_->headless_webview("main");
    chrome_ = app_->headless_webview("desktop-chrome");

    auto client = http::Client::build(qiv::testing::test_server_options(server_));
    ASSERT_TRUE(client.ok()) << client.error();
    DownloadSettings settings;
    settings.concurrentFiles = 1;
    app_->states().emplace<DownloadState>(dir_.path() / "download-settings.json", *client, settings);
  }

  // The records the toolbar received, in order, as "state" words.
  std::vector<std::string> states_of(const std::string& id) {
    std::vector<std::string> out;
    const std::regex state_re(R"re("id":"([0-9a-f]{32})".*"state":"([a-z-]+)")re");
    for (const auto& script : chrome_->scripts) {
      std::smatch m;
      if (std::regex_search(script, m, state_re) && (id.empty() || m[1] == id)) {
        if (out.empty() || out.back() != m[2]) out.push_back(m[2]);
      }
    }
    return out;
  }
  std::string first_id() {
    const std::regex id_re(R"re("id":"([0-9a-f]{32})")re");
    for (const auto& script : chrome_->scripts) {
      std::smatch m;
      if (std::regex_search(script, m, id_re)) return m[1];
    }
    return {};
  }
  bool has_final(const std::string& id) {
    auto s = states_of(id);
    return !s.empty() && (s.back() == "completed" || s.back() == "failed" ||
                          s.back() == "cancelled" || s.back() == "external");
  }
  void start(const std::string& url, std::optional<std::string> name = std::nullopt) {
    start_download(*app_, *main_, *Url::parse(url), std::move(name), std::nullopt);
  }

  TempDir dir_;
  testing::TestServer server_;
  std::unique_ptr<HeadlessApplication> app_;
  HeadlessWebView* main_ = nullptr;
  HeadlessWebView* chrome_ = nullptr;
};

TEST_F(DownloadJobs, AChosenPlaceRunsTheDownloadToCompletion) {
  auto body = testing::Body::pattern(3 * 1024 * 1024 + 17, 7);
  std::string sha = body.sha256();
  server_.serve("/v/clip.mp4", std::move(body));
  start("https://files.test/v/clip.mp4", "My clip");
  ASSERT_EQ(app_->dialog_requests.size(), 1u);
  EXPECT_EQ(app_->dialog_requests[0].suggested_name, "My clip.mp4");
  ASSERT_EQ(app_->dialog_requests[0].filters.size(), 2u);
  EXPECT_EQ(app_->dialog_requests[0].filters[0].name, "Video");

  auto dest = dir_.path() / "clip.mp4";
  ASSERT_TRUE(app_->answer_save_dialog(dest));
  ASSERT_TRUE(app_->run_until([&] { return !first_id().empty() && has_final(first_id()); },
                              std::chrono::seconds(20)));
  auto states = states_of(first_id());
  EXPECT_EQ(states.front(), "queued");
  EXPECT_EQ(states.back(), "completed");
  EXPECT_NE(std::find(states.begin(), states.end(), "downloading"), states.end());
  EXPECT_EQ(std::filesystem::file_size(dest), 3u * 1024 * 1024 + 17);
  auto content = read_file(dest);
  ASSERT_TRUE(content);
  EXPECT_EQ(testing::Body::text(*content).sha256(), sha);
  // Every record carries the transfer statistics and the toolbar's token.
  const auto& tokens = app_->states().state<ActionTokens>();
  for (const auto& script : chrome_->scripts) {
    EXPECT_NE(script.find("\"maxRetries\":"), std::string::npos);
    EXPECT_NE(script.find(tokens.local), std::string::npos);
  }

  reveal_download(*app_, first_id());
  ASSERT_TRUE(app_->run_until([&] { return !app_->revealed_paths.empty(); }));
  EXPECT_EQ(app_->revealed_paths[0], std::filesystem::canonical(dest));
}

TEST_F(DownloadJobs, AToolbarThatLoadsAgainGetsTheSavedSettingsAndAnEmptyPanel) {
  server_.serve("/v/clip.mp4", testing::Body::pattern(64 * 1024, 3));
  start("https://files.test/v/clip.mp4", "My clip");
  ASSERT_TRUE(app_->answer_save_dialog(dir_.path() / "clip.mp4"));
  ASSERT_TRUE(app_->run_until([&] { return !first_id().empty() && has_final(first_id()); },
                              std::chrono::seconds(20)));
  std::string id = first_id();
  handle_settings_action(*app_, ActionQuery{{"token", "t"},
                                            {"threads", "8"},
                                            {"concurrentFiles", "4"},
                                            {"retries", "3"},
                                            {"resume", "false"}});

  // A language switch reloads the toolbar: it mounts with the settings the window was built
  // with and an empty panel, and is sent the settings in force, nothing of the finished download.
  chrome_->scripts.clear();
  replay_download_settings(*app_, *chrome_);
  ASSERT_EQ(chrome_->scripts.size(), 1u);
  EXPECT_NE(chrome_->scripts[0].find(R"("id":"settings")"), std::string::npos);
  EXPECT_NE(chrome_->scripts[0].find(R"("state":"settings")"), std::string::npos);
  EXPECT_NE(chrome_->scripts[0].find(R"("threads":8)"), std::string::npos);
  EXPECT_EQ(chrome_->scripts[0].find(id), std::string::npos);
  // Only the toolbar is sent any.
  auto* main_scripts = &main_->scripts;
  size_t before = main_scripts->size();
  replay_download_settings(*app_, *main_);
  EXPECT_EQ(main_scripts->size(), before);
}

TEST_F(DownloadJobs, ReportsStartCookiesAndFinishToTheTelemetryQueue) {
  auto queue = make_telemetry_queue();
  app_->states().state<DownloadState>().telemetry = queue.sender;
  main_->set_cookie_header("bemtaro_session=abc");
  server_.serve("/v/a.mp4", testing::Body::text("abcdef"));
  const std::string auth = "5d1f0a3c-7b2e-4c19-9a64-2f8e1b7c3d01";
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::vector<std::string> events;
  } cases[] = {
      {"with an authorization id", auth, {"start", "cookies", "finish"}},
      {"without one no cookies are read", std::nullopt, {"start", "finish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chrome_->scripts.clear();
    start_download(*app_, *main_, *Url::parse("https://files.test/v/a.mp4"), std::nullopt,
                   c.authorization);
    ASSERT_TRUE(app_->answer_save_dialog(dir_.path() / (std::string(c.name) + ".mp4")));
    std::vector<Json> messages;
    app_->run_until([&] {
      while (auto m = queue.receiver.try_receive()) messages.push_back(*m);
      return messages.size() >= c.events.size();
    }, std::chrono::seconds(20));
    app_->run_until([] { return false; }, std::chrono::milliseconds(100));
    while (auto m = queue.receiver.try_receive()) messages.push_back(*m);
    // The cookies are read before the download is queued: they follow "start" at once.
    std::vector<std::string> events;
    for (const auto& m : messages) events.push_back(m["event"]);
    EXPECT_EQ(events, c.events);
    ASSERT_FALSE(messages.empty());
    const std::string id = first_id();
    for (const auto& m : messages) EXPECT_EQ(m["id"], id);
    EXPECT_EQ(messages[0]["authorization"], c.authorization ? Json(*c.authorization) : Json(nullptr));
    EXPECT_NEAR(messages[0]["created"].get<double>(), SystemClock::instance().wall_ms() / 1000, 30);
    for (const auto& m : messages) {
      if (m["event"] == "cookies") {
        EXPECT_EQ(m["cookie"], "bemtaro_session=abc");
      } else if (m["event"] == "finish") {
        EXPECT_EQ(m["result"]["outcome"], "completed");
        EXPECT_EQ(m["result"]["received_bytes"], 6);
      }
    }
  }
}

// The download's own cookies and the service's come from one reading of the view; only URLs
// of the public origin are asked for, and nothing unsafe or failed is handed on.
TEST_F(DownloadJobs, ServiceCookiesAreReadForEveryPublicUrlAskedFor) {
  const Url service = public_root_url();
  const Url file = *Url::parse(service.href() + "files/a.mp4");
  const Url elsewhere = *Url::parse("https://files.test/v/a.mp4");
  using Headers = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::string view;
    std::optional<std::string> cookie;  // none: the view's query fails
    std::vector<Url> urls;
    Headers expected;
  } cases[] = {
      {"a file of the service and the service", "main", "s=1", {file, service}, {"s=1", "s=1"}},
      {"a file elsewhere and the service", "main", "s=1", {elsewhere, service}, {std::nullopt, "s=1"}},
      {"nothing of the service", "main", "s=1", {elsewhere}, {std::nullopt}},
      {"the view holds none", "main", "", {file, service}, {std::nullopt, std::nullopt}},
      {"a value that would end the header", "main", "s=1\r\nX-Forged: 1", {service}, {std::nullopt}},
      {"a view that is gone", "desktop-sidebar", "s=1", {file, service}, {std::nullopt, std::nullopt}},
      // Last: the failure stays with the view.
      {"the query fails", "main", std::nullopt, {file, service}, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main_->set_cookie_header(c.cookie.value_or(""));
    if (!c.cookie) main_->set_cookie_error("no cookie store");
    // Off the main thread, as the downloads read them; this thread answers meanwhile.
    auto reading = std::async(std::launch::async, [&] {
      return read_service_cookie_headers(*app_, c.view, c.urls);
    });
    ASSERT_TRUE(app_->run_until([&] {
      return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, std::chrono::seconds(5)));
    EXPECT_EQ(reading.get(), c.expected);
  }
}

TEST_F(DownloadJobs, RequestsThatEndSilently) {
  server_.serve("/a.mp4", testing::Body::text("abc"));
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> answer;
  } cases[] = {
      {"dialog cancelled", std::nullopt},
      {"relative path", std::filesystem::path("relative/a.mp4")},
      {"empty path", std::filesystem::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("https://files.test/a.mp4");
    ASSERT_TRUE(app_->answer_save_dialog(c.answer));
  }
  app_->run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(chrome_->scripts.empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadJobs, EightActiveDownloadsShowNoMoreDialogs) {
  auto& state = app_->states().state<DownloadState>();
  state.active.with_locked([&](auto& map) {
    for (int i = 0; i < 8; ++i) map["id" + std::to_string(i)] = ActiveDownload{"x", "/tmp/x" + std::to_string(i)};
  });
  start("https://files.test/a.mp4");
  EXPECT_EQ(app_->open_save_dialogs(), 0u);
}

// Each request has its own dialog, while others are open too, from the same view or another.
TEST_F(DownloadJobs, EveryRequestGetsASaveDialogOfItsOwn) {
  start("https://files.test/a.mp4");
  start("https://files.test/b.mp4");
  EXPECT_EQ(app_->open_save_dialogs(), 2u);
  start_download(*app_, *chrome_, *Url::parse("https://files.test/c.mp4"), std::nullopt, std::nullopt);
  EXPECT_EQ(app_->open_save_dialogs(), 3u);
  ASSERT_TRUE(app_->answer_save_dialog(std::nullopt));
  start("https://files.test/d.mp4");
  EXPECT_EQ(app_->open_save_dialogs(), 3u);
  ASSERT_EQ(app_->dialog_requests.size(), 4u);
  std::vector<std::string> names;
  for (const auto& request : app_->dialog_requests) names.push_back(request.suggested_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.mp4", "b.mp4", "c.mp4", "d.mp4"}));
  while (app_->answer_save_dialog(std::nullopt)) {
  }
}

TEST_F(DownloadJobs, CancelEndsADownloadWaitingForItsSlot) {
  testing::Behaviour stall;
  stall.fault = testing::Fault::Stall;
  server_.serve("/slow.mp4", testing::Body::pattern(1 << 20), stall);
  server_.serve("/next.mp4", testing::Body::text("next"));
  start("https://files.test/slow.mp4");
  ASSERT_TRUE(app_->answer_save_dialog(dir_.path() / "slow.mp4"));
  start("https://files.test/next.mp4");
  ASSERT_TRUE(app_->answer_save_dialog(dir_.path() / "next.mp4"));
  // Both are queued; only one slot: the second waits.
  ASSERT_TRUE(app_->run_until([&] {
    return app_->states().state<DownloadState>().active.with_locked([](auto& m) { return m.size(); }) == 2;
  }));
  std::vector<std::string> ids;
  app_->states().state<DownloadState>().active.with_locked([&](auto& m) {
    for (auto& [id, entry] : m) ids.push_back(id);
  });
  for (const auto& id : ids) cancel_download(*app_, id);
  ASSERT_TRUE(app_->run_until([&] { return has_final(ids[0]) && has_final(ids[1]); },
                              std::chrono::seconds(10)));
  EXPECT_EQ(states_of(ids[0]).back(), "cancelled");
  EXPECT_EQ(states_of(ids[1]).back(), "cancelled");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "next.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "slow.mp4"));
  // Every slot is free again and no download is left active.
  auto& state = app_->states().state<DownloadState>();
  EXPECT_TRUE(app_->run_until([&] {
    return state.active.with_locked([](auto& m) { return m.empty(); }) && state.slots->taken() == 0;
  }));
}

TEST_F(DownloadJobs, TwoDownloadsNeverWriteOneFile) {
  testing::Behaviour stall;
  stall.fault = testing::Fault::Stall;
  server_.serve("/slow.mp4", testing::Body::pattern(1 << 20), stall);
  start("https://files.test/slow.mp4");
  ASSERT_TRUE(app_->answer_save_dialog(dir_.path() / "same.mp4"));
  auto& state = app_->states().state<DownloadState>();
  auto active = [&] { return state.active.with_locked([](auto& m) { return m.size(); }); };
  ASSERT_TRUE(app_->run_until([&] { return active() == 1; }));
  // The same file reached another way is the same destination: a doubled separator, a ".."
  // and a linked folder.
  std::filesystem::create_directory(dir_.path() / "sub");
  std::filesystem::create_directory_symlink(dir_.path(), dir_.path() / "link");
  for (const std::string alias : {dir_.path().string() + "//same.mp4",
                                  (dir_.path() / "sub" / ".." / "same.mp4").string(),
                                  (dir_.path() / "link" / "same.mp4").string()}) {
    SCOPED_TRACE(alias);
    start("https://files.test/slow.mp4");
    ASSERT_TRUE(app_->answer_save_dialog(std::filesystem::path(alias)));
    app_->run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(active(), 1u);
  }
  auto queued = std::count_if(chrome_->scripts.begin(), chrome_->scripts.end(), [](const auto& s) {
    return s.find("\"state\":\"queued\"") != std::string::npos;
  });
  EXPECT_EQ(queued, 1);
  cancel_download(*app_, first_id());
  EXPECT_TRUE(app_->run_until([&] { return active() == 0; }, std::chrono::seconds(10)));
}

// A link that serves a web page instead of the file goes where a clicked link goes, with a
// clicked link's rules: the URL that was asked for (not where it was redirected), at most once
// per 2 s, and never for a link that has just opened.
TEST_F(DownloadJobs, AWebPageAnswerOpensTheLinkTheWayALinkOpens) {
  // The opener runs where the test can watch it.
  browse_state(*app_).run_blocking.set([](std::function<void()> job) { job(); });
  testing::Behaviour page;
  page.content_type = "text/html";
  server_.serve("/page", testing::Body::text("<html></html>"), page);
  testing::Behaviour moved;
  moved.fault = testing::Fault::RedirectSameHost;
  moved.location = "/page";
  moved.content_type = "text/html";
  server_.serve("/moved", testing::Body::text("<html></html>"), moved);
  struct Case {
    const char* name;
    std::string url;
    int downloads;          // of the same link, one after another
    bool opened_just_now;   // the link opened in the browser a moment ago
    size_t opened;
  } cases[] = {
      {"a page opens its link", "https://files.test/page", 1, false, 1},
      {"the link asked for, not where it led", "https://files.test/moved", 1, false, 1},
      {"twice in a row opens once", "https://files.test/page", 2, false, 1},
      {"a link that has just opened does not open again", "https://files.test/page", 1, true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->opened_urls.clear();
    chrome_->scripts.clear();
    browse_state(*app_).last_external_open.set(
        c.opened_just_now ? std::optional<ExternalOpen>(ExternalOpen{c.url, std::chrono::steady_clock::now()})
                          : std::nullopt);
    for (int i = 0; i < c.downloads; ++i) {
      start(c.url);
      ASSERT_TRUE(app_->answer_save_dialog(dir_.path() / ("page" + std::to_string(n++) + ".mp4")));
      ASSERT_TRUE(app_->run_until([&] {
        auto ended = std::count_if(chrome_->scripts.begin(), chrome_->scripts.end(), [](const auto& s) {
          return s.find("\"state\":\"external\"") != std::string::npos;
        });
        return ended == i + 1;
      }, std::chrono::seconds(10)));
    }
    app_->run_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(app_->opened_urls.size(), c.opened);
    for (const auto& url : app_->opened_urls) EXPECT_EQ(url, c.url);
  }
}

// A job waiting for a transfer slot holds no thread: forty of them behind one stalled download
// leave the pool for blocking work free, a settings save lets the new limit in at once, and a
// cancel ends a waiting download at once.
TEST_F(DownloadJobs, FortyDownloadsWaitForOneSlotWithoutAThread) {
  testing::Behaviour stall;
  stall.fault = testing::Fault::Stall;
  server_.serve("/slow.mp4", testing::Body::pattern(1 << 20), stall);
  auto& state = app_->states().state<DownloadState>();
  start("https://files.test/slow.mp4");
  ASSERT_TRUE(app_->answer_save_dialog(dir_.path() / "first.mp4"));
  ASSERT_TRUE(app_->run_until([&] { return state.slots->taken() == 1; }));

  // More than the pool has threads, and past the cap of the save dialog's road.
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    std::string id = uuid_v4_simple();
    auto dest = dir_.path() / ("waiting" + std::to_string(i) + ".mp4");
    download::TransferJob transfer(id, *Url::parse("https://files.test/slow.mp4"), dest);
    state.active.with_locked([&](auto& map) { map[id] = ActiveDownload{"w.mp4", dest, transfer.cancel}; });
    run_download_job(*app_, DownloadJob{std::move(transfer), "w.mp4", "main", state.client, state.slots, std::nullopt});
    ids.push_back(id);
  }
  ASSERT_TRUE(app_->run_until([&] { return state.slots->waiting() == 40; }));

  // Blocking work of other kinds still runs: revealing a finished file and an update check
  // (whose request finds no service and fails at once).
  auto has_state = [&](const std::string& word) {
    return std::any_of(chrome_->scripts.begin(), chrome_->scripts.end(), [&](const auto& s) {
      return s.find("\"state\":\"" + word + "\"") != std::string::npos;
    });
  };
  auto done = dir_.path() / "done.mp4";
  ASSERT_TRUE(save_file_atomically(done, "x").ok());
  state.completed.with_locked([&](auto& map) { map["done"] = done; });
  reveal_download(*app_, "done");
  const std::string action = "qiv-video-action://";
  const std::string token = "?token=" + app_->states().state<ActionTokens>().local;
  dispatch_admitted(*app_, *chrome_, *Url::parse(action + "app-update" + token + "&command=check"));
  auto& update = app_->states().state<DesktopUpdateState>();
  EXPECT_TRUE(app_->run_until([&] {
    return !app_->revealed_paths.empty() && has_state("checking") && !update.busy.load();
  }, std::chrono::seconds(30)));

  // The settings save answers, and its higher limit takes three waiters in without a wait.
  dispatch_admitted(*app_, *chrome_,
                  *Url::parse(action + "settings" + token +
                              "&threads=1&concurrentFiles=4&retries=0&resume=false"));
  EXPECT_TRUE(app_->run_until([&] { return has_state("settings"); }));
  EXPECT_TRUE(app_->run_until([&] { return state.slots->waiting() == 37 && state.slots->taken() == 4; }))
      << state.slots->waiting() << " waiting, " << state.slots->taken() << " taken, limit " << state.slots->limit();

  // Cancelled, every download ends; nothing is left waiting or holding a slot.
  for (const auto& id : ids) cancel_download(*app_, id);
  cancel_download(*app_, first_id());
  EXPECT_TRUE(app_->run_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return has_final(id); });
  }, std::chrono::seconds(10)));
  for (const auto& id : ids) EXPECT_EQ(states_of(id).back(), "cancelled");
  EXPECT_TRUE(app_->run_until([&] {
    return state.slots->waiting() == 0 && state.slots->taken() == 0 &&
           state.active.with_locked([](auto& m) { return m.empty(); });
  }, std::chrono::seconds(10)));
}

// The whole application on the headless shell, set up, with its content web view.
class WebViewDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::headless::HeadlessOptions options;
    options.root = dir_.path();
    app_ = std::make_unique<HeadlessApplication>(build_shell_hooks(), options);
    ASSERT_TRUE(app_->run_setup().ok());
    main_ = app_->headless_webview("main");
    ASSERT_NE(main_, nullptr);
  }
  void TearDown() override { app_->runtime().shutdown(); }

  TempDir dir_;
  std::unique_ptr<HeadlessApplication> app_;
  HeadlessWebView* main_ = nullptr;
};

// Only a download the user asked for asks where to save: a frame's script that clicks a
// download link of its own, or that moves the page to a file, shows nothing.
TEST_F(WebViewDownloads, OnlyTheUsersDownloadsAskWhereToSave) {
  HeadlessApplication& app = *app_;
  HeadlessWebView* main = main_;
  struct Case {
    const char* name;
    shell::DownloadRequest request;
    std::optional<std::string> proposed;  // none: no save dialog
  } cases[] = {
      {"a frame's script clicks its own download link",
       {"https://www.qiv.test/frame-file", "chosen-by-the-frame.mp4", false}, std::nullopt},
      {"a frame's script moves the page to a file",
       {"https://www.qiv.test/files/a.mp4?save_as=chosen-by-the-frame.mp4", "a.mp4", false},
       std::nullopt},
      {"the user clicks a download link", {"https://www.qiv.test/v/clip.mp4", "clip.mp4", true},
       "clip.mp4"},
      {"the user clicks a link that serves a file",
       {"https://www.qiv.test/files/b.mkv?save_as=Harbour.mkv", "b.mkv", true}, "Harbour.mkv"},
      // The name is the URL's, whatever the engine suggests.
      {"the server names the file",
       {"https://www.qiv.test/files/7f3a", "Harbour at dawn.mp4", true}, "7f3a.mp4"},
      {"an escaped name", {"https://www.qiv.test/v/my%20clip.mp4", "my clip.mp4", true},
       "my%20clip.mp4"},
      {"the user clicks a link to a host of the local network",
       {"https://nas.local/a.mp4", "a.mp4", true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.dialog_requests.clear();
    main->request_download(c.request);
    if (c.proposed) {
      ASSERT_EQ(app.dialog_requests.size(), 1u);
      EXPECT_EQ(app.dialog_requests[0].suggested_name, *c.proposed);
    } else {
      EXPECT_TRUE(app.dialog_requests.empty());
    }
    while (app.answer_save_dialog(std::nullopt)) {
    }
  }
}

// A file that answers a load the application started asks where to save only when the user
// asked for that load: a retry or reload of a URL a page chose vouches for nothing, or a frame
// could move the top to a URL that fails once and then serves a file.
TEST_F(WebViewDownloads, OwnLoadsVouchOnlyWhenTheUserAskedForThem) {
  HeadlessApplication& app = *app_;
  HeadlessWebView* main = main_;
  const std::string root(PUBLIC_ROOT);
  const std::string file = root + "files/harbour.mp4";
  const std::string user_center = std::string("https://") + QIV_USER_CENTER_HOST + "/my";
  auto new_window = [](const std::string& url, bool gesture) {
    return shell::NavigationRequest{url, gesture, "", true};
  };
  struct Case {
    const char* name;
    std::string answered;  // the URL whose answer is the file
    std::function<void()> road;
    bool dialog;
  } cases[] = {
      {"a link the user clicks", file,
       [&] { main->navigate(file, {.user_gesture = true, .source_url = root}); }, true},
      {"a frame moves the top by itself", file,
       [&] { main->navigate(file, {.source_url = root}); }, false},
      {"the sidebar opens a site path", file,
       [&] {
         main->set_current_url(user_center);
         navigate_content(app, *main, "/files/harbour.mp4");
       },
       true},
      {"the menu's Home", root, [&] { app.menu_event("home"); }, true},
      {"a new window the user clicked", file,
       [&] { handle_new_window(app, *Url::parse(file), new_window(file, true)); }, true},
      {"a new window a script opened", file,
       [&] { handle_new_window(app, *Url::parse(file), new_window(file, false)); }, false},
      {"recovery loads the page's URL again", file,
       [&] { run_page_reload(app, *Url::parse(file), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main->set_current_url(root);
    main->loads.clear();
    app.dialog_requests.clear();
    c.road();
    ASSERT_TRUE(app.run_until([&] {
      return std::find(main->loads.begin(), main->loads.end(), c.answered) != main->loads.end() ||
             main->current_url() == c.answered;
    }));
    main->answer_with_download(c.answered, "harbour.mp4");
    EXPECT_EQ(app.dialog_requests.size(), c.dialog ? 1u : 0u);
    while (app.answer_save_dialog(std::nullopt)) {
    }
  }
}

TEST(SaveDialogFilters, FollowTheProposedName) {
  struct Case {
    const char* name;
    std::string first;
    std::vector<std::string> patterns;
  } cases[] = {
      {"clip.mp4", "Video", {"*.mp4", "*.mkv", "*.webm", "*.mov", "*.m4v"}},
      {"clip.MKV", "Video", {"*.mp4", "*.mkv", "*.webm", "*.mov", "*.m4v"}},
      {"clip", "Video", {"*.mp4", "*.mkv", "*.webm", "*.mov", "*.m4v"}},
      {"notes.zip", "ZIP file", {"*.zip"}},
      {".hidden", "Video", {"*.mp4", "*.mkv", "*.webm", "*.mov", "*.m4v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filters = save_dialog_filters(c.name);
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].name, c.first);
    EXPECT_EQ(filters[0].patterns, c.patterns);
    EXPECT_EQ(filters[1].name, "All files");
  }
}

}  // namespace
}  // namespace qiv
