// The update check's rules, the command of the toolbar and the update event's detail.
#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop_update/check.h"
#include "desktop_update/events.h"

namespace qiv {
namespace {

// Checks the update rules through direct function calls: versions, package names and notes go in
// as text, a server response as a serialized JSON body, and the results are compared with table
// rows. The response cases start from one valid body, change it, serialize it and reduce the
// parsed variant to one word, so a single table can hold offers, up-to-date answers and error
// codes. The later tests turn an update record into the event's detail and the detail into a
// script. The valid body is built anew per call, so a change in one case cannot reach the next.
const Url& root() {
  // Parsed once, on the first call; the returned reference stays good until the program ends. The
  // result is dereferenced unchecked, so the literal must remain a URL that parses.
  static const Url url = *Url::parse("https://qiv.test/");
  return url;
}

// 64 characters, the length of a SHA-256 in hex. The parentheses matter: with braces the string
// would hold two characters, the one with code 64 and an 'a'.
const std::string SHA(64, 'a');

// The version must stay above the 1.9.8 that the tests pass as current, or the "valid" case would
// turn into "up_to_date". The download URL ends in the value of "file", so a case that changes the
// name has to change both.
Json valid_response() {
  return Json{{"platform", "linux"},
              {"update_available", true},
              {"mandatory", false},
              {"release_notes", "Faster downloads."},
              {"latest",
               {{"version", "1.9.9"},
                {"build", "42"},
                {"file", "qiv-video-1.9.9.tar.xz"},
                {"download_url", "/bemtaro2/api/app-builds/linux/qiv-video-1.9.9.tar.xz"},
                {"sha256", SHA},
                {"size", 1048576}}}};
}

std::string describe(const UpdateCheckResult& result) {
  if (std::holds_alternative<UpToDate>(result)) return "up_to_date";
  if (auto* code = std::get_if<UpdateFailure>(&result))
    return std::string(update_failure_text(*code));
  return "offer";
}

// Missing components become zero, so "2" equals 2.0.0.0. Six digits per component pass (999999)
// and seven do not; an empty component, a fifth one, a sign, a prefix or a suffix refuses the
// whole text instead of being skipped.
TEST(UpdateVersions, ParseUpToFourShortNumericComponents) {
  struct Case {
    std::string text;
    std::optional<AppVersion> version;
  } cases[] = {
      {"1.9.8", AppVersion{1, 9, 8, 0}}, {"2", AppVersion{2, 0, 0, 0}},
      {"1.9.8.7", AppVersion{1, 9, 8, 7}}, {"999999.0", AppVersion{999999, 0, 0, 0}},
      {"", std::nullopt}, {"1..8", std::nullopt}, {"1.9.8.7.6", std::nullopt},
      {"1.9.8-beta", std::nullopt}, {"+1.9", std::nullopt}, {"1.9.", std::nullopt},
      {"1234567", std::nullopt}, {"v1.9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_app_version(c.text), c.version);
  }
}

// Components compare as numbers: for "1.10" against "1.9.8" the first parts tie and 10 > 9
// decides, where a text comparison would put "1.1" first. If either side does not parse, the
// answer is false, so a malformed version cannot start an update.
TEST(UpdateVersions, NewerOnlyWhenTheFirstDifferenceIsGreater) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"2.0", "1.9.8", true},     {"1.9.9", "1.9.8", true},    {"1.9.8.1", "1.9.8", true},
      {"1.9.8.0", "1.9.8", false}, {"1.9.8", "1.9.8", false},  {"1.9.7", "1.9.8", false},
      {"1.10", "1.9.8", true},    {"1.9.8-beta", "1.9.8", false}, {"2.0", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer);
  }
}

TEST(UpdatePackages, FileNamesAreShortPlainAndEndInTheExtension) {
  struct Case {
    // Owns its text because the two length rows are built at run time; a const char* would point
    // into a destroyed temporary.
    std::string name;
    bool valid;
  } cases[] = {
      {"qiv-video-1.9.9.tar.xz", true},
      {"Q_1.tar.xz", true},
      {".qiv.tar.xz", false},
      {"qiv..1.tar.xz", false},
      {"qiv 1.tar.xz", false},
      {"qiv.TAR.XZ", false},
      {"qiv.tar.gz", false},
      {"qiv/1.tar.xz", false},
      {std::string(144, 'a') + ".tar.xz", true},   // 151 bytes
      {std::string(145, 'a') + ".tar.xz", false},  // 152 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_package_file_name(c.name, ".tar.xz"), c.valid);
  }
  EXPECT_EQ(package_extension_for_platform("linux"), ".tar.xz");
  EXPECT_EQ(package_extension_for_platform("mac"), ".dmg");
  EXPECT_EQ(package_extension_for_platform("windows"), ".exe");
  // An unknown platform gives an empty optional, not a default extension.
  EXPECT_EQ(package_extension_for_platform("beos"), std::nullopt);
}

