// The network diagnosis: the address and answer rules as tables, the report assembled from fake
// resolution and connect steps, and the running / busy / completed sequence on the headless
// shell.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "build_settings.h"
#include "core/desktop_service.h"
#include "desktop_download/manager.h"
#include "desktop_update/task.h"
#include "features/network_diagnostics.h"
#include "policy/desktop_dispatch.h"
#include "support/test_client.h"
#include "support/test_server.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/bridge_harness.h"
#include "tests/unit/diagnosis_fake.h"

namespace qiv {
namespace {

using namespace bridge_test;

TEST(PublicAddress, ExcludesExactlyThePrivateAndSpecialRanges) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {
      {"93.184.216.34", true},   {"100.128.0.1", true},  {"100.63.255.255", true},
      {"172.15.0.1", true},      {"172.32.0.1", true},   {"192.0.1.1", true},
      {"0.1.2.3", false},        {"10.0.0.5", false},    {"127.0.0.1", false},
      {"224.0.0.1", false},      {"255.255.255.255", false}, {"169.254.1.1", false},
      {"192.168.1.1", false},    {"172.16.0.1", false},  {"172.31.255.255", false},
      {"100.64.0.1", false},     {"100.127.0.1", false}, {"198.18.0.1", false},
      {"198.19.0.1", false},     {"192.0.0.8", false},   {"192.0.2.1", false},
      {"198.51.100.1", false},   {"203.0.113.9", false}, {"2606:4700::1", true},
      {"::", false},             {"::1", false},         {"ff02::1", false},
      {"fc00::1", false},        {"fd12::1", false},     {"fe80::1", false},
      {"fec0::1", false},        {"febf::1", false},     {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"not an address", false},
      {"010.0.0.1", false},      {"8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_public_ip_address(c.address), c.is_public);
  }
}

TEST(PublicAddress, TheEchoAnswerMustCarryAPublicAddressUnderIp) {
  struct Case {
    std::string body;
    std::optional<std::string> address;
  } cases[] = {
      {R"({"ip":"93.184.216.34"})", "93.184.216.34"},
      {R"({"ip":"2606:4700:0000::0001","x":1})", "2606:4700::1"},
      {R"({"ip":"::ffff:8.8.8.8"})", "::ffff:8.8.8.8"},
      {R"({"ip":"10.0.0.5"})", std::nullopt},
      {R"({"ip":"2001:db8::1"})", std::nullopt},
      {R"({"ip":" 93.184.216.34"})", std::nullopt},
      {R"({"ip":93})", std::nullopt},
      {R"({"address":"93.184.216.34"})", std::nullopt},
      {R"(["93.184.216.34"])", std::nullopt},
      {"93.184.216.34", std::nullopt},
      {R"({"ip":")" + std::string(65, '1') + R"("})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_public_ip_answer(c.body), c.address);
  }
}

TEST(Addresses, AreDistinctIpv4FirstAscendingAndAtMostSixteen) {
  auto sorted = sort_addresses({"2001:4860::8", "203.0.114.7", "2001:4860::1", "203.0.114.7", "9.9.9.9"});
  EXPECT_EQ(sorted.addresses,
            (std::vector<std::string>{"9.9.9.9", "203.0.114.7", "2001:4860::1", "2001:4860::8"}));
  EXPECT_FALSE(sorted.truncated);
  std::vector<std::string> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back("10.0.0." + std::to_string(i));
  sorted = sort_addresses(twenty);
  ASSERT_EQ(sorted.addresses.size(), 16u);
  EXPECT_EQ(sorted.addresses.front(), "10.0.0.1");
  EXPECT_EQ(sorted.addresses.back(), "10.0.0.16");
  EXPECT_TRUE(sorted.truncated);
}

TEST(Proxies, AreReadWithoutTheirCredentials) {
  auto proxy = parse_service_proxy("http://user:secret@proxy.example:3128");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->label(), "proxy.example:3128");
  EXPECT_EQ(parse_service_proxy("socks5://[::1]")->label(), "[::1]:1080");
  EXPECT_EQ(parse_service_proxy("http://127.0.0.1:47300")->port, 47300);
  EXPECT_FALSE(parse_service_proxy(""));
  EXPECT_FALSE(parse_service_proxy("direct://"));
}

// The demo CA vouches for the demo hosts each client reaches and for no other host, and every
// client takes the web views' proxy from the shell.
TEST(ServiceNetwork, TrustsTheDemoCaOnlyForTheHostsAClientReaches) {
  ASSERT_FALSE(dev_ca_file().empty()) << "the tests run with the demo settings";
  const std::string service(public_host()), user_center(QIV_USER_CENTER_HOST),
      accounts(QIV_PROVIDER_ACCOUNTS_HOST), ip_echo(QIV_IP_ECHO_HOST);
  struct Case {
    const char* name;
    ServiceClient client;
    std::vector<std::string> hosts;
  } cases[] = {
      {"web views", ServiceClient::WebViews, {service, user_center, accounts}},
      {"downloads", ServiceClient::Downloads, {service, user_center}},
      {"updates", ServiceClient::Updates, {service, user_center}},
      {"origin probe", ServiceClient::OriginProbe, {service, user_center, ip_echo}},
      {"diagnosis", ServiceClient::Diagnosis, {service, user_center, ip_echo}},
  };
  BridgeHarness h(false);
  h.app().proxy = "http://proxy.example:3128";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dev_ca_hosts(c.client), c.hosts);
    http::ClientOptions each;
    apply_request_network(h.app(), each, c.client);
    EXPECT_EQ(each.proxy, "");
    ASSERT_TRUE(each.proxy_for);
    EXPECT_EQ(each.proxy_for(ROOT + "files/a.mp4"), "http://proxy.example:3128");
    EXPECT_EQ(each.extra_ca_file, dev_ca_file());
    EXPECT_EQ(each.extra_ca_hosts, c.hosts);
    http::ClientOptions shell;
    apply_service_network(h.app(), shell, c.client);
    EXPECT_EQ(shell.proxy, "http://proxy.example:3128");
    EXPECT_EQ(shell.extra_ca_hosts, c.hosts);
  }
  // A shell with no proxy leaves the client's own setting alone.
  h.app().proxy.clear();
  http::ClientOptions direct;
  apply_service_network(h.app(), direct, ServiceClient::Diagnosis);
  EXPECT_EQ(direct.proxy, "");
}

