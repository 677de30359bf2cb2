#pragma once
// The setup step: runs once on the main thread when the event loop is ready.
#include <filesystem>
#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace qiv {

// The error of the download part of the setup step.
struct DownloadSetupError {
  enum class Kind { Path, Io, Network };
  Kind kind;
  std::string cause;
  std::string message() const;  // the fixed text followed by the cause
};

Result<void> set_up_desktop(shell::Application& app);

// Resolves the public host once, on the blocking pool; the result is discarded.
void warm_up_service_dns(shell::Application& app);

}  // namespace qiv
