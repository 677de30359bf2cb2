#pragma once
// Download reports to the service: the messages download code puts on the telemetry queue
// (messages.h), the worker that owns the outbox and talks to the service (worker.h, outbox.h,
// service.h) and the cookie sync after page loads (cookie_sync.h). This is the part the setup
// step starts.
#include <filesystem>
#include <memory>
#include <optional>

#include "base/http_client.h"
#include "desktop_telemetry/messages.h"
#include "shell/shell.h"

namespace qiv {

// Makes the queue, starts the worker over the store in `config_dir` and the cookie sync, and
// returns the queue's sending end for the download code.
TelemetrySender start_telemetry(shell::Application& app, std::shared_ptr<http::Client> client,
                                const std::filesystem::path& config_dir);

}  // namespace qiv
