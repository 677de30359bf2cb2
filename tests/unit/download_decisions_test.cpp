// The download engine's decisions, as tables: back-off, retry classification and error codes,
// the probe and segment verdicts, segment planning, the URL policy, request headers and names,
// and the records the toolbar gets.
#include <gtest/gtest.h>

#include <limits>

#include <string>

#include "base/ids.h"
#include "desktop_download/records.h"
#include "desktop_download/transfer.h"

namespace qiv::download {
namespace {

using std::chrono::milliseconds;

// Builds a response head from a status and a header list alone. Its other fields keep their
// defaults, so a Content-Length given here exists as header text and is not copied into the
// content_length field.
http::ResponseHead head(int status, std::vector<http::Header> headers = {}) {
  http::ResponseHead h;
  h.status = status;
  h.headers = std::move(headers);
  return h;
}

// Parses a URL that the test needs to be valid. The text is added to the failure message, because
// the call sites pass literals from inside tables and longer expressions.
Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// Pins exact delays for one fixed id, so a change to the jitter formula shows up even when the
// result stays within its band. Attempt 2, for example, has a base of 1000 ms and must give 988 ms
// for this id.
TEST(RetryDelay, FollowsTheWorkedJitterExample) {
  const std::string id(32, 'a');
  struct Case {
    uint8_t attempt;
    int64_t ms;
  } cases[] = {{1, 445}, {2, 988}, {3, 2170}, {7, 27060}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.attempt));
    EXPECT_EQ(retry_delay(c.attempt, id).count(), c.ms);
    // The jitter has to come from the attempt and the id, not from a random source: the same two
    // inputs must give the same wait on a second call.
    EXPECT_EQ(retry_delay(c.attempt, id), retry_delay(c.attempt, id));
  }
}

// Checks the band around the base, from 875/1000 to 1125/1000 of it. Attempt 3 has a base of 500 *
// 2 * 2 = 2000 ms, so any wait from 1750 to 2250 ms passes. Attempt 0 shares the base of attempt
// 1. Attempt 7 would double to 32000 and is held at 30000, and 255 checks that a huge attempt
// number neither overflows nor wraps while doubling.
TEST(RetryDelay, DoublesFromHalfASecondUpToThirtySecondsWithinTheJitterBand) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    uint8_t attempt;
    int64_t base;
  } cases[] = {{0, 500},    {1, 500},     {2, 1000},    {3, 2000},    {4, 4000},
               {5, 8000},   {6, 16000},   {7, 30000},   {10, 30000},  {255, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.attempt));
    int64_t ms = retry_delay(c.attempt, id).count();
    // The integer division rounds both bounds down: for a base of 500 they are 437 and 562. The
    // upper bound at the cap is 33750, so the limit of thirty seconds applies to the base and the
    // jitter may still go past it.
    EXPECT_GE(ms, c.base * 875 / 1000);
    EXPECT_LE(ms, c.base * 1125 / 1000);
  }
}

// A wait named by the server is used without jitter, which is why exact values are expected. Zero
// is a real answer meaning no wait at all; it must not be mistaken for a missing value, which for
// attempt 3 would bring back a delay of about two seconds.
TEST(RetryDelay, RetryAfterReplacesTheBackOffCappedAtThirtySeconds) {
  const std::string id(32, 'a');
  EXPECT_EQ(retry_delay(1, id, milliseconds(7000)).count(), 7000);
  EXPECT_EQ(retry_delay(1, id, milliseconds(120000)).count(), 30000);
  EXPECT_EQ(retry_delay(1, id, milliseconds(30500)).count(), 30000);
  EXPECT_EQ(retry_delay(3, id, milliseconds(0)).count(), 0);
}

