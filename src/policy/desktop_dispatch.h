#pragma once
// The action dispatcher: each kind of the vocabulary bound to its handler.
//
// The gate has checked everything the vocabulary says of an action (sender, document, token,
// shape, keys, required keys); a handler gets the checked query and applies only its kind's own
// rules to the values.
//
// The bindings live in desktop_dispatch.cpp: a kind's handler is the captureless function of its
// binding, and a new kind is a new row of the vocabulary and a new binding that calls its
// module's handler. Installing the dispatcher stops the process when the two disagree.
#include <span>
#include <string>
#include <string_view>

#include "desktop_actions/gate.h"
#include "desktop_actions/query.h"
#include "shell/shell.h"

namespace qiv {

// What a handler gets: the sender and the checked query.
struct ActionContext {
  shell::Application& app;
  shell::WebView& sender;
  const ActionQuery& query;
};
using ActionHandler = void (*)(const ActionContext&);

struct ActionBinding {
  std::string_view kind;
  ActionHandler handler;
};

std::span<const ActionBinding> action_bindings();
const ActionBinding* find_action_binding(std::string_view kind);
// What is wrong with a set of bindings: a kind the token admits without exactly one handler,
// or a binding of no such kind; empty when they agree with the vocabulary.
std::string action_binding_fault(std::span<const ActionBinding> bindings);

// Main thread, inside the sender's navigation callback; the gate calls it through the route.
void dispatch_action(shell::Application& app, shell::WebView& sender, const AdmittedAction& action);
// Registers `dispatch_action` as the gate's route, once the bindings are found whole.
void install_action_dispatcher(shell::ShellHooks& hooks);

}  // namespace qiv
