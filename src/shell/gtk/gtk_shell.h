#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the shell.
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qiv::shell::gtk {

struct GtkShellOptions {
  // Names the config, data and cache folders; also the application's name on the session bus,
  // which makes it the one instance.
  std::string identifier;
  PackageInfo package;
  std::vector<std::string> deep_link_schemes;
  // The windows' icon: the icon theme's icon of this name when the theme has it (the installed
  // packaging), else this PNG.
  std::string icon_name;
  std::string_view default_icon_png;
  // Demo and test builds: a proxy for every web view and a CA trusted for these hosts only.
  std::string dev_proxy;
  std::string dev_ca_file;
  std::vector<std::string> dev_hosts;
};

// Platform items of the menu model act by themselves and never reach on_menu_event: "undo",
// "redo", "cut", "copy", "paste" and "select-all" run WebKit's editing command in the focused web
// view (their Ctrl+Z/C/V/X/A shortcuts are shown but left to the page); "quit", "close-window",
// "minimize", "hide", "zoom" (maximize or restore), "fullscreen" and "about". "services",
// "hide-others" and "show-all" have no counterpart here and are left out of the menu.
//
// A web view created with allow_window_drag, while it shows a page of one of the application's
// own schemes, accepts window.webkit.messageHandlers.qivWindow.postMessage("start-dragging") and
// postMessage("toggle-maximize") while the window is undecorated.
//
// Builds the application (facilities in order, then the menu) and runs the event loop on the
// calling thread. Returns the loop's exit code, or the error that kept the application from
// being built. A later launch of this user hands its deep links to the running instance over the
// session bus (or asks it to raise its window) and returns 0; without a session bus the
// application runs alone.
Result<int> run(ShellHooks hooks, GtkShellOptions options, int argc, char** argv);

}  // namespace qiv::shell::gtk
