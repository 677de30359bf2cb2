// The HTTP client against the loopback HTTPS server: https-only, no redirects, headers, trust,
// time-outs, cancellation, cut bodies and connection reuse.
#include <gtest/gtest.h>

#include <thread>

#include "base/http_client.h"
#include "desktop_download/manager.h"
#include "shell/headless/headless_shell.h"
#include "support/test_client.h"
#include "support/test_server.h"
#include "tests/unit/temp_dir.h"

namespace qiv::http {
namespace {

using qiv::testing::Behaviour;
using qiv::testing::Body;
using qiv::testing::Fault;
using qiv::testing::TestServer;

// googletest creates a new fixture for each test, so every test has its own server, and the
// connection and request counts start from zero.
class HttpClientTest : public ::testing::Test {
 protected:
  // The time-outs of five seconds bound a test that hangs; tests about waiting set shorter ones.
  // The last step adds what is needed to reach the loopback server under the names the tests use.
  ClientOptions options() const {
    ClientOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    o.read_timeout = std::chrono::seconds(5);
    o.user_agent = "QivTest/1";
    return qiv::testing::test_server_options(server, std::move(o));
  }
  // Several tests let the returned client go as soon as send is done and then keep reading. A
  // response must therefore stay usable when its caller no longer holds the client.
  std::shared_ptr<Client> client(ClientOptions o) {
    auto built = Client::build(std::move(o));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return *built;
  }
  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  TestServer server;
};

// The two settings are told apart by what the client offers in the TLS handshake, because the test
// server answers with HTTP/1.1 either way. An offer is made once per connection, so each row needs
// a new client.
TEST_F(HttpClientTest, OffersHttp2ThroughAlpnOnlyWhenAllowed) {
  server.serve("/file.bin", Body::pattern(1000, 2));
  struct Case {
    const char* name;
    HttpVersions versions;
    std::vector<std::string> offered;
  } cases[] = {
      {"allowed", HttpVersions::Http2Allowed, {"h2", "http/1.1"}},
      {"HTTP/1.1 only", HttpVersions::Http11Only, {"http/1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's list of offers grows across rows. Exactly one more entry proves that this row
    // opened a connection of its own, and that the last entry belongs to it.
    size_t before = server.alpn_offers().size();
    ClientOptions o = options();
    o.versions = c.versions;
    auto response = client(o)->send(get("https://files.test/file.bin"));
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->head().http_version, 11);
    auto offers = server.alpn_offers();
    ASSERT_EQ(offers.size(), before + 1);
    EXPECT_EQ(offers.back(), c.offered);
  }
  // The download client, outside the demo's network settings, offers HTTP/1.1 alone.
  TempDir dir;
  // The application keeps its files in the temporary folder, so the options are taken from a clean
  // state and not from the user's settings.
  shell::headless::HeadlessApplication app({}, {.root = dir.path()});
  ClientOptions downloads =
      qiv::testing::test_server_options(server, download_client_options(app, "QivTest/1"));
  ASSERT_TRUE(client(downloads)->send(get("https://files.test/file.bin")).ok());
  EXPECT_EQ(server.alpn_offers().back(), std::vector<std::string>{"http/1.1"});
}

// The connection can be used again because each round reads its body to the end: bytes left unread
// would stand in the way of the next answer. Three rounds over one client must leave the server
// with a single connection.
TEST_F(HttpClientTest, StreamsTheBodyAndReusesTheConnection) {
  Body body = Body::pattern(3 * 1024 * 1024 + 17, 5);
  server.serve("/file.bin", body);
  auto c = client(options());
  for (int round = 0; round < 3; ++round) {
    auto response = c->send(get("https://files.test/file.bin"));
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->head().content_length, body.size);
    EXPECT_EQ(response->head().peer_ip, "127.0.0.1");
    EXPECT_EQ(response->head().http_version, 11);
    std::string got;
    char buf[7000];  // an odd size, so pieces straddle the library's chunks
    for (;;) {
      auto n = response->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().message;
      // A successful read of zero bytes is the end of the body; a failure comes back as an error
      // instead.
      if (*n == 0) break;
      got.append(buf, *n);
    }
    // Compared as a plain truth value, so that a mismatch does not print two bodies of three
    // megabytes.
    EXPECT_TRUE(got == body.all());
  }
  EXPECT_EQ(server.connections(), 1u);
}

// The count of connections shows that the scheme is checked before the client even connects;
// counting requests would miss a connection that was opened and dropped.
TEST_F(HttpClientTest, RefusesPlainHttpBeforeSending) {
  auto c = client(options());
  auto response = c->send(get("http://files.test/file.bin"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::NotHttps);
  EXPECT_EQ(server.connections(), 0u);
}

// What the client makes of odd URL texts: refused before anything is sent, or sent as written
// (the library encodes the path itself; only its own name mapping reaches the test server).
TEST_F(HttpClientTest, ReadsOddUrlsAsBefore) {
  server.serve("/h", Body::text("ok"));
  server.serve("/", Body::text("root"));
  struct Case {
    const char* url;
    std::optional<ErrorKind> error;  // none: answered
    // The target as it arrived, so it shows what the client normalised: the fragment is gone,
    // /a/../h has become /h, and a missing path has become a slash before the query.
    const char* path;                // what the server saw when answered
  } cases[] = {
      {"files.test/h", ErrorKind::InvalidRequest, ""},
      {"://files.test/h", ErrorKind::InvalidRequest, ""},
      {"https://", ErrorKind::InvalidRequest, ""},
      {"https:///h", ErrorKind::InvalidRequest, ""},
      {"https://@/h", ErrorKind::InvalidRequest, ""},
      {"https://user@/h", ErrorKind::InvalidRequest, ""},
      {"https:files.test/h", ErrorKind::InvalidRequest, ""},
      {"https:/files.test/h", ErrorKind::InvalidRequest, ""},
      {"mailto:someone@files.test", ErrorKind::InvalidRequest, ""},
      {"https://[::1/h", ErrorKind::InvalidRequest, ""},
      {"https://files.test:99999/h", ErrorKind::InvalidRequest, ""},
      {"ftp://files.test/h", ErrorKind::NotHttps, ""},
      {"http://files.test/h", ErrorKind::NotHttps, ""},
      {"HTTPS://FILES.TEST/h", std::nullopt, "/h"},
      {"https://files.test", std::nullopt, "/"},
      {"https://files.test:443/h", std::nullopt, "/h"},
      {"https://files.test:/h", std::nullopt, "/h"},
      {"https://user:pw@files.test/h", std::nullopt, "/h"},
      {"https://files.test/h#part", std::nullopt, "/h"},
      {"https://files.test?x=1", std::nullopt, "/?x=1"},
      {"https://files.test\\h", ErrorKind::InvalidRequest, ""},
      {"https://files%2etest/h", std::nullopt, "/h"},
      {"https://files.test./h", ErrorKind::Connect, ""},
      {"https://files.\ttest/h", ErrorKind::InvalidRequest, ""},
      {"https://FILES.test:0443/h", std::nullopt, "/h"},
      {"https://files.test/a/../h", std::nullopt, "/h"},
      {"https://files.test/\xc3\xbc", std::nullopt, "/%c3%bc"},
      {"  https://files.test/h", ErrorKind::InvalidRequest, ""},
  };
  // One client serves all the rows, so a refused URL must also leave it fit for the next one.
  auto c = client(options());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    // Clearing the log for each row lets the checks below count this row's requests alone.
    server.clear_requests();
    auto response = c->send(get(k.url));
    // Names are compared instead of kinds, so a failure shows readable words, and "answered"
    // stands for a request that should have been refused. The empty log proves that nothing had
    // reached the server by then.
    if (k.error) {
      EXPECT_EQ(response.ok() ? "answered" : error_kind_name(response.error().kind),
                error_kind_name(*k.error));
      EXPECT_TRUE(server.requests().empty());
    } else if (!response.ok()) {
      ADD_FAILURE() << response.error().message;
    } else {
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].target, k.path);
    }
  }
}

