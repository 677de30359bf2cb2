// Action URLs and the gate: the page-side forms, the token swap, and which view, document and
// token let an action through to the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop_actions/gate.h"
#include "policy/desktop_dispatch.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/bridge_harness.h"

namespace qiv {
namespace {

using namespace bridge_test;

TEST(ActionUrl, TurnsThePageSideFormsIntoTheCanonicalForm) {
  // `action` is the expected canonical URL, or nothing when the input is no action URL. Pairs are
  // decoded and written again, so `x=%20y` comes out as `x=+y`, empty pairs such as `&&` vanish,
  // and the kind moves from its key to the host.
  struct Case {
    std::string url;
    std::optional<std::string> action;
    // An accepted id has 1 to 16 lowercase hex digits as far as the rows show: 16 pass, 17 do not,
    // nor does "0A". The shape is checked after decoding, so `1%26token%3DT`, which decodes to
    // "1&token=T", cannot slip a pair in.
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
      // The canonical form is read as it is, an id among its keys.
      {"qiv-video-action://local-ready?token=T", "qiv-video-action://local-ready?token=T"},
      {"qiv-video-action://local-ready?token=T&__qiv_id=7",
       "qiv-video-action://local-ready?token=T&__qiv_id=7"},
      {"qiv-video-action:local-ready", "qiv-video-action:local-ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto action = read_action_url(url_of(c.url));
    // Fatal on a mismatch, because the lines below read the expected URL whenever an action came
    // back.
    ASSERT_EQ(action.has_value(), c.action.has_value());
    if (action) {
      // For input already in canonical form this demands the same text back, even with `__qiv_id`
      // among its keys; the id is taken out of the page-side forms only.
      EXPECT_EQ(action->url.href(), *c.action);
      // The pairs are those of the canonical URL, decoded once.
      EXPECT_EQ(action->pairs, form_urlencoded_parse(action->url.query().value_or("")));
      // Rows without an id expect the empty string, which is the field's default in the table.
      EXPECT_EQ(action->answer_id, c.answer_id);
    }
  }
}

// Every kind of the vocabulary, from every view, on each kind of document, with each token.
TEST(Gate, AdmitsLocalViewsWithTheLocalTokenAndContentKindsOfMainOnThePublicOrigin) {
  // The gate gets its tokens as an argument, so this test needs no application.
  const ActionTokens tokens{LOCAL_TOKEN, CONTENT_TOKEN};
  // What "main" may send, stated apart from the vocabulary: a frame that learnt the content
  // token could send these and nothing else.
  const std::set<std::string_view> main_kinds = {
      "download",      "page-error",    "content-menu",    "context-menu",     "content-ready",
      "content-state", "chrome-command", "network-failure", "desktop-shortcut", "content-fullscreen"};
  // Taken from the table itself, so a kind added there is tried here without a change. If "main"
  // may send it, the separate list above has to name it too, or the test fails.
  std::vector<std::string> kinds;
  for (const auto& row : action_rows()) kinds.emplace_back(row.kind);
  // Stands for a kind with no row: the lookup below gives null, and each use of the row has to
  // allow for that.
  kinds.push_back("no-such-kind");

  // `UserCenter` is a real page of another origin than the public one, and `None` stands for a
  // sender whose document is unknown.
  enum class Doc { Public, UserCenter, None };
  // "twice" repeats the right content token, so it must fail for the repetition alone. "local"
  // from "main" and "content" from a local view are right tokens in the wrong hands.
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
    const ActionRow* row = find_action_row(kind);
    for (View sender : ALL_VIEWS) {
      for (Doc doc : {Doc::Public, Doc::UserCenter, Doc::None}) {
        for (const auto& token : token_forms) {
          // Each key the kind requires, with a value; the command login for chrome-command.
          std::string query = token.query;
          // A kind without a row adds no keys. With the "missing" token form the query starts with
          // "&", which parsing drops as an empty pair. For `chrome-command` the value has to be
          // "login", as any other command from "main" would be refused for its command and hide
          // the result being tested.
          for (auto key : row ? row->required : std::span<const std::string_view>{})
            query += "&" + std::string(key) + "=" + (key == "command" ? "login" : "1");
          Url action = url_of("qiv-video-action://" + kind + "?" + query);
          std::optional<Url> document;
          // Has a path and a query, so admission has to rest on the origin and not on a match with
          // the root URL.
          if (doc == Doc::Public) document = url_of(ROOT + "watch?v=1");
          if (doc == Doc::UserCenter) document = url_of(USER_CENTER + "/");
          SCOPED_TRACE(kind + " from " + std::string(view_label(sender)) + " with " + token.name +
                       " token, doc " + std::to_string(int(doc)));

          bool token_kind = row && row->admission == Admission::Token;
          // Does not consult the row: the expectation for "main" comes from the list in this test.
          // A change to the table that opened another kind to "main" would therefore fail here
          // instead of changing the expectation with it.
          bool expect_main = sender == View::Main && doc == Doc::Public && main_kinds.contains(kind) &&
                             std::string(token.name) == "content";
          // For local views the table's own senders are the expectation, and the document plays no
          // part: the result must be the same for all three documents.
          bool expect_local = is_local_view(sender) && token_kind && row->senders.has(sender) &&
                              std::string(token.name) == "local";
          auto admitted = admit_action(sender, document, canonical_request(action), tokens);
          if (!expect_local && !expect_main) {
            // Covers the greater part of the combinations; the reasons for refusal are left to the
            // next test.
            EXPECT_FALSE(admitted);
            continue;
          }
          ASSERT_TRUE(admitted);
          // The row, the sender and the pairs as a checked query.
          EXPECT_EQ(admitted->row, row);
          EXPECT_EQ(admitted->sender, sender);
          // The query can be read without a check because the URL above is built with a "?" even
          // when no pairs follow.
          auto pairs = form_urlencoded_parse(*action.query());
          // The token stays among the pairs that are passed on; the gate checks it but does not
          // remove it.
          EXPECT_EQ(admitted->query, ActionQuery(pairs.begin(), pairs.end()));
        }
      }
    }
  }
}

// Each refusal is named; only those of who sent what are traced for "main".
TEST(Gate, NamesWhyItRefuses) {
  const ActionTokens tokens{LOCAL_TOKEN, CONTENT_TOKEN};
  const std::string content = "token=" + CONTENT_TOKEN;
  const std::string local = "token=" + LOCAL_TOKEN;
  // An empty `refusal` means the action is admitted. Some rows break two rules and so fix the
  // order of the checks: `page-error` without a document, from the user center or with the local
  // token also lacks `status`, yet the refusal names the document, the origin or the token and not
  // the missing key.
  struct Case {
    View sender;
    std::optional<std::string> document;
    std::string url;
    std::optional<ActionRefusal> refusal;
  } cases[] = {
      {View::Main, ROOT, "qiv-video-action://page-error?" + content + "&status=500", std::nullopt},
      {View::Main, std::nullopt, "qiv-video-action://page-error?" + content, ActionRefusal::NoDocument},
      {View::Main, USER_CENTER + "/", "qiv-video-action://page-error?" + content,
       ActionRefusal::NotPublicOrigin},
      {View::Main, ROOT, "qiv-video-action://settings?" + content, ActionRefusal::SenderNotAllowed},
      {View::Main, ROOT, "qiv-video-action://auth-ack?" + content, ActionRefusal::UnknownKind},
      {View::Main, ROOT, "qiv-video-action://page-error?" + local, ActionRefusal::BadToken},
      {View::Main, ROOT, "qiv-video-action://chrome-command?" + content + "&command=back",
       ActionRefusal::CommandNotAllowed},
      {View::Main, ROOT, "qiv-video-action://page-error/x?" + content + "&status=500",
       ActionRefusal::BadShape},
      {View::Main, ROOT, "qiv-video-action://page-error:1?" + content + "&status=500",
       ActionRefusal::BadShape},
      {View::Main, ROOT, "qiv-video-action://page-error?" + content + "&status=500&x=1",
       ActionRefusal::UnknownKey},
      {View::Main, ROOT, "qiv-video-action://page-error?" + content + "&status=500&__qiv_id=7",
       ActionRefusal::UnknownKey},
      {View::Main, ROOT, "qiv-video-action://page-error?" + content + "&status=500&status=500",
       ActionRefusal::RepeatedKey},
      {View::Main, ROOT, "qiv-video-action://page-error?" + content, ActionRefusal::MissingKey},
      {View::Chrome, std::nullopt, "qiv-video-action://cancel?" + local + "&id=d1", std::nullopt},
      {View::Chrome, std::nullopt, "qiv-video-action://cancel?" + local, ActionRefusal::MissingKey},
      {View::Chrome, std::nullopt, "qiv-video-action://page-error?" + local + "&status=500",
       ActionRefusal::SenderNotAllowed},
      {View::Sidebar, std::nullopt, "qiv-video-action://app-update?" + local + "&command=check",
       ActionRefusal::SenderNotAllowed},
      {View::Chrome, std::nullopt, "qiv-video-action://other?" + local, ActionRefusal::UnknownKind},
      {View::Chrome, std::nullopt, "qiv-video-action:?" + local, ActionRefusal::NotAnAction},
      {View::Chrome, std::nullopt, "qiv-video-action://cancel?" + content + "&id=d1",
       ActionRefusal::BadToken},
      // A port where the kind ignores one.
      {View::Chrome, std::nullopt, "qiv-video-action://cancel:1?" + local + "&id=d1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<Url> document;
    if (c.document) document = url_of(*c.document);
    // The URLs are taken as canonical, without the page-side step that removes an id, which is why
    // `__qiv_id` counts as an unknown key here.
    auto decision = admit_action(c.sender, document, canonical_request(url_of(c.url)), tokens);
    EXPECT_EQ(decision.ok(), !c.refusal);
    // The error is read only after a refusal; an admitted action has none to read.
    if (!decision.ok()) {
      EXPECT_EQ(std::optional(decision.error()), c.refusal);
    }
  }
  // These four concern the form of an action whose sender was entitled to send it, and they leave
  // no trace.
  for (auto form : {ActionRefusal::BadShape, ActionRefusal::UnknownKey, ActionRefusal::RepeatedKey,
                    ActionRefusal::MissingKey})
    EXPECT_FALSE(is_traced_refusal(form));
  // These concern the sender, its document, its token or what it asked for. A new refusal reason
  // has to be placed in one of the two groups here, or its tracing goes untested.
  for (auto who : {ActionRefusal::NoDocument, ActionRefusal::NotPublicOrigin, ActionRefusal::BadToken,
                   ActionRefusal::UnknownKind, ActionRefusal::SenderNotAllowed,
                   ActionRefusal::CommandNotAllowed, ActionRefusal::NotAnAction})
    EXPECT_TRUE(is_traced_refusal(who));
}

TEST(Gate, LetsMainSendOnlyTheLoginCommand) {
  const ActionTokens tokens{LOCAL_TOKEN, CONTENT_TOKEN};
  auto document = std::optional<Url>(url_of(ROOT));
  // `target` is accepted beside the command, so the limit lies on the command's value and not on
  // its being alone. The value must be exactly "login": "Login" is refused, and so is the right
  // command given twice.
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
    EXPECT_EQ(admit_action(View::Main, document, canonical_request(action), tokens).ok(), c.admitted);
  }
}

TEST(Gate, KeepsThePairsDecodedOnceAndTheAnswerId) {
  const ActionTokens tokens{LOCAL_TOKEN, CONTENT_TOKEN};
  Url action = url_of("qiv-video-action://download?url=https%3A%2F%2Fqiv.test%2Fv.mp4&token=" +
                      CONTENT_TOKEN + "&filename=a+b.mp4");
  auto admitted = admit_action(View::Main, url_of(ROOT), canonical_request(action), tokens);
  ASSERT_TRUE(admitted);
  ActionQuery expected = {{"url", "https://qiv.test/v.mp4"}, {"token", CONTENT_TOKEN},
                          {"filename", "a b.mp4"}};
  EXPECT_EQ(admitted->query, expected);
  // An action in canonical form has no answer id, so there is nothing by which a page could be
  // answered.
  EXPECT_EQ(admitted->answer_id, "");

  // The page-side form hands on the pairs it decoded, without the action key, and its id.
  auto request = read_action_url(url_of(
      "https://qiv-video.localhost/?__qiv_action=download&url=https%3A%2F%2Fqiv.test%2Fv.mp4"
      "&token=" + CONTENT_TOKEN + "&filename=a+b.mp4&__qiv_id=5"));
  ASSERT_TRUE(request);
  // The request is moved into the gate and must not be used after this line; what it held is then
  // read from the admitted action.
  auto from_page = admit_action(View::Main, url_of(ROOT), std::move(*request), tokens);
  ASSERT_TRUE(from_page);
  // The same expected pairs as for the canonical form, so a handler cannot tell from the query
  // which way the action came. A leftover `__qiv_action` or `__qiv_id` would show up here as an
  // extra pair.
  EXPECT_EQ(from_page->query, expected);
  EXPECT_EQ(from_page->row, find_action_row("download"));
  EXPECT_EQ(from_page->answer_id, "5");
}

// The document that sent the action counts, as committed: not a load that has only started.
TEST(Gate, DecidesOnTheCommittedDocumentOfTheSender) {
  BridgeHarness h;
  h.show_public_page();
  const std::string action = "https://qiv-video.localhost/?__qiv_action=download&token=" +
                             CONTENT_TOKEN + "&url=" + ROOT + "v.mp4";
  // The source, when there is one, decides over the view's current URL: a public source passes
  // while the view already reports another address, and a foreign source fails while the view
  // reports the public root. Only an empty source makes the current URL count.
  struct Case {
    const char* name;
    std::string current;  // what the view reports as its URL
    std::string source;   // the document that started the navigation
    // Compared with the number of open save dialogs, so 1 also rules out that the action is
    // dispatched twice.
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
    // The harness showed a finished public page once, before the loop; the cases change only the
    // address the view reports.
    h.view("main").set_current_url(c.current);
    // False in each case, accepted or not, so the dialog count below is what tells them apart.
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
    // The source is the public root, so the check of the origin passes and the token alone
    // decides. The local token is no better than a wrong one here, because "main" has to present
    // the content token.
    EXPECT_FALSE(h.view("main").navigate(
        "https://qiv-video.localhost/?__qiv_action=download&token=" + token + "&url=" + ROOT + "v.mp4",
        {.source_url = ROOT, .in_frame = true}));
  }
  // Checked once after both attempts: a dialog opened by either of them would still be in the
  // list.
  EXPECT_TRUE(h.app().dialog_requests.empty());
  // The refused navigation also leaves the page in place; the view must not have moved to the
  // action URL.
  EXPECT_EQ(h.view("main").current_url(), ROOT);
}

TEST(Gate, DropsEverythingFromMainBeforeItsFirstLoad) {
  BridgeHarness h;
  // Sets the reported address without a load, unlike `show_public_page`, which navigates and
  // finishes. Source, token and URL are those of an accepted download, so the missing first load
  // is the one thing that can stop it.
  h.view("main").set_current_url(ROOT);
  EXPECT_FALSE(h.view("main").navigate("https://qiv-video.localhost/?__qiv_action=download&token=" +
                                           CONTENT_TOKEN + "&url=" + ROOT + "v.mp4",
                                       {.source_url = ROOT}));
  // The false return above would be the same for an accepted action; the empty list is what proves
  // that this one was dropped.
  EXPECT_TRUE(h.app().dialog_requests.empty());
}

}  // namespace
}  // namespace qiv
