// The toolbar's commands for the content view, the locale switch, the application menu in its
// six languages and the page zoom.
#include <gtest/gtest.h>


#include "core/desktop_events.h"
#include "features/desktop_commands.h"
#include "features/desktop_content.h"
#include "features/desktop_locale.h"
#include "features/desktop_menu.h"
#include "features/desktop_recovery.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/feature_app.h"

namespace qiv {
namespace {

// Records what the commands ask of recovery and sign-in; the chain answers are set per case.
struct ServiceLog final : FeatureServices {
  // The two answers decide how far a home or retry command gets: a true answer ends the chain at
  // that step, and the default of false lets it run on to manual recovery.
  ServiceLog(bool reload = false, bool restart = false) : reload_answer(reload), restart_answer(restart) {}

  bool reload_answer = false;
  bool restart_answer = false;
  // Holds one line per request in the order made, so a test checks the sequence as well as the
  // arguments.
  std::vector<std::string> calls;

  FeatureServices& services() { return *this; }

  static std::string target_text(const std::optional<Url>& target) {
    return target ? target->href() : std::string("none");
  }
  void restore_after_content_ready(shell::Application&) override {}
  bool reload_after_page_error(shell::Application&, shell::WebView& v,
                               const std::optional<Url>& t) override {
    calls.push_back("reload " + v.label() + " " + target_text(t));
    return reload_answer;
  }
  bool restart_recovery_for_failure(shell::Application&, shell::WebView& v,
                                    const std::optional<Url>& t) override {
    calls.push_back("restart " + v.label() + " " + target_text(t));
    return restart_answer;
  }
  void start_manual_recovery(shell::Application&, shell::WebView& v, std::string_view reason,
                             const Url& t) override {
    calls.push_back("manual " + v.label() + " " + std::string(reason) + " " + t.href());
  }
  // Answers with a fixed address that no command sends. When it turns up in the later "manual"
  // line, retry has passed this answer on.
  Url recovery_target_for_webview(shell::Application&, shell::WebView& v) override {
    calls.push_back("target " + v.label());
    return *Url::parse("https://qiv.test/watch?v=9");
  }
  void start_sign_in_for_path(shell::Application&, shell::WebView& v,
                              std::string_view target) override {
    calls.push_back("sign-in " + v.label() + " " + std::string(target));
  }
  void emit_update_state(shell::Application&, shell::WebView&) override {}
  void replay_download_settings(shell::Application&, shell::WebView&) override {}
};

// Builds the expected script as text, so the order of the keys counts: target, then token. The
// target goes in unescaped and must hold no quotes or backslashes.
std::string navigate_event(const std::string& target, const std::string& token) {
  return build_public_content_script(
      R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-navigate", { detail: {"target":")" +
      target + R"(","token":")" + token + R"("} }));)");
}

// ---------------------------------------------------------------- chrome-command

// Through the dispatcher, with the given services registered for the call.
void run_chrome_command(shell::Application& app, shell::WebView& sender, const Url& action,
                        FeatureServices& services) {
  auto& slot = app.states().state<FeatureServicesSlot>();
  // The caller keeps ownership of the services, often a local object, so the shared pointer gets a
  // deleter that does nothing. The previous services are kept aside in own.
  auto own = std::exchange(slot.services, std::shared_ptr<FeatureServices>(&services, [](auto*) {}));
  dispatch_admitted(app, sender, action);
  // Puts the previous services back, so the slot does not go on pointing at an object that ends
  // with the calling test.
  slot.services = std::move(own);
}

