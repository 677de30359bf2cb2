/*
 * Carries a download from a page's request to its final record. A request opens the save dialog,
 * the chosen path is registered and announced as queued, and the job waits for a transfer slot
 * before it blocks a worker thread with the transfer. Every registered job ends in one function
 * that reports it, removes its active entry and returns its slot. The state shared between threads
 * is one DownloadState: the active and completed maps, the settings and the slots. It must be set
 * up before a download can start.
 */
#include "desktop_download/manager.h"

#include <algorithm>

#include "base/files.h"
#include "base/ids.h"
#include "build_settings.h"
#include "channel_trace.h"
#include "core/desktop_browse.h"
#include "core/desktop_events.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "core/service_cookies.h"
#include "core/service_network.h"
#include "desktop_actions/views.h"
#include "desktop_download/records.h"
#include "desktop_download/transfer.h"
#include "desktop_telemetry/telemetry.h"

namespace qiv {

// One queued request for a slot. The runtime is held by reference and must outlive the wait; a
// null cancel flag means the wait cannot be cancelled.
struct TransferSlots::Waiter {
  Runtime& runtime;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Called once: with true the callee holds a slot and must release it, with false the wait was
  // cancelled and there is nothing to release.
  std::function<void(bool)> ready;
  bool waiting = true;  // under the slots' lock
};

// Returns at once. `ready` runs as a task on the runtime, possibly before this call has returned.
void TransferSlots::acquire(Runtime& runtime, std::shared_ptr<std::atomic<bool>> cancel,
                            std::function<void(bool acquired)> ready) {
  auto waiter = std::make_shared<Waiter>(Waiter{runtime, std::move(cancel), std::move(ready)});
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
  }
  // Called after the block above because admit takes the same mutex, which is not recursive.
  admit();
  retest_later(waiter);
}

void TransferSlots::retest_later(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    // Ends the chain of timers once the waiter has its answer.
    if (!waiter->waiting) return;
  }
  // A wake-up may have been missed (a cancel flag set without one): the timer bounds the wait.
  waiter->runtime.after(SLOT_RETEST_INTERVAL, [self = weak_from_this(),
                                               weak = std::weak_ptr<Waiter>(waiter)] {
    // The timer holds weak pointers, so it keeps neither the slots nor an answered waiter alive.
    // weak_from_this needs the slots to be owned by a shared_ptr; otherwise the lock here fails
    // and no retest happens.
    auto slots = self.lock();
    auto w = weak.lock();
    if (!slots || !w) return;
    slots->admit();
    slots->retest_later(w);
  });
}

// Hands out free slots in order of arrival and answers cancelled waiters even when no slot is
// free. Example: with limit 2, two slots taken and A, B (cancelled), C waiting, B gets false while
// A and C stay. After one release A gets the slot and C waits on.
void TransferSlots::admit() {
  std::vector<std::pair<std::shared_ptr<Waiter>, bool>> answers;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      Waiter& w = **it;
      bool cancelled = w.cancel && w.cancel->load();
      if (!cancelled && taken_ >= limit_) {
        // Goes on instead of stopping, since a cancelled waiter may stand further back in the
        // queue.
        ++it;
        continue;
      }
      // Counted under the lock at the moment of the decision, so two threads in admit cannot give
      // out the same slot.
      if (!cancelled) ++taken_;
      w.waiting = false;
      // The pointer moves to `answers` before its list entry is erased, which keeps the waiter
      // alive for its answer. Being off the list, it cannot be answered twice.
      answers.emplace_back(std::move(*it), !cancelled);
      it = waiters_.erase(it);
    }
  }
  // Answered outside the lock and off the caller's thread: the caller may be the main thread.
  for (auto& [waiter, acquired] : answers)
    waiter->runtime.spawn([ready = std::move(waiter->ready), acquired = acquired] { ready(acquired); });
}

void TransferSlots::wake() { admit(); }

// Call once for each wait answered with true.
void TransferSlots::release() {
  {
    std::lock_guard lock(mutex_);
    // The count is unsigned: going below zero would wrap to a huge number and block every later
    // waiter.
    if (taken_ > 0) --taken_;
  }
  admit();
}

// Raising the limit admits waiters at once. Lowering it stops no running transfer: from 4 to 2
// with 4 taken, three must end before the next one starts.
void TransferSlots::set_limit(size_t limit) {
  {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }
  admit();
}

size_t TransferSlots::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

size_t TransferSlots::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