// Following is left to the caller, which can judge the new address before it decides on cookies.
// The server's single request shows that the client did not go on to /elsewhere.
TEST_F(HttpClientTest, HandsRedirectsBackUnfollowed) {
  Behaviour b;
  b.fault = Fault::RedirectSameHost;
  b.location = "/elsewhere";
  server.serve("/moved", Body::text("x"), b);
  auto response = client(options())->send(get("https://files.test/moved"));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, SendsItsDefaultHeadersAndTheGivenOnes) {
  server.serve("/h", Body::text("ok"));
  Request r = get("https://files.test/h");
  r.headers = {{"Accept-Encoding", "identity"}, {"Range", "bytes=0-0"}};
  ASSERT_TRUE(client(options())->send(r).ok());
  ClientOptions anonymous = options();
  // Without a user agent the header must be missing altogether, with no library default in its
  // place. Accept is sent in both cases.
  anonymous.user_agent.reset();
  ASSERT_TRUE(client(anonymous)->send(get("https://files.test/h")).ok());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("user-agent"), "QivTest/1");
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
  EXPECT_EQ(requests[0].header("range"), "bytes=0-0");
  EXPECT_EQ(requests[1].header("user-agent"), std::nullopt);
  EXPECT_EQ(requests[1].header("accept"), "*/*");
}