// The parser takes digits with an optional plus sign and ignores blanks around them. It applies
// the cap itself, so 120 seconds comes back as 30000 ms. A number too large for 64 bits gives no
// value instead of the cap, and the date form, fractions, exponents and stray control bytes give
// none either, which leaves the caller with its ordinary back-off.
TEST(RetryAfter, AcceptsOnlyWholeSeconds) {
  struct Case {
    std::string value;
    std::optional<int64_t> ms;
  } cases[] = {
      {"7", 7000},        {"+7", 7000},       {"  7\t", 7000},     {"120", 30000},
      {"30", 30000},      {"0", 0},           {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
      {"-1", {}},         {"", {}},           {"+", {}},           {"-", {}},
      {"7.5", {}},        {"99999999999999999999", {}},            {"7\x01", {}},
      {"1e3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parse_retry_after(c.value);
    ASSERT_EQ(got.has_value(), c.ms.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.ms);
    }
  }
}

// The table ties the word for each error to whether a repeat may help. Among the statuses listed,
// 408, 425, 429 and those from 500 to 599 may be retried. Their neighbours 426, 430 and 600 mark
// the edges, so widening a range by one is noticed. The words alone cannot tell this: "http-error"
// covers both retryable and final failures.
TEST(ErrorCodes, NameEveryKindAndStatus) {
  struct Case {
    DownloadError error;
    std::string word;
    bool retryable;
  } cases[] = {
      {make_error(ErrorKind::Cancelled), "cancelled", false},
      {make_error(ErrorKind::ExternalPage), "external-page", false},
      {make_error(ErrorKind::RangeUnsupported), "range-unsupported", false},
      {make_error(ErrorKind::IncompleteStream), "incomplete-stream", true},
      {make_error(ErrorKind::InvalidResponse), "invalid-response", false},
      {make_error(ErrorKind::Storage), "storage-error", false},
      {make_error(ErrorKind::Network), "network-error", true},
      {http_status_error(401), "unauthorized", false},
      {http_status_error(402), "http-error", false},
      {http_status_error(403), "forbidden", false},
      {http_status_error(404), "not-found", false},
      {http_status_error(416), "http-error", false},
      {http_status_error(408), "http-error", true},
      {http_status_error(425), "http-error", true},
      {http_status_error(429), "http-error", true},
      {http_status_error(426), "http-error", false},
      {http_status_error(430), "http-error", false},
      {http_status_error(500), "http-error", true},
      {http_status_error(503), "http-error", true},
      {http_status_error(599), "http-error", true},
      {http_status_error(600), "http-error", false},
  };
  for (const Case& c : cases) {
    // Many rows share the word "http-error", so the status is added to the trace to show which of
    // them failed.
    SCOPED_TRACE(c.word + " " + std::to_string(c.error.status));
    EXPECT_EQ(error_code_word(c.error), c.word);
    EXPECT_EQ(is_retryable(c.error), c.retryable);
  }
}

// A retryable failure is tried again until the retries allowed are used up; a cancel or a
// failure that is not retryable never is, not even with retries left.
TEST(RetryDecision, RetriesRetryableFailuresUntilTheRetriesAreUsedUp) {
  // The attempt number counts the retries already used. With 5 allowed, attempt 4 may go again and
  // attempt 5 may not. The row with attempt 6 needs a less-than comparison: a test for equality
  // with the limit would let a count beyond it run on.
  struct Case {
    const char* name;
    DownloadError error;
    uint8_t attempt;
    uint8_t retries;
    bool retried;
  } cases[] = {
      {"first failure", make_error(ErrorKind::Network), 0, 5, true},
      {"last retry left", http_status_error(503), 4, 5, true},
      {"retries used up", http_status_error(503), 5, 5, false},
      {"past the limit", make_error(ErrorKind::IncompleteStream), 6, 5, false},
      {"no retries allowed", make_error(ErrorKind::Network), 0, 0, false},
      {"cancelled", make_error(ErrorKind::Cancelled), 0, 5, false},
      {"not retryable", http_status_error(404), 0, 5, false},
      {"web page", make_error(ErrorKind::ExternalPage), 0, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_retry(c.error, c.attempt, c.retries), c.retried);
  }
}

// The mapping decides what happens next, because the retry rule looks at the mapped kind.
// Connection, TLS and time-out failures become Network and may be tried again, as may a cut body.
// A request the client refused to send becomes InvalidResponse, which is final, since sending the
// same request again would be refused again.
TEST(HttpErrors, MapToNetworkExceptCutBodiesCancelAndRefusals) {
  struct Case {
    http::ErrorKind in;
    ErrorKind out;
  } cases[] = {
      {http::ErrorKind::Connect, ErrorKind::Network},
      {http::ErrorKind::Tls, ErrorKind::Network},
      {http::ErrorKind::Timeout, ErrorKind::Network},
      {http::ErrorKind::Transport, ErrorKind::Network},
      {http::ErrorKind::Other, ErrorKind::Network},
      {http::ErrorKind::BodyCut, ErrorKind::IncompleteStream},
      {http::ErrorKind::Cancelled, ErrorKind::Cancelled},
      {http::ErrorKind::InvalidRequest, ErrorKind::InvalidResponse},
      {http::ErrorKind::NotHttps, ErrorKind::InvalidResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::error_kind_name(c.in)));
    // The message is a placeholder; the kind of the HTTP error is what selects the result.
    EXPECT_EQ(map_http_error(http::Error{c.in, "x"}).kind, c.out);
  }
}