TEST(UpdateNotes, DropControlAndDirectionCharactersThenTrim) {
  struct Case {
    const char* name;
    // U+0085 is written as its two UTF-8 bytes, and the literal ends before "b" because a hex
    // escape takes all hex digits that follow: "\x85b" would be read as one escape.
    std::string text;
    std::string notes;
  } cases[] = {
      {"CR LF keeps the LF", "one\r\ntwo", "one\ntwo"},
      {"tab stays", "a\tb", "a\tb"},
      {"C0, DEL and C1 go", std::string("a\x01\x7f") + "\xc2\x85" + "b", "ab"},
      {"bidirectional controls go", "a\u202Eb\u2066c\u200Fd\u061Ce", "abcde"},
      {"white space trimmed, also non-breaking", "\u00a0 \n notes \u3000", "notes"},
      {"inner white space stays", "a  \n  b", "a  \n  b"},
      {"only white space", " \t\n ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_release_notes(c.text), c.notes);
  }
  // 10,000 characters are cut to 4,000 kept ones; dropped characters do not count.
  std::string long_text = "\r" + std::string(9999, 'x');
  // The input has 10,000 characters; the CR is dropped without using up the limit, so 4,000 x
  // remain, not 3,999.
  EXPECT_EQ(sanitize_release_notes(long_text), std::string(4000, 'x'));
  std::string multibyte;
  for (int i = 0; i < 5000; ++i) multibyte += "\u00e9";
  // The limit counts characters, not bytes: 5,000 two-byte characters are cut to 4,000, which take
  // 8,000 bytes. A cut by bytes could split a character.
  EXPECT_EQ(sanitize_release_notes(multibyte).size(), 8000u);
  // The cut comes before the trim: of 4,001 characters the first 4,000 end in the space, which is
  // then trimmed away, leaving 3,999. Trimming first would leave the space at the end.
  EXPECT_EQ(sanitize_release_notes(std::string(3999, 'x') + " y"), std::string(3999, 'x'));
}

TEST(UpdateCheck, TheRequestCarriesPlatformVersionAndBuild) {
  // The platform and version are the arguments; no build is passed in, so build=1 comes from the
  // function itself.
  EXPECT_EQ(build_update_check_url(root(), "linux", "1.9.8"),
            "https://qiv.test/bemtaro2/api/app-updates/check?platform=linux&version=1.9.8&build=1");
}

// A false "update_available" ends the reading at once, which is why a "latest" of 5 does no harm
// there. Notes of the wrong type are tolerated, while a wrong type in a required field refuses the
// response. The size must be an integer from 1 to 536,870,912 (512 x 1,048,576), the upper end
// included.
TEST(UpdateCheck, ResponsesFollowEveryRuleInOrder) {
  using Mutate = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    // One of the words returned by describe().
    std::string result;
  } cases[] = {
      {"valid", [](Json&) {}, "offer"},
      {"not available, rest unread", [](Json& j) { j["update_available"] = false; j["latest"] = 5; },
       "up_to_date"},
      {"other platform", [](Json& j) { j["platform"] = "mac"; }, "invalid_response"},
      {"platform missing", [](Json& j) { j.erase("platform"); }, "invalid_response"},
      {"available as text", [](Json& j) { j["update_available"] = "true"; }, "invalid_response"},
      {"mandatory missing", [](Json& j) { j.erase("mandatory"); }, "invalid_response"},
      {"notes a number", [](Json& j) { j["release_notes"] = 5; }, "offer"},
      {"notes null", [](Json& j) { j["release_notes"] = nullptr; }, "offer"},
      {"latest missing", [](Json& j) { j.erase("latest"); }, "invalid_response"},
      {"build missing", [](Json& j) { j["latest"].erase("build"); }, "invalid_response"},
      {"size as text", [](Json& j) { j["latest"]["size"] = "5"; }, "invalid_response"},
      {"size 5.0", [](Json& j) { j["latest"]["size"] = 5.0; }, "invalid_response"},
      {"size 1.5", [](Json& j) { j["latest"]["size"] = 1.5; }, "invalid_response"},
      {"size -1", [](Json& j) { j["latest"]["size"] = -1; }, "invalid_response"},
      {"size 0", [](Json& j) { j["latest"]["size"] = 0; }, "invalid_response"},
      {"size 512 MiB", [](Json& j) { j["latest"]["size"] = 536870912; }, "offer"},
      {"size one more", [](Json& j) { j["latest"]["size"] = 536870913; }, "invalid_response"},
      {"version with suffix", [](Json& j) { j["latest"]["version"] = "1.9.9-beta"; }, "invalid_response"},
      {"build empty", [](Json& j) { j["latest"]["build"] = ""; }, "invalid_response"},
      {"build of 11 digits", [](Json& j) { j["latest"]["build"] = "12345678901"; }, "invalid_response"},
      {"build with a letter", [](Json& j) { j["latest"]["build"] = "4a"; }, "invalid_response"},
      {"file of another kind", [](Json& j) {
         // Both fields change together, so the URL still fits the name and the extension is what
         // gets refused on linux.
         j["latest"]["file"] = "qiv.dmg";
         j["latest"]["download_url"] = "/bemtaro2/api/app-builds/linux/qiv.dmg";
       }, "invalid_response"},
      {"absolute download URL", [](Json& j) {
         // Refused even though it names the right host: the response must give the path, and the
         // parser adds the host itself.
         j["latest"]["download_url"] = "https://qiv.test/bemtaro2/api/app-builds/linux/qiv-video-1.9.9.tar.xz";
       }, "invalid_response"},
      {"download URL of another platform", [](Json& j) {
         j["latest"]["download_url"] = "/bemtaro2/api/app-builds/mac/qiv-video-1.9.9.tar.xz";
       }, "invalid_response"},
      {"download URL with a query", [](Json& j) {
         j["latest"]["download_url"] = "/bemtaro2/api/app-builds/linux/qiv-video-1.9.9.tar.xz?a=1";
       }, "invalid_response"},
      {"sha256 upper case", [](Json& j) { j["latest"]["sha256"] = std::string(64, 'A'); }, "invalid_response"},
      {"sha256 of 63", [](Json& j) { j["latest"]["sha256"] = std::string(63, 'a'); }, "invalid_response"},
      {"same version", [](Json& j) { j["latest"]["version"] = "1.9.8"; }, "up_to_date"},
      {"same version with a zero", [](Json& j) { j["latest"]["version"] = "1.9.8.0"; }, "up_to_date"},
      {"newer major", [](Json& j) { j["latest"]["version"] = "2.0"; }, "offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh body per row keeps the changes from adding up.
    Json body = valid_response();
    c.mutate(body);
    EXPECT_EQ(describe(parse_update_response(to_compact_json(body), "linux", "1.9.8", root())), c.result);
  }
  // The first and third bodies are not JSON at all; the other two parse, but to an array and a
  // string instead of an object.
  for (const char* body : {"", "[]", "not json", "\"x\""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(describe(parse_update_response(body, "linux", "1.9.8", root())), "invalid_response");
  }
  // A platform without an extension never has an offer.
  Json other = valid_response();
  // The body and the argument both say "beos", so the platform comparison passes and a later rule
  // has to refuse the response.
  other["platform"] = "beos";
  EXPECT_EQ(describe(parse_update_response(to_compact_json(other), "beos", "1.9.8", root())),
            "invalid_response");
}

TEST(UpdateCheck, AnOfferHoldsTheAbsoluteURLAndCleanNotes) {
  Json body = valid_response();
  // The CR and the direction override go, the inner LF stays, and the outer spaces are trimmed.
  body["release_notes"] = "  Faster\r\ndownloads.\u202E ";
  body["mandatory"] = true;
  auto result = parse_update_response(to_compact_json(body), "linux", "1.9.8", root());
  // Stops the test here on another alternative, because std::get would throw.
  ASSERT_TRUE(std::holds_alternative<UpdateOffer>(result));
  const auto& offer = std::get<UpdateOffer>(result);
  EXPECT_EQ(offer.version, "1.9.9");
  EXPECT_EQ(offer.file, "qiv-video-1.9.9.tar.xz");
  EXPECT_EQ(offer.download_url, "https://qiv.test/bemtaro2/api/app-builds/linux/qiv-video-1.9.9.tar.xz");
  EXPECT_EQ(offer.sha256, SHA);
  EXPECT_EQ(offer.notes, "Faster\ndownloads.");
  EXPECT_EQ(offer.size, 1048576u);
  EXPECT_TRUE(offer.mandatory);
}

// The command words; the keys, the token and the URL's shape are the dispatcher's and the
// gate's (their tests hold the app-update cases).
TEST(UpdateCommandAction, AcceptsOneOfThreeCommandsExactly) {
  struct Case {
    std::string command;
    // Empty for an unknown word. Case and white space count, so "Check" and "check " are refused,
    // not normalized.
    std::optional<UpdateCommand> parsed;
  } cases[] = {
      {"check", UpdateCommand::Check}, {"install", UpdateCommand::Install},
      {"cancel", UpdateCommand::Cancel}, {"Check", std::nullopt},
      {"", std::nullopt}, {"check ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(parse_update_command(c.command), c.parsed);
  }
}

TEST(UpdateEvent, DetailIsASnapshotWithoutTheDownloadFields) {
  UpdateRecord record;
  EXPECT_EQ(build_update_detail(record, "1.9.8"),
            (Json{{"state", "idle"}, {"error", nullptr}, {"current", "1.9.8"}, {"offer", nullptr},
                  {"received", 0}, {"checkedAtMs", nullptr}}));

  record.status = {UpdateStatusKind::Failed, UpdateFailure::CheckFailed};
  record.offer = UpdateOffer{"1.9.9", "q.tar.xz", "https://qiv.test/x", SHA, 7, "", true};
  record.received = 3;
  record.checked_at_ms = 1700000000000;
  EXPECT_EQ(build_update_detail(record, "1.9.8"),
            (Json{{"state", "failed"}, {"error", "check_failed"}, {"current", "1.9.8"},
                  {"offer", {{"version", "1.9.9"}, {"size", 7}, {"notes", ""}, {"mandatory", true}}},
                  {"received", 3}, {"checkedAtMs", 1700000000000}}));

  struct Case {
    UpdateStatusKind kind;
    const char* word;
  } words[] = {{UpdateStatusKind::Checking, "checking"}, {UpdateStatusKind::UpToDate, "up_to_date"},
               {UpdateStatusKind::Available, "available"}, {UpdateStatusKind::Downloading, "downloading"},
               {UpdateStatusKind::Installing, "installing"}, {UpdateStatusKind::Restarting, "restarting"},
               {UpdateStatusKind::Opened, "opened"}};
  for (const auto& c : words) {
    SCOPED_TRACE(c.word);
    record.status = {c.kind, std::nullopt};
    Json detail = build_update_detail(record, "1.9.8");
    EXPECT_EQ(detail["state"], c.word);
    EXPECT_EQ(detail["error"], nullptr);
  }
}

TEST(UpdateEvent, AFailedStatusCarriesItsCodeAsTheToolbarKnowsIt) {
  struct Case {
    UpdateFailure failure;
    const char* code;
  } cases[] = {{UpdateFailure::CheckFailed, "check_failed"},
               {UpdateFailure::InvalidResponse, "invalid_response"},
               {UpdateFailure::DownloadFailed, "download_failed"},
               {UpdateFailure::StorageFailed, "storage_failed"},
               {UpdateFailure::NotWritable, "not_writable"},
               {UpdateFailure::ChecksumMismatch, "checksum_mismatch"},
               {UpdateFailure::InvalidPackage, "invalid_package"},
               {UpdateFailure::SignatureInvalid, "signature_invalid"},
               {UpdateFailure::InstallFailed, "install_failed"},
               {UpdateFailure::Cancelled, "cancelled"}};
  UpdateRecord record;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(update_failure_text(c.failure), c.code);
    record.status = {UpdateStatusKind::Failed, c.failure};
    EXPECT_EQ(build_update_detail(record, "1.9.8")["error"], c.code);
  }
}

TEST(UpdateEvent, ScriptCarriesTheLocalToken) {
  // The token is added as a key of the detail object itself, beside "state".
  EXPECT_EQ(build_update_event_script("tok", Json{{"state", "idle"}}),
            "window.dispatchEvent(new CustomEvent(\"qiv-video-desktop-update\", { detail: "
            "{\"state\":\"idle\",\"token\":\"tok\"} }));");
}

// Two digits per byte, with the leading zero kept: 0xAB gives "ab", the 30 untouched bytes give 60
// zeros and 0x0F gives "0f", 64 characters in total.
TEST(UpdateDigest, HexIsLowerCaseHighHalfFirst) {
  std::array<uint8_t, 32> digest{};
  digest[0] = 0xAB;
  digest[31] = 0x0F;
  EXPECT_EQ(hex_digest(digest), "ab" + std::string(60, '0') + "0f");
}

}  // namespace
}  // namespace qiv
