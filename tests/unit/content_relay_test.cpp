// What the content page reports (its page, its theme, the site's menu, its link menu) is
// checked, kept and relayed to the toolbar and the sidebar; a local view that mounts late
// catches up with what is stored.
#include <gtest/gtest.h>

#include "features/desktop_content.h"
#include "features/desktop_context_menu.h"
#include "features/desktop_layout.h"
#include "features/desktop_recovery.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/fake_feature_services.h"
#include "tests/unit/feature_app.h"

namespace qiv {
namespace {

// The expected text is put together by hand, with the keys in sorted order, so it does not depend
// on the serializer under test. href goes in unescaped, so pass only URLs without quotes or
// backslashes.
std::string content_state_script(const std::string& token, bool dark, const std::string& href) {
  return "window.dispatchEvent(new CustomEvent('qiv-video-desktop-content-state', { detail: "
         "{\"dark\":" +
         std::string(dark ? "true" : "false") + ",\"href\":\"" + href + "\",\"token\":\"" + token +
         "\"} }));";
}

// ---------------------------------------------------------------- labels

TEST(MenuLabel, IsCleanedOfControlsAndDirectionMarks) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", "Home", "Home"},
      {"override, tab and double space", "\u202E" "Top\tRated  videos", "TopRated videos"},
      {"trimmed and collapsed", "  a \u00A0\u3000 b\u2009 ", "a b"},
      {"line breaks are removed, not spaces", "a\r\nb", "ab"},
      {"isolates and marks", "\u2066x\u2069\u200Ey\u200F\u061Cz\u0085", "xyz"},
      {"spaces only", " \t ", ""},
      {"a zero-width space is kept", "a\u200Bb", "a\u200Bb"},
      {"a number", 7, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tab or line break is deleted and leaves no gap, so "Top\tRated" becomes "TopRated", while
    // the wider Unicode spaces collapse to one plain space. A string of spaces gives an empty
    // label, and only a value that is not a string gives nullopt; a caller that needs visible text
    // must check for empty as well.
    EXPECT_EQ(normalize_menu_label(c.value), c.expected);
  }
}

// The limit counts characters, not bytes: 81 three-byte syllables are 243 bytes and are cut to
// 240, never in the middle of a syllable, while 100 ASCII letters are cut to 80 bytes.
TEST(MenuLabel, KeepsEightyCharacters) {
  std::string hangul;
  for (int i = 0; i < 81; ++i) hangul += "\uD55C";  // 3 bytes each
  auto cut = normalize_menu_label(hangul);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 80u * 3);
  EXPECT_EQ(normalize_menu_label(std::string(100, 'x'))->size(), 80u);
}

// ---------------------------------------------------------------- site menu

// An array of [href, label] rows, built explicitly: a braced list of pairs would be read as an
// object.
Json rows(std::initializer_list<std::vector<Json>> list) {
  Json out = Json::array();
  for (const auto& row : list) out.push_back(Json(row));
  return out;
}

// The title is a Json rather than a string so that a case can pass a number and test the type
// check.
Json one_section(Json items, Json title = "Browse") {
  return Json::array({Json{{"title", title}, {"items", items}}});
}