// Includes cancelled waiters that no pass of admit has answered yet.
size_t TransferSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

http::ClientOptions download_client_options(shell::Application& app, const std::string& user_agent) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.read_timeout = std::chrono::seconds(60);
  options.max_idle_per_host = 16;
  options.https_only = true;
  // Downloads speak HTTP/1.1: each segment has a connection of its own anyway, and a slow
  // reader pauses its transfer, which is where libcurl's HTTP/2 streams have stalled.
  options.versions = http::HttpVersions::Http11Only;
  options.user_agent = user_agent;
  apply_request_network(app, options, ServiceClient::Downloads);
  return options;
}

http::ClientOptions telemetry_client_options(shell::Application& app) {
  http::ClientOptions options;
  // A report gets five seconds in all, while the downloads' client bounds connecting and reading
  // separately.
  options.overall_timeout = std::chrono::seconds(5);
  options.max_idle_per_host = 1;
  options.https_only = true;
  options.user_agent = std::nullopt;
  // Uses the same client kind as the downloads, so both get their network settings by the same
  // rule.
  apply_request_network(app, options, ServiceClient::Downloads);
  return options;
}

// Only a missing or uncreatable settings folder is an error. A settings file that is absent,
// unreadable or malformed gives the defaults, so it cannot keep downloads from being set up.
Result<DownloadSettings, DownloadSetupError> load_download_settings(shell::Application& app) {
  auto dir = app.config_dir();
  if (!dir) return Err{DownloadSetupError{DownloadSetupError::Kind::Path, dir.error()}};
  if (auto made = create_folders(*dir); !made)
    return Err{DownloadSetupError{DownloadSetupError::Kind::Io, made.error()}};
  if (auto text = read_file(*dir / DOWNLOAD_SETTINGS_FILE_NAME)) {
    if (auto parsed = parse_download_settings_file(*text)) return *parsed;
  }
  return DownloadSettings{};
}

// The state is registered last, so a failure on the way leaves none behind. Functions that look it
// up with try_state then do nothing or answer with an empty value.
Result<void, DownloadSetupError> set_up_downloads(shell::Application& app,
                                                  const std::string& user_agent) {
  auto settings = load_download_settings(app);
  if (!settings) return Err{settings.error()};
  auto client = http::Client::build(download_client_options(app, user_agent));
  if (!client) return Err{DownloadSetupError{DownloadSetupError::Kind::Network, client.error()}};
  auto dir = app.config_dir();
  if (!dir) return Err{DownloadSetupError{DownloadSetupError::Kind::Path, dir.error()}};
  // Telemetry is off for the run when its client cannot be built.
  std::optional<TelemetrySender> telemetry;
  if (auto telemetry_client = http::Client::build(telemetry_client_options(app)))
    telemetry = start_telemetry(app, *telemetry_client, *dir);
  app.states().emplace<DownloadState>(*dir / DOWNLOAD_SETTINGS_FILE_NAME, *client, *settings,
                                      std::move(telemetry));
  return {};
}

// Hands out a copy, so a caller works with one consistent set while another thread saves new
// settings.
DownloadSettings read_download_settings(const DownloadState& state) {
  return state.settings.copy();
}

Json current_download_settings_json(shell::Application& app) {
  auto* state = app.states().try_state<DownloadState>();
  if (!state) return Json::object();
  return build_download_settings_json(read_download_settings(*state));
}

void handle_webview_download(shell::Application& app, shell::WebView& view,
                             const shell::DownloadRequest& request) {
  // A download that a page starts without the user is traced and dropped before its URL is even
  // parsed.
  if (!request.user_initiated) {
    trace_channel("download-refused", request.url, view.label());
    return;
  }
  if (auto url = keep_public_https_url(parse_url_param(request.url)))
    start_download(app, view, *url, std::nullopt, std::nullopt);
}

// ---------------------------------------------------------------- requests and the save dialog

std::vector<shell::FileFilter> save_dialog_filters(std::string_view name) {
  std::string ext;
  auto dot = name.rfind('.');
  // A leading dot is no extension, the same rule the name cleaner follows.
  if (dot != std::string_view::npos && dot != 0) ext = std::string(name.substr(dot + 1));
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char for
  // bytes above 127.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const shell::FileFilter all{"All files", {"*"}};
  static constexpr const char* kVideo[] = {"mp4", "mkv", "webm", "mov", "m4v"};
  // A name without an extension is offered as video.
  bool video = ext.empty() || std::find(std::begin(kVideo), std::end(kVideo), ext) != std::end(kVideo);
  if (video) {
    shell::FileFilter filter{"Video", {}};
    for (const char* e : kVideo) filter.patterns.push_back(std::string("*.") + e);
    return {filter, all};
  }
  // Example: "talk.PDF" gives the filter "PDF file" with the pattern "*.pdf", followed by "All
  // files".
  std::string upper = ext;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {{upper + " file", {"*." + ext}}, all};
}

