/*
 * Wipes the application's stored data in two runs of the program, with a marker file in the
 * configuration folder carrying the request from one to the next. The first run writes the marker,
 * reports the outcome to the toolbar and restarts. At the next start `prepare_app_data_reset`
 * looks for the marker, deletes settings files and folders, and returns the marker's path as the
 * sign that a reset is pending. That path goes to `start_finish_pending_reset`, which later
 * deletes a marker that survived and sends the content view to the public root. Deletions during
 * the clearing go through `ResetFileSystem`; the marker itself is written, tested and finally
 * unlinked directly.
 */
#include "features/desktop_reset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "app_config.h"
#include "base/expect.h"
#include "base/files.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/desktop_browse.h"
#include "core/desktop_events.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"

namespace qiv {

namespace fs = std::filesystem;

// Drawing waits for the parsed document, or starts at once when parsing is already past "loading".
// The dark rules need !important because the light colours are inline styles, which would
// otherwise win over a style sheet.
const std::string_view RESET_SPINNER_SCRIPT = R"JS((() => {
  if (window.location.href !== "about:blank") return;
  const draw = () => {
    const root = document.documentElement;
    root.setAttribute("style", "color-scheme:light dark;background:#f2f2f7");
    const style = document.createElement("style");
    style.textContent =
      "@keyframes qiv-reset-spin{to{transform:rotate(360deg)}}" +
      "@media (prefers-color-scheme: dark){html,body{background:#111827!important;color:#f9fafb!important}}";
    (document.head || root).appendChild(style);
    const body = document.body || root.appendChild(document.createElement("body"));
    body.setAttribute("style", "margin:0;min-height:100vh;display:grid;place-items:center;" +
      "background:#f2f2f7;color:#111827;font-family:system-ui,sans-serif");
    const main = document.createElement("main");
    main.setAttribute("aria-busy", "true");
    main.setAttribute("style", "display:grid;grid-auto-flow:row;justify-items:center;gap:16px");
    const spinner = document.createElement("div");
    spinner.setAttribute("style", "width:30px;height:30px;box-sizing:border-box;border-radius:50%;" +
      "border:3px solid #d1d5db;border-top-color:#2563eb;animation:qiv-reset-spin 0.8s linear infinite");
    const name = document.createElement("div");
    name.setAttribute("style", "font-weight:700;font-size:16px;letter-spacing:0");
    name.textContent = "Qiv Video";
    main.append(spinner, name);
    body.replaceChildren(main);
  };
  if (document.readyState !== "loading") draw();
  else document.addEventListener("DOMContentLoaded", draw, { once: true });
})();)JS";

std::string_view reset_spinner_script() { return RESET_SPINNER_SCRIPT; }

