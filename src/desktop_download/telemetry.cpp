/*
 * Carries download reports from the download code to the service. Messages pass through a bounded,
 * mutex-guarded channel to a task that runs one worker step at a time, either a message or a timer
 * tick. The worker turns messages into outbox entries, and a send pass makes at most one request
 * for the oldest entry that may go. An entry is first registered with the session cookie, then its
 * result is posted with the token the registration returned. The outbox is saved around these
 * steps, so pending reports carry over to the next run.
 */
#include "desktop_download/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <random>

#include "base/files.h"
#include "base/ids.h"
#include "desktop_download/manager.h"
#include "desktop_download/transfer.h"
#include "desktop_service.h"

namespace qiv {

// Holds no trailing slash; the request paths appended to it begin with one.
std::string telemetry_base_url() {
  return "https://" + std::string(public_host()) + "/bemtaro2/api/download-telemetry";
}

// ---------------------------------------------------------------- the queue

struct TelemetryChannel {
  explicit TelemetryChannel(size_t capacity) : capacity(capacity) {}
  // Guards messages, senders and ready. The capacity is set at construction and not changed
  // afterwards.
  std::mutex mutex;
  std::deque<Json> messages;
  size_t capacity;
  size_t senders = 0;
  // Holds at most one callback. It is taken out before it is called, so the receiver has to
  // register again for the next wake-up.
  std::function<void()> ready;
};

namespace {

// Takes the waiting callback under the lock; the caller runs it after releasing the lock.
std::function<void()> take_ready(TelemetryChannel& channel) {
  // Swapping with an empty function guarantees that the channel's slot is empty afterwards; a
  // moved-from std::function has no such guarantee.
  std::function<void()> ready;
  std::swap(ready, channel.ready);
  return ready;
}

}  // namespace

// Counts as one sender for as long as it lives. Copies of a TelemetrySender share it through a
// shared_ptr, so copying leaves the count alone and the last copy's end lowers it.
struct TelemetrySender::Life {
  explicit Life(std::shared_ptr<TelemetryChannel> channel) : channel(std::move(channel)) {
    std::lock_guard lock(this->channel->mutex);
    ++this->channel->senders;
  }
  ~Life() {
    std::function<void()> ready;
    {
      std::lock_guard lock(channel->mutex);
      // Closing must wake a waiting receiver as well, or it would not notice that the queue is
      // finished.
      if (--channel->senders == 0) ready = take_ready(*channel);
    }
    // Runs outside the lock because the mutex isn't recursive: a callback that went back to the
    // channel would deadlock.
    if (ready) ready();
  }
  std::shared_ptr<TelemetryChannel> channel;
};

// channel_ is declared before life_, so it is initialised first and copies the pointer before the
// other initialiser moves it away. Reversing the two members in the class would leave channel_
// null.
TelemetrySender::TelemetrySender(std::shared_ptr<TelemetryChannel> channel)
    : channel_(channel), life_(std::make_shared<Life>(std::move(channel))) {}

bool TelemetrySender::send(Json message) const {
  std::function<void()> ready;
  {
    std::lock_guard lock(channel_->mutex);
    // With a capacity of 1000, the message that finds 1000 waiting is dropped and those already
    // queued stay.
    if (channel_->messages.size() >= channel_->capacity) return false;
    channel_->messages.push_back(std::move(message));
    ready = take_ready(*channel_);
  }
  if (ready) ready();
  return true;
}

TelemetryReceiver::TelemetryReceiver(std::shared_ptr<TelemetryChannel> channel)
    : channel_(std::move(channel)) {}

std::optional<Json> TelemetryReceiver::try_receive() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->messages.empty()) return std::nullopt;
  Json message = std::move(channel_->messages.front());
  channel_->messages.pop_front();
  return message;
}

bool TelemetryReceiver::finished() const {
  std::lock_guard lock(channel_->mutex);
  // Both conditions are needed: messages queued before the last sender went away still have to be
  // taken.
  return channel_->senders == 0 && channel_->messages.empty();
}

bool TelemetryReceiver::notify_when_ready(std::function<void()> ready) {
  std::lock_guard lock(channel_->mutex);
  // Checked under the same lock that stores the callback. A message that arrives after an empty
  // try_receive is therefore either seen here or wakes the callback, and can't slip between the
  // two.
  if (!channel_->messages.empty() || channel_->senders == 0) return false;
  channel_->ready = std::move(ready);
  return true;
}

