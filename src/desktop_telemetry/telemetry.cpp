/*
 * Wires the queue, the worker and the cookie sync together: the worker takes over the receiver,
 * while the sync gets a copy of the sender before it is returned.
 */
#include "desktop_telemetry/telemetry.h"

#include "base/runtime.h"
#include "desktop_telemetry/cookie_sync.h"
#include "desktop_telemetry/worker.h"

namespace qiv {

TelemetrySender start_telemetry(shell::Application& app, std::shared_ptr<http::Client> client,
                                const std::filesystem::path& config_dir) {
  auto queue = make_telemetry_queue();
  auto store = config_dir / TELEMETRY_FILE_NAME;
  // The store path goes in twice: as the file read at start and, inside the environment, as the
  // one that saves rewrite.
  run_telemetry_worker(app.runtime(), store,
                       make_http_telemetry_service(std::move(client), telemetry_base_url()),
                       std::move(queue.receiver),
                       TelemetryEnv::system(app.package_info().version, store));
  install_service_cookie_sync(app, queue.sender);
  return std::move(queue.sender);
}

}  // namespace qiv
