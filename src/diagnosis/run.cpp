/*
 * Gathers one JSON report on the connection by running three probes side by side: name lookup
 * followed by TCP connects, an HTTPS request to the public origin, and a question to an IP-echo
 * service. Each probe turns its expected failures into a JSON part with an error code, so one
 * failed check does not cost the report the others. The lookup's sorted addresses feed the TCP
 * checks, which therefore start only after it. The environment is shared by reference with the
 * probe threads and has to stay alive until the run returns.
 */
#include "diagnosis/run.h"

#include <future>
#include <thread>

#include "core/desktop_service.h"
#include "diagnosis/addresses.h"

namespace qiv {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kHtmlAccept = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.1";

// Rounds down to whole milliseconds, so 1.9 ms counts as 1, and a clock that stepped back gives 0.
milliseconds since(const Clock& clock, std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::duration_cast<milliseconds>(clock.now() - start);
  return d.count() < 0 ? milliseconds(0) : d;
}

uint64_t wall_ms(const Clock& clock) {
  int64_t ms = clock.wall_ms();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Done means only that the work returned a value; that value may itself hold an error.
enum class TaskEnd : uint8_t { Done, TimedOut, Failed };

// Runs blocking work on a thread of its own and waits for it at most `limit`. Work still running
// then is abandoned: its thread finishes on its own and its result is dropped.
template <class T>
std::pair<TaskEnd, std::optional<T>> run_with_limit(std::function<T()> work, milliseconds limit) {
  // Shared with the thread, which may set its result long after this function has returned on a
  // time-out. For the same reason `work` must own what it uses: callers capture copies, not
  // references.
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
    // Reached when the thread cannot be started.
    return {TaskEnd::Failed, std::nullopt};
  }
  // The future of a plain promise does not wait in its destructor. One from std::async would, and
  // the limit would then have no effect.
  if (future.wait_for(limit) != std::future_status::ready) return {TaskEnd::TimedOut, std::nullopt};
  try {
    return {TaskEnd::Done, future.get()};
  } catch (...) {
    return {TaskEnd::Failed, std::nullopt};
  }
}

// The number is major times ten plus minor: 11 is 1.1. Any other number gives an empty text, which
// the report shows as null.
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
  // Copied out of `env` because an abandoned lookup can outlive both this call and the
  // environment.
  auto resolve = env.resolve;
  std::string name = env.lookup_host;
  // With a proxy in use, the lookup and the TCP checks below take the proxy's port in place of
  // 443.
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
    // A lookup can succeed and still leave nothing usable, which is reported as "no_addresses"
    // with ok false. With 20 distinct addresses found, 16 are listed and checked and `truncated`
    // is true.
    SortedAddresses sorted = sort_addresses(**resolved);
    addresses = sorted.addresses;
    dns = Json::object();
    dns["addresses"] = addresses;
    dns["durationMs"] = since(clock, start).count();
    dns["error"] = addresses.empty() ? Json("no_addresses") : Json(nullptr);
    dns["ok"] = !addresses.empty();
    dns["truncated"] = sorted.truncated;
  }
  // Set after the branches so that failed results carry the host too.
  dns["host"] = env.lookup_host;

  std::vector<std::future<Json>> pending;
  for (const auto& address : addresses) {
    // The checks run together, so 16 silent addresses take about 4 s, not 64. Holding `env` by
    // reference works here because the futures are waited for before the return; the inner work
    // may be abandoned and so gets copies.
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
  // Collected in the order of `addresses`, not of completion, which is the order build_tcp_result
  // expects.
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
  // Redirects count as a healthy origin. A 503 still proves that the server was reached:
  // `reachable` is true, `ok` is false and the error is "http_status".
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
  // Failures from here on carry the HTTP status; the earlier ones have none to give.
  auto fail = [&](std::string_view code) {
    return failed_public_ip_result(since(clock, start), provider, code, status);
  };
  // Stricter than the origin check, because the answer's body is needed: a redirect fails here.
  if (status < 200 || status > 299) return fail("http_status");
  auto length = response->head().content_length;
  if (length && *length > PUBLIC_IP_BODY_LIMIT) return fail("response_too_large");
  std::string body;
  char buffer[512];
  for (;;) {
    auto n = response->read(buffer, sizeof buffer);
    if (!n) return fail("response_read_failed");
    if (*n == 0) break;
    // Covers answers without a declared length: 1000 bytes held plus 100 read is 1100, over the
    // limit of 1024.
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

}  // namespace

Json run_network_diagnostics(const DiagnosisEnvironment& env, DiagnosisTrigger trigger) {
  const Clock& clock = *env.clock;
  auto start = clock.now();
  uint64_t started_at = wall_ms(clock);

  // Two probes get threads of their own and the third uses the caller's, so the run lasts about as
  // long as the slowest one.
  auto dns_tcp = std::async(std::launch::async, [&env] { return probe_dns_and_tcp(env); });
  auto https_future = std::async(std::launch::async, [&env] { return probe_https_origin(env); });
  Json public_ip = probe_public_ip(env);
  auto [dns, tcp] = dns_tcp.get();
  Json https = https_future.get();

  // Has to be computed before the parts are moved into the report. The public address does not
  // count: a run with only that part failed is still ok.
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
  // Says that the run ended, not that its checks passed; `ok` tells that.
  report["state"] = "completed";
  report["target"] = diagnosis_target(env.host);
  report["tcp"] = std::move(tcp);
  report["trigger"] = std::string(diagnosis_trigger_word(trigger));
  return report;
}

}  // namespace qiv