TEST_F(HttpClientTest, PostsABody) {
  server.serve("/api", Body::text("{}"));
  Request r = get("https://files.test/api");
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"a":1})";
  auto response = client(options())->send(r);
  ASSERT_TRUE(response.ok());
  auto text = response->read_all(1024);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].body, R"({"a":1})");
}

// A line break within a value would end the header early and turn the rest into a header of its
// own, so the value is refused instead of being cleaned. The NUL needs its explicit length of 3 to
// be part of the string.
TEST_F(HttpClientTest, RefusesHeaderValuesWithLineBreaks) {
  server.serve("/h", Body::text("ok"));
  auto c = client(options());
  const std::vector<std::string> values = {"a=1\r\nX-Evil: 1", "a=1\nb", std::string("a\0b", 3)};
  for (const std::string& value : values) {
    Request r = get("https://files.test/h");
    r.headers = {{"Cookie", value}};
    auto response = c->send(r);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, ErrorKind::InvalidRequest);
  }
  EXPECT_TRUE(server.requests().empty());
  ClientOptions bad = options();
  // The user agent belongs to the client, so it is checked when the client is built, not at the
  // first request.
  bad.user_agent = "Agent\r\nX: y";
  EXPECT_FALSE(Client::build(bad).ok());
}

// A client that asks for each request's proxy takes the one named for that URL: none sends
// straight to the server, a proxy takes the request away from it, and an answer that is no
// header value sends nothing.
TEST_F(HttpClientTest, AsksForTheProxyOfEachRequestsUrl) {
  server.serve("/h", Body::text("ok"));
  std::vector<std::string> asked;
  std::string answer;
  ClientOptions o = options();
  // Both variables are captured by reference: the test changes the answer between requests and
  // reads afterwards which URLs were asked about.
  o.proxy_for = [&](const std::string& url) {
    asked.push_back(url);
    return answer;
  };
  auto c = client(o);
  ASSERT_TRUE(c->send(get("https://files.test/h?direct")).ok());
  answer = "http://127.0.0.1:9";
  EXPECT_FALSE(c->send(get("https://files.test/h?proxied")).ok());
  answer = "http://proxy.test:3128\r\nX: y";
  auto bad = c->send(get("https://files.test/h?bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidRequest);
  // The question is asked anew for each send, with the full URL and its query, even though the
  // first request may have left a connection open. The server has seen one request, so neither of
  // the failed ones fell back to a direct connection.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://files.test/h?direct", "https://files.test/h?proxied",
                                             "https://files.test/h?bad"}));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, TrustsTheExtraCaOnlyForItsHosts) {
  server.serve("/h", Body::text("ok"));
  ClientOptions system_only = options();
  system_only.extra_ca_pem.clear();
  auto refused = client(system_only)->send(get("https://files.test/h"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Tls);

  ClientOptions other_host = options();
  other_host.extra_ca_hosts = {"cdn.test"};
  auto c = client(other_host);
  auto wrong = c->send(get("https://files.test/h"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::Tls);
  EXPECT_TRUE(c->send(get("https://cdn.test/h")).ok());
}

TEST_F(HttpClientTest, GivesUpOnAStalledBodyAfterTheReadTimeOut) {
  Behaviour b;
  b.fault = Fault::Stall;
  server.serve("/slow", Body::pattern(1 << 20), b);
  ClientOptions o = options();
  // Short enough to keep the test quick, yet it has to concern the wait for data and not the whole
  // transfer.
  o.read_timeout = std::chrono::milliseconds(300);
  auto response = client(o)->send(get("https://files.test/slow"));
  ASSERT_TRUE(response.ok());
  char buf[65536];
  std::optional<Error> error;
  while (!error) {
    auto n = response->read(buf, sizeof buf);
    if (!n.ok()) error = n.error();
    // Some of the body may arrive before the stall, so successful reads are fine as long as they
    // bring bytes. Zero would report a finished body and make a stalled download look complete.
    ASSERT_TRUE(!n.ok() || *n > 0) << "a stalled body must not end cleanly";
  }
  EXPECT_EQ(error->kind, ErrorKind::Timeout);
}

// The flag is set after 100 ms, while the read time-out is five seconds. The kind of the error
// thus shows that the waiting read noticed the flag and did not just run out of time.
TEST_F(HttpClientTest, CancelStopsAWaitingRead) {
  Behaviour b;
  b.fault = Fault::Stall;
  server.serve("/slow", Body::pattern(1 << 20), b);
  std::atomic<bool> cancel{false};
  Request r = get("https://files.test/slow");
  r.cancelled = [&] { return cancel.load(); };
  auto response = client(options())->send(r);
  ASSERT_TRUE(response.ok());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  char buf[65536];
  std::optional<Error> error;
  while (!error) {
    auto n = response->read(buf, sizeof buf);
    if (!n.ok()) error = n.error();
  }
  // The thread refers to the local flag, so it has to finish before the test returns.
  canceller.join();
  EXPECT_EQ(error->kind, ErrorKind::Cancelled);
}

// The server announces more bytes than it sends. The read must fail as a whole instead of handing
// back the part that came, and the limit of 1,048,576 bytes is well above the body's 100,000, so
// it cannot be the cause.
TEST_F(HttpClientTest, ReportsABodyCutShortOfItsLength) {
  Behaviour b;
  b.fault = Fault::LongContentLength;
  server.serve("/short", Body::pattern(100000), b);
  auto response = client(options())->send(get("https://files.test/short"));
  ASSERT_TRUE(response.ok());
  auto all = response->read_all(1 << 20);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind, ErrorKind::BodyCut);
}

TEST_F(HttpClientTest, ReportsAConnectFailure) {
  ClientOptions o = options();
  // Replaces the mapping to the test server with one that sends the same name to port 1 on the
  // loopback address, where the connection is expected to fail.
  o.connect_to = {"files.test:443:127.0.0.1:1"};
  auto response = client(o)->send(get("https://files.test/h"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::Connect);
}

// One client is shared by eight threads with four requests each, so 32 good bodies are due. A
// thread that fails stops early and lowers the count, which is checked after the join. Without
// reuse there would be 32 connections; at most 16 shows that they are shared between requests.
TEST_F(HttpClientTest, ServesParallelRequestsFromManyThreads) {
  Body body = Body::pattern(256 * 1024, 9);
  server.serve("/p", body);
  auto c = client(options());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto response = c->send(get("https://files.test/p"));
        if (!response.ok()) return;
        auto all = response->read_all(1 << 20);
        if (all.ok() && *all == body.all()) good += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 32);
  EXPECT_LE(server.connections(), 16u);
}

}  // namespace
}  // namespace qiv::http
