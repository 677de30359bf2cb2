#pragma once
// The network diagnosis: where the way to the service breaks. It resolves the service's host,
// opens TCP connections to port 443 of every address, asks the public origin over HTTPS and asks
// the IP-echo service for the computer's public address, all at once, and sends one report to the
// toolbar ("qiv-video-desktop-network-diagnostics"). One diagnosis runs at a time.
//
// Where the web views reach the service through a proxy, so do these checks: the name looked up
// is the proxy's, each TCP check opens a tunnel through it to the service's port 443, and both
// HTTP requests go through it; the report names the proxy (host and port only).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/runtime.h"
#include "service_network.h"
#include "shell/shell.h"

namespace qiv {

enum class DiagnosisTrigger : uint8_t { Manual, AutomaticRecovery };
// "manual" or "automatic_recovery".
std::string_view diagnosis_trigger_word(DiagnosisTrigger trigger);

inline constexpr uint16_t DIAGNOSIS_PORT = 443;
inline constexpr std::chrono::seconds DIAGNOSIS_RESOLVE_LIMIT{5};
inline constexpr size_t DIAGNOSIS_MAX_ADDRESSES = 16;
inline constexpr std::chrono::seconds DIAGNOSIS_CONNECT_TIMEOUT{3};
inline constexpr std::chrono::seconds DIAGNOSIS_CHECK_LIMIT{4};
inline constexpr std::chrono::seconds DIAGNOSIS_HTTP_CONNECT_TIMEOUT{5};
inline constexpr std::chrono::seconds DIAGNOSIS_HTTP_READ_TIMEOUT{6};
inline constexpr std::chrono::seconds DIAGNOSIS_HTTP_TIMEOUT{12};
inline constexpr size_t PUBLIC_IP_BODY_LIMIT = 1024;
inline constexpr size_t PUBLIC_IP_TEXT_LIMIT = 64;
inline constexpr std::string_view PUBLIC_IP_PROVIDER = "ipify";

// --- the checks, as pure pieces and blocking steps ---

// The resolved addresses as the report lists them: distinct, IPv4 first, each family ascending,
// at most 16; `truncated` when more were found. Texts that are no IP address are dropped.
struct SortedAddresses {
  std::vector<std::string> addresses;
  bool truncated = false;
};
SortedAddresses sort_addresses(const std::vector<std::string>& resolved);

// The exclusions of private, shared, loopback, link-local, documentation and multicast ranges.
bool is_public_ip_address(std::string_view text);
// The IP-echo answer: a JSON object whose "ip" is a public address of at most 64 bytes; the
// address in its standard text form, or none.
std::optional<std::string> parse_public_ip_answer(std::string_view body);

// One TCP check's outcome: none when connected, else its error code.
using ConnectOutcome = std::optional<std::string>;
// The system resolver's addresses for (host, port), or its error. Blocks.
Result<std::vector<std::string>, std::string> resolve_host_blocking(const std::string& host,
                                                                    uint16_t port);
// A TCP connection to (address, port) with a 3 s connect time-out, closed at once; through a
// proxy, the tunnel to `tunnel_host`:443 must be granted too. Blocks.
ConnectOutcome connect_tcp_blocking(const std::string& address, uint16_t port,
                                    const std::optional<std::string>& tunnel_host);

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

Json failed_dns_probe_result(std::chrono::milliseconds duration, std::string_view code);
Json failed_https_probe_result(std::chrono::milliseconds duration, std::string_view code);
Json failed_public_ip_result(std::chrono::milliseconds duration, const Json& provider,
                             std::string_view code, std::optional<int> status);
// The tcp part from its checks, already in address order.
Json build_tcp_result(std::vector<Json> checks);
// The error code of a failed HTTP request of the diagnosis.
std::string_view http_probe_error_code(const http::Error& error);

// The three checks (DNS with TCP, HTTPS, public address) at once; the "completed" report
// without its token. Blocks for at most about 12 s.
Json run_network_diagnostics(const DiagnosisEnvironment& env, DiagnosisTrigger trigger);

// --- starting and publishing ---

// Test hooks of the diagnosis: unset members are the real ones.
struct DiagnosisOptions {
  // Runs the diagnosis task; the real one uses the pool for blocking work.
  std::function<void(std::function<void()>)> spawn;
  // Adjusts the environment before the run (tests replace the blocking steps).
  std::function<void(DiagnosisEnvironment&)> prepare;
};
struct NetworkDiagnosticsState {
  std::atomic<bool> busy{false};
  Guarded<DiagnosisOptions> options;
};
NetworkDiagnosticsState& network_diagnostics_state(shell::Application& app);

// Starts a diagnosis, or answers "busy" while one runs. Main thread or a recovery task.
void start_network_diagnostics(shell::Application& app, DiagnosisTrigger trigger);
// Sends a detail to "desktop-chrome" with the local token; nothing is kept for a replay.
void publish_network_diagnostics(shell::Application& app, Json detail);

}  // namespace qiv
