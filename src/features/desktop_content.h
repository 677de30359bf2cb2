#pragma once
// The content-state relay: what the content page reports (its page, its theme, the site's own
// menu) is checked, kept in DesktopContentState and relayed to the toolbar and the sidebar; a local
// view that has just mounted catches up with what is stored.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/state_registry.h"
#include "base/url.h"
#include "desktop_actions/query.h"
#include "features/desktop_commands.h"
#include "features/desktop_content_state.h"
#include "shell/shell.h"

namespace qiv {

// Limits of the site menu, before and after parsing.
inline constexpr size_t MAX_MENU_JSON_BYTES = 49152;
inline constexpr size_t MAX_MENU_SECTIONS = 8;
inline constexpr size_t MAX_MENU_PAIRS = 64;
inline constexpr size_t MAX_MENU_HREF_BYTES = 512;
inline constexpr size_t MAX_MENU_LABEL_CHARS = 80;

// None unless the value is a JSON string; else the text without control and bidirectional
// formatting characters, white space collapsed to single spaces and trimmed, at most 80
// characters.
std::optional<std::string> normalize_menu_label(const Json& value);

// The URL's path and query, as serialised (no fragment).
std::string url_path_and_query(const Url& url);

// The site menu the page sent, checked and normalised; none when any rule is broken.
std::optional<Json> validate_site_menu(std::string_view sections);

std::string build_content_state_event_script(std::string_view local_token,
                                             const ContentState& state);
std::string build_menu_event_script(std::string_view local_token, const Json& sections);

// Stores the content state and sends it to "desktop-chrome" and "desktop-sidebar".
void apply_content_state(shell::Application& app, bool dark, const Url& href);

// The action handlers, on the main thread, with the checked query. Every refusal is silent.
void handle_content_ready(shell::Application& app, shell::WebView& sender,
                          const ActionQuery& query, FeatureServices& services);
void handle_content_state(shell::Application& app, shell::WebView& sender,
                          const ActionQuery& query);
void handle_content_menu(shell::Application& app, shell::WebView& sender, const ActionQuery& query);
void handle_desktop_shortcut(shell::Application& app, shell::WebView& sender,
                             const ActionQuery& query);

// The catch-up of a local view after "local-ready"; each sends nothing when nothing is stored.
void push_content_state_to_view(shell::Application& app, shell::WebView& view);
// "desktop-chrome" only: the last recovery event, unchanged.
void replay_recovery_state(shell::Application& app, shell::WebView& view);
// "desktop-chrome" only: the current update state, always.
void push_update_state_to_chrome(shell::Application& app, shell::WebView& view,
                                 FeatureServices& services);
// "desktop-sidebar" only: the stored site menu.
void push_menu_to_sidebar(shell::Application& app, shell::WebView& view);

// The "local-ready" action, for a sender that is one of the local views (any other: nothing):
// the toolbar's overlay is closed, then the four in order.
void replay_after_local_ready(shell::Application& app, shell::WebView& sender,
                              FeatureServices& services);

// Registers what the content page reports at start-up.
void install_content_state(StateRegistry& states);

}  // namespace qiv
