// The window's pure pieces: the local page, the page-script fill, the layout plan, the glass
// surface and the appearance file and actions.
#include <gtest/gtest.h>

#include "app/desktop_window.h"
#include "base/files.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_actions/gate.h"
#include "desktop_actions/query.h"
#include "features/desktop_appearance.h"
#include "features/desktop_layout.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/feature_app.h"
#include "tests/unit/temp_dir.h"

namespace qiv {
namespace {

// Only the path decides the status: a missing path counts as the root, and the query and even the
// host are ignored, which is why "elsewhere" still gets 200. There is no index.html alias.
TEST(LocalPage, ServesTheDocumentAtTheRootOnly) {
  struct Case {
    std::string uri;
    int status;
  } cases[] = {
      {"qiv-video://localhost/", 200},
      {"qiv-video://localhost", 200},
      {"qiv-video://localhost/?__qiv_action=local-ready&token=x", 200},
      {"qiv-video://elsewhere/", 200},
      {"qiv-video://localhost/index.html", 404},
      {"qiv-video://localhost/favicon.ico", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = local_page_response(c.uri);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // The exact byte count pins the whole document, so any edit to the page text, even
      // whitespace, has to change this number too.
      EXPECT_EQ(r.body.size(), 446u);
      // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
      // scan the rest of the body.
      EXPECT_EQ(r.body.rfind("<!doctype html>", 0), 0u);
      EXPECT_NE(r.body.find("<title>Qiv Video</title>"), std::string::npos);
      // The size must be asserted before indexing, since reading past the end of the vector is
      // undefined. A failed ASSERT returns from the whole test, so later rows don't run.
      ASSERT_EQ(r.headers.size(), 2u);
      EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type",
                                                                   "text/html; charset=utf-8"}));
      EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
    } else {
      EXPECT_EQ(r.body, "Not found");
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].second, "text/plain; charset=utf-8");
    }
  }
}

// The quotes around a placeholder are replaced together with it: b="__QIV_DOWNLOAD_SETTINGS__"
// becomes b={}. Each value must therefore be a complete script literal that brings its own quotes
// when it is a string, as "1.9.8" does.
TEST(PageScript, FillsEachPlaceholderOnceInOrder) {
  std::string tpl =
      R"(a="__QIV_NATIVE_TOKEN__";b="__QIV_DOWNLOAD_SETTINGS__";c="__QIV_DESKTOP_VERSION__";)"
      R"(d="__QIV_DESKTOP_APPEARANCE__";e="__QIV_DESKTOP_ROLE__";)";
  // A value that looks like a later placeholder is never replaced again.
  auto out = fill_page_script(tpl, R"("\"__QIV_DESKTOP_ROLE__\"")", "{}", R"("1.9.8")",
                              R"({"x":1})", R"("chrome")");
  EXPECT_EQ(out, R"(a="\"__QIV_DESKTOP_ROLE__\"";b={};c="1.9.8";d={"x":1};e="chrome";)");
}

