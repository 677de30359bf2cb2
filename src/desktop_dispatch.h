#pragma once
// The action dispatcher: one table of the action kinds, each with its allowed keys, the views
// that may send it, whether it refuses a port, and its handler.
//
// The gate has decided the sender's token. `dispatch_action` applies the checks every kind
// shares before the handler runs: the scheme qiv-video-action with the kind as host, a path ""
// or "/", no user info and no fragment, no port unless the kind allows one, a query of allowed
// keys each at most once, and a sender the kind admits. Anything else is dropped silently. A
// handler gets the checked query and applies only its kind's own rules (required keys, values).
//
// The table lives in desktop_dispatch.cpp: a kind's handler is the captureless function of its
// row, and a new kind is a new row that calls its module's handler.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/url.h"
#include "desktop_actions/gate.h"
#include "desktop_actions/query.h"
#include "shell/shell.h"

namespace qiv {

// Which views may send a kind.
enum ActionSenders : uint8_t {
  FROM_MAIN = 1,
  FROM_CHROME = 2,
  FROM_SIDEBAR = 4,
  FROM_LOCAL = FROM_CHROME | FROM_SIDEBAR,
  FROM_ALL = FROM_MAIN | FROM_LOCAL,
};

enum class PortRule : uint8_t { Refused, Ignored };

// What a handler gets: the sender and the checked query.
struct ActionContext {
  shell::Application& app;
  shell::WebView& sender;
  const ActionQuery& query;
};
using ActionHandler = void (*)(const ActionContext&);

struct ActionKind {
  std::string_view kind;
  std::span<const std::string_view> keys;
  uint8_t senders;
  PortRule port;
  ActionHandler handler;
};

// The table, in the order the kinds are listed to the pages.
std::span<const ActionKind> action_kinds();
const ActionKind* find_action_kind(std::string_view kind);
// The sender bit of a view label (0 for a view that may send nothing).
uint8_t sender_bit(std::string_view label);

// The shape and keys of an action for its kind: the query as a map, or none.
std::optional<ActionQuery> read_action(const ActionKind& kind, const AdmittedAction& action);

// Main thread, inside the sender's navigation callback; the gate calls it through the route.
void dispatch_action(shell::Application& app, shell::WebView& sender, const AdmittedAction& action);
// Registers `dispatch_action` as the gate's route.
void install_action_dispatcher(shell::ShellHooks& hooks);

}  // namespace qiv