// The parser judges form, not sense: "bytes 10-5/3" is accepted although its end lies before its
// start and beyond its total. Callers must therefore check the numbers themselves, as the probe
// does when it turns down a total of zero. Unknown parts written as a star are refused, as are a
// capital B and extra blanks. The last row is 2 to the power of 64, one more than the largest
// total that fits.
TEST(ContentRange, ParsesOnlyTheExactBytesForm) {
  struct Case {
    std::string text;
    std::optional<ContentRange> range;
  } cases[] = {
      {"bytes 0-0/1000", ContentRange{0, 0, 1000}},
      {"bytes 0-1/5000", ContentRange{0, 1, 5000}},
      {"bytes +3-+4/+5", ContentRange{3, 4, 5}},
      {"bytes 10-5/3", ContentRange{10, 5, 3}},
      {"bytes */5000", {}},
      {"Bytes 0-0/5000", {}},
      {"bytes  0-0/5000", {}},
      {" bytes 0-0/5000", {}},
      {"bytes 0-0/ 5000", {}},
      {"bytes 0-0", {}},
      {"bytes 0/5000", {}},
      {"bytes 0-0/*", {}},
      {"bytes --0/5", {}},
      {"bytes 0-0/18446744073709551616", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_content_range(c.text), c.range);
  }
}

