// Resume records: the file form, validation on load, the choice between the record and its
// temporary, and the save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "desktop_download/resume.h"

namespace qiv::download {
namespace {

namespace fs = std::filesystem;

// A valid record of 100 bytes in two segments, each written as start, end, next. End is inclusive
// and next is the first byte still to fetch, so the first segment has bytes 0 to 9, and the
// second, with next one past its end, is finished. The expected texts and cases in the tests
// repeat these numbers and have to change with them.
ResumeRecord sample(uint64_t generation = 3) {
  return ResumeRecord{generation, "https://qiv.test/v.mp4", 100, "\"v1\"",
                      {{0, 49, 10}, {50, 99, 100}}};
}

TEST(ResumeRecordFile, IsCompactSortedJsonThatReadsBackEqual) {
  std::string text = serialize_resume_record(sample());
  // The exact text matters twice: it fixes key order and spacing in the file, and the replacements
  // in the next test search for pieces of it. The etag carries its own quotes, so they appear
  // escaped inside the JSON string.
  EXPECT_EQ(text,
            R"({"etag":"\"v1\"","generation":3,"identity":"https://qiv.test/v.mp4",)"
            R"("segments":[{"end":49,"next":10,"start":0},{"end":99,"next":100,"start":50}],)"
            R"("total":100,"version":1})");
  EXPECT_EQ(parse_resume_record(text), sample());
}

TEST(ResumeRecordFile, RejectsEveryBrokenOrInconsistentForm) {
  const std::string good = serialize_resume_record(sample());
  // Replaces the first match only. Searching for "next":10 therefore hits the first segment,
  // although "next":100 in the second begins with the same characters. A piece that isn't found is
  // reported by name before replace gets an invalid position and throws.
  auto with = [&](std::string from, std::string to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // With end 49, next may be 50 (finished) but not 51. Segments must join up and reach the total:
  // a second start of 51 leaves byte 50 uncovered, 49 covers byte 49 twice, and a total of 101
  // misses byte 100. Numbers must be written as plain integers, so 1.0 and 1e2 fail despite their
  // whole values, and 18446744073709551616 is one more than uint64_t holds.
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"good", good, true},
      {"extra keys", with(R"("total":100)", R"("total":100,"more":{"a":1})"), true},
      {"extra segment key", with(R"({"end":49,)", R"({"x":"y","end":49,)"), true},
      {"finished segment", with(R"("next":10)", R"("next":50)"), true},
      {"version 2", with(R"("version":1)", R"("version":2)"), false},
      {"version 1.0", with(R"("version":1)", R"("version":1.0)"), false},
      {"no version", with(R"(,"version":1)", ""), false},
      {"next past end+1", with(R"("next":10)", R"("next":51)"), false},
      {"next before start", with(R"("next":100,"start":50)", R"("next":49,"start":50)"), false},
      {"gap", with(R"("start":50})", R"("start":51})"), false},
      {"overlap", with(R"("start":50})", R"("start":49})"), false},
      {"short of total", with(R"("total":100)", R"("total":101)"), false},
      {"partial last segment",
       with(R"("end":99,"next":100,"start":50)", R"("end":99,"next":99,"start":50)"), true},
      {"negative", with(R"("generation":3)", R"("generation":-3)"), false},
      {"fraction", with(R"("generation":3)", R"("generation":3.5)"), false},
      {"exponent", with(R"("total":100)", R"("total":1e2)"), false},
      {"too big", with(R"("generation":3)", R"("generation":18446744073709551616)"), false},
      {"empty etag", with(R"("etag":"\"v1\"")", R"("etag":"")"), false},
      {"empty identity", with(R"("identity":"https://qiv.test/v.mp4")", R"("identity":"")"),
       false},
      {"etag number", with(R"("etag":"\"v1\"")", R"("etag":1)"), false},
      {"segments empty",
       with(R"([{"end":49,"next":10,"start":0},{"end":99,"next":100,"start":50}])", "[]"), false},
      {"bad segment", with(R"({"end":49,"next":10,"start":0})", R"({"end":49,"start":0})"), false},
      {"not an object", "[]", false},
      {"not json", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_resume_record(c.text).has_value(), c.ok);
  }
}

TEST(ResumeRecordFile, AllowsAtMostSixteenSegments) {
  for (size_t count : {16u, 17u}) {
    ResumeRecord r{0, "https://qiv.test/v", count, "\"e\"", {}};
    // The segments are one byte long and the total equals their count, so they cover the range
    // without gaps, and 17 can fail only for the number of segments.
    for (uint64_t i = 0; i < count; ++i) r.segments.push_back({i, i, i});
    SCOPED_TRACE(count);
    EXPECT_EQ(resume_record_is_valid(r), count == 16);
    EXPECT_EQ(parse_resume_record(serialize_resume_record(r)).has_value(), count == 16);
  }
}

TEST(ResumePick, TakesTheNewerMatchingRecordOnlyForAFullLengthPartFile) {
  const std::string id = "https://qiv.test/v.mp4";
  auto gen = [](uint64_t g) { return sample(g); };
  struct Case {
    std::string name;
    std::optional<ResumeRecord> record, tmp;
    std::optional<uint64_t> part_length;
    std::string identity, etag;
    uint64_t total;
    std::optional<uint64_t> picked;  // generation
  } cases[] = {
      {"record only", gen(7), std::nullopt, 100, id, "\"v1\"", 100, 7},
      {"tmp only", std::nullopt, gen(4), 100, id, "\"v1\"", 100, 4},
      {"newer tmp", gen(7), gen(8), 100, id, "\"v1\"", 100, 8},
      {"newer record", gen(8), gen(7), 100, id, "\"v1\"", 100, 8},
      {"tie goes to tmp", gen(5), [] { auto r = sample(5); r.segments[0].next = 20; return r; }(),
       100, id, "\"v1\"", 100, 5},
      {"other identity", gen(7), std::nullopt, 100, id + "x", "\"v1\"", 100, std::nullopt},
      {"other etag", gen(7), std::nullopt, 100, id, "\"v2\"", 100, std::nullopt},
      {"other total", gen(7), std::nullopt, 100, id, "\"v1\"", 101, std::nullopt},
      {"short part", gen(7), std::nullopt, 99, id, "\"v1\"", 100, std::nullopt},
      {"no part", gen(7), std::nullopt, std::nullopt, id, "\"v1\"", 100, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, 100, id, "\"v1\"", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Identity, total and etag must all match, and the part file must have its full length: with
    // 99 of 100 bytes, or no file at all, even a valid record isn't picked.
    auto got = pick_resume_record({c.record, c.tmp}, c.identity, c.total, c.etag, c.part_length);
    ASSERT_EQ(got.has_value(), c.picked.has_value());
    if (got) {
      EXPECT_EQ(got->generation, *c.picked);
    }
  }
  // In the table both tied records have generation 5, so the result there can't tell which was
  // taken. Here next is 20 in the temporary and 10 in the record, and finding 20 shows that the
  // temporary wins.
  ResumeRecord newer_tmp = sample(5);
  newer_tmp.segments[0].next = 20;
  auto tie = pick_resume_record({gen(5), newer_tmp}, id, 100, "\"v1\"", 100);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->segments[0].next, 20u);
}

TEST(ResumeIdentity, IgnoresQueryAndFragment) {
  auto a = Url::parse("https://qiv.test/v/1.mp4?token=a#t=3");
  auto b = Url::parse("https://qiv.test/v/1.mp4?token=b");
  auto c = Url::parse("https://qiv.test/v/2.mp4?token=a");
  EXPECT_EQ(resume_identity(*a), "https://qiv.test/v/1.mp4");
  EXPECT_EQ(resume_identity(*a), resume_identity(*b));
  EXPECT_NE(resume_identity(*a), resume_identity(*c));
}

TEST(ResumeSave, ReplacesTheRecordThroughItsTemporary) {
  // mkdtemp fills in the X characters in place, so the pattern must be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/qiv-resume-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  auto paths = side_file_paths(dir / "clip.mp4");
  ASSERT_TRUE(paths);
  ASSERT_TRUE(save_resume_record(sample(1), *paths).ok());
  // The second save meets an existing record, so this covers replacing as well as creating.
  ASSERT_TRUE(save_resume_record(sample(2), *paths).ok());
  EXPECT_EQ(load_resume_record(paths->record), sample(2));
  EXPECT_FALSE(fs::exists(paths->record_tmp));
  { std::ofstream(paths->record) << "{"; }
  // Content that can't be parsed loads as no record, the same result as a missing file, so a
  // caller needs one check for both.
  EXPECT_FALSE(load_resume_record(paths->record));
  EXPECT_FALSE(load_resume_record(dir / "missing.json"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qiv::download
