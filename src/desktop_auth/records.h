#pragma once
// The sign-in's records and its managed state, apart from the flows so that every part of the
// sign-in can name them.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/guarded.h"
#include "base/runtime.h"
#include "base/url.h"

namespace qiv {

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

// The sign-in's managed state.
struct SignInState {
  Guarded<SignInRecords> records;
};

}  // namespace qiv
