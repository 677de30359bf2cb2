/*
 * Checks the URL parser and its form-urlencoded and domain helpers in three ways. The
 * web-platform-tests data file is turned into one parameterised test per entry, which parses the
 * input, compares it through the URL API's view and parses the result again. Hand-written tables
 * then cover what that data does not reach directly, such as absent against empty components,
 * query replacement and strict domain rules. Last, seeded random input looks for crashes and for
 * URLs that change when they are read back.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef URLTESTDATA_PATH
#error "URLTESTDATA_PATH must name the web-platform-tests urltestdata.json"
#endif

namespace qiv {
namespace {

using nlohmann::json;

// ---- The web-platform-tests URL cases -----------------------------------------------------------

// Cases of the shared data this parser deliberately reads differently, each with its reason.
// Empty: every case passes.
struct KnownDifference {
  std::string_view input;
  std::string_view base;
  std::string_view reason;
};
// An entry is skipped only when both its input and its base text equal a row here. A missing or
// null base counts as an empty string.
const std::vector<KnownDifference> kKnownDifferences = {};

struct DataCase {
  // Position in the whole array, comment strings included, so a test called entry12 is element 12
  // of the data file.
  size_t index = 0;
  json entry;           // one object of the data file
  std::string problem;  // set when the file itself could not be read
};

// Runs while the tests are being registered, where no assertion can report a failure. A missing or
// malformed file therefore becomes a single case carrying the problem text, which the test body
// then fails on, instead of an empty suite that would pass unnoticed.
std::vector<DataCase> load_data_cases() {
  std::ifstream file(URLTESTDATA_PATH, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions off, bad JSON gives a discarded value, which is not an array and so takes the
  // error path below.
  const json all = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  std::vector<DataCase> cases;
  if (!file || !all.is_array()) {
    cases.push_back({0, json(), "cannot read " URLTESTDATA_PATH});
    return cases;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].is_object()) cases.push_back({i, all[i], {}});  // strings are comments
  }
  return cases;
}

// Throws when the key is absent or not a string, which GoogleTest reports as a failure of that
// entry.
std::string field(const json& entry, const char* key) { return entry.at(key).get<std::string>(); }

// The URL API's view of a parsed URL, as the data file spells its expectations.
struct ApiView {
  std::string protocol, username, password, host, hostname, port, pathname, search, hash;
};

// Flattens the parser's optional components into the plain strings of the URL API, where absent
// and empty look alike. For a port of 8080 and the host h, host becomes "h:8080" and hostname
// stays "h"; without a port both are "h".
ApiView api_view(const Url& url) {
  ApiView v;
  v.protocol = std::string(url.scheme()) + ":";
  v.username = url.username();
  v.password = url.password();
  v.hostname = url.host().value_or("");
  v.port = url.port() ? std::to_string(*url.port()) : "";
  v.host = v.port.empty() ? v.hostname : v.hostname + ":" + v.port;
  v.pathname = url.path();
  const auto query = url.query();
  v.search = query && !query->empty() ? "?" + std::string(*query) : "";
  const auto fragment = url.fragment();
  v.hash = fragment && !fragment->empty() ? "#" + std::string(*fragment) : "";
  return v;
}

class UrlTestData : public testing::TestWithParam<DataCase> {};

TEST_P(UrlTestData, ParsesAsBrowsersDo) {
  const DataCase& c = GetParam();
  ASSERT_TRUE(c.problem.empty()) << c.problem;
  const json& e = c.entry;
  const std::string input = field(e, "input");
  const std::string base_text = e.contains("base") && e["base"].is_string() ? field(e, "base") : "";
  SCOPED_TRACE("input: " + input + "  base: " + base_text);
  for (const auto& known : kKnownDifferences) {
    if (known.input == input && known.base == base_text) GTEST_SKIP() << known.reason;
  }

  std::optional<Url> base;
  if (!base_text.empty()) {
    base = Url::parse(base_text);
    if (!base) {
      // An unparsable base is right only for entries that expect failure. Either way there is
      // nothing left to resolve the input against.
      EXPECT_TRUE(e.value("failure", false)) << "the base does not parse";
      return;
    }
  }
  const auto url = Url::parse(input, base ? &*base : nullptr);
  if (e.value("failure", false)) {
    // The message is evaluated only when the expectation fails, and then url holds a value, so the
    // dereference is valid.
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value()) << "expected " << field(e, "href");

  EXPECT_EQ(url->href(), field(e, "href"));
  const ApiView v = api_view(*url);
  EXPECT_EQ(v.protocol, field(e, "protocol"));
  EXPECT_EQ(v.username, field(e, "username"));
  EXPECT_EQ(v.password, field(e, "password"));
  EXPECT_EQ(v.host, field(e, "host"));
  EXPECT_EQ(v.hostname, field(e, "hostname"));
  EXPECT_EQ(v.port, field(e, "port"));
  EXPECT_EQ(v.pathname, field(e, "pathname"));
  EXPECT_EQ(v.search, field(e, "search"));
  EXPECT_EQ(v.hash, field(e, "hash"));
  if (e.contains("origin")) {
    EXPECT_EQ(url->origin(), field(e, "origin"));
  }
  if (e.contains("searchParams")) {
    // Parsing and serialising the query again covers both form functions against the shared data.
    // An absent query is treated as an empty one.
    EXPECT_EQ(form_urlencoded_serialize(form_urlencoded_parse(url->query().value_or(""))),
              field(e, "searchParams"));
  }
  // The serialisation reads back as itself.
  const auto again = Url::parse(url->href());
  // No base is given this time, so the serialised form must be complete on its own.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlTestData, testing::ValuesIn(load_data_cases()),
                         [](const testing::TestParamInfo<DataCase>& info) {
                           // Names must be unique within the suite, which the array index ensures.
                           return "entry" + std::to_string(info.param.index);
                         });

// ---- Our own API ------------------------------------------------------------------------------

TEST(Url, ExposesComponentsOfTheParsedRecord) {
  struct Case {
    const char* input;
    const char* scheme;
    std::optional<std::string_view> host;
    std::optional<uint16_t> port;
    const char* path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
    bool opaque;
    bool special;
  } cases[] = {
      {"HTTPS://User:Pw@Qiv.TEST:443/a/./b/../c?x=1#top", "https", "qiv.test", std::nullopt,
       "/a/c", "x=1", "top", false, true},
      {"http://[0:0:0:0:0:0:0:1]:8080/?#", "http", "[::1]", 8080, "/", "", "", false, true},
      {"http://[::ffff:1.2.3.4]/", "http", "[::ffff:102:304]", std::nullopt, "/", std::nullopt,
       std::nullopt, false, true},
      {"http://0x7f.1/", "http", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt,
       false, true},
      {"file:///C|/x", "file", "", std::nullopt, "/C:/x", std::nullopt, std::nullopt, false,
       true},
      {"qiv-video-action:download?url=x", "qiv-video-action", std::nullopt, std::nullopt,
       "download", "url=x", std::nullopt, true, false},
      {"qiv-video://localhost/", "qiv-video", "localhost", std::nullopt, "/", std::nullopt,
       std::nullopt, false, false},
      {"http://b\u00FCcher.example/", "http", "xn--bcher-kva.example", std::nullopt, "/",
       std::nullopt, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->has_opaque_path(), c.opaque);
    EXPECT_EQ(url->is_special(), c.special);
  }
}

TEST(Url, RejectsInputThatIsNotAUrl) {
  // Each row breaks one rule. For example, 256 does not fit an IPv4 byte, 65536 is one above the
  // highest port, "::" may appear once, and "%25" decodes to a percent sign, which a domain may
  // not contain. The literal with the invalid byte is split because the "a" after it would
  // otherwise be read as part of the hex escape.
  const char* cases[] = {
      "",
      "relative/path",
      "http://",
      "https://exa mple.com/",
      "http://1.2.3.256/",
      "http://[::1/",
      "http://[::1.2.3.04]/",
      "http://[1::2::3]/",
      "http://host:65536/",
      "http://a%25b/",
      "http://\xEF\xBF\xBD/",
      "http://ex\xFF" "ample/",  // invalid UTF-8 in a domain
  };
  for (const char* input : cases) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(Url::parse(input).has_value());
  }
}

TEST(Url, ReplacesInvalidUtf8OutsideTheHost) {
  // Each broken sequence becomes one replacement character, encoded as %EF%BF%BD. The byte C3
  // expects a continuation, but "(" is not one, so "(" survives; F0 9F and E2 82 are cut short and
  // count once each.
  const auto url = Url::parse("http://h/\xC3(\xF0\x9F?q=\xFF#\xE2\x82");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://h/%EF%BF%BD(%EF%BF%BD?q=%EF%BF%BD#%EF%BF%BD");
}

TEST(Url, SerialisesTheOrigin) {
  // Credentials and a default port do not appear in an origin. A blob URL takes the origin of the
  // URL inside it, but only where that one has a usable origin: the inner https URL gives its own,
  // while the custom scheme gives "null".
  struct Case {
    const char* input;
    const char* origin;
  } cases[] = {
      {"https://Qiv.test:443/x", "https://qiv.test"},
      {"http://user:pw@qiv.test:8080/", "http://qiv.test:8080"},
      {"blob:https://qiv.test/uuid", "https://qiv.test"},
      {"blob:qiv-video://localhost/", "null"},
      {"file:///tmp/x", "null"},
      {"qiv-video://localhost/", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->origin(), c.origin);
  }
}

TEST(Url, SetQueryEncodesWithTheQuerySetAndKeepsTheFragment) {
  // The quote is encoded for the special https scheme and left alone for the custom one. No value
  // removes the question mark, while an empty string keeps it. In the last row "#" is escaped so
  // that it cannot start a fragment, and the newline is dropped.
  struct Case {
    const char* input;
    std::optional<std::string_view> query;
    const char* href;
  } cases[] = {
      {"https://h/p#f", "a=1&b='x y'", "https://h/p?a=1&b=%27x%20y%27#f"},
      {"qiv-video-action:auth?old", "ticket=t&nonce=n'", "qiv-video-action:auth?ticket=t&nonce=n'"},
      {"https://h/p?old#f", std::nullopt, "https://h/p#f"},
      {"https://h/p?old", "", "https://h/p?"},
      {"https://h/p", "a#b\n", "https://h/p?a%23b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    url->set_query(c.query);
    EXPECT_EQ(url->href(), c.href);
    // Comparing with a fresh parse shows that the accessors, and not only the text, are right
    // after the change.
    EXPECT_EQ(url->query(), Url::parse(c.href)->query());
    EXPECT_EQ(url->fragment(), Url::parse(c.href)->fragment());
    EXPECT_EQ(*url, *Url::parse(c.href));
  }
}

TEST(Url, WithoutFragmentDropsOnlyTheFragment) {
  const auto url = Url::parse("https://h/p?q#f");
  ASSERT_TRUE(url.has_value());
  const Url bare = url->without_fragment();
  EXPECT_EQ(bare.href(), "https://h/p?q");
  EXPECT_EQ(bare.query(), "q");
  EXPECT_EQ(bare.fragment(), std::nullopt);
}

TEST(Url, DomainToAsciiFollowsLenientAndStrictRules) {
  // The strict flag changes the answer for the same input: "a..b" and "under_score" pass leniently
  // and are refused strictly. Broken punycode, a percent sign and invalid UTF-8 are refused even
  // leniently.
  struct Case {
    const char* domain;
    bool strict;
    std::optional<std::string_view> ascii;
  } cases[] = {
      {"Example.COM", false, "example.com"},
      {"b\u00FCcher.de", false, "xn--bcher-kva.de"},
      {"-leading.example", false, "-leading.example"},
      {"a..b", false, "a..b"},
      {"a..b", true, std::nullopt},
      {"xn--a.example", false, std::nullopt},
      {"\xC2\xAD", false, std::nullopt},  // maps to nothing: an empty result
      {"a%b", false, std::nullopt},
      {"under_score", false, "under_score"},
      {"under_score", true, std::nullopt},
      {"\xFF", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + (c.strict ? " strict" : ""));
    EXPECT_EQ(domain_to_ascii(c.domain, c.strict), c.ascii);
  }
  // A label may have at most 63 characters, so 64 is the smallest length that only the strict form
  // refuses.
  EXPECT_EQ(domain_to_ascii(std::string(64, 'a') + ".example", true), std::nullopt);
  EXPECT_TRUE(domain_to_ascii(std::string(64, 'a') + ".example", false).has_value());
}

// ---- Form-urlencoded --------------------------------------------------------------------------

TEST(FormUrlencoded, ParsesPairs) {
  // Empty pieces between ampersands are skipped, and a piece is split at its first "=", so "k=a=b"
  // gives the value "a=b". A plus becomes a space while %2B stays a real plus, which requires
  // replacing pluses before percent-decoding. Malformed escapes such as "%zz" and "%4" are kept as
  // written, and repeated keys stay separate and in order.
  struct Case {
    const char* input;
    FormPairs pairs;
  } cases[] = {
      {"", {}},
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"&&a&", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"a+b=c%20d+", {{"a b", "c d "}}},
      {"%2B=%26&%zz=%4", {{"+", "&"}, {"%zz", "%4"}}},
      {"e=%E2%82%AC", {{"e", "\xE2\x82\xAC"}}},
      {"bad=%FF%C3", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(form_urlencoded_parse(c.input), c.pairs);
  }
}

TEST(FormUrlencoded, SerialisesPairs) {
  // Among punctuation only "*-._" is left as it is, so "~" and the quote are encoded here although
  // URLs may show them. An empty pair still writes "=", and an invalid byte is written as the
  // replacement character.
  struct Case {
    FormPairs pairs;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{{"ticket", "t1"}, {"nonce", "n 2"}}, "ticket=t1&nonce=n+2"},
      {{{"a&b", "c=d+e"}}, "a%26b=c%3Dd%2Be"},
      {{{"keep", "*-._"}, {"enc", "~!'()"}}, "keep=*-._&enc=%7E%21%27%28%29"},
      {{{"", ""}}, "="},
      {{{"\xC3\xA9", "\xFF"}}, "%C3%A9=%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(form_urlencoded_serialize(c.pairs), c.text);
  }
}

// ---- Robustness -------------------------------------------------------------------------------

// Random byte strings, biased towards the characters the parser branches on, never crash the
// parser, and whatever parses serialises to a URL that reads back as itself.
TEST(UrlRobustness, GarbageNeverCrashesAndParsedUrlsAreStable) {
  constexpr std::string_view kSignificant = ":/\\?#@[]%.|^ \t\n-+0123456789xXabcAZ";
  constexpr std::string_view kPrefixes[] = {"", "http://", "https://", "file:", "file://",
                                            "sc:", "sc://", "blob:", "http://[", "//"};
  // The bases bring credentials, a port, a query and a fragment in one case and a drive letter in
  // the other, so relative input meets both kinds of path handling.
  const auto base = Url::parse("https://user@qiv.test:8443/a/b?c#d");
  const auto file_base = Url::parse("file:///C:/dir/file");
  ASSERT_TRUE(base && file_base);
  // The fixed seed repeats the same inputs on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> length(0, 40), byte(0, 255), choice(0, 9);
  // The upper bound of the distribution is included, hence the size minus one.
  std::uniform_int_distribution<size_t> pick(0, kSignificant.size() - 1);
  std::uniform_int_distribution<size_t> prefix(0, std::size(kPrefixes) - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string input(kPrefixes[prefix(rng)]);
    for (int i = length(rng); i > 0; --i) {
      // Six choices in ten take a significant character, the rest any byte, including NUL and
      // invalid UTF-8.
      input.push_back(choice(rng) < 6 ? kSignificant[pick(rng)] : static_cast<char>(byte(rng)));
    }
    for (const Url* b : {static_cast<const Url*>(nullptr), &*base, &*file_base}) {
      const auto url = Url::parse(input, b);
      // Rejecting garbage is a valid result; only accepted input has to round-trip.
      if (!url) continue;
      const auto again = Url::parse(url->href());
      ASSERT_TRUE(again.has_value()) << "input: " << testing::PrintToString(input)
                                     << " href: " << url->href();
      ASSERT_EQ(again->href(), url->href()) << "input: " << testing::PrintToString(input);
      (void)url->origin();
    }
    (void)form_urlencoded_parse(input);
    (void)domain_to_ascii(input);
  }
}

}  // namespace
}  // namespace qiv