TEST(SiteMenu, KeepsOnlyMenusThatFollowEveryRule) {
  // The slash counts towards the length: 1 + 511 is the longest href that is kept, and 1 + 512 is
  // one byte too many.
  std::string max_href = "/" + std::string(511, 'a');
  std::string long_href = "/" + std::string(512, 'a');
  Json nine = Json::array();
  // Each of the nine sections is valid by itself, so only their number can cause the refusal.
  for (int i = 0; i < 9; ++i) nine.push_back(Json{{"title", "s"}, {"items", rows({{"/", "x"}})}});
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  } cases[] = {
      {"one section", one_section(rows({{"/", "Home"}})).dump(), true},
      {"white space around it", "  " + one_section(rows({{"/", "Home"}})).dump() + "\n", true},
      {"text after it", one_section(rows({{"/", "Home"}})).dump() + " []", false},
      {"not JSON", "[{", false},
      {"an object", R"({"title":"x","items":[]})", false},
      {"no section", "[]", false},
      {"nine sections", nine.dump(), false},
      {"only empty sections", one_section(Json::array()).dump(), false},
      {"section without items", R"([{"title":"x"}])", false},
      {"items not an array", R"([{"title":"x","items":{}}])", false},
      {"section without title", R"([{"items":[["/","a"]]}])", false},
      {"title is a number", one_section(rows({{"/", "a"}}), 3).dump(), false},
      {"section is an array", R"([[["/","a"]]])", false},
      {"pair of three", one_section(rows({{"/", "a", "b"}})).dump(), false},
      {"label of spaces and tabs", one_section(rows({{"/", " \t "}})).dump(), false},
      {"label is a number", one_section(rows({{"/", 1}})).dump(), false},
      {"href is a number", one_section(rows({{1, "a"}})).dump(), false},
      {"http href", one_section(rows({{"http://qiv.test/", "a"}})).dump(), false},
      {"https href with a user", one_section(rows({{"https://u@example.com/", "a"}})).dump(), false},
      {"https href with port 8443", one_section(rows({{"https://example.com:8443/", "a"}})).dump(), false},
      {"relative href to another host", one_section(rows({{"//evil.test/x", "a"}})).dump(), false},
      {"slash-backslash href", one_section(rows({{"/\\evil.test/x", "a"}})).dump(), false},
      {"dot segment before a second slash", one_section(rows({{"/.//evil.test/x", "a"}})).dump(), false},
      {"parent segment before a second slash", one_section(rows({{"/a/..//evil.test/x", "a"}})).dump(), false},
      {"a bare word", one_section(rows({{"watch", "a"}})).dump(), false},
      {"href of 512 bytes", one_section(rows({{max_href, "a"}})).dump(), true},
      {"href of 513 bytes", one_section(rows({{long_href, "a"}})).dump(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Links are judged after their dot segments are resolved: "/.//evil.test/x" and
    // "/a/..//evil.test/x" both come down to "//evil.test/x", which names another host although
    // the text starts with a single slash. One bad pair drops the whole menu, not just that pair.
    EXPECT_EQ(validate_site_menu(c.text).has_value(), c.kept);
  }
}

TEST(SiteMenu, NormalisesLinksTitlesAndSections) {
  // A link within the site loses its fragment, so "/a/../b?x=1#top" becomes "/b?x=1"; a full https
  // link keeps "#f" but gets a lower-case host and loses the default port 443. The unknown icon
  // key and the empty middle section disappear without costing the menu its other sections.
  Json sent = Json::array({
      Json{{"title", " \u202EBrowse\t"}, {"icon", "x"}, {"items", rows({{"/a/../b?x=1#top", " Top "}, {"https://Example.com:443/p#f", "Out"}})}},
      Json{{"title", ""}, {"items", Json::array()}},
      Json{{"title", "More"}, {"items", rows({{"/", "Home"}})}},
  });
  auto kept = validate_site_menu(sent.dump());
  ASSERT_TRUE(kept);
  Json expected = Json::array({
      Json{{"items", rows({{"/b?x=1", "Top"}, {"https://example.com/p#f", "Out"}})}, {"title", "Browse"}},
      Json{{"items", rows({{"/", "Home"}})}, {"title", "More"}},
  });
  EXPECT_EQ(*kept, expected);
  // Comparing Json values does not look at how they are written, so the text is checked too:
  // compact, with items before title.
  EXPECT_EQ(to_compact_json(*kept),
            R"([{"items":[["/b?x=1","Top"],["https://example.com/p#f","Out"]],"title":"Browse"},)"
            R"({"items":[["/","Home"]],"title":"More"}])");
}

TEST(SiteMenu, BoundsItsSizeAndItsPairs) {
  // 64 pairs over two sections are kept; a 65th anywhere drops the whole menu.
  auto pairs = [](int n) {
    Json items = Json::array();
    // Every href is different, so repeated links cannot influence the count.
    for (int i = 0; i < n; ++i) items.push_back(Json::array({"/v/" + std::to_string(i), "v"}));
    return items;
  };
  auto two = [&](int a, int b) {
    return Json::array({Json{{"title", "a"}, {"items", pairs(a)}},
                        Json{{"title", "b"}, {"items", pairs(b)}}})
        .dump();
  };
  // The limit covers the menu as a whole: 32 + 32 = 64 passes and 32 + 33 = 65 fails, though
  // neither section is large. The last case reaches 65 within one section.
  EXPECT_TRUE(validate_site_menu(two(32, 32)));
  EXPECT_FALSE(validate_site_menu(two(32, 33)));
  EXPECT_FALSE(validate_site_menu(two(65, 0)));

  std::string text = one_section(rows({{"/", "Home"}})).dump();
  // Trailing spaces are legal around the JSON, so the padding changes the size and nothing else.
  // The limit applies to the raw text, spaces included, and the exact maximum still passes.
  std::string exact = text + std::string(MAX_MENU_JSON_BYTES - text.size(), ' ');
  EXPECT_TRUE(validate_site_menu(exact));
  EXPECT_FALSE(validate_site_menu(exact + " "));
}

// A menu passes three checks before it reaches the sidebar: it comes from "main", it validates,
// and it differs from the stored one. Failing any of them leaves both the store and the sidebar as
// they were.
TEST(SiteMenu, GoesToTheSidebarOnlyWhenItChanged) {
  FeatureApp f;
  std::string menu = one_section(rows({{"/", "Home"}})).dump();
  auto send = [&](shell::WebView& from, const std::string& sections) {
    dispatch_admitted(*f.app, from, f.action("content-menu", {{"sections", sections}}));
  };
  send(*f.chrome, menu);  // a local view's menu is not the site's
  EXPECT_FALSE(f.content().content_menu.copy());

  send(*f.main, menu);
  // An assertion that ends the test, because the next check reads the first script and must not
  // index an empty list.
  ASSERT_EQ(f.sidebar->scripts.size(), 1u);
  EXPECT_EQ(f.sidebar->scripts[0],
            R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-menu", { detail: )"
            R"({"sections":[{"items":[["/","Home"]],"title":"Browse"}],"token":")" +
                f.local_token() + R"("} }));)");
  EXPECT_TRUE(f.chrome->scripts.empty());

  send(*f.main, menu);  // the same menu again
  EXPECT_EQ(f.sidebar->scripts.size(), 1u);
  send(*f.main, one_section(rows({{"http://x.test/", "bad"}})).dump());  // broken: the stored one stays
  EXPECT_EQ(f.sidebar->scripts.size(), 1u);
  // What is stored is the validated form, not the text the page sent, so the expected value goes
  // through the same validation.
  EXPECT_EQ(*f.content().content_menu.copy(), *validate_site_menu(menu));

  // Only the label differs from the stored menu, and that is enough for a new script.
  send(*f.main, one_section(rows({{"/", "Start"}})).dump());
  EXPECT_EQ(f.sidebar->scripts.size(), 2u);
}

