#include "network_diagnostics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <limits>
#include <thread>

#include "channel_trace.h"
#include "desktop_events.h"
#include "desktop_service.h"
#include "desktop_state.h"

namespace qiv {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kHtmlAccept = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.1";

// One parsed address: family, bytes (4 or 16) and the standard text.
struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  std::string text;

  auto key() const { return std::pair(v6, bytes); }
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  IpAddress a;
  char out[INET6_ADDRSTRLEN] = {};
  // inet_pton takes dotted decimal only for IPv4: no octal, hex or short forms.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    inet_ntop(AF_INET, a.bytes.data(), out, sizeof out);
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    inet_ntop(AF_INET6, a.bytes.data(), out, sizeof out);
  } else {
    return std::nullopt;
  }
  a.text = out;
  return a;
}

bool is_public_v4(const unsigned char* b) {
  unsigned a0 = b[0], a1 = b[1], a2 = b[2];
  if (a0 == 0 || a0 == 10 || a0 == 127 || a0 >= 224) return false;
  if ((a0 == 169 && a1 == 254) || (a0 == 192 && a1 == 168)) return false;
  if (a0 == 172 && a1 >= 16 && a1 <= 31) return false;
  if (a0 == 100 && a1 >= 64 && a1 <= 127) return false;
  if (a0 == 198 && (a1 == 18 || a1 == 19)) return false;
  if (a0 == 192 && a1 == 0 && (a2 == 0 || a2 == 2)) return false;
  if (a0 == 198 && a1 == 51 && a2 == 100) return false;
  if (a0 == 203 && a1 == 0 && a2 == 113) return false;
  return true;
}

bool is_public(const IpAddress& a) {
  const auto& b = a.bytes;
  if (!a.v6) return is_public_v4(b.data());
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) &&
                b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) return is_public_v4(b.data() + 12);
  bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
  if (zero_head && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  if (b[0] == 0xFF || b[0] == 0xFC || b[0] == 0xFD) return false;
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return false;  // fe80::/9
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;
  return true;
}

milliseconds since(const Clock& clock, std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::duration_cast<milliseconds>(clock.now() - start);
  return d.count() < 0 ? milliseconds(0) : d;
}

uint64_t wall_ms(const Clock& clock) {
  int64_t ms = clock.wall_ms();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

enum class TaskEnd : uint8_t { Done, TimedOut, Failed };

// Runs blocking work on a thread of its own and waits for it at most `limit`. Work still running
// then is abandoned: its thread finishes on its own and its result is dropped.
template <class T>
std::pair<TaskEnd, std::optional<T>> run_with_limit(std::function<T()> work, milliseconds limit) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  try {
    std::thread([promise, work = std::move(work)] {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (...) {
    return {TaskEnd::Failed, std::nullopt};
  }
  if (future.wait_for(limit) != std::future_status::ready) return {TaskEnd::TimedOut, std::nullopt};
  try {
    return {TaskEnd::Done, future.get()};
  } catch (...) {
    return {TaskEnd::Failed, std::nullopt};
  }
}

std::string connect_error_code(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "permission_denied";
    case ECONNREFUSED: return "connection_refused";
    case ECONNRESET: return "connection_reset";
    case EADDRNOTAVAIL: return "address_unavailable";
    case ETIMEDOUT: return "timeout";
    default: return "connect_failed";
  }
}

// Waits for the socket to be ready for `events` until the deadline; false on time-out.
bool wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

// Asks an HTTP proxy for a tunnel to host:443 on a connected socket: none when it grants it.
ConnectOutcome request_tunnel(int fd, const std::string& host,
                              std::chrono::steady_clock::time_point deadline) {
  std::string request = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_socket(fd, POLLOUT, deadline)) return "timeout";
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return connect_error_code(errno);
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    if (!wait_socket(fd, POLLIN, deadline)) return "timeout";
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return "connection_reset";
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return connect_error_code(errno);
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  // "HTTP/1.1 200 Connection Established"
  auto space = answer.find(' ');
  if (!answer.starts_with("HTTP/") || space == std::string::npos || answer.size() < space + 4)
    return "proxy_failed";
  if (answer[space + 1] != '2') return "proxy_refused";
  return std::nullopt;
}

Json provider_object() {
  Json provider = Json::object();
  provider["host"] = std::string(ip_echo_host());
  provider["name"] = std::string(PUBLIC_IP_PROVIDER);
  return provider;
}

Json target_object(const std::string& host) {
  Json target = Json::object();
  target["host"] = host;
  target["port"] = DIAGNOSIS_PORT;
  return target;
}

std::string http_version_text(int version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 11: return "HTTP/1.1";
    case 20: return "HTTP/2.0";
    case 30: return "HTTP/3.0";
    default: return {};
  }
}

