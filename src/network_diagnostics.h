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

#include "base/guarded.h"
#include "base/json.h"
#include "diagnosis/addresses.h"
#include "diagnosis/report.h"
#include "diagnosis/run.h"
#include "diagnosis/sockets.h"
#include "service_network.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr std::chrono::seconds DIAGNOSIS_HTTP_CONNECT_TIMEOUT{5};
inline constexpr std::chrono::seconds DIAGNOSIS_HTTP_READ_TIMEOUT{6};
inline constexpr std::chrono::seconds DIAGNOSIS_HTTP_TIMEOUT{12};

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