// ---------------------------------------------------------------- content state

TEST(ContentState, AcceptsOnlyTargetsOnThePublicOrigin) {
  struct Case {
    const char* name;
    FormPairs pairs;
    std::optional<std::string> href;
  } cases[] = {
      {"normalised path", {{"dark", "true"}, {"target", "/a/../b?x=1#top"}},
       "https://qiv.test/b?x=1#top"},
      {"root", {{"dark", "false"}, {"target", "/"}}, "https://qiv.test/"},
      {"no leading slash", {{"dark", "true"}, {"target", "watch"}}, std::nullopt},
      {"empty target", {{"dark", "true"}, {"target", ""}}, std::nullopt},
      {"another host", {{"dark", "true"}, {"target", "//evil.test/x"}}, std::nullopt},
      {"slash-backslash host", {{"dark", "true"}, {"target", "/\\evil.test/x"}}, std::nullopt},
      {"dark True", {{"dark", "True"}, {"target", "/"}}, std::nullopt},
      {"dark 1", {{"dark", "1"}, {"target", "/"}}, std::nullopt},
      {"no dark", {{"target", "/"}}, std::nullopt},
      {"extra key", {{"dark", "true"}, {"target", "/"}, {"x", "1"}}, std::nullopt},
      {"key twice", {{"dark", "true"}, {"target", "/"}, {"target", "/"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new app, so a state stored or a script sent by an earlier row cannot
    // satisfy a later one.
    FeatureApp f;
    dispatch_admitted(*f.app, *f.main, f.action("content-state", c.pairs));
    auto stored = f.content().content_state.copy();
    ASSERT_EQ(stored.has_value(), c.href.has_value());
    // A refused report leaves no trace: nothing is stored and neither local view hears of it.
    if (!c.href) {
      EXPECT_TRUE(f.chrome->scripts.empty());
      EXPECT_TRUE(f.sidebar->scripts.empty());
      continue;
    }
    EXPECT_EQ(stored->href.href(), *c.href);
    // This reads dark from the first pair, so every accepted row must list dark first. Refused
    // rows have already left the loop and may use any order.
    std::string script =
        content_state_script(f.local_token(), c.pairs[0].second == "true", *c.href);
    EXPECT_EQ(f.chrome->scripts, std::vector<std::string>{script});
    EXPECT_EQ(f.sidebar->scripts, std::vector<std::string>{script});
  }
}

TEST(ContentState, RefusesAWrongToken) {
  FeatureApp f;
  f.show_in_main("https://qiv.test/");
  // These reports carry a hand-written token and go through the full gate. The local token is a
  // real one but belongs to the local views, so from "main" it is refused like an empty or
  // invented one.
  for (const auto& token : {std::string(), std::string("x"), f.local_token()}) {
    f.send(*f.main, FeatureApp::raw_action("content-state",
                                           {{"token", token}, {"dark", "true"}, {"target", "/"}}));
  }
  // The reverse case: the content token is right for "main" but not for the toolbar.
  f.send(*f.chrome, FeatureApp::raw_action("content-state", {{"token", f.content_token()},
                                                             {"dark", "true"},
                                                             {"target", "/"}}));
  EXPECT_FALSE(f.content().content_state.copy());
  EXPECT_TRUE(f.chrome->scripts.empty());
}

TEST(ContentState, SendsEveryReportEvenUnchangedAndSkipsAMissingView) {
  FeatureApp f({.sidebar = false});
  auto url = f.action("content-state", {{"dark", "true"}, {"target", "/watch"}});
  // Once admitted, a content state is relayed even when the toolbar sent it, whereas a content
  // menu counts only from "main". The second, identical report is sent again because, unlike the
  // menu, it is not compared with the stored one.
  dispatch_admitted(*f.app, *f.chrome, url);
  dispatch_admitted(*f.app, *f.chrome, url);
  EXPECT_EQ(f.chrome->scripts.size(), 2u);
  EXPECT_EQ(f.chrome->scripts[0], f.chrome->scripts[1]);
}

TEST(ContentReady, MarksThePageReadyAndRelaysAPublicPage) {
  struct Case {
    const char* name;
    std::string dark;
    std::optional<std::string> shown;  // what "main" shows; none: no load started yet
    bool accepted;
    // Accepted and relayed are separate outcomes: a user-center page, or a page with no load
    // started, still becomes ready and triggers the restore, but its address is not passed to the
    // local views.
    bool relayed;
  } cases[] = {
      {"public page", "true", "https://qiv.test/watch?v=1", true, true},
      {"user-center page", "false", "https://user.qiv.test/login", true, false},
      {"no load started", "false", std::nullopt, true, false},
      {"dark True", "True", "https://qiv.test/", false, false},
      {"dark 1", "1", "https://qiv.test/", false, false},
      {"dark empty", "", "https://qiv.test/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureApp f;
    if (c.shown) f.show_in_main(*c.shown);
    int restores = 0;
    FakeFeatureServices services;
    services.on_restore = [&] { ++restores; };
    // The handler is called directly, not through the dispatcher, so that the fake services can
    // count the restores.
    handle_content_ready(*f.app, *f.main, *checked_query(f.action("content-ready", {{"dark", c.dark}})),
                         services);

    EXPECT_EQ(f.desktop().main_page_ready.load(), c.accepted);
    // The generation starts at 0 and rises by one for an accepted report. A malformed dark value
    // must change nothing, so readiness, generation and restore count are checked together.
    EXPECT_EQ(f.desktop().load_generation.load(), c.accepted ? 1u : 0u);
    EXPECT_EQ(restores, c.accepted ? 1 : 0);
    auto stored = f.content().content_state.copy();
    ASSERT_EQ(stored.has_value(), c.relayed);
    EXPECT_EQ(f.chrome->scripts.size(), c.relayed ? 1u : 0u);
    EXPECT_EQ(f.sidebar->scripts.size(), c.relayed ? 1u : 0u);
    if (c.relayed) {
      EXPECT_EQ(stored->href.href(), *c.shown);
      // The one relayed row sends dark as "true", so a fixed value is enough here; a relayed row
      // with "false" would need its own expectation.
      EXPECT_TRUE(stored->dark);
    }
  }
}

// ---------------------------------------------------------------- local-ready

TEST(LocalReady, ReplaysOnlyWhatIsStored) {
  FeatureApp f;
  int update_states = 0;
  FakeFeatureServices services;
  // The fakes write short marker words into the view, so the order of the replayed steps can be
  // read from its script list.
  services.on_update_state = [&](shell::WebView& view) {
    ++update_states;
    view.evaluate_script("update");
  };
  services.on_replay_download_settings = [](shell::WebView& view) { view.evaluate_script("downloads"); };

  // Nothing stored yet: the sidebar gets nothing, the toolbar the update state and downloads.
  replay_after_local_ready(*f.app, *f.sidebar, services);
  EXPECT_TRUE(f.sidebar->scripts.empty());
  replay_after_local_ready(*f.app, *f.chrome, services);
  EXPECT_EQ(f.chrome->scripts, (std::vector<std::string>{"update", "downloads"}));

  dispatch_admitted(*f.app, *f.main, f.action("content-state", {{"dark", "false"}, {"target", "/"}}));
  dispatch_admitted(*f.app, *f.main,
                    f.action("content-menu", {{"sections", one_section(rows({{"/", "Home"}})).dump()}}));
  // The recovery event is stored as finished script text and replayed word for word, so any marker
  // string will do.
  f.app->states().state<DesktopRecoveryState>().last_event.set("recovery-event");
  // Both dispatches above have already sent scripts to the local views; without clearing, those
  // would be counted as part of the replay.
  f.clear_scripts();

  std::string state = content_state_script(f.local_token(), false, "https://qiv.test/");
  replay_after_local_ready(*f.app, *f.chrome, services);
  // The whole list is compared, so the order counts as well: content state, recovery event, update
  // state, then downloads.
  EXPECT_EQ(f.chrome->scripts,
            (std::vector<std::string>{state, "recovery-event", "update", "downloads"}));
  replay_after_local_ready(*f.app, *f.sidebar, services);
  // The sidebar gets the content state and the menu, but no recovery event, update state or
  // downloads, which go to the toolbar alone.
  ASSERT_EQ(f.sidebar->scripts.size(), 2u);
  EXPECT_EQ(f.sidebar->scripts[0], state);
  EXPECT_NE(f.sidebar->scripts[1].find("\"qiv-video-desktop-menu\""), std::string::npos);

  // Not from "main"; the dispatcher drops any key but the one token (and the same key twice).
  f.clear_scripts();
  replay_after_local_ready(*f.app, *f.main, services);
  EXPECT_FALSE(checked_query(f.action("local-ready", {{"x", "1"}})));
  EXPECT_FALSE(checked_query(f.action("local-ready", {{"token", f.local_token()}})));
  EXPECT_TRUE(f.main->scripts.empty());
  EXPECT_TRUE(f.chrome->scripts.empty());
  // The two toolbar replays asked for the update state once each; the sidebar and "main" added
  // nothing.
  EXPECT_EQ(update_states, 2);
}

TEST(LocalReady, UncoversTheWindowWhenTheToolbarMountsAgain) {
  FeatureApp f;
  auto& toolbar = f.app->states().state<DesktopChromeState>();
  FakeFeatureServices none;
  // The overlay is opened first so that there is something to reset. A sidebar that mounts must
  // leave it alone; only the toolbar's own mount closes it and clears its rectangle with the mode.
  set_chrome_mode(*f.app, ChromeOverlayMode::Downloads, OverlayRect{900, 64, 360, 240});
  replay_after_local_ready(*f.app, *f.sidebar, none);
  EXPECT_EQ(toolbar.chrome_overlay.copy().mode, ChromeOverlayMode::Downloads);
  replay_after_local_ready(*f.app, *f.chrome, none);
  EXPECT_EQ(toolbar.chrome_overlay.copy().mode, ChromeOverlayMode::Closed);
  EXPECT_EQ(toolbar.chrome_overlay.copy().rect, std::nullopt);
}

TEST(ChromeOverlay, EveryChangeTakesTheToolbarsTooltipDown) {
  FeatureApp f;
  struct Case {
    ChromeOverlayMode mode;
    std::optional<OverlayRect> rect;
  } cases[] = {{ChromeOverlayMode::Menu, OverlayRect{896, 54, 216, 190}},
               {ChromeOverlayMode::Settings, OverlayRect{848, 66, 420, 722}},
               {ChromeOverlayMode::Recovery, std::nullopt},
               {ChromeOverlayMode::Closed, std::nullopt}};
  int hides = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    set_chrome_mode(*f.app, c.mode, c.rect);
    // Work queued on the app has to run before the count is read, or the hide might not have
    // happened yet.
    f.app->run_pending();
    // The count is cumulative, so each change, including the one to Closed, must add exactly one
    // hide: 1, 2, 3, then 4.
    EXPECT_EQ(f.chrome->tooltip_hides, ++hides);
    EXPECT_EQ(f.sidebar->tooltip_hides, 0);
  }
}

// ---------------------------------------------------------------- desktop shortcut

TEST(DesktopShortcut, HandsSearchAndSettingsToTheToolbar) {
  struct Case {
    const char* command;
    bool sent;
  } cases[] = {{"search", true}, {"settings", true}, {"Search", false}, {"downloads", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    FeatureApp f;
    dispatch_admitted(*f.app, *f.main, f.action("desktop-shortcut", {{"command", c.command}}));
    // A known command gives the toolbar the focus as well as the script. Commands match by exact
    // case, so "Search" does neither.
    EXPECT_EQ(f.chrome->focus_count, c.sent ? 1 : 0);
    if (!c.sent) {
      EXPECT_TRUE(f.chrome->scripts.empty());
      continue;
    }
    EXPECT_EQ(f.chrome->scripts,
              std::vector<std::string>{
                  std::string(R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-command", )"
                              R"({ detail: {"command":")") +
                  c.command + R"(","token":")" + f.local_token() + R"("} }));)"});
  }
}

// ---------------------------------------------------------------- link context menu

TEST(ContextMenu, ShowsTheTwoItemsForAnHttpsLink) {
  std::string long_label(100, 'c');
  std::string max_href = "https://qiv.test/" + std::string(2048 - 17, 'a');
  struct Case {
    const char* name;
    std::string sender;
    std::string href;
    std::string open_label, copy_label;
    bool shown;
    // Kept apart from copy_label because a label over 80 characters is shown shortened.
    std::string shown_copy_label;
  } cases[] = {
      {"site link", "main", "https://qiv.test/watch?v=1", "Open", "Copy", true, "Copy"},
      {"explicit port and fragment", "main", "https://qiv.test:8443/a#b", "Open", "Copy", true, "Copy"},
      {"href of 2048 bytes", "main", max_href, "Open", "Copy", true, "Copy"},
      {"href of 2049 bytes", "main", max_href + "a", "Open", "Copy", false, ""},
      {"long label is cut", "main", "https://qiv.test/", "Open", long_label, true,
       std::string(80, 'c')},
      {"http link", "main", "http://qiv.test/", "Open", "Copy", false, ""},
      {"user name", "main", "https://u@qiv.test/", "Open", "Copy", false, ""},
      {"password", "main", "https://:p@qiv.test/", "Open", "Copy", false, ""},
      {"relative link", "main", "/watch", "Open", "Copy", false, ""},
      {"label of controls", "main", "https://qiv.test/", "\x01\x02 \t", "Copy", false, ""},
      {"empty copy label", "main", "https://qiv.test/", "Open", "", false, ""},
      {"from the toolbar", "desktop-chrome", "https://qiv.test/", "Open", "Copy", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureApp f;
    auto* sender = f.window->headless_webview(c.sender);
    dispatch_admitted(*f.app, *sender,
                      f.action("context-menu", {{"href", c.href},
                                                {"openLabel", c.open_label},
                                                {"copyLabel", c.copy_label}}));
    auto link = f.app->states().state<ContextLink>().link.copy();
    // The link is stored only when the menu is shown, so a refused request cannot change what the
    // menu items act on. The assertion also protects the access to the first popup below. A port
    // such as 8443 is fine here, though the site menu refuses it.
    ASSERT_EQ(f.window->popups.size(), c.shown ? 1u : 0u);
    EXPECT_EQ(link.has_value(), c.shown);
    if (!c.shown) continue;
    const auto& items = f.window->popups[0];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "context-open-in-browser");
    EXPECT_EQ(items[0].label, c.open_label);
    EXPECT_EQ(items[1].id, "context-copy-link");
    EXPECT_EQ(items[1].label, c.shown_copy_label);
    for (const auto& item : items) {
      EXPECT_TRUE(item.enabled);
      EXPECT_TRUE(item.accelerator.empty());
    }
  }
}

TEST(ContextMenu, RefusesMissingKeysAndWrongTokens) {
  FeatureApp f;
  FormPairs full = {{"href", "https://qiv.test/"}, {"openLabel", "Open"}, {"copyLabel", "Copy"}};
  // Only the href and the open label are sent; without the copy label no menu appears, not even
  // one with a single item.
  dispatch_admitted(*f.app, *f.main, f.action("context-menu", {full[0], full[1]}));
  // "main" holds the content token; the gate drops anything else.
  f.show_in_main("https://qiv.test/");
  f.send(*f.main, FeatureApp::raw_action("context-menu", {{"token", f.local_token()}, full[0],
                                                          full[1], full[2]}));
  EXPECT_TRUE(f.window->popups.empty());
  EXPECT_FALSE(f.app->states().state<ContextLink>().link.copy());
}

TEST(ContextMenu, ItsItemsActOnTheLatestLink) {
  FeatureApp f;
  // Before any link: neither item does anything.
  f.app->menu_event("context-copy-link");
  f.app->menu_event("context-open-in-browser");
  // This shows only that nothing was copied. That the early open did nothing either is shown
  // further down, where no external open has yet been recorded.
  EXPECT_TRUE(f.app->clipboard.empty());

  auto open_menu = [&](const std::string& href) {
    dispatch_admitted(*f.app, *f.main,
                      f.action("context-menu",
                               {{"href", href}, {"openLabel", "Open"}, {"copyLabel", "Copy"}}));
  };
  open_menu("https://qiv.test/first");
  open_menu("https://QIV.test");
  f.app->menu_event("context-copy-link");
  EXPECT_EQ(f.app->clipboard, "https://qiv.test/");

  // The link goes to the system browser's opener (which opens one link once per 2 s); the
  // link stays stored.
  EXPECT_FALSE(browse_state(*f.app).last_external_open.copy());
  f.app->menu_event("context-open-in-browser");
  auto opened = browse_state(*f.app).last_external_open.copy();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->url, "https://qiv.test/");
  EXPECT_EQ(f.app->states().state<ContextLink>().link.copy()->href(), "https://qiv.test/");
}

}  // namespace
}  // namespace qiv
