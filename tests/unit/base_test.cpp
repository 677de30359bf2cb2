// The small portable pieces: JSON text, settings saves, ids, the state registry, the run time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/state_registry.h"
#include "tests/unit/temp_dir.h"

namespace qiv {
namespace {

// A sequence cut off midway counts as one error, so E2 82 before "x" gives a single U+FFFD. In ED
// A0 80 the second byte may not follow ED, so each of the three bytes is replaced by itself.
TEST(Utf8, InvalidSequencesAreReplacedNeverThrown) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                          // cut short at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                    // a broken three-byte sequence is one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
  }
  // The bad byte is replaced before the parser sees it, so the document still parses. Broken
  // syntax comes back as an empty result, not as an exception.
  auto parsed = parse_json("{\"name\":\"a\xFF\"}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["name"], "a\xEF\xBF\xBD");
  EXPECT_FALSE(parse_json("{not json"));
}

// The order is by byte value, not alphabetical: "Zeta" precedes "ok" because capital letters have
// lower codes. The order of insertion is lost.
TEST(Json, ObjectsComeOutInAscendingKeyOrder) {
  Json j = Json::object();
  j["token"] = "t";
  j["ok"] = false;
  j["Zeta"] = 1;
  EXPECT_EQ(to_compact_json(j), R"({"Zeta":1,"ok":false,"token":"t"})");
  EXPECT_EQ(to_pretty_json(Json{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

// The way a number is written decides, not its value: 4.0 and 4e0 equal 4, but the parser stores
// them as floating point, so they are refused.
TEST(Json, UnsignedAcceptsOnlyWholeNonNegativeNumbers) {
  EXPECT_EQ(json_unsigned(Json::parse("4")), 4u);
  EXPECT_EQ(json_unsigned(Json::parse("4.0")), std::nullopt);
  EXPECT_EQ(json_unsigned(Json::parse("-1")), std::nullopt);
  EXPECT_EQ(json_unsigned(Json::parse("4e0")), std::nullopt);
  EXPECT_EQ(json_unsigned(Json::parse("\"4\"")), std::nullopt);
}

TEST(SettingsSave, ReplacesTheFileAndLeavesNoSibling) {
  TempDir dir;
  auto path = dir.path() / "x.json";
  ASSERT_TRUE(save_file_atomically(path, "old").ok());
  ASSERT_TRUE(save_file_atomically(path, "new").ok());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.json.new"));
}

TEST(SettingsSave, FailureLeavesTheOldFile) {
  TempDir dir;
  auto path = dir.path() / "x.json";
  ASSERT_TRUE(save_file_atomically(path, "old").ok());
  // A folder in the way of the sibling makes the write fail before anything is replaced.
  std::filesystem::create_directory(dir.path() / "x.json.new");
  auto saved = save_file_atomically(path, "new");
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(read_file(path), "old");
}

TEST(Ids, TokensAreVersionFourUuidsInSimpleForm) {
  std::set<std::string> seen;
  // The version digit follows 12 others and the variant digit comes four places later: 12 + 1 + 3
  // + 1 + 15 makes 32 digits without hyphens.
  const std::regex simple("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  for (int i = 0; i < 64; ++i) {
    auto id = uuid_v4_simple();
    EXPECT_TRUE(std::regex_match(id, simple)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(std::regex_match(
      uuid_v4_hyphenated(),
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
}

// The death tests below match this type's qualified name, so renaming it or moving it to another
// namespace breaks their patterns.
struct Counter {
  int value = 0;
};

TEST(StateRegistry, LooksUpByType) {
  StateRegistry states;
  states.emplace<Counter>().value = 7;
  EXPECT_EQ(states.state<Counter>().value, 7);
  // A missing type gives null here, whereas state() ends the process.
  EXPECT_EQ(states.try_state<std::string>(), nullptr);
}

TEST(StateRegistryDeathTest, MissingAndDuplicateStatesStopTheProcess) {
  // This style starts the test program afresh for the child process, so threads left by other
  // tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        StateRegistry states;
        states.state<Counter>();
      },
      "state\\(\\) called before manage\\(\\) for qiv::\\(anonymous namespace\\)::Counter");
  EXPECT_DEATH(
      {
        StateRegistry states;
        states.emplace<Counter>();
        states.emplace<Counter>();
      },
      "state for type 'qiv::\\(anonymous namespace\\)::Counter' is already being managed");
}

TEST(Runtime, RunsTasksTimersAndBlockingWork) {
  Runtime runtime(2, 2);
  std::atomic<int> done{0};
  Signal signal;
  runtime.spawn([&] { ++done; });
  runtime.spawn_blocking([&] { ++done; });
  runtime.after(std::chrono::milliseconds(1), [&] {
    ++done;
    signal.notify_all();
  });
  // Only the timer notifies, and it may fire before the other two jobs finish or before the wait
  // begins. The count is therefore checked again every 10 ms, for about two seconds at most.
  for (int i = 0; i < 200 && done.load() < 3; ++i) signal.wait_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace qiv