// Home and retry walk the same chain: reload after a page error, restart after a failed load, then
// manual recovery. With both answers false, home logs three lines; with the reload answer true it
// stops after one. Retry passes no target to the first two steps and asks for one only before the
// manual step. The later rows show that a key the command does not take, a missing or repeated
// key, or a value outside the accepted words makes the whole command do nothing.
TEST(ChromeCommand, RunsTheCommandTable) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* name;
    FormPairs pairs;
    bool reload_answer = false, restart_answer = false;
    // Left empty together with calls, this means the command is expected to be refused.
    std::vector<std::string> main_scripts;
    Calls calls;
  } cases[] = {
      {"back", {{"command", "back"}}, false, false, {"window.history.back()"}, {}},
      {"forward", {{"command", "forward"}}, false, false, {"window.history.forward()"}, {}},
      {"reload", {{"command", "reload"}}, false, false, {"window.location.reload()"}, {}},
      {"home after a page error", {{"command", "home"}}, true, false, {},
       {"reload main https://qiv.test/"}},
      {"home after a failed load", {{"command", "home"}}, false, true, {},
       {"reload main https://qiv.test/", "restart main https://qiv.test/"}},
      {"home with nothing recorded", {{"command", "home"}}, false, false, {},
       {"reload main https://qiv.test/", "restart main https://qiv.test/",
        "manual main manual_home https://qiv.test/"}},
      {"retry after a page error", {{"command", "retry"}}, true, false, {}, {"reload main none"}},
      {"retry with nothing recorded", {{"command", "retry"}}, false, false, {},
       {"reload main none", "restart main none", "target main",
        "manual main manual_retry https://qiv.test/watch?v=9"}},
      {"login", {{"command", "login"}, {"target", "/watch"}}, false, false, {},
       {"sign-in main /watch"}},
      {"home with a target", {{"command", "home"}, {"target", "/"}}, false, false, {}, {}},
      {"back with a value", {{"command", "back"}, {"value", "1"}}, false, false, {}, {}},
      {"navigate without target", {{"command", "navigate"}}, false, false, {}, {}},
      {"login with a value", {{"command", "login"}, {"value", "/"}}, false, false, {}, {}},
      {"all four keys", {{"command", "navigate"}, {"target", "/"}, {"value", "1"}}, false, false,
       {}, {}},
      {"unknown command", {{"command", "print"}}, false, false, {}, {}},
      {"no command", {{"target", "/"}}, false, false, {}, {}},
      {"theme TRUE", {{"command", "theme"}, {"value", "TRUE"}}, false, false, {}, {}},
      {"theme 1", {{"command", "theme"}, {"value", "1"}}, false, false, {}, {}},
      {"theme empty", {{"command", "theme"}, {"value", ""}}, false, false, {}, {}},
      {"theme with a target", {{"command", "theme"}, {"target", "true"}}, false, false, {}, {}},
      {"command twice", {{"command", "back"}, {"command", "back"}}, false, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application for each row, since scripts and loads pile up on the views and would leak
    // into the next comparison.
    FeatureApp f;
    ServiceLog log{c.reload_answer, c.restart_answer};
    run_chrome_command(*f.app, *f.chrome, f.action("chrome-command", c.pairs), log.services());
    EXPECT_EQ(f.main->scripts, c.main_scripts);
    EXPECT_EQ(log.calls, c.calls);
    // No row may load an address directly; the commands here act through a page script or through
    // the services.
    EXPECT_TRUE(f.main->loads.empty());
  }
}

TEST(ChromeCommand, RefusesAWrongTokenAndNeedsTheContentView) {
  // The rejected action carries the content view's token but comes from the toolbar, and its
  // command would otherwise be valid, so only the token can be the cause.
  FeatureApp f;
  ServiceLog log;
  // The toolbar holds the local token; the gate drops anything else.
  f.send(*f.chrome,
         FeatureApp::raw_action("chrome-command", {{"token", f.content_token()}, {"command", "back"}}));
  EXPECT_TRUE(f.main->scripts.empty());

  FeatureApp no_main({.main = false});
  for (FormPairs pairs : {FormPairs{{"command", "home"}}, FormPairs{{"command", "retry"}},
                          FormPairs{{"command", "locale"}, {"value", "en"}},
                          FormPairs{{"command", "login"}, {"target", "/"}}}) {
    run_chrome_command(*no_main.app, *no_main.chrome, no_main.action("chrome-command", pairs),
                          log.services());
  }
  // The condition is never true, so the loop keeps turning until the time is up. That gives the
  // locale command, which does its work on a later turn, the chance to act before the checks
  // below.
  no_main.app->run_until([] { return false; }, std::chrono::milliseconds(80));
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(no_main.chrome->scripts.empty());
}

