// The action dispatcher: the checks every kind shares, the dispatcher's own kinds and their
// replies, and the table itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "desktop_actions/gate.h"
#include "features/network_diagnostics.h"
#include "policy/desktop_dispatch.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/bridge_harness.h"
#include "tests/unit/diagnosis_fake.h"
#include "tests/unit/feature_app.h"

namespace qiv {
namespace {

using namespace bridge_test;

// Records what the handlers start, from any thread.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(call));
  }
  // Hands over the calls collected so far and leaves the list empty in one locked step, so a call
  // added from another thread lands either in this result or in the next one, never in both.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(list, {});
  }
};

// Runs actions against the bridge harness and gathers their effects from three places: `calls` for
// the diagnosis, the application's dialogs and revealed paths together with the cancel flag for
// downloads, and the toolbar's scripts for settings replies. Each helper that reads one of these
// also resets it, which lets one fixture serve a whole table of cases.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One download active and one completed in this run, for cancel and reveal to find.
    h.downloads().active.with_locked([](auto& map) { map["abc"] = ActiveDownload{}; });
    auto done = dir.path() / "done.mp4";
    std::ofstream(done) << "x";
    // The id holds a space, so finding it depends on form decoding: `id=a+b` in a query becomes "a
    // b" and matches this entry, while `id=ab` matches nothing.
    h.downloads().completed.with_locked([&](auto& map) { map["a b"] = done; });
    h.show_public_page();
    // Setup may have put scripts in the toolbar; they must not be taken for the reply to the first
    // action.
    h.view("desktop-chrome").scripts.clear();
    // The diagnosis starts (its task is recorded, not run) and is free again at once.
    FakeDiagnosis::install(h.app(), [this](std::function<void()>) {
      calls.add("diagnose");
      network_diagnostics_state(h.app()).busy.store(false);
    });
  }

  // Through the gate, as the sender's navigation hands it over; "main" shows a public page.
  void dispatch(const std::string& sender, const std::string& url) {
    // The URL is already in canonical form here, so the page-side rewriting is not involved. The
    // source is the public root for whichever view sends, which satisfies the gate's demand on the
    // document of "main".
    dispatch_action_from_webview(h.app(), h.view(sender), canonical_request(url_of(url)),
                                 {.source_url = ROOT});
  }

  // What reached the download manager: a save dialog (answered with no place), a cancel flag
  // or a reveal; `reveal` waits for the reveal, which runs off the main thread.
  void take_download_calls(bool reveal) {
    auto& app = h.app();
    // Only the suggested name is recorded. A download whose URL ends in `w.mp4` and that gives no
    // filename is therefore expected as "download:w.mp4", the name taken from the URL.
    for (const auto& request : app.dialog_requests) calls.add("download:" + request.suggested_name);
    app.dialog_requests.clear();
    while (app.open_save_dialogs() > 0) app.answer_save_dialog(std::nullopt);
    // The handle is copied out under the lock but still refers to the flag of the map entry, which
    // must stay in the map under "abc" for `at` to succeed.
    auto cancel = h.downloads().active.with_locked([](auto& map) { return map.at("abc").cancel; });
    // Reads and resets the flag in one step; a flag left set would be reported again as a cancel
    // in the next case.
    if (cancel->exchange(false)) calls.add("cancel:abc");
    // The wait is asked for only where a reveal is expected. In the other cases the condition
    // would not come true and each of them would run into the time limit.
    if (reveal) EXPECT_TRUE(app.run_until([&] { return !app.revealed_paths.empty(); }));
    for (const auto& path : app.revealed_paths) calls.add("reveal:" + path.filename().string());
    app.revealed_paths.clear();
  }

  // Declared before the harness and so destroyed after it: the folder with `done.mp4` outlives the
  // application whose download state names that file.
  TempDir dir;
  BridgeHarness h;
  Calls calls;

  // Whether the toolbar got the settings reply since the last look.
  bool settings_replied() {
    // The search is for the reply's id alone, so a failed save counts as a reply as much as a
    // successful one. The scripts are cleared whatever they held, which keeps one case's reply out
    // of the next.
    auto& scripts = h.view("desktop-chrome").scripts;
    bool replied = std::any_of(scripts.begin(), scripts.end(), [](const std::string& s) {
      return s.find("\"id\":\"settings\"") != std::string::npos;
    });
    scripts.clear();
    return replied;
  }
};

