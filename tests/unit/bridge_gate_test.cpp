// Action URLs and the gate: the page-side forms, the token swap, and which view, document and
// token let an action through to the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_dispatch.h"
#include "desktop_actions/gate.h"
#include "tests/unit/bridge_harness.h"

namespace qiv {
namespace {

using namespace bridge_test;

TEST(ActionUrl, TurnsThePageSideFormsIntoTheCanonicalForm) {
  struct Case {
    std::string url;
    std::optional<std::string> action;
    std::string answer_id = "";
  } cases[] = {
      {"https://qiv-video.localhost/?__qiv_action=local-ready&token=T",
       "qiv-video-action://local-ready?token=T"},
      {"qiv-video://localhost/?__qiv_action=local-ready&token=T",
       "qiv-video-action://local-ready?token=T"},
      {"https://qiv-video.localhost:443/?__qiv_action=local-ready", "qiv-video-action://local-ready?"},
      {"https://qiv-video.localhost/?token=T&__qiv_action=download&url=a+b&x=%20y",
       "qiv-video-action://download?token=T&url=a+b&x=+y"},
      {"https://qiv-video.localhost/?__qiv_action=local%2Dready&&token=T&",
       "qiv-video-action://local-ready?token=T"},
      {"https://qiv-video.localhost/?__qiv_action=download&url=https%3A%2F%2Fx%2F%3Fa%3D1",
       "qiv-video-action://download?url=https%3A%2F%2Fx%2F%3Fa%3D1"},
      // The page's answer id is taken out, for any kind; it reaches neither gate nor handler.
      {"https://qiv-video.localhost/?__qiv_action=content-ready&token=T&__qiv_id=0a1b2c3d4e5f6789",
       "qiv-video-action://content-ready?token=T", "0a1b2c3d4e5f6789"},
      {"qiv-video://localhost/?__qiv_id=7&__qiv_action=cancel&id=d1", "qiv-video-action://cancel?id=d1",
       "7"},
      // An id of another shape, or two, and the action is none.
      {"https://qiv-video.localhost/?__qiv_action=local-ready&__qiv_id=", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=local-ready&__qiv_id=0A", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=local-ready&__qiv_id=0123456789abcdef0", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=local-ready&__qiv_id=1%26token%3DT", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=local-ready&__qiv_id=1&__qiv_id=1", std::nullopt},
      // Not action URLs.
      {"https://qiv-video.localhost:8443/?__qiv_action=local-ready", std::nullopt},
      {"https://user@qiv-video.localhost/?__qiv_action=local-ready", std::nullopt},
      {"http://qiv-video.localhost/?__qiv_action=local-ready", std::nullopt},
      {"qiv-video://localhost:1/?__qiv_action=local-ready", std::nullopt},
      {"qiv-video://LOCALHOST/?__qiv_action=local-ready", std::nullopt},
      {"qiv-video://elsewhere/?__qiv_action=local-ready", std::nullopt},
      {"https://qiv-video.localhost/x?__qiv_action=local-ready", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=local-ready#", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=local-ready#top", std::nullopt},
      {"https://qiv-video.localhost/?token=T", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=a&__qiv_action=a", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=Local-ready", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=local_ready", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=local-ready2", std::nullopt},
      {"https://qiv-video.localhost/?__qiv_action=r%C3%A9", std::nullopt},
      {ROOT + "?__qiv_action=local-ready", std::nullopt},
      {"qiv-video-action://local-ready?token=T", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto action = to_action_request(url_of(c.url));
    ASSERT_EQ(action.has_value(), c.action.has_value());
    if (action) {
      EXPECT_EQ(action->url.href(), *c.action);
      // The pairs are those of the canonical URL, decoded once.
      EXPECT_EQ(action->pairs, form_urlencoded_parse(action->url.query().value_or("")));
      EXPECT_EQ(action->answer_id, c.answer_id);
    }
  }
}

// Every kind the dispatcher knows, from every view, on each kind of document, with each token.
TEST(Gate, AdmitsLocalViewsWithTheLocalTokenAndContentKindsOfMainOnThePublicOrigin) {
  const ActionTokens tokens{LOCAL_TOKEN, CONTENT_TOKEN};
  const std::vector<std::string> content_kinds = {
      "download",      "page-error",    "content-menu",    "context-menu",     "content-ready",
      "content-state", "chrome-command", "network-failure", "desktop-shortcut", "content-fullscreen"};
  std::vector<std::string> kinds;
  for (const auto& entry : action_kinds()) kinds.emplace_back(entry.kind);
  kinds.push_back("auth-ack");  // no action kind: never admitted from "main"

  enum class Doc { Public, UserCenter, None };
  struct Token {
    const char* name;
    std::string query;
  } token_forms[] = {
      {"content", "token=" + CONTENT_TOKEN},
      {"local", "token=" + LOCAL_TOKEN},
      {"missing", ""},
      {"twice", "token=" + CONTENT_TOKEN + "&token=" + CONTENT_TOKEN},
  };
  for (const auto& kind : kinds) {
    for (std::string sender : {"main", "desktop-chrome", "desktop-sidebar", "other"}) {
      for (Doc doc : {Doc::Public, Doc::UserCenter, Doc::None}) {
        for (const auto& token : token_forms) {
          std::string query = token.query;
          if (kind == "chrome-command") query += "&command=login";
          Url action = url_of("qiv-video-action://" + kind + "?" + query + "&x=1");
          std::optional<Url> document;
          if (doc == Doc::Public) document = url_of(ROOT + "watch?v=1");
          if (doc == Doc::UserCenter) document = url_of(USER_CENTER + "/");
          SCOPED_TRACE(kind + " from " + sender + " with " + token.name + " token, doc " +
                       std::to_string(int(doc)));

          bool local = sender == "desktop-chrome" || sender == "desktop-sidebar";
          bool content_kind = std::find(content_kinds.begin(), content_kinds.end(), kind) !=
                              content_kinds.end();
          bool expect_main = sender == "main" && doc == Doc::Public && content_kind &&
                             std::string(token.name) == "content";
          bool expect_local = local && std::string(token.name) == "local";
          auto admitted = admit_action(sender, document, action_request_of(action), tokens);
          if (!expect_local && !expect_main) {
            EXPECT_FALSE(admitted);
            continue;
          }
          ASSERT_TRUE(admitted);
          // The URL goes on unchanged, with its pairs decoded once, in order.
          EXPECT_EQ(admitted->url.href(), action.href());
          EXPECT_EQ(admitted->pairs, form_urlencoded_parse(*action.query()));
        }
      }
    }
  }
}

TEST(Gate, LetsMainSendOnlyTheLoginCommand) {
  const ActionTokens tokens{LOCAL_TOKEN, CONTENT_TOKEN};
  auto document = std::optional<Url>(url_of(ROOT));
  struct Case {
    std::string query;
    bool admitted;
  } cases[] = {
      {"&command=login&target=/watch", true},
      {"&command=back", false},
      {"", false},
      {"&command=login&command=login", false},
      {"&command=Login", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Url action = url_of("qiv-video-action://chrome-command?token=" + CONTENT_TOKEN + c.query);
    EXPECT_EQ(admit_action("main", document, action_request_of(action), tokens).has_value(), c.admitted);
  }
}

TEST(Gate, KeepsThePairsInOrderDecodedOnce) {
  const ActionTokens tokens{LOCAL_TOKEN, CONTENT_TOKEN};
  Url action = url_of("qiv-video-action://download?url=https%3A%2F%2Fqiv.test%2Fv.mp4&token=" +
                      CONTENT_TOKEN + "&filename=a+b.mp4");
  auto admitted = admit_action("main", url_of(ROOT), action_request_of(action), tokens);
  ASSERT_TRUE(admitted);
  FormPairs expected = {{"url", "https://qiv.test/v.mp4"}, {"token", CONTENT_TOKEN},
                        {"filename", "a b.mp4"}};
  EXPECT_EQ(admitted->pairs, expected);

  // The page-side form hands on the pairs it decoded, without the action key.
  auto request = to_action_request(url_of(
      "https://qiv-video.localhost/?__qiv_action=download&url=https%3A%2F%2Fqiv.test%2Fv.mp4"
      "&token=" + CONTENT_TOKEN + "&filename=a+b.mp4"));
  ASSERT_TRUE(request);
  auto from_page = admit_action("main", url_of(ROOT), std::move(*request), tokens);
  ASSERT_TRUE(from_page);
  EXPECT_EQ(from_page->pairs, expected);
  EXPECT_EQ(from_page->url.href(), admitted->url.href());
}

// The document that sent the action counts, as committed: not a load that has only started.
TEST(Gate, DecidesOnTheCommittedDocumentOfTheSender) {
  BridgeHarness h;
  h.show_public_page();
  const std::string action = "https://qiv-video.localhost/?__qiv_action=download&token=" +
                             CONTENT_TOKEN + "&url=" + ROOT + "v.mp4";
  struct Case {
    const char* name;
    std::string current;  // what the view reports as its URL
    std::string source;   // the document that started the navigation
    int dispatched;
  } cases[] = {
      {"committed public page", ROOT, ROOT + "watch", 1},
      {"provisional load elsewhere", "https://elsewhere.example/", ROOT + "watch", 1},
      {"sent by a page elsewhere", ROOT, "https://elsewhere.example/", 0},
      {"sent by the user-center page", ROOT, USER_CENTER + "/", 0},
      {"no source: the current page", ROOT, "", 1},
      {"no source, current page elsewhere", USER_CENTER + "/", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.view("main").set_current_url(c.current);
    EXPECT_FALSE(h.view("main").navigate(action, {.source_url = c.source}));
    // A dispatched download opens main's save dialog; it is closed again for the next case.
    EXPECT_EQ(h.app().open_save_dialogs(), static_cast<size_t>(c.dispatched));
    while (h.app().open_save_dialogs() > 0) h.app().answer_save_dialog(std::nullopt);
  }
}

// A frame cannot be told from the page: what keeps a frame of another origin out is the token
// it cannot know.
TEST(Gate, DropsAnActionWithoutTheContentTokenFromAFrame) {
  BridgeHarness h;
  h.show_public_page();
  for (const std::string& token : {std::string("0123456789abcdef0123456789abcdef"), LOCAL_TOKEN}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(h.view("main").navigate(
        "https://qiv-video.localhost/?__qiv_action=download&token=" + token + "&url=" + ROOT + "v.mp4",
        {.source_url = ROOT, .in_frame = true}));
  }
  EXPECT_TRUE(h.app().dialog_requests.empty());
  EXPECT_EQ(h.view("main").current_url(), ROOT);
}

TEST(Gate, DropsEverythingFromMainBeforeItsFirstLoad) {
  BridgeHarness h;
  h.view("main").set_current_url(ROOT);
  EXPECT_FALSE(h.view("main").navigate("https://qiv-video.localhost/?__qiv_action=download&token=" +
                                           CONTENT_TOKEN + "&url=" + ROOT + "v.mp4",
                                       {.source_url = ROOT}));
  EXPECT_TRUE(h.app().dialog_requests.empty());
}

}  // namespace
}  // namespace qiv