// The comparison uses the part before the semicolon, trimmed and without regard to case, so "
// text/html ;q=1" still counts. JSON counts as a page too, since neither is the media file that
// was asked for. A response without a type is given the benefit of the doubt and is not a page.
TEST(WebPage, IsRecognisedByTheContentTypeEssence) {
  struct Case {
    std::optional<std::string> type;
    bool page;
  } cases[] = {
      {"Text/HTML; charset=utf-8", true}, {"application/xhtml+xml", true},
      {"application/json", true},         {" text/html ;q=1", true},
      {"video/mp4", false},               {"text/plain", false},
      {std::nullopt, false},              {"text/html\x7f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    std::vector<http::Header> headers;
    // The header is left out altogether for the row without a type, which is a different case from
    // an empty value.
    if (c.type) headers.push_back({"Content-Type", *c.type});
    EXPECT_EQ(is_web_page_response(head(200, headers)), c.page);
  }
}

TEST(RangeProbe, ChoosesFullRangedOrEmptyAndRejectsTheRest) {
  using Kind = ProbeOutcome::Kind;
  struct Case {
    std::string name;
    http::ResponseHead head;
    std::optional<Kind> kind;  // none: an error with `code`
    uint64_t total = 0;
    // An ETag is kept when it is strong and not empty. A weak one is dropped because If-Match
    // compares strongly, so a weak tag could never match in the later range requests. Losing the
    // tag does not cost the ranged download: the outcome stays Ranged.
    std::optional<std::string> etag;
    std::string code;
  } cases[] = {
      {"200 ignores the range", head(200, {{"Content-Length", "9"}}), Kind::Full},
      {"206 one byte", head(206, {{"Content-Range", "bytes 0-0/1000"}, {"ETag", "\"a\""}}),
       Kind::Ranged, 1000, "\"a\""},
      {"weak etag", head(206, {{"Content-Range", "bytes 0-0/1000"}, {"ETag", "W/\"a\""}}),
       Kind::Ranged, 1000, std::nullopt},
      {"empty etag", head(206, {{"Content-Range", "bytes 0-0/1000"}, {"ETag", ""}}),
       Kind::Ranged, 1000, std::nullopt},
      {"no etag", head(206, {{"Content-Range", "bytes 0-0/33554432"}}), Kind::Ranged,
       33554432, std::nullopt},
      {"416 of an empty file", head(416, {{"Content-Range", "bytes */0"}}), Kind::Empty},
      {"two bytes", head(206, {{"Content-Range", "bytes 0-1/5000"}}), {}, 0, {},
       "invalid-response"},
      {"unknown total", head(206, {{"Content-Range", "bytes */5000"}}), {}, 0, {},
       "invalid-response"},
      {"capital B", head(206, {{"Content-Range", "Bytes 0-0/5000"}}), {}, 0, {},
       "invalid-response"},
      {"zero total", head(206, {{"Content-Range", "bytes 0-0/0"}}), {}, 0, {},
       "invalid-response"},
      {"no Content-Range", head(206), {}, 0, {}, "invalid-response"},
      {"204", head(204), {}, 0, {}, "invalid-response"},
      {"416 of a longer file", head(416, {{"Content-Range", "bytes */5"}}), {}, 0, {},
       "http-error"},
      {"404", head(404), {}, 0, {}, "not-found"},
      {"503", head(503), {}, 0, {}, "http-error"},
      {"html page", head(200, {{"Content-Type", "text/html"}}), {}, 0, {}, "external-page"},
      {"json on 206",
       head(206, {{"Content-Type", "application/json"}, {"Content-Range", "bytes 0-0/9"}}),
       {}, 0, {}, "external-page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classify_probe(c.head);
    // A row without a kind expects a failure, and the loop has to move on here because there is no
    // outcome to compare.
    if (!c.kind) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(error_code_word(got.error()), c.code);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().detail;
    EXPECT_EQ(got->kind, *c.kind);
    // A Full outcome carries a total of 0 even though its row sends a Content-Length of 9, so
    // callers must not read that 0 as an empty file; Empty is its own kind.
    EXPECT_EQ(got->total, c.total);
    EXPECT_EQ(got->etag, c.etag);
  }
}

// Segments are written into different places of one file, so an answer that differs at all from
// what was asked would corrupt it. A 200 brings the whole file from byte 0 and is reported apart,
// as "range-unsupported", while a changed total or ETag means the file on the server is no longer
// the one that was probed.
TEST(SegmentResponse, MustAnswerExactlyTheAskedRangeOfTheSameFile) {
  const std::optional<std::string> etag = "\"v1\"";
  auto ranged = [](std::string range, std::optional<std::string> tag) {
    std::vector<http::Header> h{{"Content-Range", std::move(range)}};
    // Without a tag the header is absent, not empty, to show that a tag that disappears is refused
    // when one is expected.
    if (tag) h.push_back({"ETag", *tag});
    return head(206, h);
  };
  struct Case {
    std::string name;
    http::ResponseHead head;
    std::optional<std::string> expected_etag;
    std::string code;  // empty: accepted
  } cases[] = {
      {"exact", ranged("bytes 100-199/1000", "\"v1\""), etag, ""},
      {"exact without etag", ranged("bytes 100-199/1000", std::nullopt), std::nullopt, ""},
      {"200", head(200), etag, "range-unsupported"},
      {"other range", ranged("bytes 100-198/1000", "\"v1\""), etag, "invalid-response"},
      {"other total", ranged("bytes 100-199/1001", "\"v1\""), etag, "invalid-response"},
      {"other etag", ranged("bytes 100-199/1000", "\"v2\""), etag, "invalid-response"},
      {"missing etag", ranged("bytes 100-199/1000", std::nullopt), etag, "invalid-response"},
      {"416", head(416), etag, "http-error"},
      {"503", head(503), etag, "http-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row is judged against the same request, bytes 100 to 199 of 1000. An answer ending at
    // 198 is refused too, although all its bytes were wanted, because the segment would be left
    // one byte short.
    auto got = check_segment_response(c.head, 100, 199, 1000, c.expected_etag);
    if (c.code.empty()) {
      EXPECT_TRUE(got.ok());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(error_code_word(got.error()), c.code);
    }
  }
}

// Segment ends are inclusive, so the first quarter of 40,000,000 bytes runs from 0 to 9,999,999
// and the next starts at 10,000,000. The third number of a fresh segment equals its start.
TEST(SegmentPlan, SplitsIntoEqualContiguousRanges) {
  auto four = plan_segments(40'000'000, 4);
  ASSERT_EQ(four.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(four[i], (ResumeSegment{i * 10'000'000, i * 10'000'000 + 9'999'999,
                                      i * 10'000'000}));
  }
  // A size that does not divide evenly: 33,554,432 / 3 leaves a remainder of 2. The first two
  // segments hold 11,184,811 bytes, and the last holds 11,184,810, from 22,369,622 to 33,554,431.
  auto three = plan_segments(33'554'432, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1].start, 11'184'811u);
  EXPECT_EQ(three[2], (ResumeSegment{22'369'622, 33'554'431, 22'369'622}));
  // Two bytes cannot feed sixteen threads. The plan shrinks to one segment per byte, because with
  // inclusive ends an empty segment cannot be written down.
  EXPECT_EQ(plan_segments(2, 16).size(), 2u);
  EXPECT_EQ(plan_segments(7, 1), (std::vector<ResumeSegment>{{0, 6, 0}}));
  auto sixteen = plan_segments(33'554'433, 16);
  ASSERT_EQ(sixteen.size(), 16u);
  EXPECT_EQ(sixteen.back().end, 33'554'432u);
  // A total a server may announce at the top of the range still gives one valid plan.
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  for (unsigned threads : {1u, 12u, 16u}) {
    SCOPED_TRACE(threads);
    ResumeRecord plan{0, "https://h/f", top, "\"e\"", plan_segments(top, threads)};
    EXPECT_EQ(plan.segments.size(), threads);
    EXPECT_TRUE(resume_record_is_valid(plan));
  }
}

// The host is compared without regard to case and without a trailing dot, so "LOCALHOST." is
// refused like "localhost". The private endings need a label in front of them: "printer.local" is
// refused, while the bare names "local" and "home" pass. Port 443 may be spelled out, other ports
// and any user or password in the URL are refused, and so is a URL of more than 8200 characters.
TEST(UrlPolicy, AcceptsOnlyPublicHttpsDomains) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://qiv.test/v.mp4", true},
      {"https://cdn.example.com/v.mp4?x=1", true},
      {"https://qiv.test:443/v.mp4", true},
      {"https://local/v.mp4", true},
      {"https://home/v.mp4", true},
      {"http://qiv.test/v.mp4", false},
      {"https://user@qiv.test/v.mp4", false},
      {"https://:pw@qiv.test/v.mp4", false},
      {"https://qiv.test:8443/v.mp4", false},
      {"https://127.0.0.1/v.mp4", false},
      {"https://[::1]/v.mp4", false},
      {"https://localhost/v.mp4", false},
      {"https://LOCALHOST./v.mp4", false},
      {"https://a.localhost/v.mp4", false},
      {"https://printer.local/v.mp4", false},
      {"https://nas.home./v.mp4", false},
      {"https://db.internal/v.mp4", false},
      {"https://box.lan/v.mp4", false},
      {"https://qiv.test/" + std::string(8200, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    // The check on a parsed URL and the path for an optional parameter must agree on every row, so
    // that a URL cannot pass one way and fail the other.
    EXPECT_EQ(is_public_https_url(url(c.url)), c.ok);
    EXPECT_EQ(keep_public_https_url(parse_url_param(c.url)).has_value(), c.ok);
  }
  // Text that does not parse and a parameter that was not given both end as no value, which lets
  // the two steps be chained without a check between them.
  EXPECT_FALSE(parse_url_param("not a url"));
  EXPECT_FALSE(keep_public_https_url(std::nullopt));
}

// The text is checked but not rewritten: letter case, braces and prefix come back as they went in,
// so it can still be matched against the spelling it came with. The row with misplaced hyphens has
// the right length of 36 and the right number of digits, so counting characters would not be
// enough.
TEST(UuidParam, KeepsTheFourTextFormsUnchanged) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"0123456789abcdefABCDEF0123456789", true},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"{01234567-89ab-cdef-0123-456789abcdef}", true},
      {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", true},
      {"0123456789abcdef0123456789abcde", false},
      {"01234567-89ab-cdef-0123-456789abcdeg", false},
      {"{01234567-89ab-cdef-0123-456789abcdef", false},
      {"0123456789-ab-cdef-0123-456789abcdef", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = keep_uuid_param(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.text);
    }
  }
  EXPECT_FALSE(keep_uuid_param(std::nullopt));
}