TelemetryQueue make_telemetry_queue(size_t capacity) {
  auto channel = std::make_shared<TelemetryChannel>(capacity);
  return TelemetryQueue{TelemetrySender(channel), TelemetryReceiver(channel)};
}

// ---------------------------------------------------------------- the messages

Json build_start_message(std::string_view id, const std::optional<std::string>& authorization,
                         int64_t wall_ms) {
  Json message = Json::object();
  message["event"] = "start";
  message["id"] = id;
  message["authorization"] = authorization ? Json(*authorization) : Json(nullptr);
  // Whole seconds, rounded down: 1,999 ms gives 1. An entry with 0 counts as the oldest and is
  // pruned once the clock reads 604,800 or more.
  message["created"] = static_cast<uint64_t>(wall_ms > 0 ? wall_ms / 1000 : 0);
  return message;
}

Json build_finish_message(std::string_view id, DownloadOutcome outcome,
                          const download::TransferStats& stats) {
  static constexpr uint64_t kMaxElapsedMs = 604'800'000;
  // Three separate atomic loads don't form one snapshot, so the values need not agree with each
  // other.
  uint64_t received = stats.downloaded.load();
  uint64_t resumed = stats.resumedBytes.load();
  uint64_t elapsed = stats.elapsedMs.load();
  Json result = Json::object();
  result["outcome"] = outcome == DownloadOutcome::Completed   ? "completed"
                      : outcome == DownloadOutcome::Cancelled ? "cancelled"
                                                              : "failed";
  result["received_bytes"] = received;
  // Bytes fetched in this transfer: 1,000 received with 400 resumed gives 600. If received is the
  // smaller, the result is 0 instead of an unsigned wrap-around.
  result["transferred_bytes"] = received > resumed ? received - resumed : 0;
  // An elapsed time of 0 or above the limit is reported as null, not clamped.
  result["elapsed_ms"] = elapsed >= 1 && elapsed <= kMaxElapsedMs ? Json(elapsed) : Json(nullptr);
  result["error_code"] = nullptr;
  Json message = Json::object();
  message["event"] = "finish";
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

void send_cookie_reply(const std::optional<TelemetrySender>& sender, std::string_view id,
                       const std::optional<std::string>& cookie) {
  if (!sender) return;
  Json message = Json::object();
  message["event"] = "cookies";
  message["id"] = id;
  // An absent cookie is still sent, as an empty string, because the worker holds a download's
  // entry back until a reply for it arrives.
  message["cookie"] = cookie.value_or("");
  (void)sender->send(std::move(message));
}

void start_fetch_service_cookies(shell::Application& app, std::string view_label,
                                 std::string download_id, std::optional<TelemetrySender> sender) {
  // The job keeps a reference to the application, which must outlive it. The strings and the
  // sender are moved in, so the caller's copies may go away.
  app.runtime().spawn_blocking([&app, view_label = std::move(view_label),
                                download_id = std::move(download_id),
                                sender = std::move(sender)] {
    // The service's cookies, whatever the download's own URL.
    auto cookie = read_service_cookie_header(app, view_label, public_root_url());
    send_cookie_reply(sender, download_id, cookie);
  });
}

void start_service_cookie_sync(shell::Application& app) {
  auto& state = app.states().state<DownloadState>();
  // The exchange lets one of several concurrent callers through. The flag stays set after a cookie
  // was found, which ends further reads, and is cleared only when none was found.
  if (state.cookie_sync_pending.exchange(true)) return;
  app.runtime().spawn_blocking([&app] {
    auto& state = app.states().state<DownloadState>();
    auto cookie = read_service_cookie_header(app, "main", public_root_url());
    if (!cookie || cookie->empty()) {
      // Signed out: the next finished page of the public origin tries again.
      state.cookie_sync_pending.store(false);
      return;
    }
    // The empty id belongs to no download: on_cookies gives the cookie to the waiting entries and
    // stores nothing under the id.
    send_cookie_reply(state.telemetry, "", cookie);
  });
}

// ---------------------------------------------------------------- the service

std::string encode_path_segment(std::string_view text) {
  // The loop below keeps dots, so "." and ".." are handled here and become "%2E" and "%2E%2E".
  // Three or more dots pass through unchanged, and an empty text gives an empty segment.
  if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos && text.size() <= 2) {
    std::string dots;
    for (size_t i = 0; i < text.size(); ++i) dots += "%2E";
    return dots;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, unsigned so that the shift below can't give a negative index. "/" becomes
  // "%2F", "%" becomes "%25", and the two bytes of "é" become "%C3%A9".
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool keep = alnum || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

// Both calls go through send() and differ in URL, credential header and whether the answer's body
// is wanted.
class HttpTelemetryService final : public TelemetryService {
 public:
  HttpTelemetryService(std::shared_ptr<http::Client> client, std::string base)
      : client_(std::move(client)), base_(std::move(base)) {}

  TelemetryAnswer register_attempt(const std::string& cookie, const std::string& body) override {
    return send(base_ + "/attempts", {"Cookie", cookie}, body, ReadBody::Yes);
  }

  TelemetryAnswer post_result(const std::string& server_id, const std::string& token,
                              const std::string& body) override {
    return send(base_ + "/attempts/" + encode_path_segment(server_id) + "/result",
                {"Authorization", "Bearer " + token}, body, ReadBody::No);
  }

 private:
  enum class ReadBody : uint8_t { No, Yes };

  TelemetryAnswer send(std::string url, http::Header credential, const std::string& body,
                       ReadBody read_body) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {std::move(credential), {"Content-Type", "application/json"}};
    request.body = body;
    TelemetryAnswer answer;
    auto response = client_->send(request);
    // Without a response the answer keeps its defaults, NoAnswer and status 0, which the worker
    // treats as a reason to retry.
    if (!response) return answer;
    answer.kind = TelemetryAnswer::Kind::Status;
    answer.status = response->status();
    // The worker reads a body only from a successful registration; for other answers the status
    // decides alone.
    if (read_body == ReadBody::No || answer.status < 200 || answer.status > 299) {
      response->discard();
      return answer;
    }
    char buffer[2048];
    for (;;) {
      auto n = response->read(buffer, sizeof buffer);
      if (!n) {
        answer.body_state = TelemetryAnswer::Body::Unreadable;
        break;
      }
      if (*n == 0) break;
      // Tested before appending, so the body never exceeds the limit. Two full reads of 2,048
      // bytes make exactly 4,096 and are accepted; one more byte makes it TooLarge.
      if (answer.body.size() + *n > TELEMETRY_BODY_LIMIT) {
        answer.body_state = TelemetryAnswer::Body::TooLarge;
        break;
      }
      answer.body.append(buffer, *n);
    }
    // A partial body is thrown away so that it can't be taken for a complete answer.
    if (answer.body_state != TelemetryAnswer::Body::Read) answer.body.clear();
    return answer;
  }

  std::shared_ptr<http::Client> client_;
  std::string base_;
};

}  // namespace

