/*
 * Carries out the commands sent for the content web view, and the navigation they share with the
 * site menu. handle_chrome_command sorts a checked query by whether it has a target, a value or
 * neither, then runs a history script, a recovery chain, a sign-in, a theme script, a locale
 * change or navigate_content. Recovery and sign-in go through FeatureServices. Navigation reads
 * DesktopContentState: an absolute link opens only when the menu stored there, which
 * validate_site_menu has normalized, lists it. A refused command just returns, so the sender gets
 * no answer.
 */
#include "features/desktop_commands.h"

#include <array>

#include "base/json.h"
#include "core/desktop_browse.h"
#include "core/desktop_events.h"
#include "core/desktop_service.h"
#include "desktop_actions/query.h"
#include "desktop_actions/views.h"
#include "desktop_actions/vocabulary.h"
#include "features/desktop_content_state.h"
#include "features/desktop_locale.h"

namespace qiv {

namespace {

// The theme script, split where the wanted theme goes and where the origin check goes.
constexpr std::string_view kThemeScriptHead = "(() => {\n";
// Runs after the origin check. The site's own button is clicked first, so the site's code takes
// part in the change; the class is then set outright, which also covers a page with no matching
// button. The light palette is written inline with priority and removed again for dark, where the
// page's stylesheet decides. An empty string given to setProperty removes the declaration, so dark
// leaves no forced body colours. Storage access can throw, hence the try around it.
constexpr std::string_view kThemeScriptBody = R"JS(            const targetDark = {};
            const root = document.documentElement;
            const lightPalette = {
                '--background': 'oklch(1 0 0)',
                '--foreground': 'oklch(0.145 0 0)',
                '--card': 'oklch(1 0 0)',
                '--card-foreground': 'oklch(0.145 0 0)',
                '--popover': 'oklch(1 0 0)',
                '--popover-foreground': 'oklch(0.145 0 0)',
                '--secondary': 'oklch(0.97 0 0)',
                '--secondary-foreground': 'oklch(0.205 0 0)',
                '--muted': 'oklch(0.97 0 0)',
                '--muted-foreground': 'oklch(0.556 0 0)',
                '--accent': 'oklch(0.97 0 0)',
                '--accent-foreground': 'oklch(0.205 0 0)',
                '--border': 'oklch(0.922 0 0)',
                '--input': 'oklch(0.922 0 0)',
                '--sidebar': 'oklch(0.985 0 0)',
                '--sidebar-foreground': 'oklch(0.145 0 0)',
                '--sidebar-accent': 'oklch(0.97 0 0)',
                '--sidebar-accent-foreground': 'oklch(0.205 0 0)',
                '--sidebar-border': 'oklch(0.922 0 0)',
            };
            if (root.classList.contains('dark') !== targetDark) {
                const themeButton = Array.from(document.querySelectorAll('header button[aria-label]')).find((button) =>
                    /toggle theme|切换明暗|切換明暗|テーマ|giao diện|테마/i.test(button.getAttribute('aria-label') || '')
                );
                if (themeButton instanceof HTMLElement) themeButton.click();
            }
            root.classList.toggle('dark', targetDark);
            Object.entries(lightPalette).forEach(([name, value]) => {
                if (targetDark) root.style.removeProperty(name);
                else root.style.setProperty(name, value, 'important');
            });
            root.style.setProperty('color-scheme', targetDark ? 'dark' : 'light', 'important');
            if (document.body) {
                document.body.style.setProperty('background-color', targetDark ? '' : '#ffffff', 'important');
                document.body.style.setProperty('color', targetDark ? '' : '#1c1c1e', 'important');
            }
            // A theme picked in the toolbar is the user's choice: the site stops following
            // the system appearance, even on pages without its own theme button.
            try {
                localStorage.setItem('darkMode', String(targetDark));
                localStorage.setItem('darkModeSource', 'user');
            } catch {}
        })();)JS";
// Only the first match is replaced, the one after targetDark. The empty catch block near the end
// of the script holds the same two characters, so the slot must stay ahead of it.
constexpr std::string_view kThemeSlot = "{}";

// A site path: non-empty, begins with "/", and is "/" itself or does not begin with "//".
bool is_site_path(std::string_view target) {
  // The empty case is ruled out before front() is read.
  if (target.empty() || target.front() != '/') return false;
  // The size test comes first so that target[1] exists: "/" and "/a" pass, "//host" does not.
  // "/\host" passes too and is left to the origin check that navigate_content makes after parsing.
  return target.size() == 1 || target[1] != '/';
}

// The URL's text from the start of its path to its end: path, query and fragment.
std::string path_query_and_fragment(const Url& url) {
  // Query and fragment are optional values, so one that is present but empty still gets its "?" or
  // "#".
  std::string out(url.path());
  if (auto query = url.query()) {
    out += '?';
    out += *query;
  }
  if (auto fragment = url.fragment()) {
    out += '#';
    out += *fragment;
  }
  return out;
}

// The first item of the stored site menu whose link equals the text, byte for byte.
bool site_menu_lists(const std::optional<Json>& menu, const std::string& text) {
  if (!menu || !menu->is_array()) return false;
  for (const auto& section : *menu) {
    if (!section.is_object()) continue;
    auto items = section.find("items");
    if (items == section.end() || !items->is_array()) continue;
    for (const auto& item : *items) {
      if (!item.is_array() || item.empty()) continue;
      // Items are stored as [link, label], so the first element is the link and the label plays no
      // part in the match.
      const auto& link = item.front();
      if (link.is_string() && link.get_ref<const std::string&>() == text) return true;
    }
  }
  return false;
}