// The cookie belongs to one origin, so a request to another host goes without it while still
// carrying the Referer, which is the bare root and gives away no path. Accept-Encoding asks for
// identity because ranges and sizes must count the bytes of the file itself, not of a compressed
// form.
TEST(RequestHeaders, SendTheCookieOnlyToThePublicOrigin) {
  const Url root = url("https://qiv.test/");
  const std::optional<std::string> cookie = "session=1";
  // Joins the headers into one string, so that a single comparison checks their order, their
  // values and that nothing extra was added.
  auto names = [](const std::vector<http::Header>& headers) {
    std::string out;
    for (const auto& h : headers) out += h.name + "=" + h.value + "|";
    return out;
  };
  EXPECT_EQ(names(download_request_headers(url("https://qiv.test/v"), root, cookie,
                                           "bytes=0-0", "\"e\"")),
            "Accept-Encoding=identity|Referer=https://qiv.test/|Cookie=session=1|"
            "Range=bytes=0-0|If-Match=\"e\"|");
  EXPECT_EQ(names(download_request_headers(url("https://cdn.test/v"), root, cookie, {}, {})),
            "Accept-Encoding=identity|Referer=https://qiv.test/|");
  EXPECT_EQ(names(download_request_headers(url("https://qiv.test/v"), root, std::nullopt, {},
                                           {})),
            "Accept-Encoding=identity|Referer=https://qiv.test/|");
  // An origin is scheme, host and port: 443 is the default port of https and changes nothing, nor
  // do path, query and fragment. A subdomain is a different origin. A URL with a user name is
  // refused even though its origin is the same.
  EXPECT_TRUE(is_on_public_origin(url("https://qiv.test:443/a?b#c"), root));
  EXPECT_FALSE(is_on_public_origin(url("https://qiv.test:444/"), root));
  EXPECT_FALSE(is_on_public_origin(url("https://u@qiv.test/"), root));
  EXPECT_FALSE(is_on_public_origin(url("http://qiv.test/"), root));
  EXPECT_FALSE(is_on_public_origin(url("https://sub.qiv.test/"), root));
}

