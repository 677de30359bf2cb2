#include "desktop_telemetry/worker.h"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <optional>
#include <random>

#include "base/files.h"
#include "base/ids.h"

namespace qiv {

namespace {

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

TelemetryEnv TelemetryEnv::system(std::string version, std::filesystem::path store) {
  TelemetryEnv env;
  env.version = std::move(version);
  env.wall_seconds = [] {
    auto ms = SystemClock::instance().wall_ms();
    // Rounds down, since plain division would turn the last second before 1970 into 0: -1 ms gives
    // -1, and so does -1000 ms.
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
  // Saved before the pass, so the store has the change before a request that may take seconds. An
  // unknown event with a string id gets this far too.
  save();
  send_pass();
}

void TelemetryWorker::on_start(const std::string& id, const Json& message) {
  // Recorded even when no entry follows, since a running download also holds back reports that are
  // not urgent.
  started_.insert(id);
  prune_telemetry_outbox(outbox_, now());
  // Pruning first lets expired entries make room under the limit. An id that already has an entry
  // keeps it, attempt and token included.
  if (outbox_.size() >= TELEMETRY_OUTBOX_LIMIT || outbox_.contains(id)) return;
  auto auth = message.find("authorization");
  if (auth == message.end() || !auth->is_string() ||
      !keep_uuid_param(auth->get<std::string>()))
    return;
  Json entry = Json::object();
  entry["authorization"] = *auth;
  // Made once and stored with the entry, so a retry registers under the same attempt id.
  entry["attempt"] = env_.new_attempt();
  entry["version"] = env_.version;
  auto created = message.find("created");
  entry["created"] = created == message.end() ? Json(nullptr) : *created;
  entry["due"] = 0;
  entry["retries"] = 0;
  entry["urgent"] = true;
  // Cookies may arrive before the start message; the entry then takes them, even empty ones, and
  // can register at once.
  auto early = early_cookies_.find(id);
  entry["waitingCookies"] = early == early_cookies_.end();
  entry["cookie"] = early == early_cookies_.end() ? std::string() : early->second;
  if (early != early_cookies_.end()) early_cookies_.erase(early);
  outbox_.emplace(id, std::move(entry));
}

void TelemetryWorker::on_finish(const std::string& id, const Json& message) {
  // Cleared before the lookup, so a download without an entry also stops holding back others, and
  // its parked cookies do not pile up.
  started_.erase(id);
  early_cookies_.erase(id);
  auto it = outbox_.find(id);
  if (it == outbox_.end() || !entry_is_missing_or_null(it->second, "result")) return;
  auto result = message.find("result");
  it->second["result"] = result == message.end() ? Json(nullptr) : *result;
  it->second["urgent"] = true;
}

void TelemetryWorker::on_cookies(const std::string& id, const Json& message) {
  auto cookie_it = message.find("cookie");
  Json cookie = cookie_it == message.end() ? Json(nullptr) : *cookie_it;
  // A cookie with content serves all waiting entries, whichever download it was read for.
  if (cookie.is_string() && !cookie.get_ref<const std::string&>().empty()) {
    for (auto& [_, entry] : outbox_) {
      if (!entry_is_true(entry, "waitingCookies")) continue;
      entry["cookie"] = cookie;
      entry["waitingCookies"] = false;
    }
  }
  // The named entry stops waiting even on an empty cookie, so its registration goes out with an
  // empty header. An unknown id is parked for its start message; the empty id that the page sync
  // sends is not.
  if (auto it = outbox_.find(id); it != outbox_.end()) {
    it->second["cookie"] = cookie.is_null() ? Json("") : cookie;
    it->second["waitingCookies"] = false;
  } else if (!id.empty()) {
    early_cookies_[id] = cookie.is_string() ? cookie.get<std::string>() : std::string();
  }
}

void TelemetryWorker::back_off(Json& entry) {
  // The delay doubles from 60 s: with retries 3 the base is 480 s and the jitter 0 to 48 s.
  // Capping k bounds the shift. From retries 5 on (60 << 5 is 1920) the wait is a flat 1800 s, as
  // the final minimum cuts off the jitter too.
  uint64_t k = std::min<uint64_t>(entry_unsigned(entry, "retries"), 6);
  uint64_t base = std::min<uint64_t>(60ull << k, 1800);
  uint64_t jitter = env_.random_byte() % (base / 10 + 1);
  int64_t current = now();
  uint64_t now_s = current > 0 ? static_cast<uint64_t>(current) : 0;
  entry["due"] = now_s + std::min<uint64_t>(base + jitter, 1800);
  entry["retries"] = k + 1;
}

// Sends at most one request, for the oldest entry that is ready; equal ages go to the smaller id,
// by map order. Ready means due, not waiting for cookies, and either unregistered or holding a
// result.
void TelemetryWorker::send_pass() {
  int64_t current = now();
  prune_telemetry_outbox(outbox_, current);
  auto picked = outbox_.end();
  uint64_t picked_created = 0;
  for (auto it = outbox_.begin(); it != outbox_.end(); ++it) {
    const Json& entry = it->second;
    if (entry_is_true(entry, "waitingCookies")) continue;
    // While downloads run, the backlog waits and just urgent entries go. The mark is cleared
    // before the request, so a failed try loses its priority.
    if (!started_.empty() && !entry_is_true(entry, "urgent")) continue;
    uint64_t due = entry_unsigned(entry, "due");
    // Before 1970 the cast would yield a huge number and make everything due, so then an entry
    // needs due 0 to qualify.
    if (current < 0 ? due != 0 : due > static_cast<uint64_t>(current)) continue;
    bool to_register = entry_is_missing_or_null(entry, "token");
    if (!to_register && entry_is_missing_or_null(entry, "result")) continue;
    uint64_t created = entry_unsigned(entry, "created");
    if (picked == outbox_.end() || created < picked_created) {
      picked = it;
      picked_created = created;
    }
  }
  if (picked == outbox_.end()) return;
  Json& entry = picked->second;
  entry["urgent"] = false;

  auto member_or_null = [&entry](const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? Json(nullptr) : *it;
  };
  bool registration = entry_is_missing_or_null(entry, "token");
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
    // A stored entry may hold other types or an oversized result, which no retry would mend, so it
    // is dropped unsent.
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
  // Back-off is the default: statuses such as 404 or 500, an unreadable body and a 2xx
  // registration lacking either string member keep the entry for another try.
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
      outbox_.erase(picked);
      break;
    case Next::BackOff:
      back_off(entry);
      break;
    case Next::Registered:
      // The answer's attempt_id becomes the id in the result's path. The cookie is no longer
      // needed and leaves the store; due 0 and urgent let a result that is already there go in the
      // next pass.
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
    timer_.expires_at(next_tick_);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
      if (ec || self->ended_) return;
      self->tick_due_ = true;
      // Counted from the planned time, so ticks do not drift; those falling due during a long step
      // merge into one, as the flag is a bool.
      self->next_tick_ += self->interval_;
      self->arm_timer();
      self->step();
    }));
  }

  // On the strand.
  void step() {
    // Keeps a second step from starting while the worker runs on the pool; the running one calls
    // back here when done, so a wake ignored now is made up for.
    if (busy_ || ended_) return;
    if (!held_) held_ = receiver_.try_receive();
    if (!held_ && !tick_due_) {
      if (receiver_.finished()) {
        ended_ = true;
        // Ends the pending wait, whose handler holds a reference that keeps this task alive.
        timer_.cancel();
        return;
      }
      // Weak, so a wake held by the receiver, which this task owns, does not keep the task alive.
      std::weak_ptr<WorkerTask> weak = weak_from_this();
      auto wake = [weak] {
        if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->step(); });
      };
      // If the wake is refused, the step is posted again, so the queue is looked at once more
      // instead of waiting for a call.
      if (!receiver_.notify_when_ready(wake)) asio::post(strand_, [self = shared_from_this()] { self->step(); });
      return;
    }
    // With both ready the coin keeps either from starving the other; a message passed over stays
    // in held_ for the next step.
    bool take_tick = tick_due_ && (!held_ || coin_() % 2 == 0);
    std::optional<Json> message;
    if (take_tick) tick_due_ = false;
    else message = std::exchange(held_, std::nullopt);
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
  auto task = std::make_shared<WorkerTask>(runtime, std::move(receiver), tick);
  runtime.spawn_blocking([task, store = std::move(store), service = std::move(service),
                          env = std::move(env)]() mutable {
    TelemetryOutbox outbox;
    // Messages wait in the queue until this read is done. A file that cannot be read starts an
    // empty outbox.
    if (auto text = read_file(store)) outbox = parse_telemetry_outbox(*text);
    task->start(std::make_unique<TelemetryWorker>(std::move(env), std::move(service),
                                                  std::move(outbox)));
  });
}

}  // namespace qiv