// `T` is the token pair a local view must send and `C` the one "main" must send. Joining `T` to
// itself with "&" gives a right token twice, which is refused as a repeated key.
const std::string T = "token=" + LOCAL_TOKEN;
const std::string C = "token=" + CONTENT_TOKEN;
const std::string A = "qiv-video-action://";

// Each row lists its complete effects, so an empty list demands that no dialog, cancel, reveal,
// diagnosis or settings reply was seen, not just that one handler stayed quiet.
TEST_F(DispatchTest, AppliesTheSharedChecksBeforeAnyHandler) {
  // These values equal the default settings (4 threads, 2 files, 5 retries, resume on), so the
  // rows that save them leave the settings in force as they were for the rows after them.
  const std::string settings = A + "settings?" + T + "&threads=4&concurrentFiles=2&retries=5&resume=true";
  // "main" sends with the content token.
  const std::string main_settings = A + "settings?" + C + "&threads=4&concurrentFiles=2&retries=5&resume=true";
  // `calls` uses the words the helpers record. One row's token is the local one without its first
  // character and with "0" at the end: still 32 characters from the same set, so it is refused for
  // its value and not for its length.
  struct Case {
    std::string sender;
    std::string url;
    std::vector<std::string> calls;
  } cases[] = {
      {"desktop-chrome", A + "diagnose-network?" + T, {"diagnose"}},
      {"desktop-sidebar", A + "diagnose-network/?" + T, {"diagnose"}},
      {"main", A + "diagnose-network?" + C, {}},
      {"desktop-chrome", A + "diagnose-network?" + T + "&trigger=manual", {}},
      {"desktop-chrome", A + "diagnose-network:8080?" + T, {}},
      {"desktop-chrome", A + "diagnose-network?" + T + "&" + T, {}},
      {"desktop-chrome", A + "diagnose-network?token=" + CONTENT_TOKEN, {}},
      {"desktop-chrome", A + "diagnose-network?token=" + LOCAL_TOKEN.substr(1) + "0", {}},
      {"desktop-chrome", A + "diagnose-network", {}},
      {"desktop-chrome", A + "diagnose-network?" + T + "#", {}},
      {"desktop-chrome", A + "diagnose-network/x?" + T, {}},
      {"desktop-chrome", A + "u:p@diagnose-network?" + T, {}},
      {"desktop-chrome", "https://diagnose-network/?" + T, {}},
      // Kinds that allow a port.
      {"desktop-sidebar", A + "cancel?" + T + "&id=abc", {"cancel:abc"}},
      {"desktop-sidebar", A + "cancel:9?" + T + "&id=abc", {"cancel:abc"}},
      {"desktop-sidebar", A + "cancel?" + T + "&id=abd", {}},
      {"desktop-sidebar", A + "cancel?" + T, {}},
      {"main", A + "cancel?" + C + "&id=abc", {}},
      {"desktop-chrome", A + "reveal?" + T + "&id=a+b", {"reveal:done.mp4"}},
      {"desktop-chrome", A + "reveal?" + T + "&id=ab", {}},
      {"desktop-chrome", A + "reveal?" + T + "&id=1&id=2", {}},
      {"main", A + "download?" + C + "&url=" + ROOT + "v.mp4&filename=v.mp4", {"download:v.mp4"}},
      {"desktop-sidebar", A + "download:1?" + T + "&url=" + ROOT + "w.mp4", {"download:w.mp4"}},
      {"desktop-sidebar", A + "download?" + T + "&url=x", {}},
      {"desktop-sidebar", A + "download?" + T + "&url=http://qiv.test/v.mp4", {}},
      {"desktop-chrome", A + "download?" + T, {}},
      {"desktop-chrome", A + "download?" + T + "&url=x&referrer=y", {}},
      {"desktop-chrome", settings, {"settings"}},
      {"desktop-sidebar", settings, {"settings"}},
      {"main", main_settings, {}},
      {"desktop-chrome", A + "settings?" + T + "&threads=4&extra=1", {}},
      // The update command: the toolbar only, with a command.
      {"desktop-sidebar", A + "app-update?" + T + "&command=check", {}},
      {"main", A + "app-update?" + C + "&command=check", {}},
      {"desktop-chrome", A + "app-update?" + T, {}},
      {"desktop-chrome", A + "app-update?" + T + "&command=Check", {}},
      // local-ready reaches no seam (its replays are tested with their modules); the toolbar's
      // replay holds the download settings in force.
      {"desktop-chrome", A + "local-ready?" + T, {"settings"}},
      {"desktop-sidebar", A + "local-ready?" + T, {}},
      {"desktop-chrome", A + "local-ready?" + T + "&x=", {}},
      {"desktop-chrome", A + "local-ready?" + T + "&" + T, {}},
      {"main", A + "local-ready?" + C, {}},
      // No such kinds: the acknowledgements never reach the dispatcher as actions.
      {"desktop-chrome", A + "auth-ack?" + T, {}},
      {"desktop-chrome", A + "nonexistent?" + T, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender + " " + c.url);
    dispatch(c.sender, c.url);
    // The expectation itself decides whether to wait for a reveal, which arrives from another
    // thread and could otherwise be missed.
    take_download_calls(std::find(c.calls.begin(), c.calls.end(), "reveal:done.mp4") != c.calls.end());
    auto seen = calls.take();
    // The settings reply is not recorded by a handler but found in the toolbar's scripts, so it is
    // added after the other calls.
    if (settings_replied()) seen.push_back("settings");
    EXPECT_EQ(seen, c.calls);
  }
}

