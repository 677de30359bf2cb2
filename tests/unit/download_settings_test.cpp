// Download settings: ranges, the settings action, the file's form, the tolerant load and the
// atomic save.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "desktop_download/settings.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

// Gives a test its own folder under /tmp and removes it with its contents when the object goes out
// of scope, also after a failed ASSERT has returned early.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qiv-settings-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions come back first, because entries can't be deleted from a folder without
    // write and search permission. The error_code overloads keep a failed cleanup from throwing
    // out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The cases mark the borders: 1 to 16 threads, 0 to 10 retries, and for concurrent files the set
// 1, 2, 4, so 3 fails although it lies between two accepted values.
TEST(DownloadSettingsRanges, AcceptOnlyTheDocumentedValues) {
  struct Case {
    uint64_t threads, concurrent, retries;
    bool ok;
  } cases[] = {
      {1, 1, 0, true},   {16, 4, 10, true}, {4, 2, 5, true},   {0, 2, 5, false},
      {17, 2, 5, false}, {4, 3, 5, false},  {4, 0, 5, false},  {4, 8, 5, false},
      {4, 2, 11, false}, {UINT64_MAX, 2, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + "/" + std::to_string(c.concurrent) + "/" +
                 std::to_string(c.retries));
    auto got = validate_download_settings(c.threads, c.concurrent, c.retries, true);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->threads, c.threads);
      EXPECT_EQ(got->concurrentFiles, c.concurrent);
      EXPECT_EQ(got->retries, c.retries);
    }
  }
}

