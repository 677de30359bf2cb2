#pragma once
// The managed states that start-up registers, with their initial values. Each lives until the
// process ends; handlers look them up by type through the application's state registry.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/guarded.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/url.h"

namespace qiv {

using MonoTime = std::chrono::steady_clock::time_point;

// Index into the zoom table; only the menu handler touches it, on the main thread.
struct DesktopZoom {
  std::atomic<size_t> index{5};
};

// The https link of the content page's last context-menu request.
struct ContextLink {
  Guarded<std::optional<Url>> link;
};

// The page shown in "main" as its page script last reported it.
struct ContentState {
  Url href;
  bool dark = false;
};

// A sign-in that awaits its session redemption.
struct PendingRedemption {
  std::string ticket;
  Url return_url;
  std::optional<std::pair<std::string, std::string>> user_center;  // user ticket, verifier
  std::string nonce;
  bool user_center_injected = false;
  bool hold_until_navigation = false;
  uint8_t desktop_session_injected = 0;  // 0 not injected, 1 injected, 2 after a failure ack
};

// A sign-in through an outside provider's page in the content web view.
struct ThirdPartySignIn {
  Url login_start_url;
  MonoTime started_at;
  uint64_t attempt_id = 0;
};

// An embedded sign-in the application opened: its deep link must come back with this state.
struct EmbeddedSignIn {
  std::string state;
  MonoTime opened_at;
};

// The sign-in records, all under the one sign-in lock.
struct SignInRecords {
  std::deque<std::string> recent_tickets;  // at most 32
  std::optional<PendingRedemption> pending_redemption;
  std::optional<std::string> browser_verifier;
  std::optional<ThirdPartySignIn> third_party_sign_in;
  std::optional<Url> sign_in_return_target;
  std::optional<MonoTime> browser_sign_in_started_at;
  // The last embedded sign-in opened; the first deep link that carries its state uses it up.
  std::optional<EmbeddedSignIn> embedded_sign_in;
  std::optional<MonoTime> auth_failed_at;
  std::optional<MonoTime> auth_completed_at;
  uint64_t sign_in_attempt_counter = 0;
};

struct ExternalOpen {
  std::string url;
  MonoTime at;
};

// The shared application state: four locks, each over its own field, and atomics outside them.
struct DesktopState {
  Guarded<std::optional<ContentState>> content_state;              // lock C
  Guarded<std::optional<Json>> content_menu;                       // lock D
  std::atomic<uint64_t> load_generation{0};
  Guarded<SignInRecords> sign_in;                                  // lock E
  Guarded<std::optional<ExternalOpen>> last_external_open;         // lock F
  std::atomic<bool> main_page_ready{false};
  std::atomic<bool> main_load_started{false};
};

// Two random tokens made at start: the local token of the toolbar and sidebar, then the
// content token of "main". Never changed.
struct ActionTokens {
  std::string local;
  std::string content;
  static ActionTokens generate();
};

}  // namespace qiv