TEST_F(DispatchTest, SavesSettingsAndRepliesInTheToolbar) {
  const std::string settings = A + "settings?" + T + "&threads=16&concurrentFiles=4&retries=0&resume=false";
  // Builds the whole script text, so the comparison covers the event name, the token and the order
  // of the JSON keys. "settings-failed" and "settings" differ only in the state word and in the
  // values that go with it.
  auto reply = [](const char* state, const char* values) {
    return "window.dispatchEvent(new CustomEvent(\"qiv-video-desktop-download\", { detail: "
           "Object.assign({ token: \"" + LOCAL_TOKEN + "\" }, {\"id\":\"settings\",\"settings\":" +
           values + ",\"state\":\"" + state + "\"}) }));";
  };
  // The keys come in alphabetical order with a version added, whatever their order in the query,
  // where threads came first.
  const char* saved = R"({"concurrentFiles":4,"resume":false,"retries":0,"threads":16,"version":1})";
  const char* defaults = R"({"concurrentFiles":2,"resume":true,"retries":5,"threads":4,"version":1})";
  auto& state = h.downloads();
  const auto good_path = state.settings_path;
  // The order of the rows matters. The failed save runs first, while the defaults are still in
  // force, and its reply must carry 4 threads; after the "saved" row the settings in force would
  // have 16.
  struct Case {
    const char* name;
    std::string sender;
    std::string url;
    bool writable;
    std::optional<std::string> reply;
  } cases[] = {
      {"the save failed: the settings in force", "desktop-chrome", settings, false,
       reply("settings-failed", defaults)},
      {"invalid values: no reply", "desktop-chrome",
       A + "settings?" + T + "&threads=99&concurrentFiles=2&retries=5&resume=true", true, std::nullopt},
      {"saved", "desktop-chrome", settings, true, reply("settings", saved)},
      {"from the sidebar, answered in the toolbar", "desktop-sidebar", settings, true,
       reply("settings", saved)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.view("desktop-chrome").scripts.clear();
    h.view("desktop-sidebar").scripts.clear();
    // The folder "missing" is not created, so the write has nowhere to go and the save fails. The
    // good path is set again for each writable row.
    state.settings_path = c.writable ? good_path : good_path.parent_path() / "missing" / "s.json";
    dispatch(c.sender, c.url);
    // Holds for the row sent from the sidebar too: the reply goes to the toolbar and not back to
    // the sender.
    EXPECT_TRUE(h.view("desktop-sidebar").scripts.empty());
    if (c.reply) {
      // Comparing the whole list also demands that there is just one script, so a second reply
      // would fail here.
      EXPECT_EQ(h.view("desktop-chrome").scripts, std::vector<std::string>{*c.reply});
    } else {
      EXPECT_TRUE(h.view("desktop-chrome").scripts.empty());
    }
  }
  // A save also takes effect in the running application: the slot limit follows concurrentFiles=4
  // from the last saved rows, where the default is 2. The next line reads the file back to show
  // that the same save reached the disk.
  EXPECT_EQ(state.slots->limit(), 4u);
  EXPECT_EQ(load_download_settings_file(good_path).threads, 16);
}

// The update command: exactly the token and one command word, on the canonical shape.
TEST_F(DispatchTest, TakesTheUpdateCommandOnlyInItsExactForm) {
  // The cancel command serves as the probe because its whole effect is a flag that can be read as
  // soon as the dispatch returns, with no task to wait for.
  auto& update = h.app().states().state<DesktopUpdateState>();
  // The first two rows show what may vary: the order of the two keys and a lone "/" after the
  // kind. The token of 32 "c" characters has the right length, so only its value can be at fault.
  struct Case {
    std::string url;
    bool cancelled;
  } cases[] = {
      {A + "app-update?" + T + "&command=cancel", true},
      {A + "app-update/?command=cancel&" + T, true},
      {A + "app-update?" + T + "&command=Cancel", false},
      {A + "app-update?" + T + "&command=cancel&x=1", false},
      {A + "app-update?" + T + "&command=cancel&command=cancel", false},
      {A + "app-update?token=" + std::string(32, 'c') + "&command=cancel", false},
      {A + "app-update?command=cancel", false},
      {A + "app-update?" + T, false},
      {A + "app-update:1?" + T + "&command=cancel", false},
      {A + "app-update/x?" + T + "&command=cancel", false},
      {A + "app-update?" + T + "&command=cancel#", false},
      {A + "cancel?" + T + "&command=cancel", false},
      {"https://app-update/?" + T + "&command=cancel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The flag stays set once an accepted row has raised it; without this reset the refused rows
    // after it would read true.
    update.cancel_requested.store(false);
    dispatch("desktop-chrome", c.url);
    EXPECT_EQ(update.cancel_requested.load(), c.cancelled);
  }
}

TEST_F(DispatchTest, StartsUpdateTasksAndSetsTheCancelFlag) {
  auto& update = h.app().states().state<DesktopUpdateState>();
  dispatch("desktop-chrome", A + "app-update?" + T + "&command=cancel");
  EXPECT_TRUE(update.cancel_requested.load());

  // A manual check announces "checking" at once and ends with the flag free again; an install
  // without an offer does nothing.
  dispatch("desktop-chrome", A + "app-update?" + T + "&command=install");
  // Sent after the install on purpose of order: had the install begun a download, its
  // "downloading" state would be among the scripts searched at the end.
  dispatch("desktop-chrome", A + "app-update?" + T + "&command=check");
  // A reference, not a copy, so the search below sees scripts that arrive while the loop runs.
  auto& scripts = h.view("desktop-chrome").scripts;
  auto has_state = [&](const std::string& word) {
    return std::any_of(scripts.begin(), scripts.end(), [&](const std::string& s) {
      return s.find("\"state\":\"" + word + "\"") != std::string::npos;
    });
  };
  // All three conditions are needed. The flag is also free before a check begins, so "checking"
  // must have been seen, and the second script shows that something followed that first
  // announcement. The outcome itself is left open.
  ASSERT_TRUE(h.app().run_until([&] { return has_state("checking") && !update.busy.load() &&
                                             scripts.size() >= 2; },
                                std::chrono::seconds(30)));
  EXPECT_FALSE(has_state("downloading"));
}

TEST_F(DispatchTest, ContentActionsArriveThroughTheGateWithTheContentToken) {
  h.show_public_page();
  // The navigation is refused although the action is accepted, since the URL carries a message and
  // is not a page to load. The return value therefore says nothing about acceptance; the save
  // dialog does.
  EXPECT_FALSE(h.view("main").navigate("https://qiv-video.localhost/?__qiv_action=download&token=" +
                                           CONTENT_TOKEN + "&url=" + ROOT + "v.mp4",
                                       {.source_url = ROOT}));
  // The gate took main's content token: the save dialog opens.
  EXPECT_EQ(h.app().dialog_requests.size(), 1u);
}

// Before the download state exists the download kinds are dropped after their checks.
TEST(DispatchWithoutDownloads, DropsTheDownloadKinds) {
  FeatureApp f;
  // Each kind comes with the key it needs, so a missing key cannot be the reason that nothing
  // happens.
  for (const auto& [kind, pairs] : std::vector<std::pair<std::string, FormPairs>>{
           {"download", {{"url", ROOT + "v.mp4"}}}, {"cancel", {{"id", "abc"}}},
           {"reveal", {{"id", "abc"}}}}) {
    SCOPED_TRACE(kind);
    dispatch_admitted(*f.app, *f.chrome, f.action(kind, pairs));
  }
  // The condition never holds, so the loop runs for the full 100 ms and gives a dialog or a reveal
  // from another thread time to show up.
  f.app->run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(f.app->dialog_requests.empty());
  EXPECT_TRUE(f.app->revealed_paths.empty());
  // Confirms the premise of the test and that dispatching these kinds did not create the state
  // along the way.
  EXPECT_EQ(f.app->states().try_state<DownloadState>(), nullptr);
}

TEST(ActionTable, ListsEachKindOnceAndBindsEachActionToOneHandler) {
  std::set<std::string_view> kinds;
  size_t actions = 0;
  for (const auto& row : action_rows()) {
    SCOPED_TRACE(std::string(row.kind));
    // `second` is false when the kind was already in the set, so a duplicate row fails here.
    EXPECT_TRUE(kinds.insert(row.kind).second);
    // A required key that is not also an allowed one would make the kind impossible to send: with
    // the key it is refused as unknown, without it as missing.
    for (auto key : row.required)
      EXPECT_NE(std::find(row.keys.begin(), row.keys.end(), key), row.keys.end()) << key;
    // Rows admitted in another way have had their kind and keys checked above, but they are not
    // actions and need no handler.
    if (row.admission != Admission::Token) continue;
    ++actions;
    EXPECT_EQ(row.keys.front(), "token");
    const ActionBinding* binding = find_action_binding(row.kind);
    ASSERT_NE(binding, nullptr);
    EXPECT_NE(binding->handler, nullptr);
  }
  // The two counts close the gap the loop leaves. It shows that each of the 22 token kinds has a
  // binding; 22 bindings in total then means none is left over. A new action changes both numbers.
  EXPECT_EQ(actions, 22u);
  EXPECT_EQ(action_bindings().size(), 22u);
  EXPECT_EQ(action_binding_fault(action_bindings()), "");
}

// Installing the dispatcher stops the process on bindings that disagree with the vocabulary.
TEST(ActionTable, FindsBindingsThatDisagreeWithTheVocabulary) {
  std::vector<ActionBinding> whole(action_bindings().begin(), action_bindings().end());
  // Each variant starts from a fresh copy of the complete table, so a row shows the fault of its
  // own change and of no other.
  auto without = [&](std::string_view kind) {
    auto bindings = whole;
    std::erase_if(bindings, [&](const ActionBinding& b) { return b.kind == kind; });
    return bindings;
  };
  auto with = [&](ActionBinding extra) {
    auto bindings = whole;
    bindings.push_back(extra);
    return bindings;
  };
  // Borrowed only to have a handler that is not null; the check compares tables and the handler is
  // not called here.
  auto handler = whole.front().handler;
  // Adding "cancel" to a table that already binds it gives 2 handlers, and removing "reveal" gives
  // 0. The binding with a null handler is reported for being empty, not for a count.
  struct Case {
    const char* name;
    std::vector<ActionBinding> bindings;
    std::string fault;
  } cases[] = {
      {"a kind without a handler", without("reveal"),
       "the action kind \"reveal\" has 0 handlers; it needs one"},
      {"a kind with two", with({"cancel", handler}),
       "the action kind \"cancel\" has 2 handlers; it needs one"},
      {"a binding of no kind", with({"no-such-kind", handler}),
       "the action kind \"no-such-kind\" has a handler but no row"},
      {"a binding of an acknowledgement", with({"auth-ack", handler}),
       "the action kind \"auth-ack\" has a handler but no row"},
      {"an empty handler", with({"reset-app-data", nullptr}),
       "the action kind \"reset-app-data\" has no handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(action_binding_fault(c.bindings), c.fault);
  }
}

}  // namespace
}  // namespace qiv
