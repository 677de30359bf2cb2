/*
 * Binds action kinds to handler functions and routes an admitted action to the one its kind names.
 * The gate calls dispatch_action, which looks the kind up in a constant table and calls the bound
 * function with the application, the sending view and the query. Handlers that need recovery,
 * sign-in or the updater get them through a FeatureServices object kept in the application's state
 * registry. install_action_dispatcher must run before any of this is used: it checks the table
 * against the vocabulary, registers the route and arranges for that object to be created with the
 * other states.
 */
#include "policy/desktop_dispatch.h"

#include <algorithm>
#include <string>

#include "base/expect.h"

#include "channel_trace.h"
#include "core/desktop_events.h"
#include "desktop_auth/auth.h"
#include "desktop_download/manager.h"
#include "desktop_update/check.h"
#include "desktop_update/events.h"
#include "desktop_update/task.h"
#include "features/desktop_appearance.h"
#include "features/desktop_commands.h"
#include "features/desktop_content.h"
#include "features/desktop_context_menu.h"
#include "features/desktop_layout.h"
#include "features/desktop_recovery.h"
#include "features/desktop_reset.h"
#include "features/network_diagnostics.h"

namespace qiv {

namespace {

// What the content relay and the toolbar commands reach of recovery, sign-in and the updater.
class AppFeatureServices final : public FeatureServices {
 public:
  void restore_after_content_ready(shell::Application& app) override {
    // The content-ready route passes take_restorable_failure, while a finished load in
    // desktop_navigation.cpp passes take_restorable_failure_without_status, so the two routes
    // select the failure to restore differently.
    mark_recovery_restored(app, take_restorable_failure);
  }
  bool reload_after_page_error(shell::Application& app, shell::WebView& main,
                               const std::optional<Url>& target) override {
    // The qiv:: prefix is required: without it the name would resolve to this method, which has
    // the same parameters, and the call would recurse without end. The same holds for the other
    // forwarders that share a name with their target.
    return qiv::reload_after_page_error(app, main, target);
  }
  bool restart_recovery_for_failure(shell::Application& app, shell::WebView& main,
                                    const std::optional<Url>& target) override {
    return qiv::restart_recovery_for_failure(app, main, target);
  }
  void start_manual_recovery(shell::Application& app, shell::WebView& main,
                             std::string_view reason, const Url& target) override {
    qiv::start_manual_recovery(app, main, reason, target);
  }
  Url recovery_target_for_webview(shell::Application& app, shell::WebView& main) override {
    return qiv::recovery_target_for_webview(app, main);
  }
  void start_sign_in_for_path(shell::Application& app, shell::WebView& main,
                              std::string_view target) override {
    qiv::start_sign_in_for_path(app, main, target);
  }
  void emit_update_state(shell::Application& app, shell::WebView& chrome) override {
    qiv::emit_update_state(app, chrome);
  }
  void replay_download_settings(shell::Application& app, shell::WebView& chrome) override {
    qiv::replay_download_settings(app, chrome);
  }
};

// The services registered once, with the dispatcher.
FeatureServices& feature_services(shell::Application& app) {
  // The slot's shared pointer keeps the object alive, so the reference is good for as long as the
  // slot stays in the registry.
  return *app.states().state<FeatureServicesSlot>().services;
}

void app_update(const ActionContext& c) {
  shell::Application& app = c.app;
  // A missing or unknown command ends here without any effect or reply to the page.
  auto word = query_value(c.query, "command");
  if (!word) return;
  auto command = parse_update_command(*word);
  if (!command) return;
  switch (*command) {
    case UpdateCommand::Cancel:
      // Cancelling stops nothing by itself: it only leaves a flag in the shared update state and
      // returns at once.
      app.states().state<DesktopUpdateState>().cancel_requested.store(true);
      return;
    // Both tasks block on the network and the disk: they run on the blocking pool.
    case UpdateCommand::Check:
      // The task may outlive this call, so it captures the application and not `c`, whose context
      // is a temporary of dispatch_action.
      app.runtime().spawn_blocking([&app] { check_for_updates(app, CheckKind::Manual); });
      return;
    case UpdateCommand::Install:
      app.runtime().spawn_blocking([&app] { install_update(app); });
      return;
  }
}

void cancel(const ActionContext& c) {
  auto id = query_value(c.query, "id");
  // Without an id there is no download to name, and the action is dropped.
  if (id) cancel_download(c.app, *id);
}

void reveal(const ActionContext& c) {
  auto id = query_value(c.query, "id");
  if (id) reveal_download(c.app, *id);
}

// clang-format off
const ActionBinding kActionBindings[] = {
    {"page-error", [](const ActionContext& c) { handle_page_error(c.app, c.sender, c.query); }},
    {"content-menu", [](const ActionContext& c) { handle_content_menu(c.app, c.sender, c.query); }},
    {"context-menu", [](const ActionContext& c) { handle_context_menu(c.app, c.sender, c.query); }},
    {"content-ready",
     [](const ActionContext& c) { handle_content_ready(c.app, c.sender, c.query, feature_services(c.app)); }},
    {"content-state", [](const ActionContext& c) { handle_content_state(c.app, c.sender, c.query); }},
    {"chrome-overlay", [](const ActionContext& c) { handle_chrome_overlay(c.app, c.sender, c.query); }},
    {"network-online", [](const ActionContext& c) { handle_network_online(c.app, c.sender, c.query); }},
    {"chrome-command",
     [](const ActionContext& c) { handle_chrome_command(c.app, c.sender, c.query, feature_services(c.app)); }},
    {"network-failure", [](const ActionContext& c) { handle_network_failure(c.app, c.sender, c.query); }},
    {"desktop-shortcut", [](const ActionContext& c) { handle_desktop_shortcut(c.app, c.sender, c.query); }},
    {"content-fullscreen",
     [](const ActionContext& c) { handle_content_fullscreen(c.app, c.sender, c.query); }},
    {"local-ready",
     [](const ActionContext& c) { replay_after_local_ready(c.app, c.sender, feature_services(c.app)); }},
    {"appearance-preview",
     [](const ActionContext& c) { handle_appearance_preview(c.app, c.sender, c.query); }},
    {"appearance-settings", [](const ActionContext& c) { handle_appearance_settings(c.app, c.query); }},
    {"chrome-state", [](const ActionContext& c) { handle_chrome_state(c.app, c.sender, c.query); }},
    {"diagnose-network",
     [](const ActionContext& c) { start_network_diagnostics(c.app, DiagnosisTrigger::Manual); }},
    {"reset-app-data", [](const ActionContext& c) { stage_app_data_reset(c.app); }},
    {"app-update", app_update},
    {"settings", [](const ActionContext& c) { handle_settings_action(c.app, c.query); }},
    {"download", [](const ActionContext& c) { handle_download_action(c.app, c.sender, c.query); }},
    {"cancel", cancel},
    {"reveal", reveal},
};
// clang-format on

}  // namespace

std::span<const ActionBinding> action_bindings() { return kActionBindings; }

// Compares kinds exactly, case included, and returns a pointer into the static table, valid for
// the whole run, or nullptr for an unbound kind.
const ActionBinding* find_action_binding(std::string_view kind) {
  for (const auto& binding : kActionBindings) {
    if (binding.kind == kind) return &binding;
  }
  return nullptr;
}

// Checks both directions and returns the first fault found. The first loop looks for bindings
// without a token row or a handler, the second for token rows without exactly one binding.
std::string action_binding_fault(std::span<const ActionBinding> bindings) {
  for (const auto& binding : bindings) {
    const ActionRow* row = find_action_row(binding.kind);
    // A row admitted by other means than the token counts as no row here, so binding such a kind
    // is a fault too.
    if (!row || row->admission != Admission::Token)
      return "the action kind \"" + std::string(binding.kind) + "\" has a handler but no row";
    if (!binding.handler) return "the action kind \"" + std::string(binding.kind) + "\" has no handler";
  }
  for (const auto& row : action_rows()) {
    if (row.admission != Admission::Token) continue;
    // Counting catches duplicates, which the first loop lets through: a token kind "cancel" bound
    // twice passes there, then gives a count of 2 and is reported as having 2 handlers.
    auto count = std::count_if(bindings.begin(), bindings.end(),
                               [&](const ActionBinding& binding) { return binding.kind == row.kind; });
    if (count != 1) {
      return "the action kind \"" + std::string(row.kind) + "\" has " + std::to_string(count) +
             " handlers; it needs one";
    }
  }
  return {};
}

void dispatch_action(shell::Application& app, shell::WebView& sender, const AdmittedAction& action) {
  // The gate names the row, and the install has checked that every row has its binding.
  const ActionBinding* binding = find_action_binding(action.row->kind);
  trace_channel("action", action.row->kind, sender.label());
  // The context holds references and lives only for this call; a handler that defers work must
  // copy what it needs from the query.
  binding->handler(ActionContext{app, sender, action.query});
}

void install_action_dispatcher(shell::ShellHooks& hooks) {
  auto fault = action_binding_fault(kActionBindings);
  // Checked before the route is registered, because dispatch_action uses the binding it finds
  // without a null test.
  expect(fault.empty(), fault);
  install_action_route(hooks, dispatch_action);
  // The hook holds a single function, so the earlier one is moved into the new one and called from
  // it; plain assignment would lose the states it registers.
  auto registered = std::move(hooks.register_states);
  hooks.register_states = [registered = std::move(registered)](StateRegistry& states) {
    // The earlier hook may be unset, and calling an empty std::function throws.
    if (registered) registered(states);
    // feature_services reads this slot, so the states must be registered before the first action
    // that uses it arrives.
    states.emplace<FeatureServicesSlot>(FeatureServicesSlot{std::make_shared<AppFeatureServices>()});
  };
}

}  // namespace qiv
