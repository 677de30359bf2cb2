#pragma once
// The cookie sync: after a finished page of the public origin in "main", the service's cookies
// go to the telemetry worker once per run, so that reports waiting for cookies (left by an
// earlier run, or whose own cookie message was lost) can be registered.
#include <atomic>
#include <optional>

#include "desktop_telemetry/messages.h"
#include "shell/shell.h"

namespace qiv {

struct ServiceCookieSync {
  explicit ServiceCookieSync(std::optional<TelemetrySender> sender) : sender(std::move(sender)) {}
  std::optional<TelemetrySender> sender;
  // Set while a cookie read runs, and for the rest of the run once one handed a cookie over.
  std::atomic<bool> pending{false};
};

// Registers the sync's state and makes it follow the finished public pages of "main".
void install_service_cookie_sync(shell::Application& app, std::optional<TelemetrySender> sender);

// Main thread: starts one cookie read on the blocking pool unless one is running or a cookie
// was already handed over in this run. A read that finds none lets the next page try again.
void start_service_cookie_sync(shell::Application& app);

}  // namespace qiv