TEST(ChromeCommand, ThemeScriptCarriesTheChoiceBehindAnOriginCheck) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark);
    FeatureApp f;
    ServiceLog log;
    run_chrome_command(*f.app, *f.chrome,
                          f.action("chrome-command",
                                   {{"command", "theme"}, {"value", dark ? "true" : "false"}}),
                          log.services());
    ASSERT_EQ(f.main->scripts.size(), 1u);
    const std::string& script = f.main->scripts[0];
    // Comparing with the builder proves which choice was passed on; the checks after it pin the
    // builder's own text, which this comparison alone would not.
    EXPECT_EQ(script, build_theme_script(dark));
    std::string head = "(() => {\n"
                       "            if (window.location.origin !== \"https://qiv.test\") return;\n"
                       "            const targetDark = " +
                       std::string(dark ? "true" : "false") + ";\n";
    // A search from the end limited to position 0 can match only at the start, so this is a prefix
    // test: the origin check must come before anything that touches the page.
    EXPECT_EQ(script.rfind(head, 0), 0u);
    EXPECT_NE(script.find("localStorage.setItem('darkModeSource', 'user');"), std::string::npos);
    EXPECT_NE(script.find("/toggle theme|切换明暗|切換明暗|テーマ|giao diện|테마/i"),
              std::string::npos);
    // The closing text is 13 characters, eight spaces and five signs, so the script must end
    // exactly there with no newline after it.
    EXPECT_EQ(script.substr(script.size() - 13), "        })();");
  }
}

