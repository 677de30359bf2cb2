#pragma once
// The app-data reset, in two halves around a restart: the running instance only writes a
// marker and restarts; the next start clears every folder the application writes before any
// settings file is read, opens the content view on a waiting page with its website data
// cleared, and then removes the marker and loads the service.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "base/url.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr const char* RESET_MARKER_NAME = ".reset-app-data";
inline constexpr std::string_view RESET_MARKER_CONTENT = "reset-v1";
inline constexpr std::chrono::milliseconds RESET_RESTART_DELAY{150};
inline constexpr std::chrono::milliseconds RESET_FINISH_DELAY{1500};

// The waiting page drawn into the blank content view while a reset is pending: a spinner and
// the product name in the system's light or dark colours. It draws on about:blank only, since
// the view keeps the script for every later document.
extern const std::string_view RESET_SPINNER_SCRIPT;
std::string_view reset_spinner_script();

// The marker in the configuration folder.
Result<std::filesystem::path, std::string> resolve_reset_marker_path(shell::Application& app);

// window.dispatchEvent(new CustomEvent("qiv-video-desktop-reset", { detail: {ok, token} }));
std::string build_reset_event_script(std::string_view token, bool ok);

// The file operations of the clearing, so that a test can make any step fail. Each returns
// the operating system's error; a missing file or folder is no error for remove_tree.
struct ResetFileSystem {
  std::function<std::error_code(const std::filesystem::path&)> remove_file;
  // One attempt at removing a folder with everything in it; a link is removed, not followed.
  std::function<std::error_code(const std::filesystem::path&)> remove_tree;
  std::function<void(std::chrono::milliseconds)> sleep;
  static ResetFileSystem system();
};

// Removes the folder and everything in it: up to 5 attempts, with waits of 50, 150, 300 and
// 600 ms before the second to the fifth; a missing folder counts as removed. The error is the
// last attempt's.
Result<void, std::string> remove_dir_tree_with_retries(const std::filesystem::path& dir,
                                                       const ResetFileSystem& ops);
Result<void, std::string> remove_dir_tree_with_retries(const std::filesystem::path& dir);

// The safety check of a folder the reset removes as a whole: its last component is the bundle
// identifier and it is not a symbolic link.
Result<void, std::string> check_clearable_app_dir(const std::filesystem::path& dir,
                                                  std::string_view identifier);

// The "reset-app-data" action: writes the marker, tells the toolbar whether that worked and, when it did, restarts.
void stage_app_data_reset(shell::Application& app);
// Restarts the application 150 ms later, from the run time.
void run_restart_after_reset(shell::Application& app);

// At start, before any settings file is read: clears what the application keeps when the
// marker exists. Returns the marker's path when a reset is pending for the window (also after
// a failure that left the marker in place), none otherwise.
std::optional<std::filesystem::path> prepare_app_data_reset(shell::Application& app);
std::optional<std::filesystem::path> prepare_app_data_reset(shell::Application& app,
                                                            const ResetFileSystem& ops);

// Started by the window creation when a reset is pending: 1.5 s later, finish_pending_reset.
void start_finish_pending_reset(shell::Application& app, std::filesystem::path marker);
// Removes the marker and sends "main" to the public root.
void finish_pending_reset(shell::Application& app, const std::filesystem::path& marker);

}  // namespace qiv
