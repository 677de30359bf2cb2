/*
 * Receives the actions that web views send as URLs and runs the handler for each.
 * install_action_dispatcher hooks dispatch_action into the action route and registers the shared
 * feature services. For each action, dispatch_action finds the table entry named by the URL's
 * host, has read_action check the URL and collect the query, tests the sender, and then calls the
 * handler. The table holds the rules for each kind: accepted keys, permitted senders, port rule
 * and handler. An action that fails a check is dropped without a reply.
 */
#include "desktop_dispatch.h"

#include <algorithm>

#include "channel_trace.h"
#include "desktop_appearance.h"
#include "desktop_auth/auth.h"
#include "desktop_commands.h"
#include "desktop_content.h"
#include "desktop_context_menu.h"
#include "desktop_download/manager.h"
#include "desktop_events.h"
#include "desktop_layout.h"
#include "desktop_recovery.h"
#include "desktop_reset.h"
#include "desktop_update/check.h"
#include "desktop_update/events.h"
#include "desktop_update/task.h"
#include "network_diagnostics.h"

namespace qiv {

namespace {

// These lists name the keys an action may carry, not the ones it must: read_action refuses a key
// that is not listed, but does not notice a missing one. Each list therefore includes "token",
// without which an action carrying it would be refused. A handler that starts to read a new key
// needs that key added here too.
constexpr std::string_view kTokenKeys[] = {"token"};
constexpr std::string_view kPageErrorKeys[] = {"token", "status"};
constexpr std::string_view kContentMenuKeys[] = {"token", "sections"};
constexpr std::string_view kContextMenuKeys[] = {"token", "href", "openLabel", "copyLabel"};
constexpr std::string_view kContentReadyKeys[] = {"token", "dark"};
constexpr std::string_view kContentStateKeys[] = {"token", "dark", "target"};
constexpr std::string_view kChromeOverlayKeys[] = {"token", "mode", "x", "y", "width", "height"};
constexpr std::string_view kChromeCommandKeys[] = {"token", "command", "target", "value"};
constexpr std::string_view kNetworkFailureKeys[] = {"token", "reason"};
constexpr std::string_view kCommandKeys[] = {"token", "command"};
constexpr std::string_view kFullscreenKeys[] = {"token", "active"};
constexpr std::string_view kAppearanceKeys[] = {"token", "glassEnabled", "backgroundOpacity",
                                                "blurPx"};
constexpr std::string_view kChromeStateKeys[] = {"token",         "theme",
                                                 "layout",        "reduceTransparency",
                                                 "increaseContrast", "reduceMotion"};
constexpr std::string_view kSettingsKeys[] = {"token", "threads", "concurrentFiles", "retries",
                                              "resume"};
constexpr std::string_view kDownloadKeys[] = {"token", "url", "filename", "authorizationId"};
constexpr std::string_view kIdKeys[] = {"token", "id"};

// What the content relay and the toolbar commands reach of recovery, sign-in and the updater.
class AppFeatureServices final : public FeatureServices {
 public:
  void restore_after_content_ready(shell::Application& app) override {
    mark_recovery_restored(app, take_restorable_failure);
  }
  bool reload_after_page_error(shell::Application& app, shell::WebView& main,
                               const std::optional<Url>& target) override {
    // The qiv:: qualifier is needed. Inside the class the plain name finds this method first, so
    // the call would recurse without end. The same holds for the other methods that share a name
    // with the function they forward to.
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
  // Needs the slot that install_action_dispatcher registers, so no action may be handled before
  // the states have been set up. The reference stays good as long as the slot holds the services.
  return *app.states().state<FeatureServicesSlot>().services;
}

void app_update(const ActionContext& c) {
  shell::Application& app = c.app;
  // A missing or unknown command ends here without effect.
  auto word = query_value(c.query, "command");
  if (!word) return;
  auto command = parse_update_command(*word);
  if (!command) return;
  switch (*command) {
    case UpdateCommand::Cancel:
      // Set at once on the calling thread instead of being queued, so a cancel does not have to
      // wait for a free thread on the pool where checks and installs run.
      app.states().state<DesktopUpdateState>().cancel_requested.store(true);
      return;
    // Both tasks block on the network and the disk: they run on the blocking pool.
    case UpdateCommand::Check:
      // Captures the application by reference, so it must outlive the task. The context `c` must
      // not be captured: dispatch_action builds it as a temporary that is gone once the handler
      // returns, while the task may still be waiting to run.
      app.runtime().spawn_blocking([&app] { check_for_updates(app, CheckKind::Manual); });
      return;
    case UpdateCommand::Install:
      app.runtime().spawn_blocking([&app] { install_update(app); });
      return;
  }
}

void download(const ActionContext& c) {
  // Tests only that the key is there; judging the URL is left to handle_download_action.
  if (!query_value(c.query, "url")) return;
  handle_download_action(c.app, c.sender, c.query);
}

void cancel(const ActionContext& c) {
  auto id = query_value(c.query, "id");
  // The key list permits "id" but does not demand it, so its absence is handled here and in
  // reveal.
  if (id) cancel_download(c.app, *id);
}

void reveal(const ActionContext& c) {
  auto id = query_value(c.query, "id");
  if (id) reveal_download(c.app, *id);
}

// clang-format off
const ActionKind kActionKinds[] = {
    {"page-error", kPageErrorKeys, FROM_MAIN, PortRule::Refused,
     [](const ActionContext& c) { handle_page_error(c.app, c.sender, c.query); }},
    {"content-menu", kContentMenuKeys, FROM_MAIN, PortRule::Refused,
     [](const ActionContext& c) { handle_content_menu(c.app, c.sender, c.query); }},
    {"context-menu", kContextMenuKeys, FROM_MAIN, PortRule::Refused,
     [](const ActionContext& c) { handle_context_menu(c.app, c.sender, c.query); }},
    {"content-ready", kContentReadyKeys, FROM_ALL, PortRule::Refused,
     [](const ActionContext& c) { handle_content_ready(c.app, c.sender, c.query, feature_services(c.app)); }},
    {"content-state", kContentStateKeys, FROM_ALL, PortRule::Refused,
     [](const ActionContext& c) { handle_content_state(c.app, c.sender, c.query); }},
    {"chrome-overlay", kChromeOverlayKeys, FROM_CHROME, PortRule::Refused,
     [](const ActionContext& c) { handle_chrome_overlay(c.app, c.sender, c.query); }},
    {"network-online", kTokenKeys, FROM_LOCAL, PortRule::Refused,
     [](const ActionContext& c) { handle_network_online(c.app, c.sender, c.query); }},
    // From "main" the gate lets only the command login through.
    {"chrome-command", kChromeCommandKeys, FROM_ALL, PortRule::Refused,
     [](const ActionContext& c) { handle_chrome_command(c.app, c.sender, c.query, feature_services(c.app)); }},
    {"network-failure", kNetworkFailureKeys, FROM_ALL, PortRule::Refused,
     [](const ActionContext& c) { handle_network_failure(c.app, c.sender, c.query); }},
    {"desktop-shortcut", kCommandKeys, FROM_ALL, PortRule::Refused,
     [](const ActionContext& c) { handle_desktop_shortcut(c.app, c.sender, c.query); }},
    {"content-fullscreen", kFullscreenKeys, FROM_MAIN, PortRule::Refused,
     [](const ActionContext& c) { handle_content_fullscreen(c.app, c.sender, c.query); }},
    {"local-ready", kTokenKeys, FROM_LOCAL, PortRule::Refused,
     [](const ActionContext& c) { replay_after_local_ready(c.app, c.sender, feature_services(c.app)); }},
    {"appearance-preview", kAppearanceKeys, FROM_CHROME, PortRule::Ignored,
     [](const ActionContext& c) { handle_appearance_preview(c.app, c.sender, c.query); }},
    {"appearance-settings", kAppearanceKeys, FROM_LOCAL, PortRule::Ignored,
     [](const ActionContext& c) { handle_appearance_settings(c.app, c.query); }},
    {"chrome-state", kChromeStateKeys, FROM_LOCAL, PortRule::Ignored,
     [](const ActionContext& c) { handle_chrome_state(c.app, c.sender, c.query); }},
    {"diagnose-network", kTokenKeys, FROM_LOCAL, PortRule::Refused,
     [](const ActionContext& c) { start_network_diagnostics(c.app, DiagnosisTrigger::Manual); }},
    {"reset-app-data", kTokenKeys, FROM_LOCAL, PortRule::Refused,
     [](const ActionContext& c) { stage_app_data_reset(c.app); }},
    {"app-update", kCommandKeys, FROM_CHROME, PortRule::Refused, app_update},
    {"settings", kSettingsKeys, FROM_LOCAL, PortRule::Ignored,
     [](const ActionContext& c) { handle_settings_action(c.app, c.query); }},
    {"download", kDownloadKeys, FROM_ALL, PortRule::Ignored, download},
    {"cancel", kIdKeys, FROM_LOCAL, PortRule::Ignored, cancel},
    {"reveal", kIdKeys, FROM_LOCAL, PortRule::Ignored, reveal},
};
// clang-format on

}  // namespace

// The table has static storage, so this span and the pointers from find_action_kind stay valid for
// the whole run.
std::span<const ActionKind> action_kinds() { return kActionKinds; }

// Matches the whole name, case included, and returns the first hit. Names in the table must
// therefore be unique, or the later entry is never reached.
const ActionKind* find_action_kind(std::string_view kind) {
  for (const auto& entry : kActionKinds) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

// An unknown label gives 0, which shares no bit with any sender mask, so a web view with another
// label can send none of the actions, not even those marked FROM_ALL. A new web view that should
// send actions needs a label here and a bit in the masks.
uint8_t sender_bit(std::string_view label) {
  if (label == "main") return FROM_MAIN;
  if (label == "desktop-chrome") return FROM_CHROME;
  if (label == "desktop-sidebar") return FROM_SIDEBAR;
  return 0;
}

std::optional<ActionQuery> read_action(const ActionKind& entry, const AdmittedAction& action) {
  const Url& url = action.url;
  // dispatch_action has already matched the scheme and host, but this function can also be called
  // with an entry chosen elsewhere, so it checks that the two belong together.
  if (url.scheme() != ACTION_SCHEME || url.host() != entry.kind) return std::nullopt;
  if (!url.path().empty() && url.path() != "/") return std::nullopt;
  if (!url.username().empty() || !url.password().empty() || url.fragment()) return std::nullopt;
  // With PortRule::Ignored a port is let through and has no further effect.
  if (entry.port == PortRule::Refused && url.port()) return std::nullopt;

  ActionQuery query;
  for (const auto& [key, value] : action.pairs) {
    // One bad pair refuses the whole action instead of being skipped. For "cancel", the keys token
    // and id pass; an added "url" is not in kIdKeys and gives nothing.
    if (std::find(entry.keys.begin(), entry.keys.end(), key) == entry.keys.end())
      return std::nullopt;
    // emplace reports false when the key is already present, so "id=1&id=2" is refused and neither
    // value wins.
    if (!query.emplace(key, value).second) return std::nullopt;
  }
  return query;
}

void dispatch_action(shell::Application& app, shell::WebView& sender, const AdmittedAction& action) {
  if (action.url.scheme() != ACTION_SCHEME) return;
  auto host = action.url.host();
  if (!host) return;
  const ActionKind* entry = find_action_kind(*host);
  if (!entry) return;
  auto query = read_action(*entry, action);
  if (!query) return;
  // The sender's bit must be in the entry's mask. "reset-app-data" from "main" stops here, for
  // instance, because its entry admits FROM_LOCAL and that view has only FROM_MAIN.
  if ((entry->senders & sender_bit(sender.label())) == 0) return;

  // Placed after all the checks, so a traced action is one whose handler is about to run; refused
  // ones leave no trace here.
  trace_channel("action", entry->kind, sender.label());
  // The query is a local of this function and the context a temporary. A handler that starts later
  // work must first copy what it needs from them.
  entry->handler(ActionContext{app, sender, *query});
}

void install_action_dispatcher(shell::ShellHooks& hooks) {
  install_action_route(hooks, dispatch_action);
  // Saves the hook installed earlier before it is replaced; assigning directly would lose the
  // states it registers. Registrations form a chain in which the earlier ones run first.
  auto registered = std::move(hooks.register_states);
  hooks.register_states = [registered = std::move(registered)](StateRegistry& states) {
    // The earlier hook may be empty, and calling an empty std::function throws.
    if (registered) registered(states);
    states.emplace<FeatureServicesSlot>(FeatureServicesSlot{std::make_shared<AppFeatureServices>()});
  };
}

}  // namespace qiv