TEST(NavigateContent, RoutesSitePathsThroughThePage) {
  // A row has at most one of event_target and load. The first means the shown page is asked to
  // navigate itself, the second that the view loads the full address, and neither means the target
  // is refused.
  struct Case {
    const char* name;
    std::optional<std::string> shown;  // none: no load started yet
    // Paths are resolved before they are used: "/a/../b?x=1#f" reaches the page as "/b?x=1#f",
    // query and fragment kept. Starting with a slash is not enough, since "//evil.test/x" and
    // "/\evil.test/x" both resolve to another host.
    std::string target;
    std::optional<std::string> event_target;
    std::optional<std::string> load;
  } cases[] = {
      {"root", "https://qiv.test/watch", "/", "/", std::nullopt},
      {"normalised path", "https://qiv.test/", "/a/../b?x=1#f", "/b?x=1#f", std::nullopt},
      {"user-center page", "https://user.qiv.test/login", "/watch", std::nullopt,
       "https://qiv.test/watch"},
      {"before the first load", std::nullopt, "/watch", std::nullopt, "https://qiv.test/watch"},
      {"another host", "https://qiv.test/", "//evil.test/x", std::nullopt, std::nullopt},
      {"slash-backslash host", "https://qiv.test/", "/\\evil.test/x", std::nullopt, std::nullopt},
      {"a bare word", "https://qiv.test/", "watch", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureApp f;
    // Without this call the view has no page that could receive the event, which is why the same
    // "/watch" then has to become a load.
    if (c.shown) f.show_in_main(*c.shown);
    ServiceLog log;
    // Sent from the sidebar rather than the toolbar: the command is accepted from there too, and
    // still acts on the main view.
    run_chrome_command(*f.app, *f.sidebar,
                          f.action("chrome-command", {{"command", "navigate"}, {"target", c.target}}),
                          log.services());
    if (c.event_target) {
      EXPECT_EQ(f.main->scripts,
                std::vector<std::string>{navigate_event(*c.event_target, f.content_token())});
    } else {
      EXPECT_TRUE(f.main->scripts.empty());
    }
    EXPECT_EQ(f.main->loads, c.load ? std::vector<std::string>{*c.load} : std::vector<std::string>{});
  }
}

TEST(NavigateContent, OpensOnlyAbsoluteLinksTheSiteMenuLists) {
  FeatureApp f;
  f.show_in_main("https://qiv.test/");
  auto navigate = [&](const std::string& target) {
    // Forgets the previous open first, so that an empty result means this call opened nothing
    // rather than repeating an earlier answer.
    browse_state(*f.app).last_external_open.set(std::nullopt);
    navigate_content(*f.app, *f.main, target);
    auto opened = browse_state(*f.app).last_external_open.copy();
    return opened ? opened->url : std::string();
  };
  EXPECT_EQ(navigate("https://discord.test/Invite"), "");  // no menu stored

  // The stored menu is a list of sections, each with a title and items, and each item is a pair of
  // address and label.
  Json menu = Json::array({Json{{"title", "Links"},
                                {"items", Json::array({Json::array({"https://discord.test/Invite", "Discord"})})}}});
  f.content().content_menu.set(menu);
  EXPECT_EQ(navigate("https://discord.test/Invite"), "https://discord.test/Invite");
  // Addresses are compared after parsing, which lowers the case of the host but not of the path.
  // "DISCORD.test/Invite" therefore matches the menu entry, while "/invite" on the next line does
  // not.
  EXPECT_EQ(navigate("https://DISCORD.test/Invite"), "https://discord.test/Invite");
  EXPECT_EQ(navigate("https://discord.test/invite"), "");
  EXPECT_EQ(navigate("https://other.test/"), "");
  // An absolute link never reaches the content view, whether it was opened outside or refused.
  EXPECT_TRUE(f.main->loads.empty());
  EXPECT_TRUE(f.main->scripts.empty());
}

TEST(SendChromeCommand, FocusesTheToolbarFirst) {
  FeatureApp f;
  send_chrome_command(*f.app, "settings");
  EXPECT_EQ(f.chrome->focus_count, 1);
  ASSERT_EQ(f.chrome->scripts.size(), 1u);
  // The search text runs from the command straight into the token, so it also fixes their order
  // and shows that the toolbar is sent the local token.
  EXPECT_NE(f.chrome->scripts[0].find(R"({"command":"settings","token":")" + f.local_token()),
            std::string::npos);

  FeatureApp no_chrome({.chrome = false});
  send_chrome_command(*no_chrome.app, "search");  // nothing to focus or tell
  EXPECT_TRUE(no_chrome.main->scripts.empty());
}

// ---------------------------------------------------------------- locale

TEST(Locale, AcceptsTheSixLocalesExactly) {
  // Matching is exact in case and in form: "zh-TW" passes, while "zh-tw", "zh-Hant" and "en-US" do
  // not. An empty value and a missing one are both refused.
  struct Case {
    std::optional<std::string_view> value;
    bool supported;
  } cases[] = {
      {"zh-CN", true}, {"zh-TW", true}, {"en", true},     {"vi", true},     {"ja", true},
      {"ko", true},    {"zh-tw", false}, {"zh-cn", false}, {"zh-Hant", false}, {"en-US", false},
      {"fr", false},   {"", false},      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(none)")));
    auto locale = is_supported_locale(c.value);
    EXPECT_EQ(locale.has_value(), c.supported);
    if (c.supported) {
      EXPECT_EQ(*locale, *c.value);
    }
  }
}

// One locale change yields two scripts, as the content view and the local views have different
// origins. Each begins with its own check, so it does nothing if the view is showing some other
// page when it runs.
TEST(Locale, ScriptsActOnlyOnTheirOwnOrigin) {
  auto scripts = build_locale_scripts("zh-TW");
  EXPECT_EQ(scripts.content.rfind("if (window.location.origin === \"https://qiv.test\") (() => {", 0),
            0u);
  EXPECT_EQ(scripts.local.rfind("if (window.location.protocol === \"qiv-video:\" && "
                                "window.location.host === \"localhost\") (() => {",
                                0),
            0u);
  // Past the check, both scripts must do the same work: carry the locale, write the locale cookie
  // or key text, and reload.
  for (const auto& script : {scripts.content, scripts.local}) {
    EXPECT_NE(script.find("const locale = \"zh-TW\";"), std::string::npos);
    EXPECT_NE(script.find("bemtaro.locale="), std::string::npos);
    EXPECT_NE(script.find("window.location.reload()"), std::string::npos);
  }
}

TEST(Locale, ReloadsEveryViewOnALaterTurn) {
  for (bool with_sidebar : {true, false}) {
    SCOPED_TRACE(with_sidebar);
    FeatureApp f({.sidebar = with_sidebar});
    ServiceLog log;
    run_chrome_command(*f.app, *f.chrome,
                          f.action("chrome-command", {{"command", "locale"}, {"value", "zh-TW"}}),
                          log.services());
    // Nothing happens inside the command itself.
    EXPECT_TRUE(f.main->scripts.empty());
    EXPECT_TRUE(f.chrome->scripts.empty());
    // Waits only for the main view's script. The toolbar and the sidebar are checked right after
    // without another wait, so their scripts must have been sent by the same turn.
    ASSERT_TRUE(f.app->run_until([&] { return !f.main->scripts.empty(); }));
    auto scripts = build_locale_scripts("zh-TW");
    EXPECT_EQ(f.main->scripts, std::vector<std::string>{scripts.content});
    EXPECT_EQ(f.chrome->scripts, std::vector<std::string>{scripts.local});
    // With the sidebar switched off there is no view to check, and the change must still reach the
    // other two.
    if (f.sidebar) {
      EXPECT_EQ(f.sidebar->scripts, std::vector<std::string>{scripts.local});
    }
  }
}

// ---------------------------------------------------------------- application menu

TEST(MenuLanguage, FollowsTheFirstPreferredLanguageThatFits) {
  using L = MenuLanguage;
  // The list is read in order and the first entry that fits wins: "fr-FR" is passed over for
  // "ja-JP", but "en-GB" stops the search before "ja". Only the first two letters name the
  // language, so "jav" counts as Japanese, and "x" or an empty entry is skipped. For Chinese,
  // Hant, TW, HK or MO selects the traditional form in either case and with either separator. When
  // nothing fits, or the list is empty, the answer is English.
  struct Case {
    std::vector<std::string> preferred;
    L language;
  } cases[] = {
      {{"fr-FR", "ja-JP"}, L::Japanese},
      {{"zh-Hant-TW"}, L::TraditionalChinese},
      {{"zh_TW"}, L::TraditionalChinese},
      {{"zh-HK"}, L::TraditionalChinese},
      {{"ZH-mo"}, L::TraditionalChinese},
      {{"zh-Hans-CN"}, L::SimplifiedChinese},
      {{"zh"}, L::SimplifiedChinese},
      {{"x", "ko"}, L::Korean},
      {{"", "vi-VN"}, L::Vietnamese},
      {{"jav"}, L::Japanese},
      {{"en-GB", "ja"}, L::English},
      {{"pt-BR"}, L::English},
      {{}, L::English},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.preferred));
    EXPECT_EQ(choose_menu_language(c.preferred), c.language);
  }
}

