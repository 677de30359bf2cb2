/*
 * Turns the content page's request into a two-item popup and carries out the item picked. The
 * request handler checks the link and both labels, stores the link in the shared ContextLink state
 * and posts the popup. The pick arrives later as a bare menu id, so the event handler takes the
 * link from that state.
 */
#include "features/desktop_context_menu.h"

#include "base/json.h"
#include "core/desktop_browse.h"
#include "desktop_actions/views.h"
#include "features/desktop_content.h"

namespace qiv {

void install_context_link_state(StateRegistry& states) { states.emplace<ContextLink>(); }

namespace {

// An absolute https link with a host and no user name or password; a port and a fragment are
// fine.
std::optional<Url> parse_context_link(std::string_view text) {
  // Measured in bytes before parsing, so longer text never reaches the parser; exactly 2048 bytes
  // still passes.
  if (text.size() > MAX_CONTEXT_LINK_BYTES) return std::nullopt;
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https") return std::nullopt;
  auto host = url->host();
  if (!host || host->empty()) return std::nullopt;
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  return url;
}

}  // namespace

std::optional<std::string> read_menu_label(const ActionQuery& query, std::string_view key) {
  auto value = query_value(query, key);
  if (!value) return std::nullopt;
  auto label = normalize_menu_label(Json(std::string(*value)));
  if (!label || label->empty()) return std::nullopt;
  return label;
}

void handle_context_menu(shell::Application& app, shell::WebView&, const ActionQuery& query) {
  auto href = query_value(query, "href");
  if (!href) return;
  auto link = parse_context_link(*href);
  if (!link) return;
  auto open_label = read_menu_label(query, "openLabel");
  if (!open_label) return;
  auto copy_label = read_menu_label(query, "copyLabel");
  if (!copy_label) return;

  // Stored only after every check has passed, so a refused request leaves the earlier link in
  // place.
  app.states().state<ContextLink>().link.set(std::move(link));

  // The labels move into the task because it may run after the query is gone; the window is looked
  // up when it runs.
  app.post_to_main([&app, open = std::move(*open_label), copy = std::move(*copy_label)] {
    if (auto* window = main_window(app)) show_context_menu(*window, open, copy);
  });
}

void show_context_menu(shell::Window& window, const std::string& open_label,
                       const std::string& copy_label) {
  window.popup_menu({shell::MenuItem::action(CONTEXT_OPEN_IN_BROWSER_ID, open_label),
                     shell::MenuItem::action(CONTEXT_COPY_LINK_ID, copy_label)});
}

bool handle_context_menu_event(shell::Application& app, std::string_view id) {
  const bool open = id == CONTEXT_OPEN_IN_BROWSER_ID;
  const bool copy = id == CONTEXT_COPY_LINK_ID;
  if (!open && !copy) return false;
  // The text is copied out under the lock, so the clipboard and browser calls run without holding
  // it.
  auto link = app.states().state<ContextLink>().link.with_locked(
      [](const std::optional<Url>& stored) -> std::optional<std::string> {
        if (!stored) return std::nullopt;
        return stored->href();
      });
  if (!link) return true;
  if (copy) {
    app.set_clipboard_text(*link);
  } else {
    open_in_system_browser(app, *link);
  }
  return true;
}

}  // namespace qiv
