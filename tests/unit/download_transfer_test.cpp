// The transfer engine end to end against the loopback HTTPS server: probe, single stream,
// segments, redirects and cookies, retries, resume records, cancel and the final move.
// The engine's clock is fake, so back-off waits take no time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/files.h"
#include "desktop_download/transfer.h"
#include "support/fake_clock.h"
#include "support/test_client.h"
#include "support/test_server.h"

namespace qiv::download {
namespace {

namespace fs = std::filesystem;
using qiv::testing::Behaviour;
using qiv::testing::Body;
using qiv::testing::FakeClock;
using qiv::testing::Fault;
using qiv::testing::RecordedRequest;
using qiv::testing::TestServer;
using Target = Behaviour::Target;

// The surplus puts the length above the segmentation threshold whether the engine compares with >
// or >=, so a server that honours ranges gets segment requests for a body of this size.
constexpr uint64_t kLarge = SEGMENTED_MIN_SIZE + 12345;

// Reads the whole file into memory and hashes it through Body, so the result can be compared
// directly with Body::sha256() of what the server sent. A file that can't be read gives
// "(missing)", which matches no digest.
std::string file_sha256(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return "(missing)";
  return testing::Body::text(std::move(*text)).sha256();
}

// Holds its own strings, so a recorded event stays valid after the progress callback that
// delivered it has returned.
struct Event {
  std::string state;
  uint64_t downloaded = 0, total = 0;
  std::optional<uint64_t> retry_in_ms;
  std::optional<std::string> error_code;
};

// Each test gets its own server, client and temporary folder. The usual order is server.serve(),
// then job(), then run(), which returns when the transfer has ended; events(), leftovers() and
// ranged() then look at what it did.
class TransferTest : public ::testing::Test {
 protected:
  TransferTest() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qiv-transfer-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    // The client isn't given the fake clock, so this timeout passes in real time. It is kept short
    // because the stalled-answer case has to wait it out.
    o.read_timeout = std::chrono::milliseconds(500);
    o.user_agent = "QivTest/1";
    client_ = *http::Client::build(qiv::testing::test_server_options(server, std::move(o)));
  }
  // The body runs before the members are destroyed, so the folder goes while the server and the
  // runtime still exist.
  ~TransferTest() override { fs::remove_all(dir_); }

  fs::path dest(const std::string& name = "clip.mp4") const { return dir_ / name; }

  // Builds a job that reports into events_. The callback captures this fixture, so a job must not
  // be run after its test has ended. An empty destination means dest().
  TransferJob job(const std::string& url, DownloadSettings settings = {},
                  const fs::path& destination = {}) {
    // The id feeds into the back-off: tests that predict a wait pass the same 32 letters to
    // retry_delay(), so the two must be changed together.
    TransferJob j("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", *Url::parse(url),
                  destination.empty() ? dest() : destination);
    j.settings = settings;
    j.stats->threads = settings.threads;
    j.stats->maxRetries = settings.retries;
    j.on_progress = [this](const ProgressEvent& e) {
      // The lock stays held while on_event runs. A hook that called events() or clear_events()
      // would lock the same non-recursive mutex again and hang.
      std::lock_guard lock(mutex_);
      Event copy{std::string(e.state), e.downloaded, e.total, e.retry_in_ms, std::nullopt};
      if (e.error_code) copy.error_code = std::string(*e.error_code);
      events_.push_back(copy);
      if (on_event) on_event(copy);
    };
    return j;
  }

  // Runs the transfer on the calling thread and returns its outcome. Only the clock and the
  // blocking pool are replaced in the environment; the URL given here is the one the requests
  // carry as referer.
  Result<fs::path, DownloadError> run(const TransferJob& j) {
    TransferEnv env(client_, *Url::parse("https://qiv.test/"));
    env.clock = &clock;
    env.run_blocking = [this](std::function<void()> work) {
      // Counts at handover, before the work has run, so the counter tells that a sync or save was
      // requested and not that it finished.
      blocking_handovers += 1;
      runtime_.spawn_blocking(std::move(work));
    };
    return transfer_download(j, env);
  }

  // An empty state selects every event. The result is a copy taken under the lock, in the order of
  // arrival.
  std::vector<Event> events(const std::string& state = "") {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (state.empty() || e.state == state) out.push_back(e);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Files left in the folder besides the destination.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // Only the default destination is left out, so a download sent to another name would show up
      // here itself.
      if (entry.path() != dest()) out.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<RecordedRequest> ranged(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests_for(path)) {
      // The probe asks for "bytes=0-0" and a plain stream sends no range at all, so what remains
      // are the segment requests, first tries and retries alike.
      if (r.header("range") && *r.header("range") != "bytes=0-0") out.push_back(r);
    }
    return out;
  }

