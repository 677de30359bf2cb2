#pragma once
// Pure decisions of the GTK backend, kept free of GTK so that tests can run them without a
// display: folder names, accelerator syntax, script allow-lists, deep links, the activation
// token a launch hands over, the window-state file and what a failed load counts as.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/shell.h"

namespace qiv::shell::gtk {

namespace fs = std::filesystem;

// Looks an environment variable up; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

enum class UserFolder { Config, Data, Cache };

// $XDG_CONFIG_HOME, $XDG_DATA_HOME or $XDG_CACHE_HOME joined with the identifier; a variable
// that is unset, empty or not absolute falls back to ~/.config, ~/.local/share or ~/.cache.
Result<fs::path> user_folder(UserFolder kind, std::string_view identifier, const EnvLookup& env);

// An accelerator such as "Ctrl+Shift+R", "CmdOrCtrl+," or "F11" in GTK's syntax
// ("<Control><Shift>r").
struct Accelerator {
  std::string gtk;
  // Text-editing shortcuts (copy, paste, cut, select all, undo, redo) belong to the focused
  // field of a web page: the menu shows them but does not bind them.
  bool leave_to_web_view = false;
};
Result<Accelerator> parse_accelerator(std::string_view text);

// The WebKit editing command of a menu item id ("copy" -> "Copy"), or nullptr.
const char* editing_command_for(std::string_view item_id);

// What this backend does for a standard menu item, by its role. The macOS application menu's
// "services", "hide-others" and "show-all" have no counterpart here and are left out of the
// menu; a role the backend does not know at all is `Unknown`.
enum class StandardAction {
  Editing,         // the focused web view's editing command
  Quit,
  CloseWindow,
  Minimize,        // "minimize", and "hide" (the nearest a window manager offers)
  ToggleMaximize,  // Window ▸ Zoom
  Fullscreen,      // toggled
  About,
  LeftOut,
  Unknown,
};
StandardAction standard_action_for(std::string_view role);

// The items of one menu as this backend shows them: standard items it leaves out are dropped,
// and so are the separators that would then lead, trail or stand twice.
std::vector<MenuItem> shown_menu_items(const std::vector<MenuItem>& items);

// WebKit allow-list patterns for the origins a user script may run in ("https://host" ->
// "https://host/*"). Origins that are not "scheme://host[:port]" are dropped; the caller must not
// install a script whose origins were all dropped.
std::vector<std::string> allow_list_patterns(const std::vector<std::string>& origins);

// True when the argument is a URL of one of the schemes ("com.bemtaro.mobile:...").
bool is_deep_link(std::string_view arg, const std::vector<std::string>& schemes);
std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes);

// What a later launch hands to the running instance.
struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
  // The launcher's activation token: without it window managers ignore the raise it asks for.
  std::string activation_token;
};
// XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID; empty when neither is set.
std::string activation_token_of(const EnvLookup& env);
// The token a launch hands over in its platform data: "activation-token", else
// "desktop-startup-id"; empty when neither is there.
std::string activation_token_in(const EnvLookup& platform_data);

// The "Cookie" header value of a cookie list, in the order given.
std::string cookie_header(const std::vector<std::pair<std::string, std::string>>& cookies);

// One window's saved geometry in the window-state file.
struct WindowGeometry {
  int width = 0, height = 0;
  std::optional<int> x, y;
  bool maximized = false;
  bool decorated = true;
  bool operator==(const WindowGeometry&) const = default;
};
using WindowStates = std::map<std::string, WindowGeometry>;  // by window label

// Reads the window-state file's text; entries that are not well formed are skipped, and text
// that is not a JSON object gives no entries.
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// What a failed load counts as, by the error the engine reported: its own domains, and GIO's and
// libsoup's, whose errors the network process passes on under their own names; anything not
// known is unreachable. None for a load the engine gave up, which is no failure: cancelled (for
// the next navigation) or interrupted by a policy decision (a redirect the shell refused, an
// answer it took for a download). Which frame's navigation gave it up never matters.
std::optional<LoadFailureKind> load_failure_kind(std::string_view domain, int code);

}  // namespace qiv::shell::gtk