TEST(DownloadSettingsAction, ParsesUnsignedDecimalsAndExactBooleans) {
  // Builds a complete query, token included, so that a case differs from an accepted one only in
  // the value under test. The two cases with a missing key are spelled out because this helper
  // can't leave one out.
  auto query = [](std::string threads, std::string concurrent, std::string retries,
                  std::string resume) {
    return ActionQuery{{"token", "t"},
                       {"threads", std::move(threads)},
                       {"concurrentFiles", std::move(concurrent)},
                       {"retries", std::move(retries)},
                       {"resume", std::move(resume)}};
  };
  // A leading plus and leading zeros are accepted, with 007 read as decimal 7, but a minus, a
  // blank, an empty value and "True" are not. 99999999999999999999 exceeds the uint64_t maximum of
  // 18446744073709551615 and must fail instead of wrapping into range. One bad field gives no
  // settings at all.
  struct Case {
    std::string name;
    ActionQuery query;
    std::optional<DownloadSettings> out;
  } cases[] = {
      {"maximums", query("16", "4", "0", "false"), DownloadSettings{16, 4, 0, false}},
      {"plus sign", query("+8", "2", "5", "true"), DownloadSettings{8, 2, 5, true}},
      {"leading zeros", query("4", "2", "007", "true"), DownloadSettings{4, 2, 7, true}},
      {"threads 0", query("0", "2", "5", "true"), std::nullopt},
      {"threads 17", query("17", "2", "5", "true"), std::nullopt},
      {"concurrent 3", query("4", "3", "5", "true"), std::nullopt},
      {"retries 11", query("4", "2", "11", "true"), std::nullopt},
      {"capital True", query("4", "2", "5", "True"), std::nullopt},
      {"minus", query("-4", "2", "5", "true"), std::nullopt},
      {"blank", query(" 4", "2", "5", "true"), std::nullopt},
      {"empty", query("", "2", "5", "true"), std::nullopt},
      {"huge", query("99999999999999999999", "2", "5", "true"), std::nullopt},
      {"missing resume",
       ActionQuery{{"token", "t"}, {"threads", "4"}, {"concurrentFiles", "2"}, {"retries", "5"}},
       std::nullopt},
      {"missing token",
       ActionQuery{{"x", "t"}, {"threads", "4"}, {"concurrentFiles", "2"}, {"retries", "5"},
                   {"resume", "true"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_download_settings_action(c.query), c.out);
  }
}

TEST(DownloadSettingsFile, IsWrittenAsSevenSortedLinesWithoutAFinalBreak) {
  // The full text is compared, so key order, the two-space indent and the missing final newline
  // are all part of the form.
  EXPECT_EQ(serialize_download_settings(DownloadSettings{}),
            "{\n"
            "  \"concurrentFiles\": 2,\n"
            "  \"resume\": true,\n"
            "  \"retries\": 5,\n"
            "  \"threads\": 4,\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(to_compact_json(build_download_settings_json(DownloadSettings{16, 4, 0, false})),
            R"({"concurrentFiles":4,"resume":false,"retries":0,"threads":16,"version":1})");
}

TEST(DownloadSettingsFile, AcceptsOnlyTheExactFormElseAllDefaults) {
  // An unknown key is ignored, but one bad field rejects the whole file: 4.0 isn't taken as 4, and
  // the string "true" isn't taken as a boolean, although the settings action reads that same text.
  // The parser itself returns nullopt and leaves the defaults to its caller.
  struct Case {
    std::string name;
    std::string text;
    std::optional<DownloadSettings> out;
  } cases[] = {
      {"written form", serialize_download_settings(DownloadSettings{8, 1, 2, false}),
       DownloadSettings{8, 1, 2, false}},
      {"extra key",
       R"({"version":1,"threads":3,"concurrentFiles":4,"retries":0,"resume":true,"x":[]})",
       DownloadSettings{3, 4, 0, true}},
      {"threads 4.0",
       R"({"version":1,"threads":4.0,"concurrentFiles":2,"retries":5,"resume":true})",
       std::nullopt},
      {"concurrent 3", R"({"version":1,"threads":4,"concurrentFiles":3,"retries":5,"resume":true})",
       std::nullopt},
      {"version 2", R"({"version":2,"threads":4,"concurrentFiles":2,"retries":5,"resume":true})",
       std::nullopt},
      {"resume string",
       R"({"version":1,"threads":4,"concurrentFiles":2,"retries":5,"resume":"true"})",
       std::nullopt},
      {"no resume", R"({"version":1,"threads":4,"concurrentFiles":2,"retries":5})", std::nullopt},
      {"negative", R"({"version":1,"threads":-4,"concurrentFiles":2,"retries":5,"resume":true})",
       std::nullopt},
      {"array", "[1,2]", std::nullopt},
      {"not json", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_download_settings_file(c.text), c.out);
  }
}

TEST(DownloadSettingsFile, LoadsDefaultsWhenMissingAndSavesAtomically) {
  TempDir dir;
  fs::path file = dir.path() / DOWNLOAD_SETTINGS_FILE_NAME;
  // A missing file isn't an error to the loader: it gives the default settings.
  EXPECT_EQ(load_download_settings_file(file), DownloadSettings{});

  { std::ofstream(dir.path() / "download-settings.json.backup") << "stale"; }
  // All four fields differ from the defaults, so the load after the save can't pass by falling
  // back to them.
  DownloadSettings chosen{16, 4, 0, false};
  ASSERT_TRUE(save_download_settings_file(file, chosen).ok());
  EXPECT_EQ(load_download_settings_file(file), chosen);
  EXPECT_EQ(read_file(file), serialize_download_settings(chosen));
  EXPECT_FALSE(fs::exists(dir.path() / "download-settings.json.new"));
  // A stale backup was planted before the save, so the save has to remove it and not just avoid
  // making one.
  EXPECT_FALSE(fs::exists(dir.path() / "download-settings.json.backup"));
}

TEST(DownloadSettingsFile, AFailedSaveLeavesTheOldFile) {
  TempDir dir;
  fs::path file = dir.path() / DOWNLOAD_SETTINGS_FILE_NAME;
  // Threads, concurrent files and retries differ from the defaults, so the last check proves that
  // the old file survived, not that the loader fell back.
  ASSERT_TRUE(save_download_settings_file(file, DownloadSettings{2, 1, 1, true}).ok());
  // A folder in the way of the new file makes the write fail, for any user.
  fs::create_directory(dir.path() / "download-settings.json.new");
  EXPECT_FALSE(save_download_settings_file(file, DownloadSettings{16, 4, 0, false}).ok());
  EXPECT_EQ(load_download_settings_file(file), (DownloadSettings{2, 1, 1, true}));
}

// The save doesn't create the parent folder; it reports the failure through its result.
TEST(DownloadSettingsFile, ASaveIntoAMissingFolderFails) {
  TempDir dir;
  EXPECT_FALSE(
      save_download_settings_file(dir.path() / "gone" / DOWNLOAD_SETTINGS_FILE_NAME, {}).ok());
}

}  // namespace
}  // namespace qiv
