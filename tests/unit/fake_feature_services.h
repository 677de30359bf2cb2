/*
 * Gives tests a FeatureServices that routes restore, update-state and settings-replay calls to
 * optional callbacks. The callbacks get the web view the caller passed, never the application.
 * Both recovery steps return false, manual recovery and sign-in do nothing, and the recovery
 * target is the public root for any view.
 */
#pragma once
// Feature services for tests: each does what the test set, or nothing; the recovery chain's
// steps answer "not taken".
#include <functional>

#include "core/desktop_service.h"
#include "features/desktop_commands.h"

namespace qiv {

struct FakeFeatureServices final : FeatureServices {
  std::function<void()> on_restore;
  std::function<void(shell::WebView&)> on_update_state;
  std::function<void(shell::WebView&)> on_replay_download_settings;

  void restore_after_content_ready(shell::Application&) override {
    // Calling an empty std::function throws std::bad_function_call, so an unset callback is
    // skipped; the two other callbacks are guarded in the same way.
    if (on_restore) on_restore();
  }
  bool reload_after_page_error(shell::Application&, shell::WebView&,
                               const std::optional<Url>&) override {
    return false;
  }
  bool restart_recovery_for_failure(shell::Application&, shell::WebView&,
                                    const std::optional<Url>&) override {
    return false;
  }
  void start_manual_recovery(shell::Application&, shell::WebView&, std::string_view,
                             const Url&) override {}
  Url recovery_target_for_webview(shell::Application&, shell::WebView&) override {
    return public_root_url();
  }
  void start_sign_in_for_path(shell::Application&, shell::WebView&, std::string_view) override {}
  void emit_update_state(shell::Application&, shell::WebView& chrome) override {
    if (on_update_state) on_update_state(chrome);
  }
  void replay_download_settings(shell::Application&, shell::WebView& chrome) override {
    if (on_replay_download_settings) on_replay_download_settings(chrome);
  }
};

}  // namespace qiv