std::shared_ptr<TelemetryService> make_http_telemetry_service(std::shared_ptr<http::Client> client,
                                                              std::string base_url) {
  return std::make_shared<HttpTelemetryService>(std::move(client), std::move(base_url));
}

// ---------------------------------------------------------------- the store

TelemetryOutbox parse_telemetry_outbox(std::string_view text) {
  TelemetryOutbox outbox;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return outbox;
  for (auto& [id, entry] : parsed->items()) {
    if (!entry.is_object()) continue;
    // Urgency doesn't survive a restart: a restored entry waits while downloads are running and
    // competes by age once there are none.
    entry["urgent"] = false;
    outbox.emplace(id, std::move(entry));
  }
  return outbox;
}

std::string serialize_telemetry_outbox(const TelemetryOutbox& outbox) {
  Json store = Json::object();
  for (const auto& [id, entry] : outbox) store[id] = entry;
  return to_compact_json(store);
}

namespace {

// Entries may come from a file, so a missing or wrongly typed number reads as 0: created long ago,
// due at once, no retries yet.
uint64_t unsigned_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return 0;
  return json_unsigned(*it).value_or(0);
}

bool is_true(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Missing and null mean the same for an entry's state: no token means not yet registered, no
// result means the download hasn't finished.
bool is_missing_or_null(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() || it->is_null();
}

// Bytes a header value may hold: no control characters but the tab.
bool is_sendable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// A report token goes after "Bearer ": visible ASCII only.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

void prune_telemetry_outbox(TelemetryOutbox& outbox, int64_t now_seconds) {
  uint64_t now = now_seconds > 0 ? static_cast<uint64_t>(now_seconds) : 0;
  // An entry dated in the future has age 0 and stays. With now at 1,000,000, created 395,200 gives
  // an age of 604,800 and is removed, while 395,201 is kept.
  std::erase_if(outbox, [now](const auto& item) {
    uint64_t created = unsigned_member(item.second, "created");
    uint64_t age = created < now ? now - created : 0;
    return age >= static_cast<uint64_t>(TELEMETRY_ENTRY_LIFETIME_S);
  });
}

void save_telemetry_outbox(const std::filesystem::path& store, const TelemetryOutbox& outbox) {
  std::string bytes = serialize_telemetry_outbox(outbox);
  std::filesystem::path pending = store;
  // Replaces the extension, so the temporary file lies in the store's own directory and the rename
  // stays within it.
  pending.replace_extension(".pending");
  // It holds session cookies: owner-only, also when an older file was made with more.
  int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Permissions are narrowed before the first byte is written; the mode given to open() applies
  // only to a file it creates.
  bool written = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write() may take only part of the bytes or be interrupted by a signal, so the loop continues
  // from where it got to.
  while (written && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) written = false;
  // The store keeps its previous content after a failure. The leftover pending file is truncated
  // by the next save.
  if (!written) return;
  std::error_code ec;
  std::filesystem::rename(pending, store, ec);
}

// ---------------------------------------------------------------- the worker's rules

TelemetryEnv TelemetryEnv::system(std::string version, std::filesystem::path store) {
  TelemetryEnv env;
  env.version = std::move(version);
  env.wall_seconds = [] {
    auto ms = SystemClock::instance().wall_ms();
    // Rounds down for negative times too, where plain division would round towards zero: -1 ms
    // gives -1 and -1,001 ms gives -2.
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  };
  env.random_byte = [] { return random_uuid_bytes()[0]; };
  env.new_attempt = [] { return uuid_v4_hyphenated(); };
  env.save = [store = std::move(store)](const TelemetryOutbox& outbox) {
    save_telemetry_outbox(store, outbox);
  };
  return env;
}

TelemetryWorker::TelemetryWorker(TelemetryEnv env, std::shared_ptr<TelemetryService> service,
                                 TelemetryOutbox outbox)
    : env_(std::move(env)), service_(std::move(service)), outbox_(std::move(outbox)) {}

int64_t TelemetryWorker::now() const { return env_.wall_seconds(); }

void TelemetryWorker::save() {
  // An environment without a save function keeps the outbox in memory only.
  if (env_.save) env_.save(outbox_);
}

void TelemetryWorker::tick() { send_pass(); }

void TelemetryWorker::handle_message(const Json& message) {
  if (!message.is_object()) return;
  auto id_it = message.find("id");
  if (id_it == message.end() || !id_it->is_string()) return;
  std::string id = id_it->get<std::string>();
  auto event_it = message.find("event");
  if (event_it != message.end() && event_it->is_string()) {
    const auto& event = event_it->get_ref<const std::string&>();
    if (event == "start") on_start(id, message);
    else if (event == "finish") on_finish(id, message);
    else if (event == "cookies") on_cookies(id, message);
  }
  // Saved before the send pass, so that a new entry and its attempt id are handed to the store
  // before a request that may take seconds. An unknown event with a valid id also gets here.
  save();
  send_pass();
}

void TelemetryWorker::on_start(const std::string& id, const Json& message) {
  // Recorded even when no entry is made below: a running download holds back non-urgent reports
  // whether or not it is reported itself.
  started_.insert(id);
  // Expired entries go first so that they don't use up places under the limit.
  prune_telemetry_outbox(outbox_, now());
  // A repeated start leaves the existing entry, with its attempt id and progress, as it is.
  if (outbox_.size() >= TELEMETRY_OUTBOX_LIMIT || outbox_.contains(id)) return;
  auto auth = message.find("authorization");
  if (auth == message.end() || !auth->is_string() ||
      !keep_uuid_param(auth->get<std::string>()))
    return;
  Json entry = Json::object();
  entry["authorization"] = *auth;
  // Made once and stored, so each retry of the registration, also after a restart, sends the same
  // attempt id.
  entry["attempt"] = env_.new_attempt();
  entry["version"] = env_.version;
  auto created = message.find("created");
  entry["created"] = created == message.end() ? Json(nullptr) : *created;
  entry["due"] = 0;
  entry["retries"] = 0;
  entry["urgent"] = true;
  // The cookie read runs on another thread, so its reply can come before the start. on_cookies has
  // then set the cookie aside, and the entry needn't wait for one.
  auto early = early_cookies_.find(id);
  entry["waitingCookies"] = early == early_cookies_.end();
  entry["cookie"] = early == early_cookies_.end() ? std::string() : early->second;
  if (early != early_cookies_.end()) early_cookies_.erase(early);
  outbox_.emplace(id, std::move(entry));
}

void TelemetryWorker::on_finish(const std::string& id, const Json& message) {
  started_.erase(id);
  // Drops a cookie that no start has claimed, which would otherwise stay in memory.
  early_cookies_.erase(id);
  auto it = outbox_.find(id);
  // The first result counts; a second finish for the same download changes nothing. An entry
  // refused at the start has no report to complete.
  if (it == outbox_.end() || !is_missing_or_null(it->second, "result")) return;
  auto result = message.find("result");
  it->second["result"] = result == message.end() ? Json(nullptr) : *result;
  it->second["urgent"] = true;
}

void TelemetryWorker::on_cookies(const std::string& id, const Json& message) {
  auto cookie_it = message.find("cookie");
  Json cookie = cookie_it == message.end() ? Json(nullptr) : *cookie_it;
  // The cookie belongs to the service and not to one download, so a non-empty one releases each
  // entry still waiting. An empty one says nothing about the others and affects only its own
  // download.
  if (cookie.is_string() && !cookie.get_ref<const std::string&>().empty()) {
    for (auto& [_, entry] : outbox_) {
      if (!is_true(entry, "waitingCookies")) continue;
      entry["cookie"] = cookie;
      entry["waitingCookies"] = false;
    }
  }
  if (auto it = outbox_.find(id); it != outbox_.end()) {
    // The download's own entry is released even by an empty reply; otherwise it could wait until
    // it expires.
    it->second["cookie"] = cookie.is_null() ? Json("") : cookie;
    it->second["waitingCookies"] = false;
  } else if (!id.empty()) {
    // No entry yet: kept for on_start to pick up or on_finish to discard.
    early_cookies_[id] = cookie.is_string() ? cookie.get<std::string>() : std::string();
  }
}

void TelemetryWorker::back_off(Json& entry) {
  // The delay doubles from 60 s: 60, 120, 240, 480, 960, then 1,800 where the limit cuts off
  // 1,920. Capping k keeps the shift small and the stored count at 7 or below.
  uint64_t k = std::min<uint64_t>(unsigned_member(entry, "retries"), 6);
  uint64_t base = std::min<uint64_t>(60ull << k, 1800);
  // Up to a tenth is added so that retries spread out. With base 60 and a random byte of 200, 200
  // % 7 = 4, so the entry is due in 64 s. At base 1,800 the cap below removes the addition.
  uint64_t jitter = env_.random_byte() % (base / 10 + 1);
  int64_t current = now();
  uint64_t now_s = current > 0 ? static_cast<uint64_t>(current) : 0;
  entry["due"] = now_s + std::min<uint64_t>(base + jitter, 1800);
  entry["retries"] = k + 1;
}

// Chooses one entry, sends its next request and applies the answer. Other entries wait for the
// next message or tick, which keeps a step to a single request.
void TelemetryWorker::send_pass() {
  int64_t current = now();
  prune_telemetry_outbox(outbox_, current);
  auto picked = outbox_.end();
  uint64_t picked_created = 0;
  for (auto it = outbox_.begin(); it != outbox_.end(); ++it) {
    const Json& entry = it->second;
    if (is_true(entry, "waitingCookies")) continue;
    // While downloads run, only urgent entries go: those just started, finished or registered.
    if (!started_.empty() && !is_true(entry, "urgent")) continue;
    uint64_t due = unsigned_member(entry, "due");
    // A negative clock cast to unsigned would be huge and make each entry look due, so before 1970
    // only a due time of 0 passes.
    if (current < 0 ? due != 0 : due > static_cast<uint64_t>(current)) continue;
    bool to_register = is_missing_or_null(entry, "token");
    // Registered, but the download is still running: there is nothing to post yet.
    if (!to_register && is_missing_or_null(entry, "result")) continue;
    uint64_t created = unsigned_member(entry, "created");
    // The oldest entry wins. The strict comparison leaves a tie with the entry whose id sorts
    // first in the map.
    if (picked == outbox_.end() || created < picked_created) {
      picked = it;
      picked_created = created;
    }
  }
  if (picked == outbox_.end()) return;
  Json& entry = picked->second;
  // Urgency buys one attempt. If it fails, the entry follows the ordinary back-off and gives way
  // to running downloads.
  entry["urgent"] = false;

  auto member_or_null = [&entry](const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? Json(nullptr) : *it;
  };
  bool registration = is_missing_or_null(entry, "token");
  TelemetryAnswer answer;
  if (registration) {
    Json body = Json::object();
    body["attempt_id"] = member_or_null("attempt");
    body["authorization_id"] = member_or_null("authorization");
    body["build"] = "1";
    body["platform"] = "linux";
    body["version"] = member_or_null("version");
    std::string text = to_compact_json(body);
    Json cookie = member_or_null("cookie");
    // A cookie that isn't a string, as a stored file might hold, is sent as an empty header value.
    std::string cookie_text = cookie.is_string() ? cookie.get<std::string>() : std::string();
    // A header that can never be sent would be retried for a week for nothing.
    if (text.size() > TELEMETRY_BODY_LIMIT || !is_sendable_header_value(cookie_text)) {
      outbox_.erase(picked);
      save();
      return;
    }
    answer = service_->register_attempt(cookie_text, text);
  } else {
    Json token = member_or_null("token");
    Json server_id = member_or_null("serverId");
    std::string text = to_compact_json(member_or_null("result"));
    // The type checks come first because get_ref throws on another type. An entry that fails here
    // would fail the same way on each retry, so it is dropped.
    if (!token.is_string() || !server_id.is_string() ||
        !is_visible_ascii(token.get_ref<const std::string&>()) ||
        text.size() > TELEMETRY_BODY_LIMIT) {
      outbox_.erase(picked);
      save();
      return;
    }
    answer = service_->post_result(server_id.get<std::string>(), token.get<std::string>(), text);
  }

  enum class Next : uint8_t { Remove, BackOff, Registered };
  // The default covers whatever isn't decided below: statuses such as 404, 429 or 500, a body that
  // broke off while being read, and a registration answer without the two expected strings.
  Next next = Next::BackOff;
  Json answer_json;
  int status = answer.status;
  if (answer.kind == TelemetryAnswer::Kind::NoAnswer) {
    next = Next::BackOff;
  } else if (status == 401 || status == 403 || status == 409 || status == 413 || status == 422) {
    next = Next::Remove;
  } else if (status >= 200 && status <= 299) {
    if (!registration) {
      next = Next::Remove;  // the report is complete
    } else if (answer.body_state == TelemetryAnswer::Body::TooLarge) {
      next = Next::Remove;
    } else if (answer.body_state == TelemetryAnswer::Body::Read) {
      auto parsed = parse_json(answer.body);
      // contains() comes before operator[], which would insert a missing key into a non-const
      // object.
      bool usable = parsed && parsed->is_object() && parsed->contains("report_token") &&
                    (*parsed)["report_token"].is_string() && parsed->contains("attempt_id") &&
                    (*parsed)["attempt_id"].is_string();
      if (usable) {
        answer_json = std::move(*parsed);
        // A token that could never go after "Bearer " makes the result unsendable.
        next = is_visible_ascii(answer_json["report_token"].get_ref<const std::string&>())
                   ? Next::Registered
                   : Next::Remove;
      }
    }
  }
  switch (next) {
    case Next::Remove:
      // Ends the life of the object that `entry` refers to, so nothing after this may use it.
      outbox_.erase(picked);
      break;
    case Next::BackOff:
      back_off(entry);
      break;
    case Next::Registered:
      // From here on the token replaces the cookie as the credential, so the cookie is cleared and
      // no longer written to the store. Due time and retries restart for the result, and a
      // finished download's result may go in the next pass even while others run.
      entry["token"] = answer_json["report_token"];
      entry["serverId"] = answer_json["attempt_id"];
      entry["cookie"] = "";
      entry["waitingCookies"] = false;
      entry["due"] = 0;
      entry["retries"] = 0;
      entry["urgent"] = true;
      break;
  }
  save();
}

// ---------------------------------------------------------------- the task

namespace {

// Drives one worker on the run time: at most one step (a message or a tick) at a time, run on
// the blocking pool, chosen on a strand of the worker pool.
class WorkerTask : public std::enable_shared_from_this<WorkerTask> {
 public:
  WorkerTask(Runtime& runtime, TelemetryReceiver receiver, std::chrono::milliseconds interval)
      : runtime_(runtime),
        strand_(asio::make_strand(runtime.io())),
        timer_(runtime.io()),
        receiver_(std::move(receiver)),
        interval_(interval),
        coin_(std::random_device{}()) {}

  // Called on a blocking-pool thread. The worker and the first deadline are set before the post,
  // so the strand sees them complete. shared_from_this needs an owning shared_ptr, which is why
  // this isn't done in the constructor.
  void start(std::unique_ptr<TelemetryWorker> worker) {
    worker_ = std::move(worker);
    next_tick_ = std::chrono::steady_clock::now() + interval_;
    asio::post(strand_, [self = shared_from_this()] {
      self->arm_timer();
      self->step();
    });
  }

 private:
  void arm_timer() {
    // Deadlines are absolute and advance by a fixed interval, so handler delays don't add up. The
    // pending wait holds a strong reference that keeps the task alive while it is idle.
    timer_.expires_at(next_tick_);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
      if (ec || self->ended_) return;
      // A flag, not a count: ticks that fall due during a long request merge into one.
      self->tick_due_ = true;
      self->next_tick_ += self->interval_;
      self->arm_timer();
      self->step();
    }));
  }

  // On the strand.
  void step() {
    if (busy_ || ended_) return;
    // A message taken from the queue stays in held_ if the tick wins below, and goes out in a
    // later step.
    if (!held_) held_ = receiver_.try_receive();
    if (!held_ && !tick_due_) {
      // Reached only with no message and no tick outstanding. Cancelling the timer releases its
      // reference, and the task can be destroyed.
      if (receiver_.finished()) {
        ended_ = true;
        timer_.cancel();
        return;
      }
      // The channel stores this callback and the task owns the channel through its receiver, so a
      // strong reference would form a cycle.
      std::weak_ptr<WorkerTask> weak = weak_from_this();
      auto wake = [weak] {
        // The callback runs on the sender's thread, so it only posts; the task's state is touched
        // on the strand.
        if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->step(); });
      };
      // False means that a message arrived or the queue closed since the checks above, so the step
      // is repeated. An outdated wake-up does no harm, because step() looks at the state afresh.
      if (!receiver_.notify_when_ready(wake)) asio::post(strand_, [self = shared_from_this()] { self->step(); });
      return;
    }
    bool take_tick = tick_due_ && (!held_ || coin_() % 2 == 0);
    std::optional<Json> message;
    if (take_tick) tick_due_ = false;
    else message = std::exchange(held_, std::nullopt);
    // Set on the strand before the job starts and cleared there after it ends, so two jobs never
    // use the worker at once and it needs no lock.
    busy_ = true;
    runtime_.spawn_blocking([self = shared_from_this(), message = std::move(message)] {
      if (message) self->worker_->handle_message(*message);
      else self->worker_->tick();
      asio::post(self->strand_, [self] {
        self->busy_ = false;
        self->step();
      });
    });
  }

  // A reference only: the run time must outlive the task.
  Runtime& runtime_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  TelemetryReceiver receiver_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point next_tick_;
  std::unique_ptr<TelemetryWorker> worker_;
  std::optional<Json> held_;
  bool tick_due_ = true;  // the first tick comes as soon as the worker waits
  bool busy_ = false;
  bool ended_ = false;
  std::minstd_rand coin_;
};

}  // namespace

void run_telemetry_worker(Runtime& runtime, std::filesystem::path store,
                          std::shared_ptr<TelemetryService> service, TelemetryReceiver receiver,
                          TelemetryEnv env, std::chrono::milliseconds tick) {
  // The store is read off the caller's thread. Messages sent in the meantime wait in the channel,
  // because the task takes none before start().
  auto task = std::make_shared<WorkerTask>(runtime, std::move(receiver), tick);
  runtime.spawn_blocking([task, store = std::move(store), service = std::move(service),
                          env = std::move(env)]() mutable {
    TelemetryOutbox outbox;
    // A store that can't be read gives an empty outbox, and reporting goes on with new downloads.
    if (auto text = read_file(store)) outbox = parse_telemetry_outbox(*text);
    task->start(std::make_unique<TelemetryWorker>(std::move(env), std::move(service),
                                                  std::move(outbox)));
  });
}

}  // namespace qiv
