/*
 * Builds fragments of the JSON report and maps enum values to its fixed words. The failed results
 * carry the same keys as the successful ones built by the probes, with null, false or an empty
 * list where no value was obtained, so a reader can look up a key without testing for failure
 * first.
 */
#include "diagnosis/report.h"

#include <algorithm>

namespace qiv {

using std::chrono::milliseconds;

std::string_view diagnosis_trigger_word(DiagnosisTrigger trigger) {
  return trigger == DiagnosisTrigger::Manual ? "manual" : "automatic_recovery";
}

Json diagnosis_target(const std::string& host) {
  Json target = Json::object();
  target["host"] = host;
  target["port"] = DIAGNOSIS_PORT;
  return target;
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

// For a request that got no response: reachable is false here, whereas the HTTPS probe reports an
// answer with status 500 as reachable but not ok.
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
  // Null tells a request without an answer from one whose answer was refused, which keeps its
  // status.
  result["status"] = status ? Json(*status) : Json(nullptr);
  return result;
}

Json build_tcp_result(std::vector<Json> checks) {
  size_t total = checks.size();
  size_t reachable = static_cast<size_t>(std::count_if(
      checks.begin(), checks.end(), [](const Json& c) { return c.value("ok", false); }));
  Json tcp = Json::object();
  // Without the test for zero, an empty list would count as all reachable, since 0 == 0. With two
  // of three checks ok, ok is true, allReachable is false and error is null.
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

}  // namespace qiv
