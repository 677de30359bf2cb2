#include "features/network_diagnostics.h"

#include "channel_trace.h"
#include "core/desktop_events.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"

namespace qiv {

namespace {

class SystemDiagnosis final : public DiagnosisSystem {
 public:
  void spawn(shell::Application& app, std::function<void()> task) override {
    app.runtime().spawn_blocking(std::move(task));
  }
  DiagnosisEnvironment environment(shell::Application& app, std::string user_agent) override {
    return system_diagnosis_environment(app, std::move(user_agent));
  }
};

// Runs the diagnosis and publishes its report; then the next one may start.
void run_network_diagnostics_task(shell::Application& app, DiagnosisTrigger trigger,
                                  std::string user_agent) {
  auto& state = network_diagnostics_state(app);
  DiagnosisEnvironment env = state.system->environment(app, std::move(user_agent));
  publish_network_diagnostics(app, run_network_diagnostics(env, trigger));
  state.busy.store(false, std::memory_order_release);
}

}  // namespace

DiagnosisEnvironment system_diagnosis_environment(shell::Application& app, std::string user_agent) {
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
  return env;
}

std::shared_ptr<DiagnosisSystem> system_diagnosis() { return std::make_shared<SystemDiagnosis>(); }

NetworkDiagnosticsState& network_diagnostics_state(shell::Application& app) {
  return app.states().state_or_emplace<NetworkDiagnosticsState>();
}

void install_network_diagnostics(shell::Application& app, std::shared_ptr<DiagnosisSystem> system) {
  app.states().emplace<NetworkDiagnosticsState>(std::move(system));
}

void start_network_diagnostics(shell::Application& app, DiagnosisTrigger trigger) {
  auto& state = network_diagnostics_state(app);
  bool expected = false;
  Json detail = Json::object();
  detail["target"] = diagnosis_target(std::string(public_host()));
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
  state.system->spawn(app, std::move(task));
}

void publish_network_diagnostics(shell::Application& app, Json detail) {
  const auto& token = app.states().state<ActionTokens>().local;
  if (detail.is_object()) detail["token"] = token;
  std::string script;
  try {
    script = build_event_script(NETWORK_DIAGNOSTICS_EVENT, detail);
  } catch (const std::exception&) {
    script = build_event_script(NETWORK_DIAGNOSTICS_EVENT, Json::object());
  }
  trace_channel("diagnosis", detail.value("state", ""), View::Chrome);
  evaluate_in_webview(app, View::Chrome, std::move(script));
}

}  // namespace qiv
