/*
 * Keeps the app up to date: a timer chain asks the server for a newer version, and an install run
 * fetches, verifies and applies the one on offer. The two halves meet in DesktopUpdateState: a
 * check leaves its offer in the locked record, and install_update later copies it from there.
 * Status changes are written to the record first and announced with send_update_state afterwards,
 * so the event follows the state it reports. Whoever wins `busy` must clear it again on every path
 * except the one that restarts the app.
 */
#include "desktop_update/task.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "app_config.h"
#include "base/files.h"
#include "base/runtime.h"
#include "base/sha256.h"
#include "core/desktop_service.h"
#include "core/service_network.h"
#include "desktop_update/check.h"
#include "desktop_update/events.h"
#include "desktop_update/install.h"
#include "desktop_update/package.h"

namespace qiv {

namespace {

using namespace std::chrono_literals;

// The clean-up also sleeps after its last failed attempt, so ten failures add 10 x 500 ms = 5 s
// before the first check's delay begins.
constexpr auto kCleanupRetryWait = 500ms;
constexpr int kCleanupAttempts = 10;
constexpr auto kFirstCheckDelay = 10s;
constexpr auto kCheckInterval = std::chrono::seconds(21600);
constexpr auto kProgressInterval = 250ms;
constexpr auto kRestartDelay = 600ms;

DesktopUpdateState& update_state(shell::Application& app) {
  return app.states().state<DesktopUpdateState>();
}

// The exchange lets a single caller turn false into true; the others get false at once and do not
// wait. `expected` is a local because a failed exchange overwrites it.
bool take_busy(DesktopUpdateState& state) {
  bool expected = false;
  return state.busy.compare_exchange_strong(expected, true);
}

// A clock set before 1970 gives a negative value, which counts as 0; cast directly, -1 would
// become 18446744073709551615.
uint64_t wall_clock_ms() {
  int64_t ms = SystemClock::instance().wall_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Only builds the path; install_update creates the folder before it writes there.
std::optional<fs::path> update_folder(shell::Application& app) {
  auto base = resolve_update_storage_dir(app);
  if (!base) return std::nullopt;
  return *base / "updates";
}

// The clean-up's attempts; the clock waits between them.
void clean_up_earlier_updates(shell::Application& app) {
  auto executable = app.executable_path();
  if (!executable) return;
  auto folder = update_folder(app);
  auto& state = update_state(app);
  for (int attempt = 1; attempt <= kCleanupAttempts; ++attempt) {
    // Finding the flag taken uses up an attempt just as a failed clean-up does.
    if (take_busy(state)) {
      bool cleaned = clean_update_leftovers(executable, folder);
      // Released before the sleep, so a check or an install can run between two attempts.
      state.busy.store(false);
      if (cleaned) return;
    }
    std::this_thread::sleep_for(kCleanupRetryWait);
  }
}

// The timer callback only hands the check to the blocking pool, because the check waits on the
// network. The next round is scheduled after the check returns, whatever its result, so automatic
// checks never overlap and a failed or skipped one does not end the chain. `app` is held by
// reference and must outlive the timers.
void schedule_check(shell::Application& app, std::chrono::milliseconds delay) {
  app.runtime().after(delay, [&app] {
    app.runtime().spawn_blocking([&app] {
      check_for_updates(app, CheckKind::Automatic);
      schedule_check(app, kCheckInterval);
    });
  });
}

// The body of a check response, at most the limit: "invalid_response" beyond it,
// "check_failed" when reading fails.
Result<std::string, UpdateFailure> read_check_body(http::Response& response) {
  // A declared length over the limit is refused before any of the body is read. The loop still
  // counts, since the header may be absent.
  if (auto length = response.head().content_length; length && *length > UPDATE_RESPONSE_LIMIT)
    return Err{UpdateFailure::InvalidResponse};
  std::string body;
  char buffer[16384];
  while (true) {
    auto n = response.read(buffer, sizeof buffer);
    if (!n) return Err{UpdateFailure::CheckFailed};
    if (*n == 0) return body;
    // Tested before the append, so `body` never grows past the limit; a body of exactly the limit
    // is accepted.
    if (body.size() + *n > UPDATE_RESPONSE_LIMIT) return Err{UpdateFailure::InvalidResponse};
    body.append(buffer, *n);
  }
}

UpdateCheckResult ask_for_update(shell::Application& app, std::string_view version) {
  auto client = build_update_client(app, TotalTimeout::Yes);
  if (!client) return UpdateFailure::CheckFailed;
  http::Request request;
  request.url = build_update_check_url(public_root_url(), UPDATE_PLATFORM, version);
  request.headers = {{"Accept", "application/json"}};
  auto response = client->send(request);
  // Only 200 counts as an answer; even another success status such as 204 ends as CheckFailed.
  if (!response || response->status() != 200) return UpdateFailure::CheckFailed;
  auto body = read_check_body(*response);
  if (!body) return body.error();
  return parse_update_response(*body, UPDATE_PLATFORM, version, public_root_url());
}

// --- download ---

}  // namespace

UpdateFailure update_write_error_code(int err) {
  // The conditional binds more loosely than ||, so both permission errors select NotWritable. A
  // full disk (ENOSPC) gives StorageFailed.
  return err == EACCES || err == EPERM ? UpdateFailure::NotWritable : UpdateFailure::StorageFailed;
}

namespace {

// A GET of one of the update's files that the toolbar's cancel stops; "cancelled" or
// "download_failed" when no answer comes.
Result<http::Response, UpdateFailure> send_update_download(DesktopUpdateState& state,
                                                           http::Client& client, std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"Accept", "application/octet-stream"}};
  // The client gets a callback that reads the live flag, so a cancel set after the request began
  // is still seen. It refers to `state`, which has to outlive the request.
  request.cancelled = [&state] { return state.cancel_requested.load(); };
  auto response = client.send(request);
  if (!response) {
    return Err{response.error().kind == http::ErrorKind::Cancelled ? UpdateFailure::Cancelled
                                                                   : UpdateFailure::DownloadFailed};
  }
  return std::move(*response);
}

// Streams the package into the image path, hashing as it goes; the code on failure ("cancelled"
// for a cancel). The caller removes the file after any failure.
Result<void, UpdateFailure> fetch_package(shell::Application& app, http::Client& client,
                                          const UpdateOffer& offer, const fs::path& image) {
  auto& state = update_state(app);
  auto response = send_update_download(state, client, offer.download_url);
  if (!response) return Err{response.error()};
  if (response->status() != 200) return Err{UpdateFailure::DownloadFailed};
  // A wrong declared length is refused before the file is opened. Without a declared length, the
  // count of received bytes decides.
  if (auto length = response->head().content_length; length && *length != offer.size)
    return Err{UpdateFailure::DownloadFailed};

  // O_TRUNC empties a file left under the same name, so old bytes cannot trail the new ones;
  // O_CLOEXEC keeps the descriptor out of programs the app starts.
  int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err{update_write_error_code(errno)};
  Sha256 digest;
  uint64_t received = 0;
  auto last_progress = std::chrono::steady_clock::now();
  std::vector<char> buffer(256 * 1024);
  // From here to the close, errors are recorded here instead of returned, so that every path
  // reaches the close.
  std::optional<UpdateFailure> failure;
  while (!failure) {
    auto n = response->read(buffer.data(), buffer.size());
    // Looked at before the read's own result: a read that broke off because of a cancel is then
    // reported as Cancelled, not as DownloadFailed.
    if (state.cancel_requested.load()) {
      failure = UpdateFailure::Cancelled;
      break;
    }
    if (!n) {
      failure = UpdateFailure::DownloadFailed;
      break;
    }
    if (*n == 0) break;
    received += *n;
    // Checked before the write, so the file never exceeds the offered size. With an offer of 1000
    // bytes and 900 received, a read of 200 makes 1100 and fails with none of the 200 written.
    if (received > offer.size) {
      failure = UpdateFailure::DownloadFailed;
      break;
    }
    digest.update(std::string_view(buffer.data(), *n));
    // One write may take only part of the data: if 100000 of 262144 bytes go out, the next call
    // starts at offset 100000 with 162144 left. An interrupted call is repeated, and a result of 0
    // is treated as EIO so the loop cannot spin.
    for (size_t done = 0; done < *n && !failure;) {
      ssize_t w = ::write(fd, buffer.data() + done, *n - done);
      if (w > 0) done += static_cast<size_t>(w);
      else if (w < 0 && errno == EINTR) continue;
      else failure = update_write_error_code(w < 0 ? errno : EIO);
    }
    auto now = std::chrono::steady_clock::now();
    if (!failure && now - last_progress >= kProgressInterval) {
      last_progress = now;
      publish_update_progress(app, received);
    }
  }
  // Closing can be the first call to report a failed write, so its error counts too, but it does
  // not replace an earlier one.
  if (::close(fd) != 0 && !failure) failure = update_write_error_code(errno);
  if (failure) return Err{*failure};
  // Sent without regard to the interval, so the last count is published even when the final read
  // came within 250 ms of the previous event.
  publish_update_progress(app, received);
  // Comes before the hash so that a transfer cut short is reported as a download failure, not as a
  // checksum mismatch.
  if (received != offer.size) return Err{UpdateFailure::DownloadFailed};
  // Compared as text, so the offer's digest must use the same letter case as hex_digest.
  if (hex_digest(digest.finish()) != offer.sha256) return Err{UpdateFailure::ChecksumMismatch};
  return {};
}

}  // namespace

