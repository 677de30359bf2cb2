// Start-up: registered states and their first values, the configuration, the origin test, the
// web-view URL query and the User-Agent.
#include <gtest/gtest.h>

#include "app/desktop_app.h"
#include "app_config.h"
#include "build_settings.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_update/state.h"
#include "features/desktop_content_state.h"
#include "features/desktop_context_menu.h"
#include "features/desktop_layout.h"
#include "features/desktop_menu.h"
#include "features/desktop_recovery.h"
#include "shell/headless/headless_shell.h"
#include "tests/unit/temp_dir.h"

namespace qiv {
namespace {

using shell::headless::HeadlessApplication;
using shell::headless::HeadlessOptions;

// Sets only the state and second-launch hooks, so no window or view exists until a test creates
// one. The directory must outlive the application, which is why each test declares it first.
std::unique_ptr<HeadlessApplication> make_app(const TempDir& dir) {
  shell::ShellHooks hooks;
  hooks.register_states = register_startup_states;
  hooks.on_second_instance = on_second_instance;
  HeadlessOptions options;
  options.root = dir.path();
  return std::make_unique<HeadlessApplication>(std::move(hooks), options);
}

TEST(Startup, StatesStartEmpty) {
  TempDir dir;
  auto app = make_app(dir);
  auto& states = app->states();
  EXPECT_EQ(states.state<DesktopZoom>().index.load(), 5u);
  auto& desktop = states.state<DesktopState>();
  EXPECT_EQ(states.state<DesktopChromeState>().chrome_overlay.copy().mode,
            ChromeOverlayMode::Closed);
  EXPECT_FALSE(states.state<DesktopContentState>().content_state.copy());
  EXPECT_FALSE(states.state<DesktopContentState>().content_menu.copy());
  EXPECT_EQ(desktop.load_generation.load(), 0u);
  EXPECT_FALSE(desktop.main_load_started.load());
  EXPECT_EQ(states.state<DesktopUpdateState>().record.copy().status.kind, UpdateStatusKind::Idle);
  auto record = states.state<DesktopRecoveryState>().record.copy();
  EXPECT_EQ(record.target.href(), PUBLIC_ROOT);
  EXPECT_EQ(record.reason, "load_failed");
  EXPECT_EQ(record.generation, 0u);
  auto chrome = states.state<DesktopChromeState>().values.copy();
  EXPECT_EQ(chrome.theme, ChromeTheme::Light);
  EXPECT_EQ(chrome.layout, ChromeLayout::Expanded);
  EXPECT_FALSE(states.state<ContextLink>().link.copy());
}

TEST(Startup, TokensDifferAndChangeFromRunToRun) {
  TempDir dir;
  auto first = make_app(dir);
  // Both applications use the same directory, so differing tokens also show that they are not read
  // back from a file there.
  auto second = make_app(dir);
  const auto& a = first->states().state<ActionTokens>();
  const auto& b = second->states().state<ActionTokens>();
  // The local and the content token must differ within a run too, or one could stand in for the
  // other.
  EXPECT_NE(a.local, a.content);
  EXPECT_NE(a.local, b.local);
  EXPECT_EQ(a.local.size(), 32u);
  EXPECT_EQ(a.content.size(), 32u);
}

TEST(Startup, SecondLaunchRevealsTheMainWindow) {
  TempDir dir;
  auto app = make_app(dir);
  app->second_launch({"--whatever"}, "/");  // no window yet: nothing happens
  ASSERT_TRUE(app->create_window({"main", "Qiv Video", {1280, 800}, {960, 640}}).ok());
  app->second_launch({"qiv-video-desktop", "ignored"}, "/tmp");
  auto* window = app->headless_window("main");
  // Exactly one of each call, so the launch made before the window existed was not kept and
  // replayed. The arguments and the working directory play no part.
  EXPECT_EQ(window->show_count, 1);
  EXPECT_EQ(window->unminimize_count, 1);
  EXPECT_EQ(window->focus_count, 1);
}

TEST(Setup, TheLocalViewsShareOneWebProcessAndTheContentViewKeepsItsOwn) {
  TempDir dir;
  HeadlessOptions options;
  options.root = dir.path();
  // Uses the full set of hooks, unlike make_app(), because the views are created in setup.
  HeadlessApplication app(build_shell_hooks(), options);
  ASSERT_TRUE(app.run_setup().ok());
  auto* main = app.headless_webview("main");
  auto* chrome = app.headless_webview("desktop-chrome");
  auto* sidebar = app.headless_webview("desktop-sidebar");
  // Stops here if a view is missing, as the checks below go through these pointers.
  ASSERT_TRUE(main && chrome && sidebar);
  EXPECT_EQ(main->options().share_process_with, "");
  EXPECT_EQ(chrome->options().share_process_with, "");
  EXPECT_EQ(sidebar->options().share_process_with, "desktop-chrome");
  // Sharing a process shares nothing else: each local view has its own script with its role,
  // and only the toolbar may drag the window.
  ASSERT_EQ(chrome->options().scripts.size(), 1u);
  ASSERT_EQ(sidebar->options().scripts.size(), 1u);
  EXPECT_NE(chrome->options().scripts[0].source, sidebar->options().scripts[0].source);
  // The quotes are part of the search, so the role has to appear as a whole string literal in the
  // script.
  EXPECT_NE(chrome->options().scripts[0].source.find("\"chrome\""), std::string::npos);
  EXPECT_NE(sidebar->options().scripts[0].source.find("\"sidebar\""), std::string::npos);
  EXPECT_TRUE(chrome->options().allow_window_drag);
  EXPECT_FALSE(sidebar->options().allow_window_drag);
  EXPECT_TRUE(chrome->options().filter && sidebar->options().filter);
  // Swiping back and forward moves through the site's history, never the local pages'.
  EXPECT_TRUE(main->options().back_forward_gestures);
  EXPECT_FALSE(chrome->options().back_forward_gestures);
  EXPECT_FALSE(sidebar->options().back_forward_gestures);
  // Setup ran for real here, so the runtime is stopped while the application and its directory
  // still exist.
  app.runtime().shutdown();
}

TEST(Config, HoldsTheIdentityAndTheOneWindow) {
  const AppConfig& config = build_app_config_on_large_stack();
  EXPECT_EQ(config.package.name, "Qiv Video");
  EXPECT_EQ(config.package.version, "1.9.8");
  EXPECT_EQ(config.identifier, "com.nadri.bemtaro.desktop");
  EXPECT_EQ(config.package.package_name, "qiv-video-desktop");
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowEntry* main = config.window("main");
  // A lookup by label gives a null pointer for an unknown window, as the last check shows, so the
  // pointer is tested before it is used.
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, PUBLIC_ROOT);
  EXPECT_EQ(main->inner_size, (shell::Size{1280, 800}));
  EXPECT_EQ(main->min_inner_size, (shell::Size{960, 640}));
  // The fourth value is the alpha, so the window's background is fully transparent.
  EXPECT_EQ(main->background, (shell::Rgba{0, 0, 0, 0}));
  EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"com.bemtaro.mobile"});
  EXPECT_EQ(config.window("other"), nullptr);
}

