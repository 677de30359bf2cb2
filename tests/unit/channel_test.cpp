// The channel's pure pieces: reading action URLs and writing page-event scripts.
#include <gtest/gtest.h>

#include "core/desktop_events.h"
#include "desktop_actions/gate.h"
#include "desktop_actions/query.h"
#include "desktop_download/records.h"
#include "features/desktop_appearance.h"
#include "policy/desktop_dispatch.h"
#include "tests/unit/admitted_action.h"

namespace qiv {
namespace {

using download::build_download_event_script;

// A failed parse is recorded without stopping the test, and the caller goes on with about:blank,
// so it always holds a usable Url. The fallback is an ordinary argument and is therefore parsed on
// every call, not just after a failure.
Url url_of(const std::string& text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(*Url::parse("about:blank"));
}

// The gate's reading of shape and keys, for a kind that refuses a port and one that ignores it.
TEST(ActionQuery, KindShapeAndQueryRules) {
  const std::string_view keys[] = {"token", "dark"};
  const ViewSet all{View::Main, View::Chrome, View::Sidebar};
  // The two rows share their keys and views and differ only in the port rule, so a URL that one
  // reads and the other refuses, such as content-ready:8080, was decided by its port alone.
  const ActionRow any_port{"content-ready", keys, {}, all, PortRule::Ignored, "", Admission::Token};
  const ActionRow no_port{"content-ready", keys, {}, all, PortRule::Refused, "", Admission::Token};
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
  // Values are decoded after the split: %74oken becomes token, the empty piece in && is skipped,
  // and a+b%2Bc gives "a b+c", because a plus is a space and %2B a real plus. Only the first =
  // separates, so dark=x=y holds "x=y". A key given twice or not in the row's list fails the whole
  // read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Url url = url_of(c.url);
    EXPECT_EQ(read_action_query(any_port, canonical_request(url)).ok(), c.any_port);
    auto parsed = read_action_query(no_port, canonical_request(url));
    // The result is turned into an optional so that a failed read equals nullopt, while an empty
    // but valid query still equals an empty ActionQuery.
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, c.parsed);
  }
}

TEST(ActionQuery, TokenMustMatchTheSendersTokenExactly) {
  // The tokens must differ, or the rows that send the other view's token would prove nothing. The
  // row ending in dee departs from the first token only in its last character, so matching a
  // prefix is not enough.
  ActionTokens tokens{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
  const Url document = url_of("https://qiv.test/");
  struct Case {
    View sender;
    std::string query;
    bool ok;
  } cases[] = {
      {View::Chrome, "token=" + tokens.local, true},
      {View::Chrome, "token=" + tokens.content, false},
      {View::Chrome, "token=0123456789abcdef0123456789abcdee", false},
      {View::Chrome, "token=", false},
      {View::Chrome, "", false},
      {View::Main, "token=" + tokens.content, true},
      {View::Main, "token=" + tokens.local, false},
      {View::Main, "token=", false},
      {View::Main, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(view_label(c.sender)) + " " + c.query);
    // With the key the kind requires, so that only the token decides.
    Url action = url_of("qiv-video-action://content-ready?dark=true&" + c.query);
    // With an empty query the URL ends in "dark=true&"; the empty last piece is skipped, so the
    // refusal comes from the missing token and not from a malformed query.
    EXPECT_EQ(admit_action(c.sender, document, canonical_request(action), tokens).ok(), c.ok);
  }
}

TEST(ActionQuery, EnumeratedValuesAreExactWords) {
  EXPECT_EQ(parse_bool_param("true"), true);
  EXPECT_EQ(parse_bool_param("false"), false);
  for (const char* bad : {"True", "TRUE", " true", "1", ""}) {
    EXPECT_EQ(parse_bool_param(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_optional_bool(std::string_view(bad)), std::nullopt) << bad;
  }
  // An absent value and a malformed one both give nullopt, so the result alone does not tell them
  // apart.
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
  // The token is set before ok, yet ok is printed first: object keys come out in sorted order,
  // which makes the exact text predictable.
  EXPECT_EQ(build_event_script("qiv-video-desktop-reset", detail),
            R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-reset", { detail: {"ok":false,"token":"T"} }));)");

  Json record = Json::object();
  record["state"] = "queued";
  record["id"] = "d1";
  // The token is not part of the record; the script merges both in the page. Object.assign copies
  // the record last, so a token key inside the record would replace the one given here.
  EXPECT_EQ(build_download_event_script("T", record),
            R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-download", { detail: Object.assign({ token: "T" }, {"id":"d1","state":"queued"}) }));)");
  // A record that is not an object is sent as {}, so the event still goes out and carries its
  // token.
  EXPECT_EQ(build_download_event_script("T", Json(3)),
            R"(window.dispatchEvent(new CustomEvent("qiv-video-desktop-download", { detail: Object.assign({ token: "T" }, {}) }));)");

  Json state = Json::object();
  state["href"] = "https://x/</script>\"";
  state["dark"] = true;
  state["token"] = "T";
  // The quote inside href is escaped while the slash and the angle brackets stay as they are. This
  // script puts the event name in single quotes, unlike the other two forms.
  EXPECT_EQ(build_content_state_script(state),
            R"(window.dispatchEvent(new CustomEvent('qiv-video-desktop-content-state', { detail: {"dark":true,"href":"https://x/</script>\"","token":"T"} }));)");
}

}  // namespace
}  // namespace qiv