TEST(Layout, PlansTheThreeViews) {
  using M = ChromeOverlayMode;
  using L = ChromeLayout;
  // Sizes go in as physical pixels with the scale beside them. At scale 2 the 56 unit toolbar
  // becomes 112 and the 236 unit sidebar 472, leaving content of 2560 - 472 = 2088 by 1600 - 112 =
  // 1488. Collapsed, the sidebar is 76 units, so 152 pixels and 2408 for content. At width 959 an
  // expanded sidebar is still drawn at 76, while 960 gives it the full 236.
  struct Case {
    const char* name;
    double w, h, s;
    M mode;
    L layout;
    // Rectangles read x, y, width, height. With a menu or recovery open, the toolbar rectangle
    // grows to the whole window while content and sidebar keep their places. In a window one pixel
    // wide the sidebar is cut to 1 and content keeps a width of 1 rather than dropping to zero or
    // below.
    PhysicalRect content, sidebar, toolbar;
    bool content_visible;
  } cases[] = {
      {"scale 2 expanded", 2560, 1600, 2, M::Closed, L::Expanded, {472, 112, 2088, 1488},
       {0, 112, 472, 1488}, {0, 0, 2560, 112}, true},
      {"scale 2 collapsed", 2560, 1600, 2, M::Closed, L::Collapsed, {152, 112, 2408, 1488},
       {0, 112, 152, 1488}, {0, 0, 2560, 112}, true},
      {"narrow window", 959, 700, 1, M::Closed, L::Expanded, {76, 56, 883, 644}, {0, 56, 76, 644},
       {0, 0, 959, 56}, true},
      {"at the threshold", 960, 700, 1, M::Closed, L::Expanded, {236, 56, 724, 644},
       {0, 56, 236, 644}, {0, 0, 960, 56}, true},
      {"menu open", 1280, 800, 1, M::Menu, L::Expanded, {236, 56, 1044, 744}, {0, 56, 236, 744},
       {0, 0, 1280, 800}, true},
      {"recovery", 1280, 800, 1, M::Recovery, L::Expanded, {236, 56, 1044, 744},
       {0, 56, 236, 744}, {0, 0, 1280, 800}, false},
      {"one pixel wide", 1, 800, 1, M::Closed, L::Expanded, {1, 56, 1, 744}, {0, 56, 1, 744},
       {0, 0, 1, 56}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_layout(c.w, c.h, c.s, c.mode, c.layout, false);
    EXPECT_EQ(plan.content, c.content);
    EXPECT_EQ(plan.sidebar, c.sidebar);
    EXPECT_EQ(plan.toolbar, c.toolbar);
    EXPECT_EQ(plan.content_visible, c.content_visible);
    // The sidebar shares the content's expected flag: both stay visible under a menu and both are
    // hidden in recovery.
    EXPECT_EQ(plan.sidebar_visible, c.content_visible);
  }
}

// The overlay rectangle arrives in window coordinates and leaves relative to the content view: x
// is 900 - 236 = 664 and y is 48 - 56 = -8, negative because the menu starts above the content's
// top edge. Width and height pass through unchanged.
TEST(Layout, GlassSurfaceIsInContentCoordinates) {
  auto detail = build_glass_surface_detail(ChromeOverlayMode::Menu, OverlayRect{900, 48, 360, 500},
                                           236, 1044);
  // The comparison is on text, so number types matter: x, y and viewportWidth are floating point
  // and print with ".0", while width and height stay integers.
  EXPECT_EQ(to_compact_json(detail),
            R"({"rect":{"height":500,"width":360,"x":664.0,"y":-8.0},"surface":"menu","viewportWidth":1044.0})");
  // Without an overlay rectangle the key remains with a null value, and the surface reads "none"
  // instead of being left out.
  auto closed = build_glass_surface_detail(ChromeOverlayMode::Closed, std::nullopt, 76, 10);
  EXPECT_EQ(to_compact_json(closed), R"({"rect":null,"surface":"none","viewportWidth":10.0})");
}

// The upper limit is inclusive: 16384 is read and 16385 is not. One leading plus is accepted, but
// the whole text must be digits after it, so "1 2" is refused rather than read as 1. A value too
// big for 32 bits yields nothing instead of wrapping round.
TEST(Layout, RectangleValuesAreSmallDecimalNumbers) {
  struct Case {
    std::string value;
    std::optional<uint32_t> read;
  } cases[] = {{"12", 12}, {"+12", 12}, {"16384", 16384}, {"16385", std::nullopt},
               {"-1", std::nullopt}, {"1.5", std::nullopt}, {"1 2", std::nullopt},
               {"", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ActionQuery q{{"x", c.value}};
    EXPECT_EQ(read_u32_param(q, "x"), c.read);
  }
}

// Being within range is not enough: 42 lies between the accepted opacities 40 and 95 and is
// refused, as is blur 31 between 0 and 48. Types are strict as well, so 1.0 and 55.0 fail where
// the integers pass. An unknown extra key is tolerated here, unlike in the action query. One bad
// field rejects the whole file, with no partial result.
TEST(Appearance, FileIsTakenOnlyWhenWhollyValid) {
  struct Case {
    std::string text;
    std::optional<AppearanceSettings> parsed;
  } cases[] = {
      {R"({"version":1,"glassEnabled":false,"backgroundOpacity":40,"blurPx":0})",
       AppearanceSettings{false, 40, 0}},
      {R"({"version":1,"glassEnabled":true,"backgroundOpacity":95,"blurPx":48,"extra":"x"})",
       AppearanceSettings{true, 95, 48}},
      {R"({"version":1,"glassEnabled":true,"backgroundOpacity":42,"blurPx":30})", std::nullopt},
      {R"({"version":1,"glassEnabled":true,"backgroundOpacity":100,"blurPx":30})", std::nullopt},
      {R"({"version":1,"glassEnabled":true,"backgroundOpacity":55,"blurPx":31})", std::nullopt},
      {R"({"version":1,"glassEnabled":true,"backgroundOpacity":55,"blurPx":50})", std::nullopt},
      {R"({"version":2,"glassEnabled":true,"backgroundOpacity":55,"blurPx":30})", std::nullopt},
      {R"({"version":1.0,"glassEnabled":true,"backgroundOpacity":55,"blurPx":30})", std::nullopt},
      {R"({"version":1,"glassEnabled":"true","backgroundOpacity":55,"blurPx":30})", std::nullopt},
      {R"({"version":1,"glassEnabled":true,"backgroundOpacity":55.0,"blurPx":30})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_appearance_file(c.text), c.parsed);
  }
}

TEST(Appearance, ActionValuesFollowTheStrictRules) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The query as the dispatcher hands it on: none when its key checks drop it.
  auto parsed = [&](std::string q) -> std::optional<AppearanceSettings> {
    auto query = checked_query(*Url::parse("qiv-video-action://appearance-settings?token=" + token + q));
    if (!query) return std::nullopt;
    return parse_appearance_action(*query);
  };
  // Numbers are read as decimal after percent decoding: %2B60 becomes +60 and gives 60, and 060 is
  // 60 rather than octal 48. 0x3c is refused although it is 60 in hex. A missing, unknown or
  // repeated key refuses the action, even when both copies of blurPx agree.
  struct Case {
    std::string query;
    std::optional<AppearanceSettings> parsed;
  } cases[] = {
      {"&glassEnabled=true&backgroundOpacity=60&blurPx=20", AppearanceSettings{true, 60, 20}},
      {"&glassEnabled=true&backgroundOpacity=%2B60&blurPx=20", AppearanceSettings{true, 60, 20}},
      {"&glassEnabled=true&backgroundOpacity=060&blurPx=20", AppearanceSettings{true, 60, 20}},
      {"&glassEnabled=true&backgroundOpacity=60.0&blurPx=20", std::nullopt},
      {"&glassEnabled=true&backgroundOpacity=-60&blurPx=20", std::nullopt},
      {"&glassEnabled=true&backgroundOpacity=&blurPx=20", std::nullopt},
      {"&glassEnabled=true&backgroundOpacity=0x3c&blurPx=20", std::nullopt},
      {"&glassEnabled=yes&backgroundOpacity=60&blurPx=20", std::nullopt},
      {"&glassEnabled=true&backgroundOpacity=60", std::nullopt},
      {"&glassEnabled=true&backgroundOpacity=60&blurPx=20&x=1", std::nullopt},
      {"&glassEnabled=true&backgroundOpacity=60&blurPx=20&blurPx=20", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parsed(c.query), c.parsed);
  }
  // Another token: the gate drops it (its own tests hold the token rules).
  const ActionTokens tokens{token, std::string(32, 'f')};
  // The settings repeat the first accepted row above, so the refusal can't be blamed on their
  // values.
  EXPECT_FALSE(admit_action(View::Chrome, std::nullopt,
                            canonical_request(*Url::parse(
                                "qiv-video-action://appearance-settings?token=other"
                                "&glassEnabled=true&backgroundOpacity=60&blurPx=20")),
                            tokens));
}

TEST(Appearance, SaveWritesThePrettyObjectAndNoSiblings) {
  TempDir dir;
  auto path = dir.path() / "desktop-appearance.json";
  // The old backup has to exist before the save. Without it, the last check would pass even if
  // saving never removed backups.
  ASSERT_TRUE(save_file_atomically(sibling_with_suffix(path, ".backup"), "stale").ok());
  ASSERT_TRUE(save_appearance_settings(path, {false, 40, 0}).ok());
  // The stored text is compared exactly: keys in alphabetical order, two spaces of indent and no
  // newline at the end.
  EXPECT_EQ(read_file(path),
            "{\n  \"backgroundOpacity\": 40,\n  \"blurPx\": 0,\n  \"glassEnabled\": false,\n  "
            "\"version\": 1\n}");
  EXPECT_FALSE(std::filesystem::exists(sibling_with_suffix(path, ".new")));
  EXPECT_FALSE(std::filesystem::exists(sibling_with_suffix(path, ".backup")));
}

TEST(Appearance, AfterTheFallbackEveryPageDrawsTheMaterialOpaque) {
  FeatureApp f;
  f.app->states().emplace<DesktopAppearanceSettings>(f.dir.path() / "desktop-appearance.json",
                                                     AppearanceSettings{});
  f.show_in_main(public_root_url().href());
  // This first reading shows that the fallback causes the change, as both values differ from those
  // expected afterwards.
  auto before = build_appearance_json(*f.app);
  EXPECT_EQ(before["material"], "vibrancy");
  EXPECT_EQ(before["reduceTransparency"], false);

  // Scripts recorded while the page was being shown are dropped, so that what these views hold
  // later was sent by the fallback.
  f.chrome->scripts.clear();
  f.main->scripts.clear();
  fall_back_to_css_material(*f.app);
  auto after = build_appearance_json(*f.app);
  EXPECT_EQ(after["material"], "css");
  EXPECT_EQ(after["reduceTransparency"], true);
  // The flag must also reach the stored chrome state, not just the JSON built for pages.
  EXPECT_TRUE(f.app->states().state<DesktopChromeState>().values.copy().reduce_transparency);
  // Each page is told, the site's page too.
  for (auto* view : {f.chrome, f.sidebar, f.main}) {
    SCOPED_TRACE(view->label());
    // back() on an empty list is undefined, so this must stop the test first. Only the latest
    // script is inspected.
    ASSERT_FALSE(view->scripts.empty());
    EXPECT_NE(view->scripts.back().find(R"("reduceTransparency":true)"), std::string::npos);
    EXPECT_NE(view->scripts.back().find(R"("material":"css")"), std::string::npos);
  }
}

TEST(SiteHosts, AllowedHostsAndExternalLinks) {
  struct Case {
    std::string url;
    bool allowed, external;
  } cases[] = {
      {"https://discord.com/invite/x", true, true},
      {"https://steamcommunity.com/", true, true},
      {"https://www.discord.com/", false, true},
      {"http://discord.com/", false, true},
      {"https://discord.com:8443/", false, true},
      {"https://u@discord.com/", false, true},
      {"mailto:someone@example.com", false, true},
      {"tel:+123", false, true},
      {"https://qiv-video.localhost/?__qiv_action=x", false, false},
      {"qiv-video://localhost/", false, false},
      {"about:blank", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(is_allowed_site_host(*url), c.allowed);
    EXPECT_EQ(is_external_link_url(*url), c.external);
  }
}

}  // namespace
}  // namespace qiv