namespace {

constexpr const char* kNoParent = "app reset marker has no parent directory";
// These are deleted one by one before the folders are checked, so they are already gone if a check
// or a folder removal fails afterwards.
constexpr std::string_view kSettingsFiles[] = {"download-settings.json", "desktop-appearance.json"};
// Four waits mean five attempts, and at most 1100 ms of sleeping for one folder.
constexpr std::chrono::milliseconds kRetryWaits[] = {std::chrono::milliseconds(50),
                                                     std::chrono::milliseconds(150),
                                                     std::chrono::milliseconds(300),
                                                     std::chrono::milliseconds(600)};

// For example, a missing file gives "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Comparing with the portable condition matches the code whether it comes from errno or from
// std::filesystem.
bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Only its existence counts: metadata readable through links, whatever it holds.
bool marker_exists(const fs::path& marker) {
  // The error_code overload keeps a failure from throwing. A dangling link or unreadable metadata
  // counts as no marker, so no reset runs.
  std::error_code ec;
  auto status = fs::status(marker, ec);
  return !ec && fs::exists(status);
}

// Looks at the disk again after a failed clearing: removing the configuration folder may have
// deleted the marker before failing on something else, and then nothing is pending any more.
std::optional<fs::path> surviving_marker(shell::Application& app) {
  auto marker = resolve_reset_marker_path(app);
  if (marker && marker_exists(*marker)) return *marker;
  return std::nullopt;
}

// Deletes the file and its two save siblings; all three are attempted, the first error kept.
Result<void, std::string> delete_settings_file(const fs::path& folder, std::string_view name,
                                               const ResetFileSystem& ops) {
  const fs::path file = folder / std::string(name);
  const fs::path files[] = {file, sibling_with_suffix(file, ".new"),
                            sibling_with_suffix(file, ".backup")};
  std::optional<std::string> first_error;
  for (const auto& path : files) {
    auto ec = ops.remove_file(path);
    // A missing file counts as deleted.
    if (ec && !is_not_found(ec) && !first_error) first_error = io_error_text(ec);
  }
  if (first_error) return Err{*first_error};
  return {};
}

Result<void, std::string> write_reset_marker(shell::Application& app) {
  auto marker = resolve_reset_marker_path(app);
  if (!marker) return Err{marker.error()};
  fs::path parent = marker->parent_path();
  if (parent.empty()) return Err{std::string(kNoParent)};
  // O_CREAT makes the file but not its folders, so the parent has to exist before the open.
  QIV_TRY(create_folders(parent));
  // O_TRUNC lets a marker left from before be overwritten, so staging twice gives the same file.
  int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err{errno_text(errno)};
  const char* data = RESET_MARKER_CONTENT.data();
  size_t left = RESET_MARKER_CONTENT.size();
  // A write may take fewer bytes than offered. If 3 of the 8 bytes go out, the next round
  // continues at "et-v1" with 5 left.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Err{errno_text(err)};
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so success is claimed after it.
  if (::close(fd) != 0) return Err{errno_text(errno)};
  return {};
}

// Without a toolbar view the result is dropped, and the caller carries on as before.
void send_reset_result(shell::Application& app, bool ok) {
  if (auto* chrome = find_view(app, View::Chrome))
    chrome->evaluate_script(
        build_reset_event_script(app.states().state<ActionTokens>().local, ok));
}

// Every folder the application writes. On this platform the configuration, data and cache
// folders are three different places, and each holds something of the user's: the settings,
// the telemetry store with its cookie values and the window state; the web views' data; the
// update images. The configuration folder, which holds the marker, comes last, so that the
// marker outlives any failure before it.
Result<std::vector<fs::path>, std::string> folders_to_clear(shell::Application& app,
                                                            const fs::path& config_dir) {
  auto data = app.local_data_dir();
  if (!data) return Err{data.error()};
  auto cache = app.cache_dir();
  if (!cache) return Err{cache.error()};
  std::vector<fs::path> folders;
  // Equal paths are listed once, at their first place. With cache /c, data /d and configuration /d
  // the list is /c, /d, and the marker still goes with the last one.
  for (const fs::path& dir : {*cache, *data, config_dir}) {
    bool seen = false;
    for (const auto& known : folders) seen = seen || known == dir;
    if (!seen) folders.push_back(dir);
  }
  return folders;
}

Result<void, std::string> clear_app_data(shell::Application& app, const fs::path& marker,
                                         const ResetFileSystem& ops) {
  // Taken from the marker's own path, so the folder cleared is the one the marker was found in.
  fs::path config_dir = marker.parent_path();
  if (config_dir.empty()) return Err{std::string(kNoParent)};
  // Resolved before the first deletion, so an unknown folder ends the clearing with nothing
  // touched.
  auto folders = folders_to_clear(app, config_dir);
  if (!folders) return Err{folders.error()};
  std::string window_state = app.window_state_file_name();

  for (auto name : kSettingsFiles) QIV_TRY(delete_settings_file(config_dir, name, ops));
  if (auto ec = ops.remove_file(config_dir / window_state); ec && !is_not_found(ec))
    return Err{io_error_text(ec)};

  // Every folder passes its checks before any is removed.
  for (const auto& dir : *folders) QIV_TRY(check_clearable_app_dir(dir, BUNDLE_IDENTIFIER));
  // Stops at the first folder that resists all attempts. If the data folder fails, the cache is
  // already gone, while the configuration folder and its marker stay.
  for (const auto& dir : *folders) QIV_TRY(remove_dir_tree_with_retries(dir, ops));
  return {};
}

}  // namespace

Result<fs::path, std::string> resolve_reset_marker_path(shell::Application& app) {
  auto config_dir = app.config_dir();
  if (!config_dir) return Err{config_dir.error()};
  return *config_dir / RESET_MARKER_NAME;
}

std::string build_reset_event_script(std::string_view token, bool ok) {
  return build_event_script(RESET_EVENT,
                            Json{{"ok", ok}, {"token", std::string(token)}});
}

