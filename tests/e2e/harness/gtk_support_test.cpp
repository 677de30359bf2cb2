// The GTK backend's pure decisions: folders, accelerators, script allow-lists, deep links, the
// activation token of a launch, the window-state file, the menu as the backend shows it and what
// a failed load counts as.
#include <gtest/gtest.h>

#include <map>

#include "features/desktop_menu.h"
#include "shell/gtk/gtk_support.h"

using namespace qiv::shell::gtk;

namespace {

// The map is captured by copy, so the returned lookup stays usable after the caller's map is gone.
// A name not in the map gives nullopt, while a name set to "" gives an empty string; cases below
// rely on that difference, such as XDG_CACHE_HOME set to "".
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An empty expectation is an error.
void expect_folder(const qiv::Result<fs::path>& folder, const std::string& expected) {
  // Returning here keeps the error cases away from the dereference below, which holds only for a
  // successful result.
  if (expected.empty()) {
    EXPECT_FALSE(folder.ok());
    return;
  }
  // ASSERT leaves only this helper, so after a failure the calling test still goes on to its next
  // case.
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder->string(), expected);
}

}  // namespace

// A usable XDG variable wins and only the application id is appended to it; otherwise the folder
// is built from HOME with .config, .local/share or .cache. HOME is needed only for that fallback:
// the last case succeeds without it, while an absent or empty HOME with no XDG variable is an
// error.
TEST(UserFolder, FollowsTheBaseDirectoryRules) {
  struct Case {
    UserFolder kind;
    std::map<std::string, std::string> env;
    std::string expected;  // empty: an error
  } cases[] = {
      {UserFolder::Config, {{"HOME", "/home/u"}}, "/home/u/.config/app.id"},
      {UserFolder::Data, {{"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {UserFolder::Cache, {{"HOME", "/home/u"}}, "/home/u/.cache/app.id"},
      {UserFolder::Config, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/cfg"}}, "/x/cfg/app.id"},
      {UserFolder::Data, {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}}, "/x/data/app.id"},
      {UserFolder::Cache, {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x/cache"}}, "/x/cache/app.id"},
      // Relative or empty values are ignored, as for XDG base directories.
      {UserFolder::Config, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}}, "/home/u/.config/app.id"},
      {UserFolder::Cache, {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", ""}}, "/home/u/.cache/app.id"},
      {UserFolder::Config, {}, ""},
      {UserFolder::Data, {{"HOME", ""}}, ""},
      {UserFolder::Config, {{"XDG_CONFIG_HOME", "/x/cfg"}}, "/x/cfg/app.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case supplies its whole environment through env_of, so the HOME and XDG variables of
    // the machine running the test don't decide the expectations.
    expect_folder(user_folder(c.kind, "app.id", env_of(c.env)), c.expected);
  }
}

// The text becomes GTK's accelerator form: modifiers go in angle brackets, letters turn lower case
// and punctuation becomes a key name. A plus is both separator and key, so "Ctrl++" yields
// "<Control>plus" while "Ctrl+" has no key and fails. An unknown modifier or key is an error too,
// never a partial result.
TEST(Accelerator, ParsesTheMenuSyntax) {
  struct Case {
    std::string text;
    std::string gtk;  // empty: an error
    // True for the editing shortcuts, and the match takes in the modifiers: Ctrl+C and
    // Ctrl+Shift+Z are left to the page, Ctrl+Shift+C is not. Rows that expect an error never have
    // this value compared.
    bool leave_to_web_view;
  } cases[] = {
      {"Ctrl+K", "<Control>k", false},
      {"CmdOrCtrl+Shift+R", "<Control><Shift>r", false},
      {"Ctrl+plus", "<Control>plus", false},
      {"Ctrl++", "<Control>plus", false},
      {"Ctrl+minus", "<Control>minus", false},
      {"CmdOrCtrl+-", "<Control>minus", false},
      {"CmdOrCtrl+=", "<Control>equal", false},
      {"Ctrl+0", "<Control>0", false},
      {"Ctrl+comma", "<Control>comma", false},
      {"CmdOrCtrl+,", "<Control>comma", false},
      {"CmdOrCtrl+[", "<Control>bracketleft", false},
      {"CmdOrCtrl+Shift+H", "<Control><Shift>h", false},
      {"F11", "F11", false},
      {"Alt+Left", "<Alt>Left", false},
      {"Ctrl+C", "<Control>c", true},
      {"Ctrl+V", "<Control>v", true},
      {"Ctrl+X", "<Control>x", true},
      {"Ctrl+A", "<Control>a", true},
      {"Ctrl+Z", "<Control>z", true},
      {"Ctrl+Shift+Z", "<Control><Shift>z", true},
      {"Ctrl+Shift+C", "<Control><Shift>c", false},
      {"Hyper+K", "", false},
      {"Ctrl+", "", false},
      {"Ctrl+F99", "", false},
      {"Ctrl+Katakana", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_accelerator(c.text);
    if (c.gtk.empty()) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    // Unlike in expect_folder, a failure here ends the whole test, so the remaining rows don't
    // run.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->gtk, c.gtk);
    EXPECT_EQ(r->leave_to_web_view, c.leave_to_web_view);
  }
}

// The lookup is case-sensitive: "copy" has a command but "Copy" has none. An id with no editing
// command gives a null pointer, which is why those checks use EXPECT_EQ and not the string
// comparison.
TEST(EditingCommand, MapsOnlyTheEditIds) {
  EXPECT_STREQ(editing_command_for("copy"), "Copy");
  EXPECT_STREQ(editing_command_for("select-all"), "SelectAll");
  EXPECT_STREQ(editing_command_for("redo"), "Redo");
  EXPECT_EQ(editing_command_for("reload"), nullptr);
  EXPECT_EQ(editing_command_for("Copy"), nullptr);
}

TEST(AllowList, NeverWidensAnOriginList) {
  struct Case {
    std::vector<std::string> origins;
    std::vector<std::string> patterns;
  } cases[] = {
      {{"https://qiv.test"}, {"https://qiv.test/*"}},
      {{"https://qiv.test/"}, {"https://qiv.test/*"}},
      {{"qiv-video://localhost"}, {"qiv-video://localhost/*"}},
      {{"HTTPS://Qiv.Test"}, {"https://qiv.test/*"}},
      {{"https://qiv.test:8443"}, {"https://qiv.test:8443/*"}},
      // Anything but a bare origin is dropped, never turned into a wider pattern.
      {{"qiv.test"}, {}},
      {{"https://*.qiv.test"}, {}},
      {{"https://qiv.test/path"}, {}},
      {{"https://user@qiv.test"}, {}},
      {{"https://"}, {}},
      {{"https://a.test", "bogus", "https://b.test"}, {"https://a.test/*", "https://b.test/*"}},
  };
  for (const auto& c : cases) {
    // The trace reads the first origin, so every case needs at least one entry in its list.
    SCOPED_TRACE(c.origins.front());
    EXPECT_EQ(allow_list_patterns(c.origins), c.patterns);
  }
}

// The scheme is the text before the first colon and has to match as a whole, ignoring case. A
// longer scheme, a path that merely contains the scheme, and an argument that starts with the
// colon are therefore no links.
TEST(DeepLink, MatchesRegisteredSchemesOnly) {
  std::vector<std::string> schemes{"com.bemtaro.mobile"};
  struct Case {
    std::string arg;
    bool link;
  } cases[] = {
      {"com.bemtaro.mobile://auth-return?ticket=1", true},
      {"COM.Bemtaro.Mobile:x", true},
      {"com.bemtaro.mobilex://x", false},
      {"https://qiv.test/", false},
      {"--flag", false},
      {"/home/u/com.bemtaro.mobile:x", false},
      {":com.bemtaro.mobile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(is_deep_link(c.arg, schemes), c.link);
  }
  // Links come back in argument order with their text unchanged, and the other arguments are
  // skipped.
  EXPECT_EQ(deep_links_in({"a", "com.bemtaro.mobile:1", "b", "com.bemtaro.mobile:2"}, schemes),
            (std::vector<std::string>{"com.bemtaro.mobile:1", "com.bemtaro.mobile:2"}));
}

TEST(LaunchMessage, CarriesTheLaunchersActivationToken) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string token;
  } cases[] = {
      {{}, ""},
      {{{"DESKTOP_STARTUP_ID", "app-1_TIME42"}}, "app-1_TIME42"},
      {{{"XDG_ACTIVATION_TOKEN", "wl-7"}, {"DESKTOP_STARTUP_ID", "x"}}, "wl-7"},
      {{{"XDG_ACTIVATION_TOKEN", ""}, {"DESKTOP_STARTUP_ID", "x"}}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // This lookup holds the current case by reference, so it may be used only within this pass of
    // the loop; env_of makes a copy instead.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // XDG_ACTIVATION_TOKEN comes before DESKTOP_STARTUP_ID, but an empty value counts as not set:
    // "" with "x" gives "x". With neither, the token is empty.
    EXPECT_EQ(activation_token_of(env), c.token);
  }
}

// The running instance reads the token from what the launch handed over on the bus.
TEST(LaunchMessage, TakesTheActivationTokenFromThePlatformData) {
  struct Case {
    std::map<std::string, std::string> data;
    std::string token;
  } cases[] = {
      {{{"cwd", "/home/u"}}, ""},
      {{{"desktop-startup-id", "app-1_TIME42"}}, "app-1_TIME42"},
      {{{"activation-token", "wl-7"}, {"desktop-startup-id", "x"}}, "wl-7"},
      {{{"activation-token", ""}, {"desktop-startup-id", "x"}}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // The same map-backed lookup plays the platform data here. Its keys have other names, but the
    // order and the treatment of an empty value match those for the environment.
    EXPECT_EQ(activation_token_in(env_of(c.data)), c.token);
  }
}

// Pairs are joined by "; " with none after the last. An empty value keeps its equals sign, and one
// inside a value passes through unescaped.
TEST(CookieHeader, JoinsInOrder) {
  EXPECT_EQ(cookie_header({}), "");
  EXPECT_EQ(cookie_header({{"a", "1"}}), "a=1");
  EXPECT_EQ(cookie_header({{"a", "1"}, {"b", ""}, {"c", "x=y"}}), "a=1; b=; c=x=y");
}

TEST(WindowStates, RoundTripAndTolerateBadEntries) {
  WindowStates states;
  states["main"] = {1280, 856, 10, 20, true, true};
  // The two entries differ in every field, so the round trip covers a position that is present and
  // one that is absent, and both values of each flag.
  states["other"] = {800, 600, std::nullopt, std::nullopt, false, false};
  EXPECT_EQ(parse_window_states(serialize_window_states(states)), states);

  auto parsed = parse_window_states(R"({
    "ok": {"width": 100, "height": 50},
    "no-size": {"x": 1, "y": 2},
    "zero": {"width": 0, "height": 10},
    "text": {"width": "100", "height": 50},
    "half-place": {"width": 100, "height": 50, "x": 3},
    "not-an-object": 5
  })");
  // Only "ok" and "half-place" survive. Stopping on a wrong count matters because operator[] below
  // would quietly insert a default entry for a name that was dropped.
  ASSERT_EQ(parsed.size(), 2u);
  // Flags absent from the JSON take their defaults, false for the first and true for the second.
  EXPECT_EQ(parsed["ok"], (WindowGeometry{100, 50, std::nullopt, std::nullopt, false, true}));
  // A position counts only as a pair: with x but no y, the entry keeps its size and loses its x.
  EXPECT_EQ(parsed["half-place"].x, std::nullopt);
  // Text that isn't JSON, or whose top level isn't an object, gives an empty map and not an
  // exception.
  EXPECT_TRUE(parse_window_states("not json").empty());
  EXPECT_TRUE(parse_window_states("[1,2]").empty());
}

// Every item of the menu bar, in each of its six languages, is carried out by the shell (a
// standard item) or by the application's handler; the standard items this platform lacks are
// left out, with the separators around them.
TEST(MenuBar, EveryItemReachesTheShellOrTheHandlerInEveryLanguage) {
  using qiv::MenuLanguage;
  using qiv::shell::MenuItem;
  for (MenuLanguage language :
       {MenuLanguage::English, MenuLanguage::Vietnamese, MenuLanguage::Korean, MenuLanguage::Japanese,
        MenuLanguage::SimplifiedChinese, MenuLanguage::TraditionalChinese}) {
    for (const MenuItem& menu : qiv::build_menu_bar(language)) {
      ASSERT_EQ(menu.kind, MenuItem::Kind::Submenu);
      for (const MenuItem& item : menu.children) {
        if (item.kind == MenuItem::Kind::Separator) continue;
        SCOPED_TRACE(menu.label + " ▸ " + item.label + " (" + item.id + ")");
        // An empty role marks an application item, whose id the handler has to know. A standard
        // item repeats its role as its id; LeftOut passes here, since only Unknown means the shell
        // has no answer for it.
        if (item.role.empty()) {
          EXPECT_TRUE(qiv::is_menu_action_id(item.id));
        } else {
          EXPECT_EQ(item.id, item.role);
          EXPECT_NE(standard_action_for(item.role), StandardAction::Unknown);
        }
      }
      // Dropping an item can strand its separators: separator, left-out item, separator would
      // become two in a row. The checks below cover both ends of the list and neighbouring
      // separators.
      auto shown = shown_menu_items(menu.children);
      ASSERT_FALSE(shown.empty());
      EXPECT_NE(shown.front().kind, MenuItem::Kind::Separator);
      EXPECT_NE(shown.back().kind, MenuItem::Kind::Separator);
      for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].kind == MenuItem::Kind::Separator)
          EXPECT_NE(shown[i - 1].kind, MenuItem::Kind::Separator);
        else if (!shown[i].role.empty())
          EXPECT_NE(standard_action_for(shown[i].role), StandardAction::LeftOut);
      }
    }
  }
  // The loop only tells Unknown and LeftOut apart from the rest, so this pins one role to its
  // exact action.
  EXPECT_EQ(standard_action_for("zoom"), StandardAction::ToggleMaximize);
}

TEST(LoadFailureKind, CountsTheEnginesErrorsAndDropsTheLoadsItGaveUp) {
  using K = qiv::shell::LoadFailureKind;
  // Domain and code decide together: code 2 is Secure under the TLS domain but Unreachable under
  // the soup session one. A pair with no rule of its own, even an empty domain with 0, still
  // counts as Unreachable, so only the given-up loads go unreported.
  struct Case {
    std::string domain;
    int code;
    std::optional<K> kind;  // none: given up, not reported
  } cases[] = {
      {"WebKitPolicyError", 102, std::nullopt},  // interrupted by a policy decision
      {"WebKitNetworkError", 302, std::nullopt},  // cancelled
      {"g-io-error-quark", 19, std::nullopt},     // cancelled
      {"g-io-error-quark", 24, K::Timeout},
      {"g-io-error-quark", 38, K::Offline},       // network unreachable
      {"g-io-error-quark", 44, K::Offline},       // connection closed
      {"g-io-error-quark", 45, K::Offline},       // not connected
      {"g-resolver-error-quark", 1, K::Offline},  // no name service
      {"g-resolver-error-quark", 0, K::Unreachable},  // host not found
      {"g-io-error-quark", 37, K::Unreachable},   // host unreachable
      {"g-io-error-quark", 39, K::Unreachable},   // connection refused
      {"g-tls-error-quark", 2, K::Secure},
      {"g-tls-error-quark", 4, K::Secure},
      {"WebKitNetworkError", 399, K::Unreachable},
      {"WebKitNetworkError", 300, K::Unreachable},
      {"WebKitPolicyError", 101, K::Unreachable},
      {"soup-session-error-quark", 2, K::Unreachable},
      {"", 0, K::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + std::to_string(c.code));
    EXPECT_EQ(load_failure_kind(c.domain, c.code), c.kind);
  }
}
