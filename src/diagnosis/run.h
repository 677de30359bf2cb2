#pragma once
// One diagnosis run over its environment: the DNS check with a TCP check of every address, the
// HTTPS check of the public origin and the public address, all at once, each within its limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "core/service_network.h"
#include "diagnosis/report.h"
#include "diagnosis/sockets.h"

namespace qiv {

inline constexpr std::chrono::seconds DIAGNOSIS_RESOLVE_LIMIT{5};
inline constexpr std::chrono::seconds DIAGNOSIS_CHECK_LIMIT{4};
inline constexpr size_t PUBLIC_IP_BODY_LIMIT = 1024;

// What a diagnosis needs; tests replace the blocking steps.
struct DiagnosisEnvironment {
  std::string host;                   // the public origin's host: the report's target
  std::string lookup_host;            // the name the DNS check resolves
  std::optional<ServiceProxy> proxy;  // the web views' proxy, when they use one
  std::string ip_echo_host;
  std::string user_agent;
  std::shared_ptr<http::Client> client;  // none: both HTTP checks fail "client_init_failed"
  Clock* clock = nullptr;
  std::function<Result<std::vector<std::string>, std::string>(const std::string&, uint16_t)>
      resolve;
  std::function<ConnectOutcome(const std::string&, uint16_t)> connect;
};

// The three checks (DNS with TCP, HTTPS, public address) at once; the "completed" report
// without its token. Blocks for at most about 12 s.
Json run_network_diagnostics(const DiagnosisEnvironment& env, DiagnosisTrigger trigger);

}  // namespace qiv
