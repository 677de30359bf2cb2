/*
 * Receives what the content page reports about itself (ready, theme and address, site menu,
 * shortcuts), checks it and passes it to the toolbar and sidebar. Accepted values are kept in
 * DesktopContentState and then sent as event scripts that carry the local token. Because they are
 * kept, replay_after_local_ready can bring a toolbar or sidebar that loads later up to date. Menu
 * text goes through validate_site_menu, whose normalized result is the only form stored, sent and
 * later matched by navigate_content.
 */
#include "features/desktop_content.h"

#include <vector>

#include "core/desktop_events.h"
#include "core/desktop_service.h"
#include "core/desktop_state.h"
#include "desktop_actions/query.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"
#include "desktop_auth/redemption.h"
#include "features/desktop_layout.h"
#include "features/desktop_recovery.h"

namespace qiv {

// The handlers below and navigate_content look this state up by type, so it is registered before
// any of them runs.
void install_content_state(StateRegistry& states) { states.emplace<DesktopContentState>(); }

namespace {

// Decodes one scalar value of valid UTF-8 at text[i], advancing i. The text comes from the JSON
// reader or the form decoder, which both replace invalid sequences first.
char32_t next_scalar(std::string_view text, size_t& i) {
  // The lead byte gives the length and the first bits, and each following byte adds six. For C3 A9
  // the length is 2, C3 & 1F is 3, and (3 << 6) | 29 gives E9; i moves on by 2.
  auto c = static_cast<unsigned char>(text[i]);
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Keeps the reads inside the text if it ends within a sequence; i then lands exactly on the end
  // and the caller's loop stops.
  if (i + len > text.size()) len = text.size() - i;
  char32_t value = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k)
    value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return value;
}

// The reverse of next_scalar. U+20AC takes the three-byte branch: E0 | 2, 80 | 2 and 80 | 2C give
// E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Control characters and the bidirectional marks, embeddings, overrides and isolates, which
// could disguise a label.
bool is_removed_from_label(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Tabs and line breaks are not listed because they are control characters, which
// normalize_menu_label drops before it asks this.
bool is_label_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A missing and an unreadable value both give none, so the handlers drop the whole report instead
// of assuming a theme.
std::optional<bool> parse_dark(const ActionQuery& query) {
  auto dark = query_value(query, "dark");
  if (!dark) return std::nullopt;
  return parse_bool_param(*dark);
}

// Returns the one form in which a link is stored: path and query for a page of the service, the
// full normalized URL for an outside https link. A fragment is lost in the first form and kept in
// the second.
std::optional<std::string> normalize_menu_href(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > MAX_MENU_HREF_BYTES) return std::nullopt;
  if (!text.empty() && text.front() == '/' && (text.size() == 1 || text[1] != '/')) {
    auto resolved = Url::parse(text, &public_root_url());
    if (!resolved || !is_service_origin_url(*resolved)) return std::nullopt;
    // "/.//host/x" resolves to the path "//host/x", which every reader of the stored menu
    // takes for another host: such a link names no page of the site.
    std::string href = url_path_and_query(*resolved);
    if (href.starts_with("//")) return std::nullopt;
    return href;
  }
  // Parsed without a base, so relative text such as "page" or "//host/x" fails here.
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https") return std::nullopt;
  auto host = url->host();
  if (!host || host->empty() || url->port()) return std::nullopt;
  // A user name placed before the host can make a link look as if it led to a different site.
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  return url->href();
}

const std::string& local_token(shell::Application& app) {
  return app.states().state<ActionTokens>().local;
}

}  // namespace

