// The GTK backend's pure decisions: folders, accelerators, script allow-lists, deep links, the
// second-launch message and the window-state file.
#include <gtest/gtest.h>

#include <map>

#include "shell/gtk/gtk_support.h"

using namespace qiv::shell::gtk;

namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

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
    auto r = user_folder(c.kind, "app.id", env_of(c.env));
    if (c.expected.empty()) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->string(), c.expected);
    }
  }
}

TEST(InstanceFolder, PrefersTheRuntimeFolder) {
  EXPECT_EQ(instance_folder("app.id", 1000, env_of({{"XDG_RUNTIME_DIR", "/run/user/1000"}})),
            "/run/user/1000/app.id");
  EXPECT_EQ(instance_folder("app.id", 1000, env_of({})), "/tmp/app.id-1000");
  EXPECT_EQ(instance_folder("app.id", 7, env_of({{"XDG_RUNTIME_DIR", "relative"}})),
            "/tmp/app.id-7");
}

TEST(Accelerator, ParsesTheMenuSyntax) {
  struct Case {
    std::string text;
    std::string gtk;  // empty: an error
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
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->gtk, c.gtk);
    EXPECT_EQ(r->leave_to_web_view, c.leave_to_web_view);
  }
}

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
    SCOPED_TRACE(c.origins.front());
    EXPECT_EQ(allow_list_patterns(c.origins), c.patterns);
  }
}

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
  EXPECT_EQ(deep_links_in({"a", "com.bemtaro.mobile:1", "b", "com.bemtaro.mobile:2"}, schemes),
            (std::vector<std::string>{"com.bemtaro.mobile:1", "com.bemtaro.mobile:2"}));
}

TEST(LaunchMessage, RoundTripsAndRejectsMalformedText) {
  for (LaunchMessage m : {LaunchMessage{{"/usr/bin/app", "com.bemtaro.mobile://auth-return?x=1&y=\"2\"", "ü"}, "/home/u"},
                          LaunchMessage{{"/usr/bin/app"}, "/", "_TIME12345"}}) {
    auto decoded = decode_launch_message(encode_launch_message(m));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, m);
  }
  for (std::string bad : {"", "[]", "{}", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                          R"({"args":[],"cwd":5})", R"({"args":[],"cwd":"/","activationToken":1})",
                          "{\"args\":[], \"cwd\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_launch_message(bad).has_value());
  }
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
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(activation_token_of(env), c.token);
  }
}

TEST(CookieHeader, JoinsInOrder) {
  EXPECT_EQ(cookie_header({}), "");
  EXPECT_EQ(cookie_header({{"a", "1"}}), "a=1");
  EXPECT_EQ(cookie_header({{"a", "1"}, {"b", ""}, {"c", "x=y"}}), "a=1; b=; c=x=y");
}

TEST(WindowStates, RoundTripAndTolerateBadEntries) {
  WindowStates states;
  states["main"] = {1280, 856, 10, 20, true, true};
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
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed["ok"], (WindowGeometry{100, 50, std::nullopt, std::nullopt, false, true}));
  EXPECT_EQ(parsed["half-place"].x, std::nullopt);
  EXPECT_TRUE(parse_window_states("not json").empty());
  EXPECT_TRUE(parse_window_states("[1,2]").empty());
}