void start_download(shell::Application& app, shell::WebView& sender, const Url& url,
                    std::optional<std::string> filename, std::optional<std::string> authorization) {
  auto& state = app.states().state<DownloadState>();
  size_t active = state.active.with_locked([](auto& map) { return map.size(); });
  // An early look that spares the user a pointless dialog. It reserves nothing: more downloads may
  // start while the dialog is open, so enqueue_download tests again under the lock.
  if (active >= MAX_ACTIVE_DOWNLOADS) return;
  std::optional<std::string_view> given;
  if (filename) given = *filename;
  std::string name = download::suggest_download_name(url, given);
  shell::SaveDialogOptions options;
  options.suggested_name = name;
  options.filters = save_dialog_filters(name);
  // Keeps the view's label, not a reference to the view, because the dialog answers after this
  // function has returned.
  QueuedRequest request{sender.label(), url, name, std::move(authorization)};
  app.show_save_dialog(options, [&app, request = std::move(request)](
                                    std::optional<std::filesystem::path> chosen) mutable {
    // The answer needs the cookies from the main thread: wait for them elsewhere.
    app.runtime().spawn_blocking([&app, request = std::move(request), chosen = std::move(chosen)]() mutable {
      enqueue_download(app, std::move(request), std::move(chosen));
    });
  });
}

namespace {

std::string download_event_script(shell::Application& app, const Json& record) {
  const auto& tokens = app.states().state<ActionTokens>();
  return download::build_download_event_script(tokens.local, record);
}

}  // namespace

// Called from worker threads during a transfer as well as from action handlers, so it must not
// rely on running on the main thread.
void emit_download_event(shell::Application& app, const Json& record) {
  evaluate_in_webview(app, View::Chrome, download_event_script(app, record));
}

void replay_download_settings(shell::Application& app, shell::WebView& chrome) {
  // Other views get nothing: the script built below carries the local action token.
  if (!is_view(chrome, View::Chrome)) return;
  auto* state = app.states().try_state<DownloadState>();
  if (!state) return;
  // The toolbar starts from the settings it was built with, which a save since then has
  // outdated.
  auto reply = download::build_settings_record(read_download_settings(*state), true);
  chrome.evaluate_script(download_event_script(app, reply));
}

