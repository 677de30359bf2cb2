#pragma once
// The page channel's vocabulary: every kind of action URL with its keys, the keys it must carry,
// the views that may send it, its port rule and its admission, and the names of the events
// native code sends the pages. One data file, vocabulary.json beside this header, holds them for
// both sides: the page build checks the page script against it and writes the rows below from
// it, so a kind or key exists on both sides or on neither.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "desktop_actions/views.h"

namespace qiv {

// The views that may send a kind.
class ViewSet {
 public:
  constexpr ViewSet(std::initializer_list<View> views) {
    for (View view : views) bits_ |= bit(view);
  }
  constexpr bool has(View view) const { return (bits_ & bit(view)) != 0; }

 private:
  static constexpr uint8_t bit(View view) { return uint8_t(1u << static_cast<uint8_t>(view)); }
  uint8_t bits_ = 0;
};

enum class PortRule : uint8_t { Refused, Ignored };

// How an action counts: by the sender's token, through the gate; or, for the sign-in
// acknowledgements, only with the pending sign-in record's ticket and nonce.
enum class Admission : uint8_t { Token, SignInRecord };

struct ActionRow {
  std::string_view kind;
  // The keys it may carry, each at most once; "token" first for the kinds the token admits.
  std::span<const std::string_view> keys;
  // The keys it must carry (the token aside): without one the action is refused.
  std::span<const std::string_view> required;
  ViewSet senders;
  PortRule port;
  // "main" sends it only with this command; empty: no such rule.
  std::string_view main_command;
  Admission admission;
};

// Every row, the token's kinds first in the order the pages know them, then the
// acknowledgements.
std::span<const ActionRow> action_rows();
// The row of a kind, of either admission; none for an unknown kind.
const ActionRow* find_action_row(std::string_view kind);

// The events native code sends the pages, one constant each (APPEARANCE_EVENT, MENU_EVENT, …,
// ACTION_DECIDED_EVENT), written by the page build from the vocabulary's events.
#include "page_events.inc"

}  // namespace qiv