// Downloads, their telemetry and update checks ask the shell for the proxy of each URL they
// fetch, as the web views go, and ask again for each request: a proxy set in the desktop's
// settings is not passed by.
TEST(ServiceNetwork, EveryClientAsksTheShellForTheProxyOfEachUrlItFetches) {
  BridgeHarness h(false);
  auto update_client = build_update_client(h.app(), TotalTimeout::Yes);
  ASSERT_TRUE(update_client);
  struct Case {
    const char* name;
    http::ClientOptions options;
    std::string url;
  } cases[] = {
      {"downloads", download_client_options(h.app(), "QivTest/1"), ROOT + "files/harbour.mp4"},
      {"telemetry", telemetry_client_options(h.app()), ROOT + "bemtaro2/api/download-telemetry"},
      {"update checks", update_client->options(), ROOT + "bemtaro2/api/app-updates/check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.proxy, "");
    ASSERT_TRUE(c.options.proxy_for);
    h.app().proxy = "http://proxy.example:3128";
    EXPECT_EQ(c.options.proxy_for(c.url), "http://proxy.example:3128");
    h.app().proxy.clear();
    EXPECT_EQ(c.options.proxy_for(c.url), "");
  }
}

// A diagnosis whose blocking steps are fakes; without a client both HTTP checks fail at once.
struct FakeWay {
  testing::FakeClock clock;
  std::vector<std::string> resolved;
  std::optional<std::string> resolve_error;
  std::set<std::string> open;  // addresses that accept
  std::atomic<int> connects{0};

  DiagnosisEnvironment env() {
    DiagnosisEnvironment e;
    e.host = "qiv.test";
    e.lookup_host = "qiv.test";
    e.ip_echo_host = "ip.qiv.test";
    e.clock = &clock;
    e.resolve = [this](const std::string& host, uint16_t port) -> Result<std::vector<std::string>, std::string> {
      EXPECT_EQ(host, "qiv.test");
      EXPECT_EQ(port, 443);
      if (resolve_error) return Err{*resolve_error};
      return resolved;
    };
    e.connect = [this](const std::string& address, uint16_t) -> ConnectOutcome {
      ++connects;
      if (open.count(address)) return std::nullopt;
      return std::string("connection_refused");
    };
    return e;
  }
};

TEST(Report, TwentyAddressesAreCutToSixteenAndEachIsTriedOnce) {
  FakeWay way;
  for (int i = 1; i <= 20; ++i) way.resolved.push_back("192.0.1." + std::to_string(i));
  way.resolved.push_back("192.0.1.1");
  way.open = {"192.0.1.2"};
  Json report = run_network_diagnostics(way.env(), DiagnosisTrigger::Manual);
  EXPECT_EQ(report["dns"]["addresses"].size(), 16u);
  EXPECT_EQ(report["dns"]["truncated"], true);
  EXPECT_EQ(way.connects.load(), 16);
  const auto& tcp = report["tcp"];
  EXPECT_EQ(tcp["ok"], true);
  EXPECT_EQ(tcp["allReachable"], false);
  EXPECT_EQ(tcp["reachableCount"], 1);
  EXPECT_EQ(tcp["total"], 16);
  EXPECT_TRUE(tcp["error"].is_null());
  EXPECT_EQ(tcp["checks"][0]["ip"], "192.0.1.1");
  EXPECT_EQ(tcp["checks"][0]["error"], "connection_refused");
  EXPECT_EQ(tcp["checks"][1]["ok"], true);
  EXPECT_EQ(tcp["checks"][1]["port"], 443);
  // No client: the HTTP checks fail, and so does the report.
  EXPECT_EQ(report["https"]["error"], "client_init_failed");
  EXPECT_EQ(report["https"]["reachable"], false);
  EXPECT_TRUE(report["https"]["status"].is_null());
  EXPECT_EQ(report["publicIp"]["error"], "client_init_failed");
  EXPECT_EQ(report["publicIp"]["provider"], (Json{{"host", "ip.qiv.test"}, {"name", "ipify"}}));
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["state"], "completed");
  EXPECT_EQ(report["trigger"], "manual");
  EXPECT_EQ(report["target"], (Json{{"host", "qiv.test"}, {"port", 443}}));
  EXPECT_EQ(report["publicIpProvider"], "ipify");
  EXPECT_TRUE(report["proxy"].is_null());
}

