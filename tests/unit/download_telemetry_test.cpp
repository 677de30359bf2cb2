// Download reports: the queue, the messages, the worker's rules against a fake service on an
// injected clock, the store file, and the task on the run time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "desktop_download/transfer.h"
#include "desktop_telemetry/worker.h"
#include "tests/unit/temp_dir.h"

namespace qiv {
namespace {

// Wall time in seconds. The rule tests start their clock here and write ages and due times as
// offsets from it, so no expectation depends on the real time.
constexpr int64_t NOW = 1'800'000'000;
// Has to pass keep_uuid_param, because a start message makes an outbox entry only when its
// authorization does.
const char* const AUTH = "5d1f0a3c-7b2e-4c19-9a64-2f8e1b7c3d01";

// One recorded request. The body is kept as parsed JSON, so tests compare values and not the exact
// text that was sent.
struct Call {
  std::string kind;  // "register" or "result"
  // For a result the two parts are joined by one blank, as in "srv-1 tok-1".
  std::string credential;  // the cookie, or server id and token
  Json body;
};

// Answers as scripted, then 201 with a usable registration (or 200 for a result).
class FakeService final : public TelemetryService {
 public:
  // The body is parsed before record takes the lock. The true passed on selects the default answer
  // that carries an id and a token.
  TelemetryAnswer register_attempt(const std::string& cookie, const std::string& body) override {
    return record({"register", cookie, Json::parse(body)}, true);
  }
  TelemetryAnswer post_result(const std::string& server_id, const std::string& token,
                              const std::string& body) override {
    return record({"result", server_id + " " + token, Json::parse(body)}, false);
  }
  // Scripted answers are used up in order, one per request of either kind, so a test queues them
  // before the message or tick that triggers the request.
  void answer(TelemetryAnswer next) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(next));
  }
  // Empties the record as it reads it, so each check sees just the requests made since the
  // previous take.
  std::vector<Call> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  // Leaves the record in place, unlike take. The task tests poll it while the runtime does the
  // work, which is why it needs the lock.
  size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }

  // Guards both calls and answers.
  std::mutex mutex;
  std::vector<Call> calls;
  std::deque<TelemetryAnswer> answers;

 private:
  // Stores the call before choosing the answer, so a request that is answered with an error is
  // still counted. With no scripted answer left, a registration gets 201 with srv-1 and tok-1, and
  // a result gets a plain 200.
  TelemetryAnswer record(Call call, bool registration) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    if (!answers.empty()) {
      auto next = answers.front();
      answers.pop_front();
      return next;
    }
    return registration ? status(201, R"({"attempt_id":"srv-1","report_token":"tok-1"})") : status(200);
  }

 public:
  // The body state can be set apart from the text, which lets a case present a 200 whose body
  // could not be read or was too large while the text itself stays empty.
  static TelemetryAnswer status(int code, std::string body = "",
                                TelemetryAnswer::Body state = TelemetryAnswer::Body::Read) {
    TelemetryAnswer a;
    a.kind = TelemetryAnswer::Kind::Status;
    a.status = code;
    a.body = std::move(body);
    a.body_state = state;
    return a;
  }
  // A default-constructed answer has no status set by the test; the cases use it for a request
  // that got no answer at all.
  static TelemetryAnswer none() { return {}; }
};

// Drives a TelemetryWorker directly, without a queue or run time. A request triggered by
// handle_message or tick has been recorded by the time that call returns, so tests can look at the
// service on the next line. Time, randomness, attempt ids and saving all come from the fixture's
// own fields.
class TelemetryRules : public ::testing::Test {
 protected:
  TelemetryRules() : service(std::make_shared<FakeService>()) {}

  // The callbacks capture the fixture and read its fields when called, so changing now or random
  // affects a worker that already exists. The fixture must therefore outlive the worker.
  TelemetryEnv env() {
    TelemetryEnv e;
    e.version = "1.9.8";
    e.wall_seconds = [this] { return now; };
    e.random_byte = [this] { return random; };
    // Appends the counter to a fixed prefix: the first attempt ends in 000000000001. Counts up to
    // 9 keep the last group at twelve digits.
    e.new_attempt = [this] { return "00000000-0000-4000-8000-00000000000" + std::to_string(++attempts); };
    // Only counts, so the rule tests touch no disk.
    e.save = [this](const TelemetryOutbox&) { ++saves; };
    return e;
  }
  // Replaces the current worker, which leaves any reference from an earlier call dangling. The
  // service and the counters carry on, so a table test can build one worker per case and still
  // read the requests from the same place.
  TelemetryWorker& worker(TelemetryOutbox outbox = {}) {
    worker_ = std::make_unique<TelemetryWorker>(env(), service, std::move(outbox));
    return *worker_;
  }