// Each step runs only if the one before it declined by returning false; the manual recovery is the
// last resort. All three aim at the public root, whatever page failed.
void run_home(shell::Application& app, shell::WebView& main, FeatureServices& services) {
  const Url& root = public_root_url("public root must be valid");
  std::optional<Url> target = root;
  if (services.reload_after_page_error(app, main, target)) return;
  if (services.restart_recovery_for_failure(app, main, target)) return;
  services.start_manual_recovery(app, main, "manual_home", root);
}

// The same chain as run_home, but the first two steps get no target.
void run_retry(shell::Application& app, shell::WebView& main, FeatureServices& services) {
  if (services.reload_after_page_error(app, main, std::nullopt)) return;
  if (services.restart_recovery_for_failure(app, main, std::nullopt)) return;
  // The target is worked out only when a manual recovery starts.
  Url target = services.recovery_target_for_webview(app, main);
  services.start_manual_recovery(app, main, "manual_retry", target);
}

}  // namespace

std::string build_theme_script(bool dark) {
  // The guard keeps the script from pressing buttons or writing storage of any other origin
  // the content web view may show (the user-center, a sign-in provider, a challenge page).
  std::string script(kThemeScriptHead);
  script += "            if (window.location.origin !== ";
  script += json_quote(public_root_url().origin());
  script += ") return;\n";
  std::string_view body = kThemeScriptBody;
  // For dark, the line "const targetDark = {};" becomes "const targetDark = true;". The text on
  // both sides of the slot is copied unchanged, so other braces in the script need no escaping.
  auto slot = body.find(kThemeSlot);
  script.append(body.substr(0, slot));
  script += dark ? "true" : "false";
  script.append(body.substr(slot + kThemeSlot.size()));
  return script;
}

void handle_chrome_command(shell::Application& app, shell::WebView& sender,
                           const ActionQuery& query, FeatureServices& services) {
  auto command = query_value(query, "command");
  if (!command) return;
  // A command carries a target or a value, or neither; never both.
  auto target = query_value(query, "target");
  auto value = query_value(query, "value");

  // Every command acts on the content web view, so without one even a locale change is dropped.
  auto* main = find_view(app, View::Main);
  if (!main) return;

  // The bare commands are matched only here: "reload" with a value falls to the second group,
  // matches nothing there and is ignored. An unknown word ends the same way.
  if (!target && !value) {
    if (*command == "back") {
      main->evaluate_script("window.history.back()");
    } else if (*command == "forward") {
      main->evaluate_script("window.history.forward()");
    } else if (*command == "reload") {
      main->evaluate_script("window.location.reload()");
    } else if (*command == "home") {
      run_home(app, *main, services);
    } else if (*command == "retry") {
      run_retry(app, *main, services);
    }
    return;
  }
  if (target && value) return;

  // Exactly one of target and value is set from here on, so "theme" with a target, or "navigate"
  // with a value, does nothing.
  if (*command == "login" && target) {
    services.start_sign_in_for_path(app, *main, *target);
  } else if (*command == "theme" && value) {
    // A value that is not a valid boolean leaves the theme alone instead of counting as false.
    auto dark = parse_bool_param(*value);
    if (dark) main->evaluate_script(build_theme_script(*dark));
  } else if (*command == "locale" && value) {
    if (auto locale = is_supported_locale(value)) change_locale(app, sender, *locale);
  } else if (*command == "navigate" && target) {
    navigate_content(app, *main, *target);
  }
}

void navigate_content(shell::Application& app, shell::WebView& content, std::string_view target) {
  auto menu = app.states().state<DesktopContentState>().content_menu.copy();

  if (is_site_path(target)) {
    auto resolved = Url::parse(target, &public_root_url());
    // The leading "/" is not proof enough: the parser may still resolve the text to another host,
    // so the parsed URL is checked before it is used.
    if (!resolved || !is_service_origin_url(*resolved)) return;
    if (main_on_public_origin(app)) {
      // The page routes itself: a link click inside the site where it can, a load otherwise.
      send_page_event(app, View::Main, NAVIGATE_EVENT,
                      Json{{"target", path_query_and_fragment(*resolved)}});
      return;
    }
    // Reached when the page shown is not on the public origin and so cannot be asked to route
    // itself, for instance during a sign-in on another site.
    content.load_url(resolved->href(), shell::UserAsked::Yes);
    return;
  }

  // Only links the site itself listed in its menu leave for the system browser.
  auto absolute = Url::parse(target);
  if (!absolute) return;
  // Both sides are normalized URLs, since the menu stores href() for absolute links; a difference
  // in host case does not prevent a match. Menu entries that are site paths begin with "/" and can
  // never equal an absolute URL.
  if (site_menu_lists(menu, absolute->href())) open_in_system_browser(app, absolute->href());
}

void send_chrome_command(shell::Application& app, std::string_view command) {
  auto* chrome = find_view(app, View::Chrome);
  if (!chrome) return;
  // Focus moves before the event is sent, so a field the toolbar opens in response can take the
  // keyboard.
  chrome->focus();
  send_page_event(app, View::Chrome, COMMAND_EVENT,
                  Json{{"command", std::string(command)}});
}

}  // namespace qiv
