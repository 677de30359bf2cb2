#pragma once
// The setup step: runs once on the main thread when the event loop is ready.
#include <filesystem>
#include <string>

#include "base/result.h"
#include "desktop_download/manager.h"
#include "shell/shell.h"

namespace qiv {

Result<void> set_up_desktop(shell::Application& app);

// Resolves the public host once, on the blocking pool; the result is discarded.
void warm_up_service_dns(shell::Application& app);

}  // namespace qiv