// DNS, then a TCP check of every address at once: {dns, tcp}.
std::pair<Json, Json> probe_dns_and_tcp(const DiagnosisEnvironment& env) {
  const Clock& clock = *env.clock;
  auto start = clock.now();
  auto resolve = env.resolve;
  std::string name = env.lookup_host;
  uint16_t port = env.proxy ? env.proxy->port : DIAGNOSIS_PORT;
  auto [end, resolved] = run_with_limit<Result<std::vector<std::string>, std::string>>(
      [resolve, name, port] { return resolve(name, port); }, DIAGNOSIS_RESOLVE_LIMIT);

  Json dns;
  std::vector<std::string> addresses;
  if (end == TaskEnd::TimedOut) {
    dns = failed_dns_probe_result(since(clock, start), "timeout");
  } else if (end == TaskEnd::Failed) {
    dns = failed_dns_probe_result(since(clock, start), "resolver_task_failed");
  } else if (!*resolved) {
    dns = failed_dns_probe_result(since(clock, start), "resolution_failed");
  } else {
    SortedAddresses sorted = sort_addresses(**resolved);
    addresses = sorted.addresses;
    dns = Json::object();
    dns["addresses"] = addresses;
    dns["durationMs"] = since(clock, start).count();
    dns["error"] = addresses.empty() ? Json("no_addresses") : Json(nullptr);
    dns["ok"] = !addresses.empty();
    dns["truncated"] = sorted.truncated;
  }
  dns["host"] = env.lookup_host;

  std::vector<std::future<Json>> pending;
  for (const auto& address : addresses) {
    pending.push_back(std::async(std::launch::async, [&env, address, port] {
      const Clock& c = *env.clock;
      auto check_start = c.now();
      auto connect = env.connect;
      auto [done, outcome] = run_with_limit<ConnectOutcome>(
          [connect, address, port] { return connect(address, port); }, DIAGNOSIS_CHECK_LIMIT);
      Json check = Json::object();
      check["ip"] = address;
      check["port"] = port;
      check["durationMs"] = since(c, check_start).count();
      std::optional<std::string> error;
      if (done == TaskEnd::TimedOut) error = "timeout";
      else if (done == TaskEnd::Failed) error = "connect_task_failed";
      else error = *outcome;
      check["ok"] = !error;
      check["error"] = error ? Json(*error) : Json(nullptr);
      return check;
    }));
  }
  std::vector<Json> checks;
  for (auto& f : pending) checks.push_back(f.get());
  return {std::move(dns), build_tcp_result(std::move(checks))};
}

Json probe_https_origin(const DiagnosisEnvironment& env) {
  const Clock& clock = *env.clock;
  auto start = clock.now();
  if (!env.client) return failed_https_probe_result(since(clock, start), "client_init_failed");
  http::Request request;
  request.url = PUBLIC_ROOT;
  request.headers.push_back({"Accept", std::string(kHtmlAccept)});
  auto response = env.client->send(request);
  if (!response) return failed_https_probe_result(since(clock, start), http_probe_error_code(response.error()));
  const auto& head = response->head();
  bool ok = head.status >= 200 && head.status <= 399;
  Json https = Json::object();
  https["durationMs"] = since(clock, start).count();
  https["error"] = ok ? Json(nullptr) : Json("http_status");
  https["ok"] = ok;
  auto protocol = http_version_text(head.http_version);
  https["protocol"] = protocol.empty() ? Json(nullptr) : Json(protocol);
  https["reachable"] = true;
  https["serverIp"] = head.peer_ip.empty() ? Json(nullptr) : Json(head.peer_ip);
  https["status"] = head.status;
  return https;
}

