#pragma once
// A headless application with the start-up states, the menu hooks and the window "main" with
// the views a test asks for, plus helpers that build action URLs the way the gate hands them on.
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "base/url.h"
#include "core/desktop_state.h"
#include "desktop_actions/gate.h"
#include "features/desktop_content_state.h"
#include "features/desktop_menu.h"
#include "policy/desktop_dispatch.h"
#include "shell/headless/headless_shell.h"
#include "tests/unit/admitted_action.h"
#include "tests/unit/temp_dir.h"

namespace qiv {

struct FeatureViews {
  bool main = true;
  bool chrome = true;
  bool sidebar = true;
};

class FeatureApp {
 public:
  explicit FeatureApp(FeatureViews views = {}, std::vector<std::string> languages = {"en-US"},
                      std::optional<std::filesystem::path> executable = std::nullopt) {
    shell::ShellHooks hooks;
    hooks.register_states = register_startup_states;
    hooks.build_menu = [](shell::Application& a) { return build_menu_bar(a); };
    hooks.on_menu_event = handle_menu_event;
    install_action_dispatcher(hooks);
    shell::headless::HeadlessOptions options;
    options.root = dir.path();
    options.languages = std::move(languages);
    options.executable = std::move(executable);
    app = std::make_unique<shell::headless::HeadlessApplication>(std::move(hooks), options);
    (void)app->create_window({"main", "Qiv Video", {1280, 800}, {960, 640}});
    window = app->headless_window("main");
    for (auto [wanted, label] : {std::pair{views.main, "main"}, {views.chrome, "desktop-chrome"},
                                 {views.sidebar, "desktop-sidebar"}}) {
      if (!wanted) continue;
      shell::WebViewOptions view;
      view.label = label;
      window->add_webview(std::move(view));
    }
    main = window->headless_webview("main");
    chrome = window->headless_webview("desktop-chrome");
    sidebar = window->headless_webview("desktop-sidebar");
  }

  const std::string& local_token() const { return app->states().state<ActionTokens>().local; }
  const std::string& content_token() const {
    return app->states().state<ActionTokens>().content;
  }
  DesktopState& desktop() const { return app->states().state<DesktopState>(); }
  DesktopContentState& content() const { return app->states().state<DesktopContentState>(); }

  // "main" shows the URL, after its first load started.
  void show_in_main(const std::string& url) {
    desktop().main_load_started.store(true);
    main->set_current_url(url);
  }

  // The canonical action URL with the local token first, then the pairs.
  Url action(const std::string& kind, FormPairs pairs = {}) const {
    pairs.insert(pairs.begin(), {"token", local_token()});
    return raw_action(kind, pairs);
  }
  static Url raw_action(const std::string& kind, const FormPairs& pairs) {
    std::string text = "qiv-video-action://" + kind;
    if (!pairs.empty()) text += "?" + form_urlencoded_serialize(pairs);
    auto url = Url::parse(text);
    return *url;
  }

  // Sends the action through the gate, as the sender's navigation does.
  void send(shell::WebView& sender, const Url& action) {
    dispatch_action_from_webview(*app, sender, canonical_request(action), {});
  }

  void clear_scripts() {
    for (auto* view : {main, chrome, sidebar})
      if (view) view->scripts.clear();
  }

  TempDir dir;
  std::unique_ptr<shell::headless::HeadlessApplication> app;
  shell::headless::HeadlessWindow* window = nullptr;
  shell::headless::HeadlessWebView* main = nullptr;
  shell::headless::HeadlessWebView* chrome = nullptr;
  shell::headless::HeadlessWebView* sidebar = nullptr;
};

}  // namespace qiv