TEST(MenuBar, HasTheSameShapeInEveryLanguage) {
  using L = MenuLanguage;
  struct Custom {
    const char* id;
    const char* accelerator;
  };
  const Custom customs[] = {{"settings", "Ctrl+,"}, {"search", "Ctrl+K"},  {"reload", "Ctrl+R"},
                            {"zoom-reset", "Ctrl+0"}, {"zoom-in", "Ctrl+="}, {"zoom-out", "Ctrl+-"},
                            {"back", "Ctrl+["},     {"forward", "Ctrl+]"}, {"home", "Ctrl+Shift+H"}};
  for (L language : {L::English, L::Vietnamese, L::Korean, L::Japanese, L::SimplifiedChinese,
                     L::TraditionalChinese}) {
    SCOPED_TRACE(static_cast<int>(language));
    using enum MenuLabel;
    auto t = [language](MenuLabel key) { return std::string(menu_label(language, key)); };
    auto bar = build_menu_bar(language);
    ASSERT_EQ(bar.size(), 5u);
    // The first title is the product name and stays the same in every language; the other four
    // come from the label table.
    const std::string titles[] = {"Qiv Video", t(Edit), t(View), t(History), t(Window)};
    // The sizes count separators as well. They add up to 35 items, of which 25 carry a label, so
    // 10 are separators. Adding an item means changing the size here and the label list below.
    const size_t sizes[] = {11, 9, 7, 4, 4};
    std::vector<std::string> labels;
    for (size_t m = 0; m < 5; ++m) {
      EXPECT_EQ(bar[m].kind, shell::MenuItem::Kind::Submenu);
      EXPECT_EQ(bar[m].label, titles[m]);
      ASSERT_EQ(bar[m].children.size(), sizes[m]);
      for (const auto& item : bar[m].children) {
        EXPECT_TRUE(item.enabled);
        if (item.kind == shell::MenuItem::Kind::Separator) continue;
        labels.push_back(item.label);
        // Only the text-editing keys are left to the page; the application's items are bound.
        bool editing = item.role == "undo" || item.role == "redo" || item.role == "cut" ||
                       item.role == "copy" || item.role == "paste" || item.role == "select-all";
        // Checks both directions: an editing item must be marked as a hint, and any other item
        // must not be, or its key would not be bound by the application.
        EXPECT_EQ(item.accelerator_is_hint, editing) << item.id;
      }
    }
    // Every label but the titles, in table order.
    std::vector<std::string> expected;
    // The order is that of the items across the five menus, left to right and top to bottom, so a
    // label on the wrong item fails even if every word is present.
    for (MenuLabel key : {About, Settings, Services, Hide, HideOthers, ShowAll, Quit, Undo, Redo,
                          Cut, Copy, Paste, SelectAll, SearchVideos, ReloadPage, ActualSize,
                          ZoomIn, ZoomOut, EnterFullScreen, Back, Forward, Home, Minimize, Zoom,
                          CloseWindow})
      expected.push_back(t(key));
    EXPECT_EQ(labels, expected);

    for (const auto& custom : customs) {
      SCOPED_TRACE(custom.id);
      const shell::MenuItem* found = nullptr;
      // Looks through all five menus, since the table does not say which menu holds an item.
      for (const auto& menu : bar)
        for (const auto& item : menu.children)
          if (item.id == custom.id) found = &item;
      ASSERT_NE(found, nullptr);
      // These items are handled by the application through their id, so they must not also name a
      // built-in role.
      EXPECT_TRUE(found->role.empty());
      EXPECT_EQ(found->accelerator, custom.accelerator);
    }
  }
}