namespace {

// The last steps of every download: its final record, the telemetry "finish", the removal of
// its active entry and, when it held one, its slot.
void finish_download_job(shell::Application& app, DownloadJob& job,
                         const download::DownloadRecord& record, DownloadOutcome outcome,
                         bool held_slot) {
  auto& state = app.states().state<DownloadState>();
  const auto& transfer = job.transfer;
  // The final record is built while the job's counters are at hand and goes out before the entry
  // disappears.
  emit_download_event(app, download::build_download_record(record, *transfer.stats));
  if (job.telemetry)
    (void)job.telemetry->send(build_finish_message(
        transfer.id, outcome,
        {transfer.stats->downloaded.load(), transfer.stats->resumedBytes.load(),
         transfer.stats->elapsedMs.load()}));
  // From here the same destination can be chosen again and the job no longer counts towards the
  // active limit. It precedes the release of the slot, which may start the next job at once.
  state.active.with_locked([&](auto& map) { map.erase(transfer.id); });
  // A wait that was cancelled never took a slot; releasing one here would free a slot that another
  // transfer is using.
  if (held_slot) job.slots->release();
}

// The web page a download link served goes where a clicked link goes, with the same rules: the
// user asked for this URL by choosing where to save it.
void open_external_answer(shell::Application& app, const std::string& sender, const Url& url) {
  // The lambda copies the label and the URL, since it may run after the job that owns them is
  // gone.
  app.post_to_main([&app, sender, url] {
    shell::NavigationRequest request;
    request.url = url.href();
    request.user_gesture = true;
    // A URL that fails this test opens nothing, though the download still ends as "external".
    if (is_external_link_url(url)) open_external_link(app, sender, url, request);
  });
}

// With the slot held, on the pool for blocking work: the transfer blocks its thread for its
// whole life.
void transfer_with_slot(shell::Application& app, DownloadJob& job) {
  auto& state = app.states().state<DownloadState>();
  const auto& transfer = job.transfer;
  const std::string& id = transfer.id;
  // A cancel can arrive between the grant of the slot and the start of this thread. The slot is
  // held by now, so it has to be returned, unlike after a cancelled wait.
  if (transfer.cancel->load())
    return finish_download_job(app, job, {id, job.filename, "cancelled"},
                               DownloadOutcome::Cancelled, true);
  download::TransferEnv env(job.client, public_root_url());
  // Checkpoint syncs overlap the network; the engine waits for them before it returns.
  env.run_blocking = [&app](std::function<void()> work) {
    app.runtime().spawn_blocking(std::move(work));
  };
  auto result = download::transfer_download(transfer, env);
  download::DownloadRecord record{id, job.filename, "failed"};  // unless the result names another end
  DownloadOutcome outcome = DownloadOutcome::Failed;
  if (result) {
    // The size is read from the finished file; if it has already been moved away, the record shows
    // 0.
    auto size = download::file_length(*result).value_or(0);
    // Stored before the "completed" record goes out, so a reveal request sent in answer to that
    // record finds the path.
    state.completed.with_locked([&](auto& map) { map[id] = *result; });
    record.state = "completed";
    outcome = DownloadOutcome::Completed;
    record.counts = download::RecordCounts{size, size, 0};
  } else if (result.error().kind == download::ErrorKind::Cancelled) {
    record.state = "cancelled";
    outcome = DownloadOutcome::Cancelled;
  } else if (result.error().kind == download::ErrorKind::ExternalPage) {
    // The URL of the request, not where it was redirected to.
    open_external_answer(app, job.sender, transfer.url);
    // The outcome stays Failed, so telemetry reports a failure while the toolbar is told
    // "external".
    record.state = "external";
  } else {
    // A failed download reports how far it got, taken from the live counters.
    record.error_code = download::error_code_word(result.error());
    record.counts = download::RecordCounts{transfer.stats->downloaded.load(),
                                           transfer.stats->total.load(), 0};
  }
  finish_download_job(app, job, record, outcome, true);
}

}  // namespace

void enqueue_download(shell::Application& app, QueuedRequest request,
                      std::optional<std::filesystem::path> chosen) {
  // No path means the dialog was dismissed. Nothing has been registered or reported yet, so
  // returning is enough.
  if (!chosen || chosen->empty() || !chosen->is_absolute()) return;
  // The download's own cookies and, for its report, the service's: one read for both.
  std::vector<Url> wanted{request.url};
  if (request.authorization) wanted.push_back(public_root_url());
  // The code below relies on one header for each URL in the order asked: the first is for the
  // download, the second, if wanted, for the service.
  auto cookies = read_service_cookie_headers(app, request.sender, wanted);
  auto& state = app.states().state<DownloadState>();
  std::string id = uuid_v4_simple();
  auto settings = read_download_settings(state);

  download::TransferJob job(id, request.url, *chosen);
  job.cookie = std::move(cookies.front());
  // The job keeps this copy, so settings saved later affect only downloads enqueued after the
  // save.
  job.settings = settings;
  job.stats->threads = settings.threads;
  job.stats->maxRetries = settings.retries;

  std::string filename = download::display_name(*chosen);
  if (filename.empty()) filename = request.suggested_name;
  // Resolved before the lock: it asks the file system.
  auto destination = download::resolved_destination(*chosen);
  // Test and insertion share one lock. Two dialogs answered at the same moment could otherwise
  // both pass the limit or both claim one file, and would then write to the same side files.
  bool registered = state.active.with_locked([&](std::map<std::string, ActiveDownload>& map) {
    if (map.size() >= MAX_ACTIVE_DOWNLOADS) return false;
    for (const auto& [_, entry] : map) {
      if (entry.destination == destination) return false;  // one writer per file
    }
    // The entry shares the job's cancel flag, which is how cancel_download reaches a waiting or
    // running transfer.
    map.emplace(id, ActiveDownload{filename, destination, job.cancel});
    return true;
  });
  if (!registered) return;
  // Sent after registration, so an id the toolbar learns here can already be cancelled, and before
  // the job starts, so "queued" precedes its other records.
  emit_download_event(app, download::build_download_record(
                               {id, filename, "queued", download::RecordCounts{}}, *job.stats));

  if (state.telemetry)
    (void)state.telemetry->send(
        build_start_message(id, request.authorization, SystemClock::instance().wall_ms()));
  // "start" goes first, so the worker has the entry the cookies are for.
  if (request.authorization) send_cookie_reply(state.telemetry, id, cookies.back());

  // Captures its own copies of the id and the name and shares the counters, because `job` and
  // `filename` are moved away below.
  job.on_progress = [&app, id, filename, stats = job.stats](const download::ProgressEvent& event) {
    auto record = download::progress_record(id, filename, event);
    emit_download_event(app, download::build_download_record(record, *stats));
  };
  run_download_job(app, DownloadJob{std::move(job), std::move(filename), request.sender,
                                     state.client, state.slots, state.telemetry});
}

