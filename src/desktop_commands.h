#pragma once
// The toolbar's and sidebar's commands for the content web view ("chrome-command"), the
// content navigation they share with the site menu, and the command hand-off to the toolbar.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "desktop_actions/query.h"
#include "shell/shell.h"

namespace qiv {

// What these features call in the recovery, sign-in and update modules. The dispatcher fills
// it in once; an empty member is skipped, and an empty step of a recovery chain counts as
// "did nothing", so the chain goes on.
struct FeatureServices {
  // mark_recovery_restored with the content-ready rule (take_restorable_failure).
  std::function<void(shell::Application&)> restore_after_content_ready;
  std::function<bool(shell::WebView& main, const std::optional<Url>& target)>
      reload_after_page_error;
  std::function<bool(shell::WebView& main, const std::optional<Url>& target)>
      restart_recovery_for_failure;
  std::function<void(shell::WebView& main, std::string_view reason, const Url& target)>
      start_manual_recovery;
  std::function<Url(shell::WebView& main)> recovery_target_for_webview;
  std::function<void(shell::WebView& main, std::string_view target)> start_sign_in_for_path;
  // emit_update_state for the given toolbar web view.
  std::function<void(shell::WebView& chrome)> emit_update_state;
  // replay_downloads for the given toolbar web view.
  std::function<void(shell::WebView& chrome)> replay_downloads;
};

// The theme script for "main": presses the site's own theme button when the document's theme
// differs, forces the palette and stores the choice in the site's storage. It acts only on a
// document of the public origin.
std::string build_theme_script(bool dark);

// The "chrome-command" action, on the main thread. Every refusal is silent.
void handle_chrome_command(shell::Application& app, shell::WebView& sender,
                           const ActionQuery& query, const FeatureServices& services);

// Moves the content web view to a page of the service: a site path by asking the page to
// navigate itself (or by loading it when the page is not on the public origin); an absolute
// URL only when the stored site menu lists it, and then in the system browser.
void navigate_content(shell::Application& app, shell::WebView& content, std::string_view target);

// Focuses the toolbar and sends it "qiv-video-desktop-command" with the command.
void send_chrome_command(shell::Application& app, std::string_view command);

}  // namespace qiv