// The target is worked out from the URL that answered: "c" replaces the last segment of /a/b and
// drops its query, giving /a/c, while "//cdn.test/f" keeps the https scheme. Raw bytes outside
// ASCII are refused instead of being encoded. A redirect without a Location leads nowhere and is
// an invalid response, too.
TEST(Redirects, ResolveTheLocationAgainstTheCurrentTarget) {
  const Url current = url("https://qiv.test/a/b?x=1");
  struct Case {
    std::optional<std::string> location;
    std::optional<std::string> target;
  } cases[] = {
      {"c", "https://qiv.test/a/c"},
      {"/d?y=2", "https://qiv.test/d?y=2"},
      {"https://cdn.test/e", "https://cdn.test/e"},
      {"//cdn.test/f", "https://cdn.test/f"},
      {std::nullopt, std::nullopt},
      {"https://cdn.test/\xc3\xa9", std::nullopt},
      {"https://exa mple.com:99999/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location.value_or("(none)"));
    std::vector<http::Header> headers;
    if (c.location) headers.push_back({"Location", *c.location});
    auto got = redirect_target(head(302, headers), current);
    ASSERT_EQ(got.ok(), c.target.has_value());
    if (got.ok()) {
      EXPECT_EQ(got->href(), *c.target);
    } else {
      EXPECT_EQ(error_code_word(got.error()), "invalid-response");
    }
  }
}

// The side files sit in the folder of the finished file, with a leading dot and a suffix of their
// own. There is no answer for a relative path, a name that is not valid UTF-8 or a path without a
// file name.
TEST(SideFiles, AreHiddenSiblingsThatFitAFileName) {
  auto paths = side_file_paths("/Movies/clip.mp4");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->part, "/Movies/.clip.mp4.qivvideo.part");
  EXPECT_EQ(paths->record, "/Movies/.clip.mp4.qivvideo.resume.json");
  EXPECT_EQ(paths->record_tmp, "/Movies/.clip.mp4.qivvideo.resume.json.tmp");

  EXPECT_FALSE(side_file_paths("clip.mp4"));
  EXPECT_FALSE(side_file_paths("/Movies/\xff.mp4"));
  EXPECT_FALSE(side_file_paths("/"));

  // A 250-byte name: every side file still fits 255 bytes, and two names that share a long
  // prefix keep apart.
  std::string prefix;
  // With its ending, each name has 240 + 10 + 4 = 254 bytes, which fits by itself. The longest
  // side file adds a dot and the 25 bytes of ".qivvideo.resume.json.tmp" and would reach 280, so
  // the name has to be shortened.
  for (int i = 0; i < 80; ++i) prefix += "\xe6\x97\xa5";  // 3 bytes each
  auto a = side_file_paths("/m/" + prefix + "aaaaaaaaaa.mp4");
  auto b = side_file_paths("/m/" + prefix + "bbbbbbbbbb.mp4");
  ASSERT_TRUE(a && b);
  for (const auto& p : {a->part, a->record, a->record_tmp}) {
    EXPECT_LE(p.filename().string().size(), 255u);
    // Shortening must stop between characters: a cut within one of the three-byte characters would
    // leave a name that is not valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(p.filename().string()));
  }
  // The names differ only after byte 240, so merely cutting them would let two downloads share one
  // part file. The shortened form must also be the same on every call, or a later run could not
  // find the part it wants to resume.
  EXPECT_NE(a->part, b->part);
  EXPECT_EQ(a->part, side_file_paths("/m/" + prefix + "aaaaaaaaaa.mp4")->part);
}