ResetFileSystem ResetFileSystem::system() {
  ResetFileSystem ops;
  ops.remove_file = [](const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return std::error_code();
    return std::error_code(errno, std::generic_category());
  };
  ops.remove_tree = [](const fs::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec;
  };
  ops.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  return ops;
}

Result<void, std::string> remove_dir_tree_with_retries(const fs::path& dir,
                                                       const ResetFileSystem& ops) {
  std::error_code last;
  // The first round does not sleep; round n sleeps kRetryWaits[n - 1], hence the <= bound. Each
  // round continues with whatever the previous one left behind.
  for (size_t attempt = 0; attempt <= std::size(kRetryWaits); ++attempt) {
    if (attempt > 0) ops.sleep(kRetryWaits[attempt - 1]);
    last = ops.remove_tree(dir);
    if (!last || is_not_found(last)) return {};
  }
  return Err{io_error_text(last)};
}

Result<void, std::string> remove_dir_tree_with_retries(const fs::path& dir) {
  return remove_dir_tree_with_retries(dir, ResetFileSystem::system());
}

Result<void, std::string> check_clearable_app_dir(const fs::path& dir,
                                                  std::string_view identifier) {
  // The match is exact, and a path ending in a slash has an empty last component, so it is refused
  // too.
  if (dir.filename().native() != identifier)
    return Err{std::string("refusing to clear an unexpected app data path")};
  std::error_code ec;
  // symlink_status looks at the link itself, where status would follow it. Removing a linked
  // folder would take away only the link and leave the data behind it.
  auto status = fs::symlink_status(dir, ec);
  // Unreadable metadata is no refusal: the removal then finds nothing to remove.
  if (!ec && fs::is_symlink(status))
    return Err{std::string("refusing to clear a linked app data path")};
  return {};
}

void stage_app_data_reset(shell::Application& app) {
  // The marker must be on disk before the restart, since the next start decides by it alone. On
  // failure the application keeps running.
  auto written = write_reset_marker(app);
  if (!written) {
    log_error("failed to stage desktop app-data reset: ", written.error());
    send_reset_result(app, false);
    return;
  }
  send_reset_result(app, true);
  run_restart_after_reset(app);
}

void run_restart_after_reset(shell::Application& app) {
  // The toolbar gets a moment to show the result before the windows close.
  app.runtime().after(RESET_RESTART_DELAY, [&app] { app.post_to_main([&app] { app.restart(); }); });
}

std::optional<fs::path> prepare_app_data_reset(shell::Application& app) {
  return prepare_app_data_reset(app, ResetFileSystem::system());
}

std::optional<fs::path> prepare_app_data_reset(shell::Application& app,
                                               const ResetFileSystem& ops) {
  auto marker = resolve_reset_marker_path(app);
  Result<void, std::string> cleared = Ok{};
  if (!marker) {
    cleared = Err{marker.error()};
  } else {
    // An ordinary start ends here, with nothing deleted.
    if (!marker_exists(*marker)) return std::nullopt;
    cleared = clear_app_data(app, *marker, ops);
  }
  // The file has normally gone with its folder by now; the path is returned all the same, to tell
  // the caller that a reset is pending.
  if (cleared) return *marker;
  log_error("failed to prepare desktop app-data reset: ", cleared.error());
  // The waiting page, the website-data clearing and the marker's removal still follow while
  // the marker is there, so a failed reset is not tried again at every start.
  return surviving_marker(app);
}

void start_finish_pending_reset(shell::Application& app, fs::path marker) {
  // The closure owns the path, since the argument is gone when the timer fires; `app` is held by
  // reference and must outlive the delay.
  app.runtime().after(RESET_FINISH_DELAY,
                      [&app, marker = std::move(marker)] { finish_pending_reset(app, marker); });
}

void finish_pending_reset(shell::Application& app, const fs::path& marker) {
  // ENOENT is the expected outcome after a complete clearing. With any other error the marker may
  // remain, and the next start would clear again; the view is still sent on.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
    log_error("failed to remove desktop app-data reset marker: ", errno_text(errno));
  // The view is looked up on the main thread at the moment of use; if it no longer exists, nothing
  // is loaded.
  app.post_to_main([&app] {
    if (auto* main = find_view(app, View::Main)) navigate_deferred(app, *main, public_root_url(), shell::UserAsked::No);
  });
}

}  // namespace qiv