// Cleans a label in one pass: removed characters vanish, a run of spaces becomes one, and the
// length limit counts characters, not bytes. The result may be empty, which validate_site_menu
// accepts for a title but not for an item.
std::optional<std::string> normalize_menu_label(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  std::string out;
  out.reserve(text.size());
  size_t kept = 0;
  bool pending_space = false;
  // next_scalar advances i, so the loop has no step of its own.
  for (size_t i = 0; i < text.size() && kept < MAX_MENU_LABEL_CHARS;) {
    char32_t c = next_scalar(text, i);
    // Tested before spaces, so a tab joins its neighbours instead of parting them: "a", tab, "b"
    // gives "ab".
    if (is_removed_from_label(c)) continue;
    if (is_label_space(c)) {
      // A space is only noted here and written when a visible character follows. Spaces at the
      // start are never noted, and those at the end of the text are never written.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      // The space counts towards the limit, so the character after it is appended only if there is
      // still room.
      if (++kept == MAX_MENU_LABEL_CHARS) break;
    }
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

// Unlike path_query_and_fragment, this leaves the fragment out.
std::string url_path_and_query(const Url& url) {
  std::string out(url.path());
  if (auto query = url.query()) {
    out += '?';
    out += *query;
  }
  return out;
}

// All or nothing: one bad section or item refuses the whole menu, and the menu stored before stays
// in place.
std::optional<Json> validate_site_menu(std::string_view sections_text) {
  // The size is tested before parsing, so oversized text costs no parsing work.
  if (sections_text.size() > MAX_MENU_JSON_BYTES) return std::nullopt;
  auto parsed = parse_json(sections_text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  if (parsed->empty() || parsed->size() > MAX_MENU_SECTIONS) return std::nullopt;

  Json sections = Json::array();
  size_t pairs = 0;
  for (const auto& section : *parsed) {
    if (!section.is_object()) return std::nullopt;
    auto title_it = section.find("title");
    if (title_it == section.end()) return std::nullopt;
    auto title = normalize_menu_label(*title_it);
    if (!title) return std::nullopt;
    auto items_it = section.find("items");
    if (items_it == section.end() || !items_it->is_array()) return std::nullopt;
    // A section without items is left out instead of refused, though its title has already had to
    // pass.
    if (items_it->empty()) continue;

    Json items = Json::array();
    size_t position = 0;
    for (const auto& item : *items_it) {
      // The limit covers the whole menu. With 10 pairs from earlier sections, the third item here
      // is tested as 13, before its content is looked at.
      if (pairs + ++position > MAX_MENU_PAIRS) return std::nullopt;
      if (!item.is_array() || item.size() != 2) return std::nullopt;
      auto label = normalize_menu_label(item[1]);
      if (!label || label->empty()) return std::nullopt;
      auto href = normalize_menu_href(item[0]);
      if (!href) return std::nullopt;
      items.push_back(Json::array({std::move(*href), std::move(*label)}));
    }
    pairs += items.size();
    sections.push_back(Json{{"items", std::move(items)}, {"title", std::move(*title)}});
  }
  // Sections that were all empty would leave a blank menu, which counts as invalid.
  if (sections.empty()) return std::nullopt;
  return sections;
}

std::string build_content_state_event_script(std::string_view token, const ContentState& state) {
  return build_content_state_script(
      Json{{"dark", state.dark}, {"href", state.href.href()}, {"token", std::string(token)}});
}

std::string build_menu_event_script(std::string_view token, const Json& sections) {
  return build_event_script(MENU_EVENT,
                            Json{{"sections", sections}, {"token", std::string(token)}});
}

// The state is stored before it is sent, so a view that is missing now gets it later from
// push_content_state_to_view.
void apply_content_state(shell::Application& app, bool dark, const Url& href) {
  ContentState state{href, dark};
  app.states().state<DesktopContentState>().content_state.set(state);
  // Every accepted report is sent, also an unchanged one; one script for both views.
  std::string script = build_content_state_event_script(local_token(app), state);
  if (auto* chrome = find_view(app, View::Chrome)) chrome->evaluate_script(script);
  if (auto* sidebar = find_view(app, View::Sidebar)) sidebar->evaluate_script(script);
}

// Without a valid theme value the page does not count as ready, and nothing below happens.
void handle_content_ready(shell::Application& app, shell::WebView& sender,
                          const ActionQuery& query, FeatureServices& services) {
  auto dark = parse_dark(query);
  if (!dark) return;

  auto& desktop = app.states().state<DesktopState>();
  desktop.main_page_ready.store(true, std::memory_order_release);
  // A pending page-load watchdog finds a newer generation and ends without a report.
  desktop.load_generation.fetch_add(1, std::memory_order_acq_rel);
  // Runs before the address is checked, so readiness and recovery do not depend on the page being
  // on the service origin; only the state report does.
  services.restore_after_content_ready(app);

  auto current = current_webview_url(app, sender);
  if (current && is_service_origin_url(*current)) apply_content_state(app, *dark, *current);
  // A page whose load the engine never reports finished (a subresource cancelled or hanging)
  // still redeems a pending sign-in once its page script is up; once per page either way.
  if (is_view(sender, View::Main)) inject_desktop_session_redemption(app, sender);
}

// Handles a report that names its own address, where handle_content_ready asks the web view for
// it. The first character must be "/", so an absolute URL is refused even when it points at the
// service.
void handle_content_state(shell::Application& app, shell::WebView&, const ActionQuery& query) {
  auto dark = parse_dark(query);
  if (!dark) return;
  auto target = query_value(query, "target").value_or("");
  if (target.empty() || target.front() != '/') return;
  // Resolved as a browser would, so "//host" or "/\host" name their own host and are refused.
  auto href = Url::parse(target, &public_root_url());
  if (!href || !is_service_origin_url(*href)) return;
  apply_content_state(app, *dark, *href);
}

void handle_content_menu(shell::Application& app, shell::WebView&, const ActionQuery& query) {
  auto sections_text = query_value(query, "sections");
  if (!sections_text) return;
  auto sections = validate_site_menu(*sections_text);
  if (!sections) return;

  // Comparing and storing under one lock keeps two reports from interleaving. The script is sent
  // after the lock is released, and only for a menu that differs, so a page repeating its menu
  // does not make the sidebar redraw.
  bool changed = app.states().state<DesktopContentState>().content_menu.with_locked(
      [&](std::optional<Json>& stored) {
        if (stored && *stored == *sections) return false;
        stored = *sections;
        return true;
      });
  if (!changed) return;
  if (auto* sidebar = find_view(app, View::Sidebar))
    sidebar->evaluate_script(build_menu_event_script(local_token(app), *sections));
}

void handle_desktop_shortcut(shell::Application& app, shell::WebView&, const ActionQuery& query) {
  auto command = query_value(query, "command");
  // The page may trigger these two words only; other toolbar commands are not passed on.
  if (!command || (*command != "search" && *command != "settings")) return;
  send_chrome_command(app, *command);
}

// Callers pass a local web view: the script carries the local token, and the view is not checked
// here. Before the first accepted report there is nothing to send.
void push_content_state_to_view(shell::Application& app, shell::WebView& view) {
  auto state = app.states().state<DesktopContentState>().content_state.copy();
  if (state) view.evaluate_script(build_content_state_event_script(local_token(app), *state));
}

// last_event holds a finished script, so it is run again as it was stored.
void replay_recovery_state(shell::Application& app, shell::WebView& view) {
  if (!is_view(view, View::Chrome)) return;
  auto script = app.states().state<DesktopRecoveryState>().last_event.copy();
  if (script) view.evaluate_script(*script);
}

void push_update_state_to_chrome(shell::Application& app, shell::WebView& view,
                                 FeatureServices& services) {
  if (!is_view(view, View::Chrome)) return;
  services.emit_update_state(app, view);
}

void push_menu_to_sidebar(shell::Application& app, shell::WebView& view) {
  if (!is_view(view, View::Sidebar)) return;
  auto menu = app.states().state<DesktopContentState>().content_menu.copy();
  if (menu) view.evaluate_script(build_menu_event_script(local_token(app), *menu));
}

// The helpers test the view themselves, so one sequence serves them all: the toolbar gets content
// state, recovery, update state and download settings, the sidebar gets content state and menu.
// The overlay is closed first because a freshly loaded toolbar page has none open.
void replay_after_local_ready(shell::Application& app, shell::WebView& sender,
                              FeatureServices& services) {
  if (!is_local_view(sender)) return;
  if (is_view(sender, View::Chrome)) close_chrome_overlay(app);
  push_content_state_to_view(app, sender);
  replay_recovery_state(app, sender);
  push_update_state_to_chrome(app, sender, services);
  if (is_view(sender, View::Chrome)) services.replay_download_settings(app, sender);
  push_menu_to_sidebar(app, sender);
}

}  // namespace qiv