  // The authorization and the time are Json and not typed values, so a case can pass null, a
  // number or a malformed string.
  static Json start(const std::string& id, Json authorization = AUTH, Json created = NOW - 10) {
    return {{"event", "start"}, {"id", id}, {"authorization", authorization}, {"created", created}};
  }
  static Json cookies(const std::string& id, Json cookie) {
    return {{"event", "cookies"}, {"id", id}, {"cookie", cookie}};
  }
  // The result is placed in the message as given; a test may pass null for a download that has
  // none to report.
  static Json finish(const std::string& id, Json result = {{"outcome", "completed"}}) {
    return {{"event", "finish"}, {"id", id}, {"result", result}};
  }
  // A registered entry waiting to post its result.
  static Json registered(int64_t created = NOW - 10) {
    // Holding both a token and a result is what makes the next pass post instead of register. The
    // cookie is empty because registration clears it, and a due time of 0 has already passed.
    return {{"attempt", "a"}, {"authorization", AUTH}, {"cookie", ""}, {"created", created},
            {"due", 0}, {"retries", 0}, {"urgent", false}, {"waitingCookies", false},
            {"token", "tok-1"}, {"serverId", "srv-1"}, {"result", {{"outcome", "completed"}}}};
  }
  // An entry with its cookies, waiting for its registration.
  static Json unregistered(int64_t created = NOW - 10, Json cookie = "s=1") {
    // With no token, the next pass has to register first. It is not waiting for cookies and is
    // already due, so a single tick is enough to send it.
    return {{"attempt", "a"}, {"authorization", AUTH}, {"cookie", cookie}, {"created", created},
            {"due", 0}, {"retries", 0}, {"urgent", false}, {"waitingCookies", false},
            {"version", "1.9.8"}};
  }

  // Shared with each worker the fixture creates, so the recorded calls outlive a replaced worker.
  std::shared_ptr<FakeService> service;
  int64_t now = NOW;
  // The byte that spreads the back-off. At 0 nothing is added, so a first failure waits exactly 60
  // seconds.
  uint8_t random = 0;
  int attempts = 0;
  int saves = 0;
  // Declared last and so destroyed first, while the fields its callbacks refer to still exist.
  std::unique_ptr<TelemetryWorker> worker_;
};

// Follows one download from start to removal. Its start creates the entry, its cookies trigger the
// registration, and its finish triggers the result. Each of the two requests leaves from the
// message itself, with no tick in between.
TEST_F(TelemetryRules, AReportGoesOutInTwoStepsAndEnds) {
  auto& w = worker();
  w.handle_message(start("d1"));
  EXPECT_TRUE(service->take().empty()) << "no request while the cookies are missing";
  ASSERT_TRUE(w.outbox().contains("d1"));
  // The created time is taken from the message, not from the clock, which reads NOW here. An entry
  // made by a start is urgent, unlike one loaded from the store.
  EXPECT_EQ(w.outbox().at("d1"),
            Json({{"attempt", "00000000-0000-4000-8000-000000000001"}, {"authorization", AUTH},
                  {"cookie", ""}, {"created", NOW - 10}, {"due", 0}, {"retries", 0}, {"urgent", true},
                  {"version", "1.9.8"}, {"waitingCookies", true}}));

  w.handle_message(cookies("d1", "bemtaro_session=abc"));
  auto calls = service->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "register");
  EXPECT_EQ(calls[0].credential, "bemtaro_session=abc");
  // The attempt id sent is the one stored when the entry was made, so a repeated registration
  // would carry the same id. The cookie travels beside the body and not in it.
  EXPECT_EQ(calls[0].body, Json({{"attempt_id", "00000000-0000-4000-8000-000000000001"},
                                 {"authorization_id", AUTH}, {"build", "1"},
                                 {"platform", "linux"}, {"version", "1.9.8"}}));
  const Json& entry = w.outbox().at("d1");
  EXPECT_EQ(entry["token"], "tok-1");
  EXPECT_EQ(entry["serverId"], "srv-1");
  EXPECT_EQ(entry["cookie"], "") << "the cookie is not kept once it has served";

  // Registered and still downloading: nothing to send.
  w.tick();
  EXPECT_TRUE(service->take().empty());
  w.handle_message(finish("d1", {{"outcome", "completed"}, {"received_bytes", 5}}));
  calls = service->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "result");
  EXPECT_EQ(calls[0].credential, "srv-1 tok-1");
  // The result object from the finish message becomes the request body unchanged.
  EXPECT_EQ(calls[0].body, Json({{"outcome", "completed"}, {"received_bytes", 5}}));
  EXPECT_TRUE(w.outbox().empty());
  // The id must leave the set of started downloads as well, since a download still listed there
  // holds back entries that are not urgent.
  EXPECT_TRUE(w.started_ids().empty());
}