TEST(Report, WithoutNetworkEveryPartFailsWithItsCode) {
  FakeWay way;
  way.resolve_error = "Temporary failure in name resolution";
  Json report = run_network_diagnostics(way.env(), DiagnosisTrigger::AutomaticRecovery);
  EXPECT_EQ(report["dns"]["ok"], false);
  EXPECT_EQ(report["dns"]["error"], "resolution_failed");
  EXPECT_EQ(report["dns"]["addresses"], Json::array());
  EXPECT_EQ(report["dns"]["truncated"], false);
  EXPECT_EQ(report["tcp"], (Json{{"ok", false}, {"allReachable", false}, {"reachableCount", 0},
                                 {"total", 0}, {"checks", Json::array()}, {"error", "no_addresses"}}));
  EXPECT_EQ(way.connects.load(), 0);
  EXPECT_EQ(report["trigger"], "automatic_recovery");
  // No address at all from the resolver is an error of its own.
  way.resolve_error.reset();
  report = run_network_diagnostics(way.env(), DiagnosisTrigger::Manual);
  EXPECT_EQ(report["dns"]["error"], "no_addresses");
  EXPECT_EQ(report["tcp"]["error"], "no_addresses");
}

TEST(Report, NoneOfTheAddressesConnectingIsAnUnreachablePort) {
  FakeWay way;
  way.resolved = {"2001:4860::1", "2001:4860::2", "9.9.9.9"};
  Json report = run_network_diagnostics(way.env(), DiagnosisTrigger::Manual);
  EXPECT_EQ(report["dns"]["addresses"], (Json{"9.9.9.9", "2001:4860::1", "2001:4860::2"}));
  EXPECT_EQ(report["tcp"]["error"], "port_unreachable");
  EXPECT_EQ(report["tcp"]["total"], 3);
  EXPECT_EQ(report["tcp"]["ok"], false);
}