Result<std::string, UpdateFailure> fetch_package_signature(shell::Application& app,
                                                           http::Client& client,
                                                           const UpdateOffer& offer) {
  auto response = send_update_download(update_state(app), client,
                                       offer.download_url + std::string(PACKAGE_SIGNATURE_SUFFIX));
  if (!response) return Err{response.error()};
  // A package without its signature is an unsigned package.
  if (response->status() != 200) return Err{UpdateFailure::SignatureInvalid};
  std::string signature;
  // One byte more than a signature, so a single read can already show that the body is too long.
  // Only the upper bound is checked here; a shorter body is returned as it came.
  char buffer[ED25519_SIGNATURE_SIZE + 1];
  while (true) {
    auto n = response->read(buffer, sizeof buffer);
    if (!n) return Err{UpdateFailure::DownloadFailed};
    if (*n == 0) return signature;
    if (signature.size() + *n > ED25519_SIGNATURE_SIZE)
      return Err{UpdateFailure::SignatureInvalid};
    signature.append(buffer, *n);
  }
}

namespace {

// Changes the status alone. The offer stays in the record, so an install can be tried again after
// a failure. Callers send the event themselves.
void set_status(shell::Application& app, UpdateStatusKind kind,
                std::optional<UpdateFailure> error = std::nullopt) {
  update_state(app).record.with_locked([&](UpdateRecord& record) {
    record.status = UpdateStatus{kind, std::move(error)};
  });
}

// The end of an install that did not restart: the status, the event, the flag.
void finish_install(shell::Application& app, UpdateStatusKind kind,
                    std::optional<UpdateFailure> error = std::nullopt) {
  // A cancel is not shown as a failure: the status returns to Available with no error, and the
  // offer can be installed again.
  if (error == UpdateFailure::Cancelled) {
    kind = UpdateStatusKind::Available;
    error.reset();
  }
  set_status(app, kind, std::move(error));
  send_update_state(app);
  // Released last, so no other check or install can change the record between this status and its
  // event.
  update_state(app).busy.store(false);
}

bool is_executable_file(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::shared_ptr<http::Client> build_update_client(shell::Application& app, TotalTimeout total) {
  http::ClientOptions options;
  options.connect_timeout = 15s;
  options.read_timeout = 60s;
  // A package may take far longer than 20 s to arrive, so installs pass No and rely on the connect
  // and read limits.
  if (total == TotalTimeout::Yes) options.overall_timeout = 20s;
  options.https_only = true;
  options.user_agent = build_desktop_user_agent(app.package_info().version);
  apply_request_network(app, options, ServiceClient::Updates);
  auto client = http::Client::build(std::move(options));
  if (!client) return nullptr;
  return *client;
}

Result<void, UpdateFailure> download_update_package(shell::Application& app, http::Client& client,
                                     const UpdateOffer& offer, const fs::path& image) {
  auto fetched = fetch_package(app, client, offer, image);
  // Runs for failures before the file was opened as well, so a copy from an earlier run under the
  // same name goes too. The removal's own result is ignored to keep the original code.
  if (!fetched) (void)remove_file_if_present(image);
  return fetched;
}

void start_update_task(shell::Application& app) {
  app.runtime().spawn_blocking([&app] {
    clean_up_earlier_updates(app);
    schedule_check(app, kFirstCheckDelay);
  });
}

void check_for_updates(shell::Application& app, CheckKind kind) {
  auto& state = update_state(app);
  // When something else holds the flag, a manual request is answered with the current state; an
  // automatic one ends silently.
  if (!take_busy(state)) {
    if (kind == CheckKind::Manual) send_update_state(app);
    return;
  }
  if (kind == CheckKind::Manual) {
    set_status(app, UpdateStatusKind::Checking);
    send_update_state(app);
  }
  // The request runs without the record's lock, so other readers are not held up by the network.
  UpdateCheckResult result = ask_for_update(app, app.package_info().version);
  // A failed automatic check changes nothing here: earlier status, offer and check time stay. A
  // failed manual check replaces only the status.
  state.record.with_locked([&](UpdateRecord& record) {
    if (std::holds_alternative<UpToDate>(result)) {
      record.status = UpdateStatus{UpdateStatusKind::UpToDate, std::nullopt};
      record.offer.reset();
      record.checked_at_ms = wall_clock_ms();
    } else if (auto* offer = std::get_if<UpdateOffer>(&result)) {
      record.status = UpdateStatus{UpdateStatusKind::Available, std::nullopt};
      record.offer = std::move(*offer);
      record.checked_at_ms = wall_clock_ms();
    } else if (kind == CheckKind::Manual) {
      record.status = UpdateStatus{UpdateStatusKind::Failed, std::get<UpdateFailure>(result)};
    }
  });
  state.busy.store(false);
  send_update_state(app);
}

void install_update(shell::Application& app) {
  auto& state = update_state(app);
  // The lambda returns a copy, so the lock is not held during the download.
  auto offer = state.record.with_locked([](const UpdateRecord& r) { return r.offer; });
  if (!offer || !take_busy(state)) return;

  // Cleared only once the flag is won. A leftover cancel then cannot stop this install, and a
  // refused second call cannot wipe the cancel of the one in progress.
  state.cancel_requested.store(false);
  state.record.with_locked([](UpdateRecord& record) {
    record.status = UpdateStatus{UpdateStatusKind::Downloading, std::nullopt};
    record.received = 0;
  });
  send_update_state(app);

  auto executable = app.executable_path();
  if (!executable)
    return finish_install(app, UpdateStatusKind::Failed, UpdateFailure::InstallFailed);
  auto folder = update_folder(app);
  if (!folder || !create_folders(*folder))
    return finish_install(app, UpdateStatusKind::Failed, UpdateFailure::StorageFailed);
  fs::path image = *folder / offer->file;

  auto client = build_update_client(app, TotalTimeout::No);
  if (!client) return finish_install(app, UpdateStatusKind::Failed, UpdateFailure::DownloadFailed);
  if (auto downloaded = download_update_package(app, *client, *offer, image); !downloaded)
    return finish_install(app, UpdateStatusKind::Failed, downloaded.error());
  auto signature = fetch_package_signature(app, *client, *offer);
  // The signature step does not know the image, so the finished download has to be removed here.
  if (!signature) {
    (void)remove_file_if_present(image);
    return finish_install(app, UpdateStatusKind::Failed, signature.error());
  }

  set_status(app, UpdateStatusKind::Installing);
  send_update_state(app);
  InstallRequest request{*executable, image, std::move(*signature), BUNDLE_IDENTIFIER,
                         offer->version, update_public_key()};
  InstallOutcome outcome = install_update_bundle(request);
  switch (outcome.kind) {
    case InstallOutcome::Kind::Failed:
      (void)remove_file_if_present(image);
      return finish_install(app, UpdateStatusKind::Failed, outcome.code);
    // This function runs on a pool thread, so the call that reveals the file is handed to the main
    // thread.
    case InstallOutcome::Kind::Manual: {
      // The package stays for the user, shown in the file manager.
      auto shown = shell::call_on_main<bool>(app, [&app, image] { return app.reveal_path(image).ok(); });
      if (!shown)
        return finish_install(app, UpdateStatusKind::Failed, UpdateFailure::InstallFailed);
      return finish_install(app, UpdateStatusKind::Opened);
    }
    case InstallOutcome::Kind::Installed:
      break;
  }
  // Restarting needs a program that can be started, so an install that leaves none at this path
  // ends as a failure and the current process goes on.
  if (!is_executable_file(*executable))
    return finish_install(app, UpdateStatusKind::Failed, UpdateFailure::InstallFailed);
  set_status(app, UpdateStatusKind::Restarting);
  send_update_state(app);
  // `busy` stays set: the process ends.
  app.runtime().after(kRestartDelay, [&app] { app.restart(); });
}

}  // namespace qiv