void run_download_job(shell::Application& app, DownloadJob job) {
  // The slots and the cancel flag are copied out first, since `job` is moved into shared ownership
  // before they are used.
  auto slots = job.slots;
  auto cancel = job.transfer.cancel;
  // std::function needs a copyable callable, which a shared pointer allows without copying the
  // job. It also keeps the job alive through the wait and the transfer.
  auto owned = std::make_shared<DownloadJob>(std::move(job));
  slots->acquire(app.runtime(), std::move(cancel), [&app, owned](bool acquired) {
    if (!acquired)
      return finish_download_job(app, *owned, {owned->transfer.id, owned->filename, "cancelled"},
                                 DownloadOutcome::Cancelled, false);
    // `ready` runs on the runtime's ordinary workers, so the long transfer moves to the blocking
    // pool and leaves them free.
    app.runtime().spawn_blocking([&app, owned] { transfer_with_slot(app, *owned); });
  });
}

// ---------------------------------------------------------------- the dispatcher's entry points

void handle_settings_action(shell::Application& app, const ActionQuery& query) {
  // A query that does not parse changes nothing and gets no reply.
  auto settings = parse_download_settings_action(query);
  if (!settings) return;
  auto& state = app.states().state<DownloadState>();
  // The file is written first and memory follows only on success, so the settings in use do not
  // run ahead of those on disk.
  bool saved = save_download_settings_file(state.settings_path, *settings).ok();
  if (saved) {
    state.settings.set(*settings);
    // The new limit applies at once and may start waiting downloads; the thread and retry counts
    // reach only downloads enqueued later.
    state.slots->set_limit(settings->concurrentFiles);
  }
  // After a failed save the reply carries the settings still in force.
  emit_download_event(app, download::build_settings_record(read_download_settings(state), saved));
}

void handle_download_action(shell::Application& app, shell::WebView& sender,
                            const ActionQuery& query) {
  if (!app.states().try_state<DownloadState>()) return;
  auto url_text = query_value(query, "url");
  if (!url_text) return;
  auto url = keep_public_https_url(parse_url_param(*url_text));
  if (!url) return;
  std::optional<std::string> filename, authorization;
  // Copied into strings because the request outlives the query it came from.
  if (auto f = query_value(query, "filename")) filename = std::string(*f);
  if (auto a = query_value(query, "authorizationId")) authorization = std::string(*a);
  // The authorization is optional: whatever the id check returns, the download itself goes ahead.
  start_download(app, sender, *url, std::move(filename), keep_uuid_param(std::move(authorization)));
}

// Only raises the flag; the job removes its own entry when it ends. An unknown or finished id is
// ignored.
void cancel_download(shell::Application& app, std::string_view id) {
  auto* state = app.states().try_state<DownloadState>();
  if (!state) return;
  state->active.with_locked([&](auto& map) {
    if (auto it = map.find(std::string(id)); it != map.end()) it->second.cancel->store(true);
  });
  // A download still waiting for its slot ends now rather than at its next look.
  state->slots->wake();
}

// Works only for ids that transfer_with_slot stored as completed; others are ignored.
void reveal_download(shell::Application& app, std::string_view id) {
  auto* state = app.states().try_state<DownloadState>();
  if (!state) return;
  auto path = state->completed.with_locked([&](auto& map) -> std::optional<std::filesystem::path> {
    auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  if (!path) return;
  std::error_code ec;
  // canonical fails for a path that no longer exists, so this call is also the test that the file
  // is still there.
  auto canonical = std::filesystem::canonical(*path, ec);
  if (ec) return;  // moved away since
  app.runtime().spawn_blocking([&app, canonical] { (void)app.reveal_path(canonical); });
}

}  // namespace qiv