Json probe_public_ip(const DiagnosisEnvironment& env) {
  const Clock& clock = *env.clock;
  auto start = clock.now();
  Json provider = Json::object();
  provider["host"] = env.ip_echo_host;
  provider["name"] = std::string(PUBLIC_IP_PROVIDER);
  if (!env.client)
    return failed_public_ip_result(since(clock, start), provider, "client_init_failed", std::nullopt);
  http::Request request;
  request.url = "https://" + env.ip_echo_host + "/?format=json";
  request.headers.push_back({"Accept", "application/json"});
  auto response = env.client->send(request);
  if (!response) {
    return failed_public_ip_result(since(clock, start), provider,
                                   http_probe_error_code(response.error()), std::nullopt);
  }
  int status = response->status();
  auto fail = [&](std::string_view code) {
    return failed_public_ip_result(since(clock, start), provider, code, status);
  };
  if (status < 200 || status > 299) return fail("http_status");
  auto length = response->head().content_length;
  if (length && *length > PUBLIC_IP_BODY_LIMIT) return fail("response_too_large");
  std::string body;
  char buffer[512];
  for (;;) {
    auto n = response->read(buffer, sizeof buffer);
    if (!n) return fail("response_read_failed");
    if (*n == 0) break;
    if (body.size() + *n > PUBLIC_IP_BODY_LIMIT) return fail("response_too_large");
    body.append(buffer, *n);
  }
  auto address = parse_public_ip_answer(body);
  if (!address) return fail("invalid_response");
  Json result = Json::object();
  result["address"] = *address;
  result["durationMs"] = since(clock, start).count();
  result["error"] = nullptr;
  result["ok"] = true;
  result["provider"] = provider;
  result["status"] = status;
  return result;
}

// Runs the diagnosis and publishes its report; then the next one may start.
void run_network_diagnostics_task(shell::Application& app, DiagnosisTrigger trigger,
                                  std::string user_agent) {
  auto& state = network_diagnostics_state(app);
  DiagnosisEnvironment env;
  env.host = std::string(public_host());
  env.proxy = service_proxy(app);
  env.lookup_host = env.proxy ? env.proxy->host : env.host;
  env.ip_echo_host = std::string(ip_echo_host());
  env.user_agent = std::move(user_agent);
  env.clock = &SystemClock::instance();
  env.resolve = resolve_host_blocking;
  std::optional<std::string> tunnel;
  if (env.proxy && env.proxy->scheme == "http") tunnel = env.host;
  env.connect = [tunnel](const std::string& address, uint16_t port) {
    return connect_tcp_blocking(address, port, tunnel);
  };
  http::ClientOptions options;
  options.connect_timeout = DIAGNOSIS_HTTP_CONNECT_TIMEOUT;
  options.read_timeout = DIAGNOSIS_HTTP_READ_TIMEOUT;
  options.overall_timeout = DIAGNOSIS_HTTP_TIMEOUT;
  options.https_only = true;
  options.user_agent = env.user_agent;
  apply_service_network(env.proxy, options, ServiceClient::Diagnosis);
  if (auto client = http::Client::build(std::move(options))) env.client = *client;
  if (auto prepare = state.options.copy().prepare) prepare(env);

  publish_network_diagnostics(app, run_network_diagnostics(env, trigger));
  state.busy.store(false, std::memory_order_release);
}

}  // namespace

std::string_view diagnosis_trigger_word(DiagnosisTrigger trigger) {
  return trigger == DiagnosisTrigger::Manual ? "manual" : "automatic_recovery";
}

// ---------------------------------------------------------------- pure pieces

