#pragma once
// The link context menu of the content web view: the page asks for it on an https link of the
// site with the two item texts in its language; native code remembers the link and pops up a
// menu with "open in browser" and "copy link" at the pointer.
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/state_registry.h"
#include "base/url.h"
#include "desktop_actions/query.h"
#include "shell/shell.h"

namespace qiv {

// The https link of the content page's last context-menu request.
struct ContextLink {
  Guarded<std::optional<Url>> link;
};

// Registers the context link at start-up.
void install_context_link_state(StateRegistry& states);

inline constexpr const char* CONTEXT_OPEN_IN_BROWSER_ID = "context-open-in-browser";
inline constexpr const char* CONTEXT_COPY_LINK_ID = "context-copy-link";
inline constexpr size_t MAX_CONTEXT_LINK_BYTES = 2048;

// The key's value cleaned like a site-menu label; none when missing or empty after cleaning.
std::optional<std::string> read_menu_label(const ActionQuery& query, std::string_view key);

// The "context-menu" action (sender "main" only), on the main thread.
void handle_context_menu(shell::Application& app, shell::WebView& sender, const ActionQuery& query);

// Pops the two-item menu up over the window at the pointer.
void show_context_menu(shell::Window& window, const std::string& open_label,
                       const std::string& copy_label);

// The two menu ids of the context menu; true when the id was one of them (handled or, with no
// link stored, ignored).
bool handle_context_menu_event(shell::Application& app, std::string_view id);

}  // namespace qiv
