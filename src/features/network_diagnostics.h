#pragma once
// The network diagnosis: where the way to the service breaks. It resolves the service's host,
// opens TCP connections to port 443 of every address, asks the public origin over HTTPS and asks
// the IP-echo service for the computer's public address, all at once, and sends one report to the
// toolbar ("qiv-video-desktop-network-diagnostics"). One diagnosis runs at a time.
//
// Where the web views reach the service through a proxy, so do these checks: the name looked up
// is the proxy's, each TCP check opens a tunnel through it to the service's port 443, and both
// HTTP requests go through it; the report names the proxy (host and port only).
//
// Its parts, lowest first: diagnosis/addresses.h, diagnosis/sockets.h, diagnosis/report.h and
// diagnosis/run.h (one run over its environment); this file starts a run and publishes it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "core/service_network.h"
#include "diagnosis/addresses.h"
#include "diagnosis/report.h"
#include "diagnosis/run.h"
#include "diagnosis/sockets.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr std::chrono::seconds DIAGNOSIS_HTTP_CONNECT_TIMEOUT{5};
inline constexpr std::chrono::seconds DIAGNOSIS_HTTP_READ_TIMEOUT{6};
inline constexpr std::chrono::seconds DIAGNOSIS_HTTP_TIMEOUT{12};

// --- starting and publishing ---

// The environment of a run as the web views see the way: their proxy (asking the shell may
// block), the system resolver, real sockets and an HTTP client with the diagnosis's limits.
DiagnosisEnvironment system_diagnosis_environment(shell::Application& app, std::string user_agent);

// What the diagnosis takes from the world: where its task runs and what a run works with.
class DiagnosisSystem {
 public:
  virtual ~DiagnosisSystem() = default;
  // Runs the diagnosis task off the main thread.
  virtual void spawn(shell::Application& app, std::function<void()> task) = 0;
  // The environment of one run; called on the task's thread.
  virtual DiagnosisEnvironment environment(shell::Application& app, std::string user_agent) = 0;
};
// The real one: the blocking pool and system_diagnosis_environment.
std::shared_ptr<DiagnosisSystem> system_diagnosis();

struct NetworkDiagnosticsState {
  explicit NetworkDiagnosticsState(std::shared_ptr<DiagnosisSystem> system = system_diagnosis())
      : system(std::move(system)) {}
  std::atomic<bool> busy{false};
  const std::shared_ptr<DiagnosisSystem> system;
};
// The state, made with the real system on first use unless one was installed before.
NetworkDiagnosticsState& network_diagnostics_state(shell::Application& app);
// Hands the diagnosis its system, once and before its first use; tests install theirs.
void install_network_diagnostics(shell::Application& app, std::shared_ptr<DiagnosisSystem> system);

// Starts a diagnosis, or answers "busy" while one runs. Main thread or a recovery task.
void start_network_diagnostics(shell::Application& app, DiagnosisTrigger trigger);
// Sends a detail to "desktop-chrome" with the local token; nothing is kept for a replay.
void publish_network_diagnostics(shell::Application& app, Json detail);

}  // namespace qiv
