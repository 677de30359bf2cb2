#pragma once
// The toolbar's and sidebar's commands for the content web view ("chrome-command"), the
// content navigation they share with the site menu, and the command hand-off to the toolbar.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "desktop_actions/query.h"
#include "shell/shell.h"

namespace qiv {

// What these features call in the recovery, sign-in and update modules. The application's
// own is registered once with the dispatcher; tests pass fakes.
class FeatureServices {
 public:
  virtual ~FeatureServices() = default;
  // mark_recovery_restored with the content-ready rule (take_restorable_failure).
  virtual void restore_after_content_ready(shell::Application& app) = 0;
  // The steps of the recovery chains of home and retry; each true when it took the command.
  virtual bool reload_after_page_error(shell::Application& app, shell::WebView& main,
                                       const std::optional<Url>& target) = 0;
  virtual bool restart_recovery_for_failure(shell::Application& app, shell::WebView& main,
                                            const std::optional<Url>& target) = 0;
  virtual void start_manual_recovery(shell::Application& app, shell::WebView& main,
                                     std::string_view reason, const Url& target) = 0;
  virtual Url recovery_target_for_webview(shell::Application& app, shell::WebView& main) = 0;
  virtual void start_sign_in_for_path(shell::Application& app, shell::WebView& main,
                                      std::string_view target) = 0;
  // emit_update_state and replay_download_settings for the given toolbar web view.
  virtual void emit_update_state(shell::Application& app, shell::WebView& chrome) = 0;
  virtual void replay_download_settings(shell::Application& app, shell::WebView& chrome) = 0;
};

// The services the dispatcher hands these features, registered once with the states.
struct FeatureServicesSlot {
  std::shared_ptr<FeatureServices> services;
};

// The theme script for "main": presses the site's own theme button when the document's theme
// differs, forces the palette and stores the choice in the site's storage. It acts only on a
// document of the public origin.
std::string build_theme_script(bool dark);

// The "chrome-command" action, on the main thread. Every refusal is silent.
void handle_chrome_command(shell::Application& app, shell::WebView& sender,
                           const ActionQuery& query, FeatureServices& services);

// Moves the content web view to a page of the service: a site path by asking the page to
// navigate itself (or by loading it when the page is not on the public origin); an absolute
// URL only when the stored site menu lists it, and then in the system browser.
void navigate_content(shell::Application& app, shell::WebView& content, std::string_view target);

// Focuses the toolbar and sends it "qiv-video-desktop-command" with the command.
void send_chrome_command(shell::Application& app, std::string_view command);

}  // namespace qiv