// Device names are refused without regard to case and with or without an ending, yet COM10,
// CONSOLE and LPT0 merely resemble them and stay. Path separators and the tab become underscores,
// while a direction mark and a NUL are dropped. If trimming leaves nothing, the default name steps
// in, and a name without a dot gets ".mp4".
TEST(DownloadName, IsCleanedIntoOneSafeFileName) {
  std::string long_cjk;
  for (int i = 0; i < 160; ++i) long_cjk += "\xe6\x97\xa5";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b:c?d.mp4", "a_b_c_d.mp4"},
      {"\xe2\x80\xaemovie.mp4", "movie.mp4"},
      {"CON.mp4", "Qiv Video.mp4"},
      {"lpt3.txt", "Qiv Video.mp4"},
      {"Aux", "Qiv Video.mp4"},
      {"COM10.mp4", "COM10.mp4"},
      {"CONSOLE", "CONSOLE.mp4"},
      {"LPT0", "LPT0.mp4"},
      {". . .", "Qiv Video.mp4"},
      {"", "Qiv Video.mp4"},
      {"name", "name.mp4"},
      {".hidden", "hidden.mp4"},
      {"name.\xe3\x80\x80", "name."},
      {"  spaced .mkv  ", "spaced .mkv"},
      {"tab\there.mp4", "tab_here.mp4"},
      {std::string("nul\0in.mp4", 10), "nulin.mp4"},
      {std::string(200, 'a'), std::string(160, 'a') + ".mp4"},
      {long_cjk, long_cjk.substr(0, 225) + ".mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    std::string got = sanitize_download_name(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_LE(got.size(), MAX_NAME_BYTES);
  }
}

