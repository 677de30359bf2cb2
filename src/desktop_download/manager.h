#pragma once
// The download manager's root: its shared state and the steps of the setup step that build it.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/url.h"
#include "desktop_actions/query.h"
#include "desktop_download/settings.h"
#include "desktop_download/transfer.h"
#include "desktop_telemetry/messages.h"
#include "shell/shell.h"

namespace qiv {

inline constexpr size_t MAX_ACTIVE_DOWNLOADS = 8;

// How often a waiting download looks again by itself, between the wake-ups.
inline constexpr std::chrono::milliseconds SLOT_RETEST_INTERVAL{250};

// Limits how many downloads transfer at once. A waiting download holds no thread: it is one
// entry here and one timer that tests it again every 250 ms. A freed slot, a new limit and
// `wake` test the waiters at once, oldest first. Made with std::make_shared (the timers hold it
// weakly). Any thread.
class TransferSlots : public std::enable_shared_from_this<TransferSlots> {
 public:
  explicit TransferSlots(size_t limit) : limit_(limit) {}
  // `ready(true)` runs on a worker thread of the run time once the slot is held, or
  // `ready(false)` once the cancel flag is found set first.
  void acquire(Runtime& runtime, std::shared_ptr<std::atomic<bool>> cancel,
               std::function<void(bool acquired)> ready);
  // Tests the waiters again now, e.g. after a cancel flag was set.
  void wake();
  void release();
  void set_limit(size_t limit);
  size_t limit() const;
  size_t taken() const;
  size_t waiting() const;

 private:
  struct Waiter;
  void admit();
  void retest_later(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  size_t limit_;
  size_t taken_ = 0;
};

struct ActiveDownload {
  std::string filename;
  std::filesystem::path destination;  // as `download::resolved_destination` gives it
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct DownloadState {
  DownloadState(std::filesystem::path settings_path, std::shared_ptr<http::Client> client,
                DownloadSettings settings, std::optional<TelemetrySender> telemetry = std::nullopt)
      : settings_path(std::move(settings_path)),
        client(std::move(client)),
        slots(std::make_shared<TransferSlots>(settings.concurrentFiles)),
        settings(settings),
        telemetry(std::move(telemetry)) {}
  std::filesystem::path settings_path;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<TransferSlots> slots;
  Guarded<std::map<std::string, ActiveDownload>> active;
  Guarded<std::map<std::string, std::filesystem::path>> completed;
  Guarded<DownloadSettings> settings;
  // The telemetry queue's sending end; absent when the telemetry client could not be built.
  std::optional<TelemetrySender> telemetry;
};

// The error of the download part of the setup step.
struct DownloadSetupError {
  enum class Kind { Path, Io, Network };
  Kind kind;
  std::string cause;
  std::string message() const;  // the fixed text followed by the cause
};

// The client options of the setup step's two clients.
http::ClientOptions download_client_options(shell::Application& app, const std::string& user_agent);
http::ClientOptions telemetry_client_options(shell::Application& app);

// Reads "download-settings.json" from the configuration folder (creating the folder), or the
// defaults when it is missing or invalid.
Result<DownloadSettings, DownloadSetupError> load_download_settings(shell::Application& app);

// Steps of the setup step: settings, the two HTTP clients, the telemetry queue and worker,
// the state.
Result<void, DownloadSetupError> set_up_downloads(shell::Application& app,
                                                  const std::string& user_agent);

DownloadSettings read_download_settings(const DownloadState& state);
// The settings object as the page script starts with it ({} before the state exists).
Json current_download_settings_json(shell::Application& app);

// The content web view's download handler: the web view never downloads by itself; a public
// https download that the user asked for goes the native way. Any other (a frame's or a
// script's by itself) is dropped: it would put a save dialog with a name of the page's choosing
// in front of a user who asked for nothing.
void handle_webview_download(shell::Application& app, shell::WebView& view,
                             const shell::DownloadRequest& request);

// Main thread: refuses while 8 downloads are active, proposes a clean name in the save dialog
// and, once a place is chosen, queues the download off the main thread. Each request has its
// dialog, however many are open.
void start_download(shell::Application& app, shell::WebView& sender, const Url& url,
                    std::optional<std::string> filename, std::optional<std::string> authorization);

// What the save dialog's answer leads to; runs off the main thread (it waits for the cookies,
// which it reads once: the download's own and, for a download with an authorization id, the
// service's for the telemetry).
struct QueuedRequest {
  std::string sender;  // the requesting view's label
  Url url;
  std::string suggested_name;
  std::optional<std::string> authorization;
};
void enqueue_download(shell::Application& app, QueuedRequest request,
                      std::optional<std::filesystem::path> chosen);

// One registered download as its task owns it, up to its final record.
struct DownloadJob {
  download::TransferJob transfer;
  std::string filename;  // the name its records show
  std::string sender;    // the requesting view's label
  std::shared_ptr<http::Client> client;
  std::shared_ptr<TransferSlots> slots;
  std::optional<TelemetrySender> telemetry;
};
// Waits for a transfer slot without holding a thread, transfers on the pool for blocking work
// and ends with one final record, the telemetry "finish" and the removal of its active entry. A
// download cancelled while it waits ends at once. A web page instead of the file opens the
// download's URL the way a clicked link opens: in the system browser, at most once per 2 s.
// Returns at once; any thread.
void run_download_job(shell::Application& app, DownloadJob job);

// The `settings` action after its key and token checks: invalid values end it without a
// reply; otherwise the settings are saved and the toolbar gets the settings in force.
void handle_settings_action(shell::Application& app, const ActionQuery& query);

// Sends one record to the toolbar as "qiv-video-desktop-download" with the local token merged.
void emit_download_event(shell::Application& app, const Json& record);

// For a toolbar that has just mounted: the download settings in force (the settings reply). Its
// panel starts empty; an active download shows again with its next event.
void replay_download_settings(shell::Application& app, shell::WebView& chrome);

// The file-type filters the save dialog offers for a proposed name.
std::vector<shell::FileFilter> save_dialog_filters(std::string_view name);

// The dispatcher's download kinds, after their key and token checks. Each drops the action
// while the download state does not exist yet.
// `download`, with a url present: checks the URL (public https only), keeps a valid
// authorization id and starts the download.
void handle_download_action(shell::Application& app, shell::WebView& sender,
                            const ActionQuery& query);
// Sets the cancel flag of an active download; an unknown id is ignored.
void cancel_download(shell::Application& app, std::string_view id);
// Selects a download completed in this run in the file manager; an unknown id is ignored.
void reveal_download(shell::Application& app, std::string_view id);

}  // namespace qiv