TEST(ServiceOrigin, AcceptsOnlyHttpsOnThePublicHost) {
  std::string host(public_host());
  std::string upper = host;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    bool on_origin;
  } cases[] = {
      {"https://" + host + "/video/1?x=1#top", true},
      {"https://" + host + ":443/", true},
      {"https://" + upper + "/", true},
      {"https://" + host + ":8443/", false},
      {"http://" + host + "/", false},
      {"https://user@" + host + "/", false},
      {"https://:pw@" + host + "/", false},
      {"https://" + host + "./", false},
      {"https://sub." + host + "/", false},
      {std::string("https://") + QIV_USER_CENTER_HOST + "/", false},
      {"https://qiv-video.localhost/", false},
      {"about:blank", false},
      {"https://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = Url::parse(c.url);
    // Each address must parse, so a false answer comes from the origin test and not from a broken
    // address.
    ASSERT_TRUE(url);
    EXPECT_EQ(is_service_origin_url(*url), c.on_origin);
  }
}

TEST(WebViewUrl, MainReportsNoneBeforeItsFirstLoadStarted) {
  TempDir dir;
  auto app = make_app(dir);
  auto window = app->create_window({"main", "Qiv Video", {1280, 800}, {960, 640}});
  ASSERT_TRUE(window.ok());
  auto& main = (*window)->add_webview({.label = "main"});
  auto& chrome = (*window)->add_webview({.label = "desktop-chrome"});
  auto* headless_main = app->headless_webview("main");
  auto* headless_chrome = app->headless_webview("desktop-chrome");
  headless_main->set_current_url(std::string(PUBLIC_ROOT));
  headless_chrome->set_current_url(std::string("qiv-video://localhost/"));

  // The view already has an address at this point, yet none is reported, because the load flag is
  // not set. The toolbar has no such condition.
  EXPECT_FALSE(current_webview_url(*app, main));
  ASSERT_TRUE(current_webview_url(*app, chrome));
  EXPECT_EQ(current_webview_url(*app, chrome)->href(), "qiv-video://localhost/");

  app->states().state<DesktopState>().main_load_started = true;
  // An address on another host is reported as it is. This function does not check the origin, so
  // callers that care must do so themselves.
  headless_main->set_current_url(std::string("https://example.com/elsewhere"));
  ASSERT_TRUE(current_webview_url(*app, main));
  EXPECT_EQ(current_webview_url(*app, main)->href(), "https://example.com/elsewhere");

  // An empty address and a missing one both come back as no URL, so callers have one case to
  // handle.
  headless_chrome->set_current_url(std::string());
  EXPECT_FALSE(current_webview_url(*app, chrome));
  headless_chrome->set_current_url(std::nullopt);
  EXPECT_FALSE(current_webview_url(*app, chrome));
}

TEST(UserAgent, NamesTheKernelVersionAndTheAppVersionTwice) {
  struct Case {
    std::string version;
    SystemVersion system;
    std::string expected;
  } cases[] = {
      {"1.9.8", {6, 1, 0},
       "Mozilla/5.0 (Qiv Video Desktop; Linux/6.1.0; x86_64; desktop/1.9.8) QivVideoDesktop/1.9.8"},
      {"2.0.0-beta.1", {15, 0, 0},
       "Mozilla/5.0 (Qiv Video Desktop; Linux/15.0.0; x86_64; desktop/2.0.0-beta.1) "
       "QivVideoDesktop/2.0.0-beta.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(build_desktop_user_agent(c.version, c.system), c.expected);
  }
  // This overload takes the version from the running system, so only the fixed beginning can be
  // compared.
  auto live = build_desktop_user_agent("1.9.8");
  // Searching backwards from position 0 can match only at the very start, so 0 means the text
  // begins with this prefix.
  EXPECT_EQ(live.rfind("Mozilla/5.0 (Qiv Video Desktop; Linux/", 0), 0u);
  auto v = system_version();
  EXPECT_GT(v.major, 0);
}

}  // namespace
}  // namespace qiv