// The sources are tried in order: the given name, the first save_as in the query, then the last
// path segment. A blank name or one of 513 characters is passed over, not trimmed to fit. An empty
// first save_as sends the choice to the path, even with a good second one behind it. Query values
// are decoded, with plus as a space, but path segments are not.
TEST(DownloadName, IsSuggestedFromTheNameTheQueryOrThePath) {
  struct Case {
    std::string url;
    std::optional<std::string> filename;
    std::string out;
  } cases[] = {
      {"https://qiv.test/v/abc.mp4", std::string("My film.mkv"), "My film.mkv"},
      {"https://qiv.test/v/abc.mp4?save_as=From%20query.mp4", std::string("  "),
       "From query.mp4"},
      {"https://qiv.test/v/abc.mp4?save_as=Plus+sign", std::nullopt, "Plus sign.mp4"},
      {"https://qiv.test/v/my%20clip.mp4?save_as=&save_as=good.mp4", std::nullopt,
       "my%20clip.mp4"},
      {"https://qiv.test/v/", std::nullopt, "Qiv Video.mp4"},
      {"https://qiv.test/v/abc.mp4", std::string(513, 'x'), "abc.mp4"},
      // The path's segment keeps its escapes; an escaped slash or dot stays text.
      {"https://qiv.test/f/Harbour%20at%20dawn.mkv", std::nullopt, "Harbour%20at%20dawn.mkv"},
      {"https://qiv.test/f/..%2F..%2Fetc%2Fpasswd", std::nullopt, "%2F..%2Fetc%2Fpasswd"},
      // Escaped dots are a dot segment to the URL: nothing is left of the path's end.
      {"https://qiv.test/f/%2E%2E", std::nullopt, "Qiv Video.mp4"},
      {"https://qiv.test/f/12345", std::nullopt, "12345.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<std::string_view> name;
    // The view points into the row's own string, which outlives the call.
    if (c.filename) name = *c.filename;
    EXPECT_EQ(suggest_download_name(url(c.url), name), c.out);
  }
}

// Speed is bytes per second. Time counts as at least one millisecond, so 5 bytes in no time give 5
// * 1000 = 5000 instead of a division by zero. In the last line the multiplication by 1000 would
// overflow, and the result stays at the largest value instead of wrapping to a small one.
TEST(Speed, UsesAMillisecondFloorAndSaturates) {
  EXPECT_EQ(transfer_speed(1000, std::chrono::seconds(2)), 500u);
  EXPECT_EQ(transfer_speed(5, std::chrono::nanoseconds(0)), 5000u);
  EXPECT_EQ(transfer_speed(0, std::chrono::seconds(1)), 0u);
  EXPECT_EQ(transfer_speed(UINT64_MAX, std::chrono::nanoseconds(1)), UINT64_MAX);
}

// Each state's record as the toolbar gets it: the byte counts in all but a cancelled or external
// end, the retry's wait and the error code where they belong, and the statistics in every one.
TEST(DownloadRecords, CarryEachStatesFieldsAndTheStatistics) {
  TransferStats stats;
  stats.threads = 4;
  stats.activeThreads = 2;
  stats.retries = 1;
  stats.maxRetries = 5;
  stats.resumable = true;
  stats.resumedBytes = 7;
  stats.segmentsCompleted = 3;
  stats.segmentsTotal = 4;
  // The three counts are bytes received, total and speed. The error code is set apart from them,
  // since a record may carry counts without an error.
  DownloadRecord failed{"d1", "clip.mp4", "failed", RecordCounts{99, 1000, 0}};
  failed.error_code = "not-found";
  struct Case {
    DownloadRecord record;
    // The expected text is compared byte for byte, so keys must come in alphabetical order. A
    // queued record has counts of zero and shows them, whereas cancelled and external rows are
    // built without counts and must leave out "downloaded", "total" and "speed" entirely.
    std::string json;
  } cases[] = {
      {{"d1", "clip.mp4", "queued", RecordCounts{}},
       R"({"activeThreads":2,"downloaded":0,"filename":"clip.mp4","id":"d1","maxRetries":5,)"
       R"("resumable":true,"resumedBytes":7,"retries":1,"segmentsCompleted":3,"segmentsTotal":4,)"
       R"("speed":0,"state":"queued","threads":4,"total":0})"},
      {progress_record("d1", "clip.mp4", ProgressEvent{"downloading", 5, 10, 3}),
       R"({"activeThreads":2,"downloaded":5,"filename":"clip.mp4","id":"d1","maxRetries":5,)"
       R"("resumable":true,"resumedBytes":7,"retries":1,"segmentsCompleted":3,"segmentsTotal":4,)"
       R"("speed":3,"state":"downloading","threads":4,"total":10})"},
      {progress_record("d1", "clip.mp4",
                       ProgressEvent{"retrying", 5, 10, 0, 1234, "network-error"}),
       R"({"activeThreads":2,"downloaded":5,"errorCode":"network-error","filename":"clip.mp4",)"
       R"("id":"d1","maxRetries":5,"resumable":true,"resumedBytes":7,"retries":1,)"
       R"("retryInMs":1234,"segmentsCompleted":3,"segmentsTotal":4,"speed":0,"state":"retrying",)"
       R"("threads":4,"total":10})"},
      {{"d1", "clip.mp4", "completed", RecordCounts{12345, 12345, 0}},
       R"({"activeThreads":2,"downloaded":12345,"filename":"clip.mp4","id":"d1","maxRetries":5,)"
       R"("resumable":true,"resumedBytes":7,"retries":1,"segmentsCompleted":3,"segmentsTotal":4,)"
       R"("speed":0,"state":"completed","threads":4,"total":12345})"},
      {failed,
       R"({"activeThreads":2,"downloaded":99,"errorCode":"not-found","filename":"clip.mp4",)"
       R"("id":"d1","maxRetries":5,"resumable":true,"resumedBytes":7,"retries":1,)"
       R"("segmentsCompleted":3,"segmentsTotal":4,"speed":0,"state":"failed","threads":4,)"
       R"("total":1000})"},
      {{"d1", "clip.mp4", "cancelled"},
       R"({"activeThreads":2,"filename":"clip.mp4","id":"d1","maxRetries":5,"resumable":true,)"
       R"("resumedBytes":7,"retries":1,"segmentsCompleted":3,"segmentsTotal":4,)"
       R"("state":"cancelled","threads":4})"},
      {{"d1", "clip.mp4", "external"},
       R"({"activeThreads":2,"filename":"clip.mp4","id":"d1","maxRetries":5,"resumable":true,)"
       R"("resumedBytes":7,"retries":1,"segmentsCompleted":3,"segmentsTotal":4,)"
       R"("state":"external","threads":4})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.state);
    EXPECT_EQ(to_compact_json(build_download_record(c.record, stats)), c.json);
  }
}

}  // namespace
}  // namespace qiv::download