// Checks what each kind of answer does to an entry. Refusals such as 401 or 422 end it, while
// server errors, 404, redirects and missing answers keep it for another try. A 200 is not enough
// by itself to register: its body has to give a usable id and token.
TEST_F(TelemetryRules, AnswersEndTheEntryOrBackOff) {
  using B = TelemetryAnswer::Body;
  enum class Then { Removed, BackOff, Registered };
  struct Case {
    const char* name;
    // Chooses the step under test: true starts from an unregistered entry, false from one that is
    // ready to post its result.
    bool registration;
    TelemetryAnswer answer;
    Then then;
  } cases[] = {
      {"registered", true, FakeService::status(200, R"({"attempt_id":"s","report_token":"t","x":1})"), Then::Registered},
      {"401", true, FakeService::status(401), Then::Removed},
      {"403", true, FakeService::status(403), Then::Removed},
      {"409", true, FakeService::status(409), Then::Removed},
      {"413", true, FakeService::status(413), Then::Removed},
      {"422", true, FakeService::status(422), Then::Removed},
      {"404", true, FakeService::status(404), Then::BackOff},
      {"500", true, FakeService::status(500), Then::BackOff},
      {"503", true, FakeService::status(503), Then::BackOff},
      {"a redirect is not followed", true, FakeService::status(302), Then::BackOff},
      {"no answer", true, FakeService::none(), Then::BackOff},
      {"200, not JSON", true, FakeService::status(200, "<html>"), Then::BackOff},
      {"200, an array", true, FakeService::status(200, "[]"), Then::BackOff},
      {"200, no token", true, FakeService::status(200, R"({"attempt_id":"s"})"), Then::BackOff},
      {"200, token not a string", true, FakeService::status(200, R"({"attempt_id":"s","report_token":1})"), Then::BackOff},
      {"200, body unreadable", true, FakeService::status(200, "", B::Unreadable), Then::BackOff},
      {"200, body too large", true, FakeService::status(200, "", B::TooLarge), Then::Removed},
      {"200, a token that cannot follow Bearer", true,
       FakeService::status(200, R"({"attempt_id":"s","report_token":"a b"})"), Then::Removed},
      {"result accepted", false, FakeService::status(204), Then::Removed},
      {"result refused", false, FakeService::status(422), Then::Removed},
      {"result 409", false, FakeService::status(409), Then::Removed},
      {"result 500", false, FakeService::status(500), Then::BackOff},
      {"result 404", false, FakeService::status(404), Then::BackOff},
      {"result, no answer", false, FakeService::none(), Then::BackOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& w = worker({{"d1", c.registration ? unregistered() : registered()}});
    service->answer(c.answer);
    w.tick();
    // One pass makes one request. Even after a successful registration the worker does not go on
    // to another within the same tick.
    ASSERT_EQ(service->take().size(), 1u);
    switch (c.then) {
      case Then::Removed:
        EXPECT_FALSE(w.outbox().contains("d1"));
        break;
      case Then::BackOff: {
        ASSERT_TRUE(w.outbox().contains("d1"));
        const Json& e = w.outbox().at("d1");
        EXPECT_EQ(e["retries"], 1);
        // The entry had no retries and random is 0, so the wait is the bare first step of 60
        // seconds.
        EXPECT_EQ(e["due"], NOW + 60);
        EXPECT_EQ(e["urgent"], false);
        break;
      }
      case Then::Registered: {
        const Json& e = w.outbox().at("d1");
        EXPECT_EQ(e["token"], "t");
        EXPECT_EQ(e["serverId"], "s");
        // The entry began as not urgent. Registering makes it urgent and due at once, so its
        // result need not wait for other downloads to end.
        EXPECT_EQ(e["urgent"], true);
        EXPECT_EQ(e["due"], 0);
        break;
      }
    }
    EXPECT_GT(saves, 0);
  }
}

// The waits double from 60 seconds, plus the random byte modulo a tenth of the base plus one,
// capped at 1800. With one earlier retry the base is 120, and 255 % 13 = 8 gives 128. With five
// the base would be 1920, so the cap gives 1800 whatever the byte. The stored count stops at 7, so
// a large one such as 40 neither grows nor overflows the doubling.
TEST_F(TelemetryRules, BackOffGrowsToHalfAnHour) {
  struct Case {
    uint64_t retries_before;
    uint8_t random;
    uint64_t wait;
    uint64_t retries_after;
  } cases[] = {
      {0, 0, 60, 1},     {0, 255, 63, 1},     {0, 6, 66, 1},      {1, 255, 128, 2},
      {2, 255, 245, 3},  {3, 255, 490, 4},    {4, 255, 1021, 5},  {4, 96, 1056, 5},
      {5, 0, 1800, 6},   {5, 255, 1800, 6},   {6, 100, 1800, 7},  {7, 0, 1800, 7},
      {40, 0, 1800, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries_before);
    Json entry = unregistered();
    entry["retries"] = c.retries_before;
    random = c.random;
    auto& w = worker({{"d1", entry}});
    service->answer(FakeService::status(500));
    w.tick();
    // The due time is absolute: the clock at the failure plus the wait.
    EXPECT_EQ(w.outbox().at("d1")["due"], NOW + c.wait);
    EXPECT_EQ(w.outbox().at("d1")["retries"], c.retries_after);
  }
}

// The due time is inclusive: an entry due at NOW + 60 is held at NOW and sent when the clock reads
// exactly NOW + 60.
TEST_F(TelemetryRules, AnEntryWaitsForItsDueTimeAndThenGoesOut) {
  Json entry = unregistered();
  entry["due"] = NOW + 60;
  entry["retries"] = 1;
  auto& w = worker({{"d1", entry}});
  w.tick();
  EXPECT_EQ(service->count(), 0u);
  now = NOW + 60;
  w.tick();
  EXPECT_EQ(service->count(), 1u);
}

// A week is 604,800 seconds. An entry of exactly that age goes and one a second younger stays. A
// created time that is missing, negative or not a number counts as expired, so a damaged entry
// cannot stay for ever, while one in the future is kept.
TEST_F(TelemetryRules, PruningRemovesWhatIsAWeekOld) {
  struct Case {
    const char* name;
    Json created;
    bool kept;
  } cases[] = {
      {"fresh", NOW - 10, true},
      {"a second short of a week", NOW - 604'799, true},
      {"a week old", NOW - 604'800, false},
      {"in the future", NOW + 1'000'000, true},
      {"missing", nullptr, false},
      {"not a number", "yesterday", false},
      {"negative", -5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json entry = unregistered();
    entry["waitingCookies"] = true;  // never sent: only the pruning acts
    // Null in the table stands for a missing key, so the key is erased and not stored as null.
    if (c.created.is_null()) entry.erase("created");
    else entry["created"] = c.created;
    auto& w = worker({{"old", entry}});
    w.tick();
    EXPECT_EQ(w.outbox().contains("old"), c.kept);
    // A "start" prunes too, whatever its own fate.
    auto& w2 = worker({{"old", entry}});
    // The authorization is no UUID, so this message adds no entry of its own and any change to the
    // outbox comes from pruning.
    w2.handle_message(start("d2", "not-a-uuid"));
    EXPECT_EQ(w2.outbox().contains("old"), c.kept);
  }
}

// A download's cookies and its start may arrive in either order. Whichever comes second completes
// the entry and sends the registration.
TEST_F(TelemetryRules, CookiesBeforeOrAfterTheirStart) {
  {
    SCOPED_TRACE("cookies first: kept for their start");
    auto& w = worker();
    w.handle_message(cookies("d1", "s=early"));
    EXPECT_EQ(w.early_cookies().at("d1"), "s=early");
    w.handle_message(start("d1"));
    EXPECT_TRUE(w.early_cookies().empty());
    auto calls = service->take();
    ASSERT_EQ(calls.size(), 1u) << "a start that has its cookies registers at once";
    EXPECT_EQ(calls[0].credential, "s=early");
  }
  {
    SCOPED_TRACE("an empty cookie for the download still ends its wait");
    auto& w = worker();
    w.handle_message(start("d1"));
    // An empty cookie is an answer too: it clears waitingCookies and the registration goes out
    // without one. Otherwise a download with no cookies would never be reported.
    w.handle_message(cookies("d1", ""));
    auto calls = service->take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].credential, "");
  }
  {
    SCOPED_TRACE("a cookie with the empty id fills every waiting entry, and is not kept");
    auto& w = worker();
    w.handle_message(start("d1", AUTH, NOW - 20));
    w.handle_message(start("d2", AUTH, NOW - 10));
    w.handle_message(cookies("", ""));
    EXPECT_EQ(service->count(), 0u) << "an empty cookie with no id changes nothing";
    EXPECT_TRUE(w.early_cookies().empty());
    // Both entries receive the cookie, but the pass sends only d1, whose created time is ten
    // seconds earlier. d2 keeps its cookie because it has yet to register.
    w.handle_message(cookies("", "s=page"));
    EXPECT_TRUE(w.early_cookies().empty());
    EXPECT_FALSE(w.outbox().at("d2")["waitingCookies"].get<bool>());
    EXPECT_EQ(w.outbox().at("d2")["cookie"], "s=page");
    auto calls = service->take();
    ASSERT_EQ(calls.size(), 1u) << "one request per pass, the oldest first";
    EXPECT_EQ(calls[0].body["attempt_id"], w.outbox().at("d1")["attempt"]);
  }
  {
    SCOPED_TRACE("a finish drops a cookie that never found its start");
    auto& w = worker();
    w.handle_message(cookies("d9", "s=1"));
    w.handle_message(finish("d9"));
    EXPECT_TRUE(w.early_cookies().empty());
    w.handle_message(start("d9"));
    // The earlier cookie is gone, so the new start has to wait for one again.
    EXPECT_TRUE(w.outbox().at("d9")["waitingCookies"].get<bool>());
  }
}

// A start marks its download as running even when it makes no entry. The set of started ids and
// the outbox can therefore differ, and code must not take one for the other.
TEST_F(TelemetryRules, StartsThatMakeNoEntry) {
  struct Case {
    const char* name;
    Json authorization;
  } cases[] = {
      {"no authorization", nullptr},
      {"not a uuid", "12345"},
      {"a number", 5},
      {"braces and upper case are a uuid", "{5D1F0A3C-7B2E-4C19-9A64-2F8E1B7C3D01}"},
      {"32 digits are a uuid", "5d1f0a3c7b2e4c199a642f8e1b7c3d01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& w = worker();
    w.handle_message(start("d1", c.authorization));
    EXPECT_TRUE(w.started_ids().contains("d1"));
    // The string check comes first because null and 5 cannot be read as a string.
    bool uuid = c.authorization.is_string() && keep_uuid_param(c.authorization.get<std::string>());
    EXPECT_EQ(w.outbox().contains("d1"), uuid);
  }
  {
    SCOPED_TRACE("a second start and a second finish change nothing");
    auto& w = worker();
    w.handle_message(start("d1"));
    // A copy, so that the comparison below sees the entry as it was before the second start.
    Json first = w.outbox().at("d1");
    w.handle_message(start("d1"));
    EXPECT_EQ(w.outbox().at("d1"), first);
    // The entry still waits for cookies, so the result is stored and not sent. That leaves it
    // there for the second finish, which must not overwrite it.
    w.handle_message(finish("d1", {{"outcome", "failed"}}));
    w.handle_message(finish("d1", {{"outcome", "completed"}}));
    EXPECT_EQ(w.outbox().at("d1")["result"]["outcome"], "failed");
  }
  {
    SCOPED_TRACE("a full outbox");
    TelemetryOutbox full;
    // 1000 entries is the limit. All are fresh and wait for cookies, so neither pruning nor
    // sending makes room before the new start arrives.
    for (int i = 0; i < 1000; ++i) {
      Json entry = unregistered();
      entry["waitingCookies"] = true;
      full.emplace("e" + std::to_string(i), entry);
    }
    auto& w = worker(std::move(full));
    w.handle_message(start("d1"));
    EXPECT_FALSE(w.outbox().contains("d1"));
    EXPECT_TRUE(w.started_ids().contains("d1"));
  }
  {
    SCOPED_TRACE("a message without a string id is dropped unsaved");
    auto& w = worker();
    // Zeroed so that only the two malformed messages below could raise it.
    saves = 0;
    w.handle_message({{"event", "start"}, {"id", 5}, {"authorization", AUTH}});
    w.handle_message(Json::array());
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(w.started_ids().empty());
  }
}

// Urgency is a filter and not a priority. While any started download is unfinished only urgent
// entries may go; once none is running, age alone decides, and an older entry that is not urgent
// goes before a newer urgent one.
TEST_F(TelemetryRules, WhileDownloadsRunOnlyUrgentEntriesGoOut) {
  // Loaded from the store: not urgent.
  auto& w = worker({{"old", unregistered(NOW - 100)}});
  // Makes no entry, yet counts as a running download and so holds back "old".
  w.handle_message(start("plain", nullptr));
  EXPECT_EQ(service->count(), 0u);
  w.tick();
  EXPECT_EQ(service->count(), 0u);
  // A new report is urgent and goes out meanwhile.
  w.handle_message(start("d1"));
  w.handle_message(cookies("d1", "s=1"));
  auto calls = service->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].credential, "s=1");
  w.handle_message(finish("plain", nullptr));
  EXPECT_EQ(service->count(), 0u) << "d1 is still running";
  // No download runs: every candidate may go, the oldest first.
  w.handle_message(finish("d1"));
  // d1 now has its result and is urgent, but "old" was created 90 seconds earlier and takes this
  // pass with its registration.
  calls = service->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "register");
  w.tick();
  calls = service->take();
  ASSERT_EQ(calls.size(), 1u);
  // "old" is registered but has no result to post, so d1 is the only candidate left.
  EXPECT_EQ(calls[0].kind, "result");
}