TEST(HttpChecks, ErrorsMapToTheirCodes) {
  struct Case {
    http::ErrorKind kind;
    const char* code;
  } cases[] = {
      {http::ErrorKind::Timeout, "timeout"},
      {http::ErrorKind::Connect, "connect_or_tls_failed"},
      {http::ErrorKind::Tls, "connect_or_tls_failed"},
      {http::ErrorKind::InvalidRequest, "request_build_failed"},
      {http::ErrorKind::NotHttps, "request_build_failed"},
      {http::ErrorKind::Transport, "request_failed"},
      {http::ErrorKind::Other, "request_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(http_probe_error_code(http::Error{c.kind, "x"}), c.code);
  }
}

TEST(TcpCheck, ARefusedPortIsReportedAsSuch) {
  // A loopback port nobody listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  uint16_t port = ntohs(sa.sin_port);
  ::close(fd);
  EXPECT_EQ(connect_tcp_blocking("127.0.0.1", port, std::nullopt), "connection_refused");
  EXPECT_EQ(connect_tcp_blocking("not-an-ip", port, std::nullopt), "connect_failed");
}

TEST(HttpChecks, TheEchoAnswerIsCappedAndCheckedAndTheOriginReportsItsAnswer) {
  using testing::Behaviour;
  using testing::Body;
  using testing::Fault;
  testing::TestServer server;
  struct Case {
    std::string body;
    Behaviour behaviour;
    std::optional<std::string> error;
    std::optional<int> status;
  } cases[] = {
      {R"({"ip":"93.184.216.34"})", {}, std::nullopt, 200},
      {R"({"ip":"10.0.0.5"})", {}, "invalid_response", 200},
      {std::string(2000, ' ') + R"({"ip":"93.184.216.34"})", {}, "response_too_large", 200},
      {std::string(2000, ' '), Behaviour{Fault::NoContentLength}, "response_too_large", 200},
      {"", Behaviour{Fault::Status, -1, Behaviour::Target::All, 503}, "http_status", 503},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    c.behaviour.content_type = "application/json";
    server.serve("/", Body::text(c.body), c.behaviour);
    http::ClientOptions options = qiv::testing::test_server_options(server);
    options.overall_timeout = std::chrono::seconds(10);
    FakeWay way;
    way.resolved = {"9.9.9.9"};
    DiagnosisEnvironment env = way.env();
    env.ip_echo_host = "files.test";
    env.client = *http::Client::build(options);
    Json report = run_network_diagnostics(env, DiagnosisTrigger::Manual);
    const auto& ip = report["publicIp"];
    EXPECT_EQ(ip["ok"], !c.error);
    EXPECT_EQ(ip["error"], c.error ? Json(*c.error) : Json(nullptr));
    EXPECT_EQ(ip["status"], c.status ? Json(*c.status) : Json(nullptr));
    EXPECT_EQ(ip["address"], c.error ? Json(nullptr) : Json("93.184.216.34"));
    // The origin's answer: reachable either way, ok only below 400.
    const auto& https = report["https"];
    EXPECT_EQ(https["reachable"], true);
    EXPECT_EQ(https["status"], c.status ? *c.status : 200);
    EXPECT_EQ(https["ok"], c.status.value_or(200) < 400);
    EXPECT_EQ(https["serverIp"], "127.0.0.1");
    EXPECT_EQ(https["protocol"], "HTTP/1.1");
  }
}

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeDiagnosis::install(
        h.app(), [this](std::function<void()> task) { tasks.push_back(std::move(task)); },
        [](DiagnosisEnvironment& env) {
          env.client.reset();
          env.resolve = [](const std::string&, uint16_t) -> Result<std::vector<std::string>, std::string> {
            return Err{std::string("offline")};
          };
        });
  }

  std::vector<std::string> states() {
    std::vector<std::string> out;
    const std::string head =
        "window.dispatchEvent(new CustomEvent(\"qiv-video-desktop-network-diagnostics\", { detail: ";
    for (const auto& s : h.view("desktop-chrome").scripts) {
      if (!s.starts_with(head)) continue;
      auto detail = *parse_json(s.substr(head.size(), s.size() - head.size() - 4));
      EXPECT_EQ(detail["token"], LOCAL_TOKEN);
      EXPECT_EQ(detail.contains("publicIpProvider"), detail["state"] != "busy");
      EXPECT_EQ(detail.contains("ok"), detail["state"] == "completed");
      out.push_back(detail["state"]);
    }
    return out;
  }

  BridgeHarness h;
  std::vector<std::function<void()>> tasks;
};

TEST_F(StartTest, TwoQuickRequestsGiveRunningBusyAndOneReport) {
  const std::string action = "qiv-video-action://diagnose-network?token=" + LOCAL_TOKEN;
  dispatch_admitted(h.app(), h.view("desktop-chrome"), url_of(action));
  dispatch_admitted(h.app(), h.view("desktop-sidebar"), url_of(action));
  EXPECT_EQ(states(), (std::vector<std::string>{"running", "busy"}));
  ASSERT_EQ(tasks.size(), 1u);
  tasks.front()();
  h.app().run_pending();
  EXPECT_EQ(states(), (std::vector<std::string>{"running", "busy", "completed"}));
  // Free again: the next request runs.
  dispatch_admitted(h.app(), h.view("desktop-chrome"), url_of(action));
  EXPECT_EQ(states().back(), "running");
  EXPECT_EQ(tasks.size(), 2u);
}

}  // namespace
}  // namespace qiv