  TestServer server;
  FakeClock clock;
  // Set it before run(). It is called for each progress event with the fixture's mutex held.
  std::function<void(const Event&)> on_event;
  // Work handed to the blocking pool: the syncs and record saves of checkpoints.
  std::atomic<int> blocking_handovers{0};

 private:
  fs::path dir_;
  Runtime runtime_{1, 2};
  std::shared_ptr<http::Client> client_;
  // Guards events_ and, since the progress callback holds it throughout, also keeps on_event calls
  // from overlapping.
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(TransferTest, AServerIgnoringRangesIsReadFromTheProbeAnswer) {
  Body body = Body::pattern(300000, 2);
  Behaviour b;
  b.ranges = false;
  server.serve("/v.mp4", body, b);
  auto result = run(job("https://qiv.test/v.mp4"));
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(*result, dest());
  EXPECT_EQ(file_sha256(dest()), body.sha256());
  // A server without ranges answers the probe with the full body, and the engine keeps reading
  // that answer instead of asking again.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(leftovers().empty());
  auto all = events();
  // Stops the test here if there are too few events, because the next lines index into the list.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front().state, "connecting");
  EXPECT_EQ(all[1].state, "downloading");
  EXPECT_EQ(all.back().state, "merging");
  EXPECT_EQ(all.back().downloaded, body.size);
}

// The body is far below the segmentation threshold. Since the server honours the one-byte probe,
// that answer can't supply the file and a second request has to.
TEST_F(TransferTest, ASmallRangedFileIsFetchedWithASecondPlainRequest) {
  Body body = Body::pattern(1000, 3);
  server.serve("/v.mp4", body);
  auto result = run(job("https://qiv.test/v.mp4"));
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(file_sha256(dest()), body.sha256());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("range"), "bytes=0-0");
  // Comparing with nullopt checks that the header is absent, not that it is empty.
  EXPECT_EQ(requests[1].header("range"), std::nullopt);
  EXPECT_EQ(requests[0].header("referer"), "https://qiv.test/");
  // With identity encoding the received bytes are the file's own bytes, so lengths and offsets can
  // be counted on them directly.
  EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
}

// An empty file has no byte 0, so the probe's "bytes=0-0" can't be satisfied. The transfer still
// has to end with an empty file and not with an error.
TEST_F(TransferTest, AZeroByteFileOnARangeServerCompletes) {
  server.serve("/empty.mp4", Body::text(""));
  auto result = run(job("https://qiv.test/empty.mp4"));
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(file_length(dest()), 0u);
  EXPECT_TRUE(leftovers().empty());
}

// With ranges off and no length header, neither the probe nor the answer gives a size, so the end
// of the stream is the only sign of completion.
TEST_F(TransferTest, ABodyWithoutLengthIsAcceptedWhenNothingTellsItsSize) {
  Body body = Body::pattern(50000, 4);
  Behaviour b;
  b.ranges = false;
  b.fault = Fault::NoContentLength;
  server.serve("/v.mp4", body, b);
  auto result = run(job("https://qiv.test/v.mp4"));
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(file_sha256(dest()), body.sha256());
}

TEST_F(TransferTest, ABodyCutShortIsAnErrorEvenWithoutLengthWhenTheProbeToldTheSize) {
  Body body = Body::pattern(50000, 4);
  Behaviour b;
  b.fault = Fault::NoContentLengthShort;
  // The probe stays intact and reports 50000 bytes; the stream after it then ends early without a
  // length of its own. Only the probe's figure shows that bytes are lacking.
  b.target = Target::NotProbe;
  server.serve("/v.mp4", body, b);
  // The third setting is the number of retries. The fault has no limit on its use, so the first
  // try and both retries break, which gives the two retrying events below.
  auto result = run(job("https://qiv.test/v.mp4", DownloadSettings{4, 2, 2, true}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_code_word(result.error()), "incomplete-stream");
  EXPECT_EQ(events("retrying").size(), 2u);
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_TRUE(leftovers().empty());
}

// Covers a length larger than the body, a dropped connection and a silent one. Each is met once,
// after the probe, and must lead to one retry that delivers the whole file.
TEST_F(TransferTest, AStreamCutShortIsRetriedFromTheStart) {
  Body body = Body::pattern(200000, 5);
  for (Fault fault : {Fault::LongContentLength, Fault::DropMidBody, Fault::Stall}) {
    SCOPED_TRACE(static_cast<int>(fault));
    Behaviour b;
    b.fault = fault;
    b.times = 1;
    b.target = Target::NotProbe;
    server.serve("/v.mp4", body, b);
    // The request log and the event list grow across the loop, so both are emptied before the
    // counts of the next case.
    server.clear_requests();
    clear_events();
    auto result = run(job("https://qiv.test/v.mp4"));
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(file_sha256(dest()), body.sha256());
    auto retrying = events("retrying");
    ASSERT_EQ(retrying.size(), 1u);
    // Probe, broken stream and retry make three. The retry carries no range: a single stream
    // begins again at byte 0 and does not continue the partial file.
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[2].header("range"), std::nullopt);
  }
}

// The fault hits every request, the probe included, so the transfer never gets past its first
// step. Five retries after the first try make the six requests.
TEST_F(TransferTest, ServerErrorsAreRetriedWithGrowingWaitsThenFail) {
  Behaviour b;
  b.fault = Fault::ServerError;
  server.serve("/v.mp4", Body::text("x"), b);
  auto result = run(job("https://qiv.test/v.mp4", DownloadSettings{4, 2, 5, true}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_code_word(result.error()), "http-error");
  EXPECT_EQ(server.requests().size(), 6u);
  auto retrying = events("retrying");
  ASSERT_EQ(retrying.size(), 5u);
  int64_t waited = 0;
  for (size_t i = 0; i < retrying.size(); ++i) {
    EXPECT_EQ(retrying[i].error_code, "http-error");
    // Retries count from 1, so index 0 is compared with the delay of retry 1. Calling
    // retry_delay() keeps the test in step with the formula instead of copying its numbers.
    auto expected = retry_delay(static_cast<uint8_t>(i + 1), std::string(32, 'a'));
    EXPECT_EQ(*retrying[i].retry_in_ms, static_cast<uint64_t>(expected.count()));
    if (i > 0) {
      EXPECT_GT(*retrying[i].retry_in_ms, *retrying[i - 1].retry_in_ms);
    }
    waited += static_cast<int64_t>(*retrying[i].retry_in_ms);
  }
  // The announced waits and the time slept must add up to the same figure, so no wait is announced
  // without being slept, and none is slept unannounced.
  EXPECT_EQ(clock.slept_ms(), waited);
}

TEST_F(TransferTest, WithoutRetriesTheFirstErrorIsFinal) {
  Behaviour b;
  b.fault = Fault::ServerError;
  server.serve("/v.mp4", Body::text("x"), b);
  // Zero retries means one try in total: the request count stays at 1 and no retrying event is
  // sent.
  auto result = run(job("https://qiv.test/v.mp4", DownloadSettings{4, 2, 0, true}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(events("retrying").empty());
}

// Even with the default retry settings these statuses are final after one request. 401, 403 and
// 404 have their own error words; 402 and 426 share the general one.
TEST_F(TransferTest, ClientErrorsFailAtOnce) {
  struct Case {
    uint16_t status;
    std::string code;
  } cases[] = {{401, "unauthorized"}, {402, "http-error"}, {403, "forbidden"},
               {404, "not-found"},    {426, "http-error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Behaviour b;
    b.fault = Fault::Status;
    b.status = c.status;
    server.serve("/v.mp4", Body::text("x"), b);
    server.clear_requests();
    auto result = run(job("https://qiv.test/v.mp4"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(error_code_word(result.error()), c.code);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(TransferTest, AWebPageIsHandedBackAsExternal) {
  Behaviour b;
  b.fault = Fault::WebPage;
  server.serve("/v.mp4", Body::text("x"), b);
  auto result = run(job("https://qiv.test/v.mp4"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_code_word(result.error()), "external-page");
  EXPECT_TRUE(leftovers().empty());
}

// The chain leaves qiv.test for cdn.test and comes back. The cookie must be held back at the
// middle hop and sent again at the last, so it can't simply be dropped at the first change of
// host.
TEST_F(TransferTest, CookiesFollowThePublicOriginAcrossRedirects) {
  Body body = Body::pattern(5000, 6);
  Behaviour to_cdn;
  to_cdn.fault = Fault::RedirectSameHost;
  to_cdn.location = "https://cdn.test/b";
  Behaviour back;
  back.fault = Fault::RedirectSameHost;
  back.location = "https://qiv.test/c";
  server.serve("/a", Body::text(""), to_cdn);
  server.serve("/b", Body::text(""), back);
  server.serve("/c", body);
  TransferJob j = job("https://qiv.test/a");
  j.cookie = "session=s1";
  auto result = run(j);
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(file_sha256(dest()), body.sha256());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);  // probe and stream, three hops each
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target + " on " + r.header("host").value_or("?"));
    bool public_origin = r.header("host") == "qiv.test";
    // Compares both ways: the cookie has to be present on the public host and absent on the other.
    EXPECT_EQ(r.header("cookie").has_value(), public_origin);
    if (public_origin) {
      EXPECT_EQ(r.header("cookie"), "session=s1");
    }
  }
}

TEST_F(TransferTest, RedirectsOutsideThePolicyOrTooManyFail) {
  struct Case {
    std::string name;
    Fault fault;
    std::string location;
    // The number of requests the server logs. One means that the redirect was refused without a
    // request to its target; the loop's six are the first request and five followed redirects. A
    // retry would raise either count.
    size_t requests;
  } cases[] = {
      {"plain http", Fault::RedirectSameHost, "http://qiv.test/c", 1},
      {"localhost", Fault::RedirectSameHost, "https://localhost/c", 1},
      {"other port", Fault::RedirectSameHost, "https://qiv.test:8443/c", 1},
      {"address", Fault::RedirectSameHost, "https://127.0.0.1/c", 1},
      {"no location", Fault::RedirectNoLocation, "", 1},
      {"loop", Fault::RedirectLoop, "", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour b;
    b.fault = c.fault;
    b.location = c.location;
    server.serve("/a", Body::text("x"), b);
    server.clear_requests();
    auto result = run(job("https://qiv.test/a"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(error_code_word(result.error()), "invalid-response");
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// Sent as it stands, the line break would end the cookie header and start a second header. The job
// has to fail before the server sees a request.
TEST_F(TransferTest, AHeaderValueWithALineBreakIsNeverSent) {
  server.serve("/v.mp4", Body::text("x"));
  TransferJob j = job("https://qiv.test/v.mp4");
  j.cookie = "a=1\r\nX-Injected: 1";
  auto result = run(j);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_code_word(result.error()), "invalid-response");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TransferTest, AnExistingFileIsReplacedInOneStep) {
  Body body = Body::pattern(4000, 7);
  server.serve("/v.mp4", body);
  { std::ofstream(dest()) << "the old file"; }
  auto result = run(job("https://qiv.test/v.mp4"));
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(file_sha256(dest()), body.sha256());
  EXPECT_TRUE(leftovers().empty());  // no backup copy, no side files
}

// The destination is checked before the network is used, and the folder with its contents must
// come through unchanged.
TEST_F(TransferTest, AFolderAsDestinationFailsBeforeAnyRequest) {
  server.serve("/v.mp4", Body::text("x"));
  fs::create_directory(dest());
  { std::ofstream(dest() / "inside.txt") << "keep"; }
  auto result = run(job("https://qiv.test/v.mp4"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_code_word(result.error()), "storage-error");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::is_directory(dest()));
  EXPECT_TRUE(fs::exists(dest() / "inside.txt"));
  // A bare file name has no parent folder, where the side files would go. This is reported as an
  // invalid response, unlike the folder case above, which is a storage error.
  auto no_parent = run(job("https://qiv.test/v.mp4", {}, "clip.mp4"));
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(error_code_word(no_parent.error()), "invalid-response");
}

TEST_F(TransferTest, CancelDuringAStreamRemovesThePartFile) {
  Behaviour b;
  b.ranges = false;
  // 8,000,000 bytes at 2,000,000 a second take about four seconds, which leaves ample time for the
  // cancel to land in the middle of the stream.
  b.bytes_per_second = 2'000'000;
  server.serve("/v.mp4", Body::pattern(8'000'000), b);
  TransferJob j = job("https://qiv.test/v.mp4");
  // Copies the pointer to the cancel flag, so the hook and the running job share one flag. Waiting
  // for a first byte makes sure that a part file is in use when it is set.
  on_event = [cancel = j.cancel](const Event& e) {
    if (e.state == "downloading" && e.downloaded > 0) cancel->store(true);
  };
  auto result = run(j);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_code_word(result.error()), "cancelled");
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_TRUE(leftovers().empty());
}

// Four threads give four ranges for this size. Each carries the ETag in If-Match, so a file that
// changes on the server between requests can't be pieced together from two versions.
TEST_F(TransferTest, ALargeFileIsFetchedInParallelSegmentsGuardedByItsEtag) {
  Body body = Body::pattern(kLarge, 8);
  server.serve("/big.mp4", body);
  TransferJob j = job("https://qiv.test/big.mp4", DownloadSettings{4, 2, 5, true});
  auto result = run(j);
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(file_sha256(dest()), body.sha256());
  auto segments = ranged("/big.mp4");
  ASSERT_EQ(segments.size(), 4u);
  for (const auto& r : segments) EXPECT_EQ(r.header("if-match"), "\"v1\"");
  EXPECT_EQ(j.stats->segmentsTotal.load(), 4u);
  EXPECT_EQ(j.stats->segmentsCompleted.load(), 4u);
  // The count of active threads has to return to zero when the segments are done, or a finished
  // job would still look busy.
  EXPECT_EQ(j.stats->activeThreads.load(), 0u);
  EXPECT_TRUE(j.stats->resumable.load());
  EXPECT_TRUE(leftovers().empty());
}

// The probe reports range support, but the segment requests are answered without it. The engine
// gives up the split, fetches one plain stream, and corrects the stats to one segment that can't
// be resumed.
TEST_F(TransferTest, SegmentsIgnoringRangesFallBackToOneStream) {
  Body body = Body::pattern(kLarge, 9);
  Behaviour b;
  b.fault = Fault::IgnoreRange;
  b.target = Target::Segments;
  server.serve("/big.mp4", body, b);
  TransferJob j = job("https://qiv.test/big.mp4");
  auto result = run(j);
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(file_sha256(dest()), body.sha256());
  EXPECT_FALSE(j.stats->resumable.load());
  EXPECT_EQ(j.stats->segmentsTotal.load(), 1u);
  // A segment request aborted by the fallback can still be logged after the fallback's own:
  // the one stream is the single request without a range, wherever it lands in the log.
  auto requests = server.requests_for("/big.mp4");
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return !r.header("range"); }),
            1);
}

// The faults stay in force for each segment request, so trying again can't cure them. The
// destination must not appear, since it would hold a mix or an incomplete file.
TEST_F(TransferTest, BrokenSegmentAnswersFailTheDownload) {
  struct Case {
    std::string name;
    Fault fault;
    std::string code;
  } cases[] = {
      {"file changed", Fault::EtagChanges, "invalid-response"},
      {"too many bytes", Fault::TooLong, "invalid-response"},
      {"416", Fault::RangeNotSatisfiable, "http-error"},
  };
  Body body = Body::pattern(kLarge, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour b;
    b.fault = c.fault;
    b.target = Target::Segments;
    server.serve("/big.mp4", body, b);
    auto result = run(job("https://qiv.test/big.mp4", DownloadSettings{2, 2, 5, true}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(error_code_word(result.error()), c.code);
    EXPECT_FALSE(fs::exists(dest()));
  }
}

TEST_F(TransferTest, ADroppedSegmentAsksOnlyForItsRemainingRange) {
  Body body = Body::pattern(kLarge, 11);
  Behaviour b;
  b.fault = Fault::DropMidBody;
  b.times = 1;
  b.target = Target::Segments;
  server.serve("/big.mp4", body, b);
  auto result = run(job("https://qiv.test/big.mp4", DownloadSettings{2, 2, 5, true}));
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(file_sha256(dest()), body.sha256());
  auto segments = ranged("/big.mp4");
  // Two segments and one retry.
  ASSERT_EQ(segments.size(), 3u);
  // The two first requests and the retry may reach the server in any order. The server drops
  // the first segment request it logs, after half of its range: the retry is the request that
  // asks for exactly the other half.
  auto range_of = [](const RecordedRequest& r) {
    // Skips the six characters of "bytes=", which leaves "start-end".
    std::string range = r.header("range")->substr(6);
    size_t dash = range.find('-');
    return std::pair{std::stoull(range.substr(0, dash)), std::stoull(range.substr(dash + 1))};
  };
  auto [start, end] = range_of(segments[0]);
  // Both ends of a range are inclusive, hence the + 1. For 0-99 the length is 100, half of it has
  // arrived, and the retry has to ask for "bytes=50-99".
  const std::string remaining =
      "bytes=" + std::to_string(start + (end - start + 1) / 2) + "-" + std::to_string(end);
  auto plan = plan_segments(kLarge, 2);
  std::vector<std::string> asked;
  for (const auto& r : segments) asked.push_back(*r.header("range"));
  // The arrival order is open, so both lists are sorted as text. Any order will do as long as it
  // is the same for both.
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected = {
      "bytes=0-" + std::to_string(plan[0].end),
      "bytes=" + std::to_string(plan[1].start) + "-" + std::to_string(plan[1].end), remaining};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(events("retrying").size(), 1u);
}

// A number of seconds is followed up to a ceiling: 7 gives 7000 ms, while 120 gives 30000 ms and
// not 120000. The date form is not used, so that case falls back to the delay of retry 1.
TEST_F(TransferTest, ASegmentWaitsAsRetryAfterSays) {
  struct Case {
    std::string retry_after;
    std::optional<uint64_t> wait_ms;  // none: the computed back-off
  } cases[] = {{"7", 7000}, {"120", 30000}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}};
  Body body = Body::pattern(kLarge, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    Behaviour b;
    b.fault = Fault::ServerError;
    b.times = 1;
    b.retry_after = c.retry_after;
    b.target = Target::Segments;
    server.serve("/big.mp4", body, b);
    clear_events();
    // One thread makes one segment, so the single fault leads to exactly one retrying event.
    auto result = run(job("https://qiv.test/big.mp4", DownloadSettings{1, 2, 5, true}));
    ASSERT_TRUE(result.ok()) << result.error().detail;
    auto retrying = events("retrying");
    ASSERT_EQ(retrying.size(), 1u);
    uint64_t expected = c.wait_ms.value_or(
        static_cast<uint64_t>(retry_delay(1, std::string(32, 'a')).count()));
    EXPECT_EQ(retrying[0].retry_in_ms, expected);
  }
}

// Adds a large body and a helper that leaves an interrupted download behind. The tests then run a
// second job for the same destination and check what it takes over.
class ResumeTest : public TransferTest {
 protected:
  // Starts a paced download of the large file and cancels it once `after` bytes arrived.
  Result<fs::path, DownloadError> interrupted(DownloadSettings settings, uint64_t after,
                                              const std::string& etag = "\"v1\"") {
    Behaviour paced;
    paced.bytes_per_second = 6'000'000;
    paced.etag = etag;
    // Pacing keeps the transfer from finishing before the cancel takes effect.
    server.serve("/big.mp4", body, paced);
    TransferJob j = job("https://qiv.test/big.mp4?token=first", settings);
    on_event = [cancel = j.cancel, after](const Event& e) {
      if (e.state == "downloading" && e.downloaded >= after) cancel->store(true);
    };
    auto result = run(j);
    // The hook still holds the first job's flag; clearing it leaves the next run without
    // interference.
    on_event = nullptr;
    // Serves the same bytes and ETag again without the pacing, so the next run finds the file
    // unchanged. The log is then emptied and shows that run alone.
    server.serve("/big.mp4", body, Behaviour{.etag = etag});
    server.clear_requests();
    return result;
  }

  // Both runs must receive the same bytes, because the finished file is joined from the two and
  // checked by one hash.
  Body body = Body::pattern(kLarge, 13);
};

TEST_F(ResumeTest, ACancelledDownloadContinuesWhereItsRecordSaysOnTheNextRun) {
  auto first = interrupted(DownloadSettings{4, 2, 5, true}, 4'000'000);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(error_code_word(first.error()), "cancelled");
  auto paths = *side_file_paths(dest());
  auto record = load_resume_record(paths.record);
  ASSERT_TRUE(record);
  uint64_t saved = 0;
  // next is the first byte not yet saved, so next - start is what a segment has secured. A segment
  // 0-99 with next at 60 counts 60 bytes.
  for (const auto& s : record->segments) saved += s.next - s.start;
  EXPECT_GT(saved, 0u);
  EXPECT_LT(saved, kLarge);
  // The part file has its full length although bytes are still lacking. Its size therefore says
  // nothing about progress; only the record does.
  EXPECT_EQ(file_length(paths.part), kLarge);

  // The query may differ: the record names the file without it.
  TransferJob second = job("https://qiv.test/big.mp4?token=second");
  auto result = run(second);
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(file_sha256(dest()), body.sha256());
  // The second run counts as resumed exactly what the record claimed, not what the first run had
  // received when it was cancelled.
  EXPECT_EQ(second.stats->resumedBytes.load(), saved);
  for (const auto& r : ranged("/big.mp4")) {
    std::string range = *r.header("range");
    // Each range has to run from a recorded next to that segment's end: for 0-99 with next at 60
    // that is "bytes=60-99". Any other range would fetch saved bytes again or leave a gap.
    bool continues = false;
    for (const auto& s : record->segments) {
      continues = continues || range == "bytes=" + std::to_string(s.next) + "-" +
                                            std::to_string(s.end);
    }
    EXPECT_TRUE(continues) << range;
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ResumeTest, ASegmentsErrorStopsTheOthersWhereTheirLastCheckpointsLeftThem) {
  // One segment's answer breaks off halfway, with no retries left; the others are stopped with
  // less than a checkpoint's worth of bytes, which they do not save.
  Behaviour drop;
  drop.fault = Fault::DropMidBody;
  drop.times = 1;
  drop.target = Target::Segments;
  drop.bytes_per_second = 6'000'000;
  server.serve("/big.mp4", body, drop);
  // With zero retries the one dropped segment ends the whole transfer.
  auto first = run(job("https://qiv.test/big.mp4", DownloadSettings{4, 2, 0, true}));
  ASSERT_FALSE(first.ok());
  auto record = load_resume_record(side_file_paths(dest())->record);
  ASSERT_TRUE(record);
  size_t with_progress = 0;
  uint64_t saved = 0;
  for (const auto& s : record->segments) {
    // Only a segment whose next has moved past its start has saved anything; here that is the one
    // whose answer broke off.
    with_progress += s.next > s.start ? 1 : 0;
    saved += s.next - s.start;
  }
  EXPECT_EQ(with_progress, 1u);
  EXPECT_EQ(record->generation, 1u);

  server.serve("/big.mp4", body, Behaviour{.etag = "\"v1\""});
  TransferJob second = job("https://qiv.test/big.mp4");
  ASSERT_TRUE(run(second).ok());
  EXPECT_EQ(second.stats->resumedBytes.load(), saved);
  EXPECT_EQ(file_sha256(dest()), body.sha256());
}

TEST_F(ResumeTest, TheTemporaryRecordAloneIsEnough) {
  ASSERT_FALSE(interrupted(DownloadSettings{4, 2, 5, true}, 4'000'000).ok());
  auto paths = *side_file_paths(dest());
  // Recreates the state between writing the temporary record and renaming it into place. The next
  // run has to find its progress under the temporary name too.
  fs::rename(paths.record, paths.record_tmp);
  TransferJob second = job("https://qiv.test/big.mp4");
  ASSERT_TRUE(run(second).ok());
  EXPECT_GT(second.stats->resumedBytes.load(), 0u);
  EXPECT_EQ(file_sha256(dest()), body.sha256());
}

// Continuing needs both the resume setting and an ETag that can show the file is still the same.
// If either is lacking, a cancel removes the side files too.
TEST_F(ResumeTest, NothingIsKeptWithoutResumeOrWithoutAnEtag) {
  ASSERT_FALSE(interrupted(DownloadSettings{4, 2, 5, false}, 4'000'000).ok());
  EXPECT_TRUE(leftovers().empty());
  ASSERT_FALSE(interrupted(DownloadSettings{4, 2, 5, true}, 4'000'000, "").ok());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ResumeTest, OnlyATransferWithARecordSyncsAtItsCheckpoints) {
  struct Case {
    std::string name;
    bool resume;
    std::string etag;
    bool syncs;
  } cases[] = {
      {"resume on, strong ETag", true, "\"v1\"", true},
      {"resume off", false, "\"v1\"", false},
      {"no ETag", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/big.mp4", body, Behaviour{.etag = c.etag});
    // The counter belongs to the fixture and would carry over from the case before, so it is reset
    // for each run.
    blocking_handovers = 0;
    TransferJob j = job("https://qiv.test/big.mp4", DownloadSettings{4, 2, 5, c.resume});
    auto result = run(j);
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(file_sha256(dest()), body.sha256());
    // Each segment passes the checkpoint size once and checkpoints again when its answer ends.
    EXPECT_EQ(blocking_handovers.load() > 0, c.syncs) << blocking_handovers.load();
  }
}

// Each record fits except in one point: the URL, the ETag, or a part file one byte short. The part
// holds only 'z', so accepting the claim would give a wrong hash.
TEST_F(ResumeTest, ARecordThatDoesNotFitIsDroppedAndTheDownloadStartsAfresh) {
  auto paths = *side_file_paths(dest());
  struct Case {
    std::string name;
    ResumeRecord record;
    uint64_t part_length;
  } cases[] = {
      {"other file", ResumeRecord{5, "https://qiv.test/other.mp4", kLarge, "\"v1\"",
                                  plan_segments(kLarge, 2)}, kLarge},
      {"other etag", ResumeRecord{5, "https://qiv.test/big.mp4", kLarge, "\"v0\"",
                                  plan_segments(kLarge, 2)}, kLarge},
      {"short part file", ResumeRecord{5, "https://qiv.test/big.mp4", kLarge, "\"v1\"",
                                       plan_segments(kLarge, 2)}, kLarge - 1},
  };
  server.serve("/big.mp4", body);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& s : c.record.segments) s.next = s.end + 1;  // claims everything
    ASSERT_TRUE(save_resume_record(c.record, paths).ok());
    {
      // The inner scope closes the stream, so the content is written out before the transfer opens
      // the file.
      std::ofstream part(paths.part, std::ios::trunc);
      part << std::string(static_cast<size_t>(c.part_length), 'z');
    }
    TransferJob j = job("https://qiv.test/big.mp4");
    auto result = run(j);
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(j.stats->resumedBytes.load(), 0u);
    EXPECT_EQ(file_sha256(dest()), body.sha256());
  }
}

TEST_F(ResumeTest, SideFilesThatAreNotTheDownloadsOwnAreNeitherReadNorWritten) {
  // Each case leaves a finished record and a full part file, one of them not a plain file of
  // this user with one link. The download starts over in fresh files, and what the odd side
  // file pointed at is left as it was.
  auto paths = *side_file_paths(dest());
  // In the same folder as the side files, because a hard link can't cross file systems.
  const fs::path other = dest("elsewhere");
  ResumeRecord finished{2, "https://qiv.test/big.mp4", kLarge, "\"v1\"", plan_segments(kLarge, 2)};
  for (auto& s : finished.segments) s.next = s.end + 1;
  auto write_part = [&](const fs::path& path) {
    std::ofstream part(path, std::ios::trunc | std::ios::binary);
    part << std::string(static_cast<size_t>(kLarge), 'z');
  };
  enum class Odd { PartIsALink, PartHasASecondLink, RecordIsALink };
  struct Case {
    const char* name;
    Odd odd;
  } cases[] = {
      {"part file is a symbolic link", Odd::PartIsALink},
      {"part file has a second link", Odd::PartHasASecondLink},
      {"record is a symbolic link", Odd::RecordIsALink},
  };
  server.serve("/big.mp4", body, Behaviour{.etag = "\"v1\""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left this file behind, and a link can't be created under a name that exists.
    fs::remove(other);
    switch (c.odd) {
      case Odd::PartIsALink:
        write_part(other);
        fs::create_symlink(other, paths.part);
        ASSERT_TRUE(save_resume_record(finished, paths).ok());
        break;
      case Odd::PartHasASecondLink:
        write_part(paths.part);
        fs::create_hard_link(paths.part, other);
        ASSERT_TRUE(save_resume_record(finished, paths).ok());
        break;
      case Odd::RecordIsALink:
        write_part(paths.part);
        ASSERT_TRUE(save_resume_record(finished, paths).ok());
        // The record is moved away and linked back, so its content is valid and only the way to it
        // is odd.
        fs::rename(paths.record, other);
        fs::create_symlink(other, paths.record);
        break;
    }
    // In the hard-link case this is the same file as the part under a second name, so a write in
    // place would change the hash.
    std::string before = file_sha256(other);
    TransferJob j = job("https://qiv.test/big.mp4");
    auto result = run(j);
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(j.stats->resumedBytes.load(), 0u);
    EXPECT_EQ(file_sha256(dest()), body.sha256());
    EXPECT_EQ(file_sha256(other), before);
    // exists() follows links and reports a dangling one as absent, so is_symlink() is needed to
    // notice a link left behind.
    EXPECT_FALSE(fs::is_symlink(paths.part) || fs::exists(paths.part));
    EXPECT_FALSE(fs::is_symlink(paths.record) || fs::exists(paths.record));
  }
}

// The check takes mode, owner and link count as plain values, so files of another user can be
// tried without creating any. me is an arbitrary user id.
TEST(SideFiles, OnlyAPlainFileOfThisUserWithOneLinkIsTrusted) {
  const uint32_t me = 1000;
  struct Case {
    const char* name;
    uint32_t mode, owner;
    uint64_t links;
    bool trusted;
  } cases[] = {
      {"own plain file", S_IFREG | 0644, me, 1, true},
      {"second hard link", S_IFREG | 0644, me, 2, false},
      {"no link left", S_IFREG | 0644, me, 0, false},
      {"another user's file", S_IFREG | 0666, me + 1, 1, false},
      {"symbolic link", S_IFLNK | 0777, me, 1, false},
      {"folder", S_IFDIR | 0755, me, 1, false},
      {"named pipe", S_IFIFO | 0644, me, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_own_plain_file(c.mode, c.owner, c.links, me), c.trusted);
  }
}

TEST(SideFiles, AreOpenedWithoutFollowingLinks) {
  char pattern[] = "/tmp/qiv-side-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  { std::ofstream(dir / "real") << "{}"; }
  fs::create_symlink(dir / "real", dir / "link");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  EXPECT_EQ(read_own_file(dir / "real", 1024), "{}");
  // The content is two bytes long. Over the limit, the read gives nothing at all and not the first
  // byte.
  EXPECT_FALSE(read_own_file(dir / "real", 1));  // longer than the limit
  // An ordinary read-only open of a pipe waits for a writer, and there is none here. The loop ends
  // only if both functions refuse the pipe without waiting.
  for (const char* name : {"link", "pipe", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_own_file(dir / name, 1024));
    EXPECT_FALSE(FileHandle::open_existing(dir / name).ok());
  }
  // Shows that the refusals above come from the kind of file and not from the folder or the call.
  EXPECT_TRUE(FileHandle::open_existing(dir / "real").ok());
  fs::remove_all(dir);
}

TEST_F(ResumeTest, AFinishedRecordNeedsNoFurtherRequest) {
  auto paths = *side_file_paths(dest());
  ResumeRecord record{2, "https://qiv.test/big.mp4", kLarge, "\"v1\"", plan_segments(kLarge, 3)};
  // A next one past the inclusive end marks a segment as complete, so no range is left to request.
  for (auto& s : record.segments) s.next = s.end + 1;
  ASSERT_TRUE(save_resume_record(record, paths).ok());
  {
    std::ofstream part(paths.part, std::ios::trunc | std::ios::binary);
    // Here the part file holds the real bytes, so the claim is true and the final hash has to
    // match.
    std::string all = body.all();
    part.write(all.data(), static_cast<std::streamsize>(all.size()));
  }
  server.serve("/big.mp4", body);
  TransferJob j = job("https://qiv.test/big.mp4");
  auto result = run(j);
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_EQ(server.requests().size(), 1u);  // the probe
  // The probe settles that the file is unchanged; after that the full length counts as resumed and
  // the part only has to be moved into place.
  EXPECT_EQ(j.stats->resumedBytes.load(), kLarge);
  EXPECT_EQ(file_sha256(dest()), body.sha256());
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace qiv::download