// These entries would fail in the same way on each try, so they are removed before any request is
// made instead of backing off.
TEST_F(TelemetryRules, EntriesThatCanNeverBeSentEndAtOnce) {
  struct Case {
    const char* name;
    Json entry;
  } cases[] = {
      {"a cookie with a line break", unregistered(NOW - 10, "s=1\r\nX: y")},
      {"a cookie with a control character", unregistered(NOW - 10, std::string("s=\x01"))},
      {"a token with a blank", [] { Json e = registered(); e["token"] = "a b"; return e; }()},
      {"a token that is not a string", [] { Json e = registered(); e["token"] = 7; return e; }()},
      {"a server id that is not a string", [] { Json e = registered(); e.erase("serverId"); return e; }()},
      {"a result too large", [] { Json e = registered(); e["result"] = std::string(5000, 'x'); return e; }()},
      {"a registration too large", [] { Json e = unregistered(); e["version"] = std::string(5000, 'v'); return e; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& w = worker({{"d1", c.entry}});
    w.tick();
    // No request may go out at all: the entry is judged before the service is called.
    EXPECT_EQ(service->count(), 0u);
    EXPECT_FALSE(w.outbox().contains("d1"));
  }
  // A tab is no control character that stops a header.
  auto& w = worker({{"d1", unregistered(NOW - 10, "s=1\t2")}});
  w.tick();
  EXPECT_EQ(service->count(), 1u);
}

// a was created at NOW - 950 and b at NOW - 900, so the single request of this pass registers a
// and leaves b as it was.
TEST_F(TelemetryRules, TheOldestCandidateGoesFirst) {
  auto& w = worker({{"b", unregistered(100 + NOW - 1000)}, {"a", unregistered(50 + NOW - 1000)}});
  w.tick();
  EXPECT_EQ(service->take().size(), 1u);
  EXPECT_TRUE(w.outbox().at("a").contains("token"));
  EXPECT_FALSE(w.outbox().at("b").contains("token"));
}

// The default queue holds 1000 messages. Numbers 0 to 999 fit, and 1000 is refused with false
// instead of blocking the sender. Taking out 0 frees one place, which 1001 then fills; the refused
// message is lost.
TEST(TelemetryQueue, SendersNeverWaitAndAFullQueueDrops) {
  auto queue = make_telemetry_queue();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.sender.send(Json{{"n", i}}));
  EXPECT_FALSE(queue.sender.send(Json{{"n", 1000}}));
  EXPECT_EQ(queue.receiver.try_receive(), Json({{"n", 0}}));
  EXPECT_TRUE(queue.sender.send(Json{{"n", 1001}}));
  int last = -1;
  while (auto m = queue.receiver.try_receive()) last = (*m)["n"];
  EXPECT_EQ(last, 1001) << "first in, first out";
}

TEST(TelemetryQueue, ClosesWhenEverySenderIsGone) {
  // Held in an optional so that the queue's own sender can be destroyed early, leaving only the
  // copy to keep the queue open.
  std::optional<TelemetryQueue> queue = make_telemetry_queue(4);
  TelemetryReceiver receiver = queue->receiver;
  std::optional<TelemetrySender> copy = queue->sender;
  queue.reset();
  int woken = 0;
  // True means the queue is still open and the callback is registered; the next send runs it.
  EXPECT_TRUE(receiver.notify_when_ready([&] { ++woken; }));
  EXPECT_FALSE(receiver.finished());
  EXPECT_TRUE(copy->send(Json{{"n", 1}}));
  EXPECT_EQ(woken, 1);
  copy.reset();
  EXPECT_FALSE(receiver.finished()) << "a message is still waiting";
  EXPECT_TRUE(receiver.try_receive());
  // Finished needs both conditions: no sender left and nothing waiting. Checking only the senders
  // would lose the last message.
  EXPECT_TRUE(receiver.finished());
  // A finished queue refuses the callback, since nothing could ever run it. A caller has to look
  // at the return value or it would wait for ever.
  EXPECT_FALSE(receiver.notify_when_ready([] {}));
}

// Transferred bytes are the received ones less those resumed: 100 - 40 = 60. The difference stops
// at 0, so 10 received with 20 resumed does not wrap round as an unsigned number. An elapsed time
// of 0, or of more than a week (604,800,000 ms), is reported as null.
TEST(TelemetryMessages, FinishReportsWhatTheTransferCameTo) {
  struct Case {
    const char* name;
    DownloadOutcome outcome;
    uint64_t downloaded, resumed, elapsed;
    Json result;
  } cases[] = {
      {"completed", DownloadOutcome::Completed, 100, 40, 1500,
       {{"outcome", "completed"}, {"received_bytes", 100}, {"transferred_bytes", 60},
        {"elapsed_ms", 1500}, {"error_code", nullptr}}},
      {"cancelled before the transfer", DownloadOutcome::Cancelled, 0, 0, 0,
       {{"outcome", "cancelled"}, {"received_bytes", 0}, {"transferred_bytes", 0},
        {"elapsed_ms", nullptr}, {"error_code", nullptr}}},
      {"more resumed than received", DownloadOutcome::Failed, 10, 20, 604'800'000,
       {{"outcome", "failed"}, {"received_bytes", 10}, {"transferred_bytes", 0},
        {"elapsed_ms", 604'800'000}, {"error_code", nullptr}}},
      {"longer than a week", DownloadOutcome::Failed, 1, 0, 604'800'001,
       {{"outcome", "failed"}, {"received_bytes", 1}, {"transferred_bytes", 1},
        {"elapsed_ms", nullptr}, {"error_code", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferSummary summary{c.downloaded, c.resumed, c.elapsed};
    EXPECT_EQ(build_finish_message("d1", c.outcome, summary),
              Json({{"event", "finish"}, {"id", "d1"}, {"result", c.result}}));
  }
  // A time before the epoch becomes 0, and a missing authorization is sent as null and not left
  // out.
  EXPECT_EQ(build_start_message("d1", std::nullopt, -5000),
            Json({{"event", "start"}, {"id", "d1"}, {"authorization", nullptr}, {"created", 0}}));
  // Milliseconds are cut down to whole seconds, not rounded: the trailing 999 is dropped.
  EXPECT_EQ(build_start_message("d1", std::string(AUTH), 1'700'000'000'999)["created"], 1'700'000'000);
}

// The id comes from the service's answer and is placed in a request path, so a slash, question
// mark or hash must not change which path is meant. Dots are escaped only when they are the whole
// segment, as "." and ".." would otherwise be resolved as path steps; "a.b" stays. A percent sign
// is escaped too, so "x%y" does not read as an escape.
TEST(TelemetryService, AServerIdIsOnePathSegment) {
  struct Case {
    const char* id;
    const char* segment;
  } cases[] = {
      {"3f2a-01", "3f2a-01"}, {"a/b", "a%2Fb"},     {"a b?c#d", "a%20b%3Fc%23d"},
      {"..", "%2E%2E"},       {".", "%2E"},         {"a.b", "a.b"},
      {"x%y", "x%25y"},       {"é", "%C3%A9"},       {"a:b@c", "a:b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.id), c.segment) << c.id;
}

// Text that is not a JSON object loads as an empty outbox. Inside an object, a value that is not
// itself an object is skipped without losing its neighbours: b, which is 5, goes, while a and the
// empty c stay.
TEST(TelemetryStore, LoadsTolerantlyAndWritesCompactSortedEntries) {
  struct Case {
    const char* text;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {" {\"a\": {\"created\": 1}, \"b\": 5, \"c\": {}} ", {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto outbox = parse_telemetry_outbox(c.text);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : outbox) {
      ids.push_back(id);
      // Holds even for entries whose text has no such key, so loading sets it.
      EXPECT_EQ(entry["urgent"], false) << "nothing loaded is urgent";
    }
    EXPECT_EQ(ids, c.ids);
  }
  TelemetryOutbox outbox{{"d1", {{"urgent", true}, {"attempt", "x"}, {"due", 0}}}};
  // The urgent flag is written as it stands; it is the loading that resets it.
  EXPECT_EQ(serialize_telemetry_outbox(outbox), R"({"d1":{"attempt":"x","due":0,"urgent":true}})");
  EXPECT_EQ(serialize_telemetry_outbox({}), "{}");
}

// The store can hold a session cookie, so only its owner may read it. The new text goes through
// the pending file, whose old permissions must not end up on the store.
TEST(TelemetryStore, SavesOwnerOnlyThroughThePendingFile) {
  TempDir dir;
  auto store = dir.path() / "download-telemetry.json";
  auto pending = dir.path() / "download-telemetry.pending";
  // Left by an older run with wider permissions.
  ASSERT_TRUE(save_file_atomically(pending, "old").ok());
  // Set explicitly, so the mode is 0644 whatever the process's umask or the helper's own choice.
  ASSERT_EQ(::chmod(pending.c_str(), 0644), 0);
  save_telemetry_outbox(store, {{"d1", {{"cookie", "s=1"}}}});
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_EQ(read_file(store), R"({"d1":{"cookie":"s=1"}})");
  struct stat st{};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that is gone: silent, nothing written.
  save_telemetry_outbox(dir.path() / "gone" / "download-telemetry.json", {});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
}

// Runs the worker as a task with the real clock, a real store file and the queue; only the service
// is fake. The sender stays with the test, so the queue remains open until shutdown.
TEST(TelemetryTask, SendsAReportAndLeavesAnEmptyStore) {
  TempDir dir;
  auto store = dir.path() / "download-telemetry.json";
  auto service = std::make_shared<FakeService>();
  Runtime runtime(2, 2);
  auto queue = make_telemetry_queue();
  TelemetryEnv env = TelemetryEnv::system("1.9.8", store);
  run_telemetry_worker(runtime, store, service, std::move(queue.receiver), env,
                       std::chrono::milliseconds(20));
  queue.sender.send(build_start_message("d1", std::string(AUTH), SystemClock::instance().wall_ms()));
  send_cookie_reply(queue.sender, "d1", std::string("s=1"));
  queue.sender.send(build_finish_message("d1", DownloadOutcome::Completed, TransferSummary{}));
  // Bounds the polling, so a worker that never sends fails the test instead of hanging it. The
  // steady clock is not moved by changes to the wall time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (service->count() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The fake counts a request before the worker has handled its answer, so a count of 2 does not
  // yet mean the entry is gone. The store is therefore read only after shutdown.
  runtime.shutdown();
  auto calls = service->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "register");
  EXPECT_EQ(calls[1].kind, "result");
  EXPECT_EQ(read_file(store), "{}");
}

// The tick interval is an hour and the test waits at most five seconds, so the request can only
// come from a tick made at the start.
TEST(TelemetryTask, AReportLeftByAnEarlierRunGoesOutAtTheFirstTick) {
  TempDir dir;
  auto store = dir.path() / "download-telemetry.json";
  // A minute old and already due, so neither pruning nor back-off holds it. The store has to be
  // written before the worker starts and loads it.
  Json entry = {{"attempt", "a"}, {"authorization", AUTH}, {"cookie", "s=1"},
                {"created", SystemClock::instance().wall_ms() / 1000 - 60}, {"due", 0},
                {"retries", 1}, {"urgent", false}, {"waitingCookies", false}, {"version", "1.9.8"}};
  save_telemetry_outbox(store, {{"d1", entry}});
  auto service = std::make_shared<FakeService>();
  // Uses "srv" where the default answer has "srv-1", so the saved id shows that this answer was
  // the one stored.
  service->answer(FakeService::status(201, R"({"attempt_id":"srv","report_token":"t"})"));
  Runtime runtime(2, 2);
  auto queue = make_telemetry_queue();
  run_telemetry_worker(runtime, store, service, std::move(queue.receiver),
                       TelemetryEnv::system("1.9.8", store), std::chrono::hours(1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (service->count() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The save after the answer is the last step of the pass.
  while (read_file(store).value_or("").find("\"token\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  runtime.shutdown();
  // The entry is registered but has no result, so there is no second request to make and it stays
  // in the store.
  EXPECT_EQ(service->count(), 1u);
  auto saved = parse_telemetry_outbox(read_file(store).value_or(""));
  ASSERT_TRUE(saved.contains("d1"));
  EXPECT_EQ(saved.at("d1")["serverId"], "srv");
}

}  // namespace
}  // namespace qiv