SortedAddresses sort_addresses(const std::vector<std::string>& resolved) {
  std::vector<IpAddress> parsed;
  for (const auto& text : resolved) {
    if (auto a = parse_ip(text)) parsed.push_back(std::move(*a));
  }
  std::sort(parsed.begin(), parsed.end(),
            [](const IpAddress& a, const IpAddress& b) { return a.key() < b.key(); });
  parsed.erase(std::unique(parsed.begin(), parsed.end(),
                           [](const IpAddress& a, const IpAddress& b) { return a.key() == b.key(); }),
               parsed.end());
  SortedAddresses out;
  out.truncated = parsed.size() > DIAGNOSIS_MAX_ADDRESSES;
  for (size_t i = 0; i < parsed.size() && i < DIAGNOSIS_MAX_ADDRESSES; ++i)
    out.addresses.push_back(parsed[i].text);
  return out;
}

bool is_public_ip_address(std::string_view text) {
  auto a = parse_ip(text);
  return a && is_public(*a);
}

std::optional<std::string> parse_public_ip_answer(std::string_view body) {
  auto json = parse_json(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto ip = json->find("ip");
  if (ip == json->end() || !ip->is_string()) return std::nullopt;
  const auto& text = ip->get_ref<const std::string&>();
  if (text.size() > PUBLIC_IP_TEXT_LIMIT) return std::nullopt;
  auto address = parse_ip(text);
  if (!address || !is_public(*address)) return std::nullopt;
  return address->text;
}

Json failed_dns_probe_result(milliseconds duration, std::string_view code) {
  Json dns = Json::object();
  dns["addresses"] = Json::array();
  dns["durationMs"] = duration.count();
  dns["error"] = std::string(code);
  dns["ok"] = false;
  dns["truncated"] = false;
  return dns;
}

Json failed_https_probe_result(milliseconds duration, std::string_view code) {
  Json https = Json::object();
  https["durationMs"] = duration.count();
  https["error"] = std::string(code);
  https["ok"] = false;
  https["protocol"] = nullptr;
  https["reachable"] = false;
  https["serverIp"] = nullptr;
  https["status"] = nullptr;
  return https;
}

Json failed_public_ip_result(milliseconds duration, const Json& provider, std::string_view code,
                             std::optional<int> status) {
  Json result = Json::object();
  result["address"] = nullptr;
  result["durationMs"] = duration.count();
  result["error"] = std::string(code);
  result["ok"] = false;
  result["provider"] = provider;
  result["status"] = status ? Json(*status) : Json(nullptr);
  return result;
}

Json build_tcp_result(std::vector<Json> checks) {
  size_t total = checks.size();
  size_t reachable = static_cast<size_t>(std::count_if(
      checks.begin(), checks.end(), [](const Json& c) { return c.value("ok", false); }));
  Json tcp = Json::object();
  tcp["allReachable"] = total > 0 && reachable == total;
  tcp["checks"] = std::move(checks);
  tcp["error"] = reachable > 0 ? Json(nullptr) : Json(total == 0 ? "no_addresses" : "port_unreachable");
  tcp["ok"] = reachable > 0;
  tcp["reachableCount"] = reachable;
  tcp["total"] = total;
  return tcp;
}

std::string_view http_probe_error_code(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::Timeout: return "timeout";
    case http::ErrorKind::Connect:
    case http::ErrorKind::Tls: return "connect_or_tls_failed";
    case http::ErrorKind::InvalidRequest:
    case http::ErrorKind::NotHttps: return "request_build_failed";
    default: return "request_failed";
  }
}

// ---------------------------------------------------------------- blocking steps