// The keys name the words they stand for, in every table: the ends and the neighbours that are
// easy to swap.
TEST(MenuLabel, NamesItsWordInEveryLanguage) {
  using L = MenuLanguage;
  using enum MenuLabel;
  // The shape test reads its expected words from the same table as the menu, so a swapped pair
  // would pass there. These rows spell the words out, such as the Vietnamese "Thu nhỏ" for zooming
  // out beside "Thu nhỏ cửa sổ" for minimizing.
  struct Case {
    L language;
    MenuLabel key;
    std::string_view text;
  } cases[] = {
      {L::English, About, "About Qiv Video"},
      {L::English, SearchVideos, "Search Videos"},
      {L::English, Minimize, "Minimize"},
      {L::English, Zoom, "Zoom"},
      {L::English, CloseWindow, "Close Window"},
      {L::Vietnamese, ZoomOut, "Thu nhỏ"},
      {L::Vietnamese, Minimize, "Thu nhỏ cửa sổ"},
      {L::Korean, Window, "윈도우"},
      {L::Japanese, Settings, "設定…"},
      {L::SimplifiedChinese, Back, "后退"},
      {L::TraditionalChinese, View, "顯示方式"},
      {L::TraditionalChinese, CloseWindow, "關閉視窗"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(menu_label(c.language, c.key), c.text);
  }
}

TEST(MenuBar, IsBuiltInTheSystemLanguage) {
  // French has no table, so the second preference decides, this time through the application's
  // start rather than a direct call to the chooser.
  FeatureApp japanese({}, {"fr-FR", "ja-JP"});
  ASSERT_EQ(japanese.app->menu.size(), 5u);
  EXPECT_EQ(japanese.app->menu[0].children[0].label, "Qiv Video について");
  EXPECT_EQ(japanese.app->menu[1].label, "編集");
  FeatureApp traditional({}, {"zh-Hant-TW"});
  // Menu 3 is History and its first item is Back, which ties the language choice to a word from
  // the traditional table.
  EXPECT_EQ(traditional.app->menu[3].children[0].label, "上一頁");
}

TEST(MenuEvent, ActsOnTheContentViewAndTheToolbar) {
  FeatureApp f;
  // Marks recovery as active beforehand, so the check after Home would notice if the menu item
  // cleared it. The toolbar's home command differs: it asks the recovery services first.
  f.app->states().state<DesktopRecoveryState>().record.with_locked(
      [](RecoveryRecord& r) { r.active = true; });
  f.app->menu_event("back");
  f.app->menu_event("forward");
  f.app->menu_event("reload");
  f.app->menu_event("print");  // not an item of ours
  EXPECT_EQ(f.main->scripts, (std::vector<std::string>{"window.history.back()",
                                                       "window.history.forward()",
                                                       "window.location.reload()"}));
  // Home goes straight to the root and leaves recovery alone.
  f.app->menu_event("home");
  EXPECT_EQ(f.main->loads, std::vector<std::string>{"https://qiv.test/"});
  EXPECT_TRUE(f.app->states().state<DesktopRecoveryState>().record.copy().active);

  // Search belongs to the toolbar, so this item goes the way of send_chrome_command: focus first,
  // then one script.
  f.app->menu_event("search");
  EXPECT_EQ(f.chrome->focus_count, 1);
  ASSERT_EQ(f.chrome->scripts.size(), 1u);
  EXPECT_NE(f.chrome->scripts[0].find(R"("command":"search")"), std::string::npos);
}

TEST(Zoom, StepsThroughTheTable) {
  FeatureApp f;
  // A reference to the live index, so each later load sees the steps taken since.
  auto& index = f.app->states().state<DesktopZoom>().index;
  // The index starts at 5, which stands for a factor of 1.0. Six steps would reach 11, but the
  // table ends at 10, where the factor is 2.0.
  for (int i = 0; i < 6; ++i) f.app->menu_event("zoom-in");
  EXPECT_EQ(index.load(), 10u);
  EXPECT_EQ(f.main->zoom(), 2.0);
  f.main->set_zoom(1.0);  // a seventh step sets the end factor again
  f.app->menu_event("zoom-in");
  EXPECT_EQ(index.load(), 10u);
  EXPECT_EQ(f.main->zoom(), 2.0);

  f.app->menu_event("zoom-reset");
  EXPECT_EQ(index.load(), 5u);
  EXPECT_EQ(f.main->zoom(), 1.0);
  // Going down from 5, five steps reach index 0 at 0.5, and the sixth stays there. Exact
  // comparison of the factors works because each is taken from the table as it is, not multiplied
  // up step by step.
  const double down[] = {0.9, 0.8, 0.75, 0.67, 0.5, 0.5};
  for (double factor : down) {
    f.app->menu_event("zoom-out");
    EXPECT_EQ(f.main->zoom(), factor);
  }
  EXPECT_EQ(index.load(), 0u);
  // Only "main" is zoomed.
  EXPECT_EQ(f.chrome->zoom(), 1.0);
  EXPECT_EQ(f.sidebar->zoom(), 1.0);

  FeatureApp no_main({.main = false});
  no_main.app->menu_event("zoom-in");
  // With no content view the index stays at 5, so the stored step does not run ahead of a zoom
  // that was never applied.
  EXPECT_EQ(no_main.app->states().state<DesktopZoom>().index.load(), 5u);
}

}  // namespace
}  // namespace qiv
