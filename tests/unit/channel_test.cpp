// The channel's pure pieces: reading action URLs and writing page-event scripts.
#include <gtest/gtest.h>

#include "desktop_dispatch.h"
#include "desktop_actions/gate.h"
#include "desktop_actions/query.h"
#include "desktop_appearance.h"
#include "desktop_download/records.h"
#include "desktop_events.h"
#include "tests/unit/admitted_action.h"

namespace qiv {
namespace {

using download::build_token_merging_event_script;

Url url_of(const std::string& text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(*Url::parse("about:blank"));
}

// The dispatcher's shared reading, for a kind that refuses a port and one that ignores it.
TEST(ActionQuery, KindShapeAndQueryRules) {
  const std::string_view keys[] = {"token", "dark"};
  const ActionKind any_port{"content-ready", keys, FROM_ALL, PortRule::Ignored, nullptr};
  const ActionKind no_port{"content-ready", keys, FROM_ALL, PortRule::Refused, nullptr};
  struct Case {
    std::string url;
    bool any_port;                        // read for a kind that ignores a port
    std::optional<ActionQuery> parsed;    // read for a kind that refuses one
  } cases[] = {
      {"qiv-video-action://content-ready?token=A&dark=true", true,
       ActionQuery{{"token", "A"}, {"dark", "true"}}},
      {"qiv-video-action://content-ready/?token=A", true, ActionQuery{{"token", "A"}}},
      {"qiv-video-action://content-ready", true, ActionQuery{}},
      {"qiv-video-action://content-ready/x?token=A", false, std::nullopt},
      {"qiv-video-action://content-ready:8080?token=A", true, std::nullopt},
      {"qiv-video-action://content-ready?token=A#", false, std::nullopt},
      {"qiv-video-action://u@content-ready?token=A", false, std::nullopt},
      {"qiv-video-action://other?token=A", false, std::nullopt},
      {"https://content-ready/?token=A", false, std::nullopt},
      {"qiv-video-action://content-ready?token=A&token=A", false, std::nullopt},
      {"qiv-video-action://content-ready?token=A&x=", false, std::nullopt},
      {"qiv-video-action://content-ready?%74oken=A&&dark=", true,
       ActionQuery{{"token", "A"}, {"dark", ""}}},
      {"qiv-video-action://content-ready?token=a+b%2Bc&dark=x=y", true,
       ActionQuery{{"token", "a b+c"}, {"dark", "x=y"}}},
      {"qiv-video-action://content-ready?token", true, ActionQuery{{"token", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Url url = url_of(c.url);
    EXPECT_EQ(read_action(any_port, admitted(url)).has_value(), c.any_port);
    EXPECT_EQ(read_action(no_port, admitted(url)), c.parsed);
  }
}

TEST(ActionQuery, TokenMustMatchTheSendersTokenExactly) {
  ActionTokens tokens{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
  const Url document = url_of("https://qiv.test/");
  struct Case {
    std::string sender;
    std::string query;
    bool ok;
  } cases[] = {
      {"desktop-chrome", "token=" + tokens.local, true},
      {"desktop-chrome", "token=" + tokens.content, false},
      {"desktop-chrome", "token=0123456789abcdef0123456789abcdee", false},
      {"desktop-chrome", "token=", false},
      {"desktop-chrome", "", false},
      {"main", "token=" + tokens.content, true},
      {"main", "token=" + tokens.local, false},
      {"main", "token=", false},
      {"main", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender + " " + c.query);
    Url action = url_of("qiv-video-action://content-ready?" + c.query);
    EXPECT_EQ(admit_action(c.sender, document, action_request_of(action), tokens).has_value(), c.ok);
  }
}

TEST(ActionQuery, EnumeratedValuesAreExactWords) {
  EXPECT_EQ(parse_bool_param("true"), true);
  EXPECT_EQ(parse_bool_param("false"), false);
  for (const char* bad : {"True", "TRUE", " true", "1", ""}) {
    EXPECT_EQ(parse_bool_param(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_optional_bool(std::string_view(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_optional_bool(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_theme("dark"), ChromeTheme::Dark);
  EXPECT_EQ(parse_theme("light"), ChromeTheme::Light);
  EXPECT_EQ(parse_theme("Dark"), std::nullopt);
  EXPECT_EQ(parse_layout("immersive"), ChromeLayout::Immersive);
  EXPECT_EQ(parse_layout("minimal"), ChromeLayout::Minimal);
  EXPECT_EQ(parse_layout("Expanded"), std::nullopt);
}

TEST(PageEvents, ScriptFormsAreExact) {
  Json detail = Json::object();
  detail["token"] = "T";
  detail["ok"] = false;
  EXPECT_EQ(build_event_script("qiv-video-desktop-reset", detail),
            R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-reset", { detail: {"ok":false,"token":"T"} }));)");

  Json record = Json::object();
  record["state"] = "queued";
  record["id"] = "d1";
  EXPECT_EQ(build_token_merging_event_script("qiv-video-desktop-download", "T", record),
            R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-download", { detail: Object.assign({ token: "T" }, {"id":"d1","state":"queued"}) }));)");
  EXPECT_EQ(build_token_merging_event_script("qiv-video-desktop-download", "T", Json(3)),
            R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-download", { detail: Object.assign({ token: "T" }, {}) }));)");

  Json state = Json::object();
  state["href"] = "https://x/</script>\"";
  state["dark"] = true;
  state["token"] = "T";
  EXPECT_EQ(build_content_state_script(state),
            R"(window.dispatchEvent(new CustomEvent('qiv-video-desktop-content-state', { detail: {"dark":true,"href":"https://x/</script>\"","token":"T"} }));)");
}

}  // namespace
}  // namespace qiv