Result<std::vector<std::string>, std::string> resolve_host_blocking(const std::string& host,
                                                                    uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Err{std::string(gai_strerror(rc))};
  std::vector<std::string> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

ConnectOutcome connect_tcp_blocking(const std::string& address, uint16_t port,
                                    const std::optional<std::string>& tunnel_host) {
  auto ip = parse_ip(address);
  if (!ip) return "connect_failed";
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ip->v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::copy(ip->bytes.begin(), ip->bytes.end(), sa->sin6_addr.s6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::copy(ip->bytes.begin(), ip->bytes.begin() + 4, reinterpret_cast<unsigned char*>(&sa->sin_addr));
    length = sizeof(sockaddr_in);
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return connect_error_code(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto deadline = std::chrono::steady_clock::now() + DIAGNOSIS_CONNECT_TIMEOUT;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return connect_error_code(errno);
    if (!wait_socket(fd, POLLOUT, deadline)) return "timeout";
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return connect_error_code(errno);
    if (err != 0) return connect_error_code(err);
  }
  if (tunnel_host) return request_tunnel(fd, *tunnel_host, deadline);
  return std::nullopt;
}

// ---------------------------------------------------------------- the diagnosis

Json run_network_diagnostics(const DiagnosisEnvironment& env, DiagnosisTrigger trigger) {
  const Clock& clock = *env.clock;
  auto start = clock.now();
  uint64_t started_at = wall_ms(clock);

  auto dns_tcp = std::async(std::launch::async, [&env] { return probe_dns_and_tcp(env); });
  auto https_future = std::async(std::launch::async, [&env] { return probe_https_origin(env); });
  Json public_ip = probe_public_ip(env);
  auto [dns, tcp] = dns_tcp.get();
  Json https = https_future.get();

  bool ok = dns.value("ok", false) && tcp.value("ok", false) && https.value("reachable", false) &&
            https.value("ok", false);
  Json report = Json::object();
  report["dns"] = std::move(dns);
  report["durationMs"] = since(clock, start).count();
  report["finishedAtMs"] = wall_ms(clock);
  report["https"] = std::move(https);
  report["ok"] = ok;
  report["proxy"] = env.proxy ? Json(env.proxy->label()) : Json(nullptr);
  report["publicIp"] = std::move(public_ip);
  report["publicIpProvider"] = std::string(PUBLIC_IP_PROVIDER);
  report["startedAtMs"] = started_at;
  report["state"] = "completed";
  report["target"] = target_object(env.host);
  report["tcp"] = std::move(tcp);
  report["trigger"] = std::string(diagnosis_trigger_word(trigger));
  return report;
}

NetworkDiagnosticsState& network_diagnostics_state(shell::Application& app) {
  return app.states().state_or_emplace<NetworkDiagnosticsState>();
}

void start_network_diagnostics(shell::Application& app, DiagnosisTrigger trigger) {
  auto& state = network_diagnostics_state(app);
  bool expected = false;
  Json detail = Json::object();
  detail["target"] = target_object(std::string(public_host()));
  detail["trigger"] = std::string(diagnosis_trigger_word(trigger));
  if (!state.busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    detail["state"] = "busy";
    publish_network_diagnostics(app, std::move(detail));
    return;
  }
  detail["state"] = "running";
  detail["publicIpProvider"] = std::string(PUBLIC_IP_PROVIDER);
  publish_network_diagnostics(app, std::move(detail));
  std::string user_agent = build_desktop_user_agent(app.package_info().version);
  auto task = [&app, trigger, user_agent = std::move(user_agent)]() mutable {
    run_network_diagnostics_task(app, trigger, std::move(user_agent));
  };
  if (auto spawn = state.options.copy().spawn) {
    spawn(std::move(task));
  } else {
    app.runtime().spawn_blocking(std::move(task));
  }
}

void publish_network_diagnostics(shell::Application& app, Json detail) {
  const auto& token = app.states().state<ActionTokens>().local;
  if (detail.is_object()) detail["token"] = token;
  std::string script;
  // If the script cannot be built from the detail, the event still goes out with an empty object,
  // and so without the token.
  try {
    script = build_event_script("qiv-video-desktop-network-diagnostics", detail);
  } catch (const std::exception&) {
    script = build_event_script("qiv-video-desktop-network-diagnostics", Json::object());
  }
  trace_channel("diagnosis", detail.value("state", ""), "desktop-chrome");
  evaluate_in_webview(app, "desktop-chrome", std::move(script));
}

}  // namespace qiv
