#pragma once
// The update task, the check and the download-and-install. The `busy` flag of
// DesktopUpdateState makes the start-up clean-up, every check and every install exclusive.
//
// Threads: check_for_updates and install_update block (HTTP, disk, the install); they run on the
// run time's pool for blocking work. start_update_task returns at once and schedules its steps.
#include <filesystem>
#include <memory>
#include <string>

#include "base/http_client.h"
#include "base/result.h"
#include "desktop_update/state.h"
#include "shell/shell.h"

namespace qiv {

enum class CheckKind : uint8_t { Automatic, Manual };
enum class TotalTimeout : uint8_t { Yes, No };

// The start-up task: the clean-up of earlier updates (at most 10 attempts, 500 ms apart), the
// first check 10 s later, then a check 6 h after the end of each one.
void start_update_task(shell::Application& app);

// One check; stores the outcome and sends the update event. Blocking.
void check_for_updates(shell::Application& app, CheckKind kind);
// Downloads the offered package, checks its size and SHA-256, installs it and restarts, shows it
// for a manual install, or stores the failure. Blocking.
void install_update(shell::Application& app);

// The download step of install_update: streams the offered package into `image` with `client`,
// checks its length against the offered size and its SHA-256, and publishes the bytes received at
// most every 250 ms. A cancel ends it with "cancelled"; any failure removes the file and gives its
// code. Blocking.
Result<void, UpdateFailure> download_update_package(shell::Application& app, http::Client& client,
                                     const UpdateOffer& offer, const std::filesystem::path& image);

// The code for a failed write of the image: "not_writable" when permission was denied,
// "storage_failed" for any other reason (a read-only volume among them).
UpdateFailure update_write_error_code(int err);

// The package's detached signature, served beside it ("<download URL>.sig"): its bytes, at most
// 64. "download_failed" when it cannot be fetched, "cancelled" for a cancel, and
// "signature_invalid" for any status other than 200 or a longer body. Blocking.
Result<std::string, UpdateFailure> fetch_package_signature(shell::Application& app,
                                                           http::Client& client,
                                                           const UpdateOffer& offer);

// https only, no redirects, connect 15 s, read 60 s, the desktop User-Agent; the total time-out
// of 20 s when asked for (checks). None when the client cannot be built.
std::shared_ptr<http::Client> build_update_client(shell::Application& app, TotalTimeout total);

}  // namespace qiv
