// A small program on the real GTK shell: one window with a toolbar and a sidebar served by a
// custom scheme and a content view on an https site. Everything the shell reports is printed,
// one event a line, so that a script can follow the run.
//
//   shell_trial [--url URL] [--proxy URL] [--ca FILE] [--host HOST]... [--quit-after SECONDS]
//               [--restart-after SECONDS] [ARG...]
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

#include "base/runtime.h"
#include "shell/gtk/gtk_shell.h"

using namespace qiv;
using namespace qiv::shell;

namespace {

// Held by say() across both the write and the flush, so events reported from different threads
// come out as whole lines, never mixed.
std::mutex print_mutex;

// Flushes after each line because stdout into a pipe is block-buffered; without it a script would
// see the events late, perhaps only at exit.
void say(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// One page serves both local views. Its script takes the role from the query, so ?role=toolbar
// sets the body class that picks the toolbar colours; without a role it shows "?".
const char* kLocalPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>local</title>
<style>html,body{margin:0;height:100%;font:15px sans-serif;color:#fff}
body{display:flex;align-items:center;padding:0 16px;box-sizing:border-box}
body.toolbar{background:#4b3ca7} body.sidebar{background:#1f6f5c;align-items:flex-start;padding-top:16px}
</style></head><body><span id="t"></span><script>
const role = new URLSearchParams(location.search).get("role") || "?";
document.body.className = role;
document.getElementById("t").textContent = role + " - local page via qiv-video:";
</script></body></html>)";

struct Args {
  std::string url = "https://qiv.test/";
  std::string proxy;
  std::string ca;
  std::vector<std::string> hosts;
  int quit_after = 0;
  int restart_after = 0;
  bool popup = false;
};

// Unknown arguments are skipped here, and argc and argv still reach gtk::run unchanged. A number
// that is missing or unreadable becomes 0 through atoi, which leaves its timer off.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Moves i past the value so the loop doesn't read it as an option too. It takes whatever comes
    // next: in "--url --popup" the URL becomes "--popup". At the end of the list it gives an empty
    // string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--url") a.url = next();
    else if (k == "--proxy") a.proxy = next();
    else if (k == "--ca") a.ca = next();
    else if (k == "--host") a.hosts.push_back(next());
    else if (k == "--quit-after") a.quit_after = std::atoi(next().c_str());
    else if (k == "--restart-after") a.restart_after = std::atoi(next().c_str());
    else if (k == "--popup") a.popup = true;
  }
  return a;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

const char* kind_text(LoadFailureKind kind) {
  switch (kind) {
    case LoadFailureKind::Offline: return "offline";
    case LoadFailureKind::Timeout: return "timeout";
    case LoadFailureKind::Unreachable: return "unreachable";
    case LoadFailureKind::Secure: return "secure";
  }
  return "";
}

// Places the views by label and skips those not added yet. An inner size of 1200x760 gives a
// sidebar 236 wide and a main view at 236,56 of 964x704; under 960 wide the sidebar shrinks to 76.
void lay_out(Window& win) {
  Size s = win.inner_size();
  double sidebar = s.width < 960 ? 76 : 236;
  if (auto* v = win.webview("desktop-chrome")) v->set_bounds({0, 0, s.width, 56});
  if (auto* v = win.webview("desktop-sidebar")) v->set_bounds({0, 56, sidebar, s.height - 56});
  if (auto* v = win.webview("main")) v->set_bounds({sidebar, 56, s.width - sidebar, s.height - 56});
  // Setup adds the toolbar between the other two views, so its place on top is set here rather
  // than left to the order of adding.
  if (auto* v = win.webview("desktop-chrome")) v->raise_to_top();
  say("layout " + std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)) + " scale " +
      std::to_string(int(win.scale_factor())));
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);

  ShellHooks hooks;
  hooks.build_menu = [](Application&) {
    return MenuModel{
        MenuItem::submenu("Trial", {MenuItem::action("reload", "Reload Page", "Ctrl+R"),
                                    MenuItem::action("zoom-in", "Zoom In", "Ctrl+plus"),
                                    MenuItem::separator(),
                                    MenuItem::action("quit", "Quit", "Ctrl+Q")}),
        MenuItem::submenu("Edit", {MenuItem::action("copy", "Copy", "Ctrl+C"),
                                   MenuItem::action("paste", "Paste", "Ctrl+V"),
                                   MenuItem::action("search", "Search", "Ctrl+K")}),
    };
  };
  // Only "reload" is acted on; the other ids are just printed, which is enough for a script to see
  // that the item fired.
  hooks.on_menu_event = [](Application& app, const std::string& id) {
    say("menu " + id);
    if (id == "reload")
      if (auto* v = app.webview("main")) v->reload();
  };
  // Brackets around each argument keep one that contains spaces apart from its neighbours in the
  // printed line.
  hooks.on_second_instance = [](Application& app, const std::vector<std::string>& a,
                                const std::string& cwd) {
    std::string line = "second-instance cwd=" + cwd;
    for (const auto& s : a) line += " [" + s + "]";
    say(line);
    if (auto* w = app.window("main")) w->show();
  };
  // Denies unless a rule matches: local pages for every view but main, the https site for main
  // alone. rfind(prefix, 0) == 0 tests the start of the URL, and the slash ending the prefix keeps
  // out hosts such as qiv.test.example. A --url elsewhere gets "deny" from this hook as well.
  hooks.check_navigation = [](Application&, WebView& view, const NavigationRequest& r) {
    bool allow = false;
    if (r.url.rfind("qiv-video:", 0) == 0) allow = view.label() != "main";
    if (r.url.rfind("https://qiv.test/", 0) == 0) allow = view.label() == "main";
    say("navigation " + view.label() + " " + r.url + " gesture=" + bool_text(r.user_gesture) +
        " new_window=" + bool_text(r.new_window) + " source=" + r.source_url +
        " -> " + (allow ? "allow" : "deny"));
    return allow;
  };
  hooks.on_page_load = [](Application&, WebView& view, PageLoadEvent e, const std::string& url) {
    say(std::string("page-load ") + view.label() + " " +
        (e == PageLoadEvent::Started ? "started " : "finished ") + url);
    // Cookies are asked for only once main has finished, and the answer comes through a callback,
    // so the "cookies" line may follow later events.
    if (e == PageLoadEvent::Finished && view.label() == "main")
      view.cookie_header_for(url, [](Result<std::string> c) {
        say("cookies " + (c ? *c : "error: " + c.error()));
      });
  };
  hooks.schemes.push_back(
      {"qiv-video", [](const SchemeRequest& req, std::function<void(SchemeResponse)> respond) {
         say("scheme " + req.method + " " + req.uri + " from " + req.webview_label);
         SchemeResponse r;
         // no-store keeps the page out of the cache, so a repeated load comes back to this handler
         // and prints its "scheme" line again.
         r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
         r.body = kLocalPage;
         respond(std::move(r));
       }});
  hooks.deep_link_schemes = {"com.bemtaro.mobile"};
  // Holds its own copy of args. The order matters: create the window, add the views, restore the
  // saved state, lay out, then show, so the window first appears with its views in place.
  hooks.setup = [args](Application& app) -> Result<void> {
    say("setup pid " + std::to_string(::getpid()));
    for (const auto& u : app.launch_urls()) say("launch-url " + u);
    app.listen_deep_links([](const std::vector<std::string>& urls) {
      for (const auto& u : urls) say("deep-link " + u);
    });
    auto created = app.create_window({"main", "Shell trial", {1200, 760}, {600, 400}, true, true,
                                      {242, 242, 247, 255}});
    if (!created) return Err{created.error()};
    // The first star unwraps the Result, the second the handle inside it. The resize handler below
    // keeps a reference to this window.
    Window& win = **created;

    WebViewOptions main;
    main.label = "main";
    main.url = args.url;
    main.user_agent = "QivShellTrial/1";
    main.transparent = true;
    main.scripts.push_back(
        {"document.documentElement.dataset.injected = 'qiv.test only';", {"https://qiv.test"}});
    // The counterpart of the script above: its origin list names another site, so data-wrong on a
    // qiv.test page means the origin list was not respected.
    main.scripts.push_back(
        {"document.documentElement.dataset.wrong = 'yes';", {"https://elsewhere.test"}});
    main.load_failure_handler = [](WebView& v, const LoadFailure& f) {
      say("load-failed " + v.label() + " " + f.failing_url + " domain=" + f.domain +
          " code=" + std::to_string(f.code) + " kind=" + kind_text(f.kind) +
          " provisional=" + bool_text(f.provisional) + " message=" + f.message);
    };
    main.download_handler = [](WebView& v, const DownloadRequest& d) {
      say("download " + v.label() + " " + d.url + " name=" + d.suggested_filename);
    };
    win.add_webview(std::move(main));
    // The label is what lay_out and the navigation rules look for; the role only travels in the
    // URL to choose the page's look.
    for (auto [label, role] : {std::pair{"desktop-chrome", "toolbar"}, {"desktop-sidebar", "sidebar"}}) {
      WebViewOptions local;
      local.label = label;
      local.url = std::string("qiv-video://localhost/?role=") + role;
      local.transparent = true;
      // label is a plain char pointer here, so it is made a string to compare the text and not the
      // address.
      local.allow_window_drag = std::string(label) == "desktop-chrome";
      local.filter = [](WebView&, const NavigationRequest& r) {
        return r.url.rfind("qiv-video:", 0) == 0;
      };
      win.add_webview(std::move(local));
    }
    win.on_resized([&win] { lay_out(win); });
    win.on_focus_changed([](bool f) { say(std::string("focus ") + bool_text(f)); });
    // A failed restore is only reported; the run goes on with the size the window was created
    // with.
    if (auto restored = win.restore_state(); !restored) say("restore failed " + restored.error());
    lay_out(win);
    win.show();
    if (args.quit_after > 0)
      app.runtime().after(std::chrono::seconds(args.quit_after), [&app] { app.quit(0); });
    if (args.popup)
      app.runtime().after(std::chrono::seconds(3), [&app] {
        // GTK widgets belong to the main thread, so the timer only posts the work there. The
        // window is looked up when the work runs, and nothing happens if it is gone by then.
        app.post_to_main([&app] {
          if (auto* w = app.window("main"))
            w->popup_menu({MenuItem::action("context-open-in-browser", "Open in Browser"),
                           MenuItem::action("context-copy-link", "Copy Link")});
        });
      });
    // The variable is set before the restart so that the next process, inheriting it, doesn't
    // restart again and loop.
    if (args.restart_after > 0 && !std::getenv("QIV_TRIAL_RESTARTED"))
      app.runtime().after(std::chrono::seconds(args.restart_after), [&app] {
        ::setenv("QIV_TRIAL_RESTARTED", "1", 1);
        say("restarting");
        app.restart();
      });
    return {};
  };

  gtk::GtkShellOptions options;
  options.identifier = "com.nadri.bemtaro.shelltrial";
  options.package = {"Shell Trial", "0.0.1", "Nadri", "", "shell-trial"};
  options.deep_link_schemes = {"com.bemtaro.mobile"};
  options.dev_proxy = args.proxy;
  options.dev_ca_file = args.ca;
  options.dev_hosts = args.hosts;
  auto result = gtk::run(std::move(hooks), std::move(options), argc, argv);
  if (!result) {
    // Goes to stderr to keep the event stream on stdout free of anything but events.
    std::fprintf(stderr, "trial failed: %s\n", result.error().c_str());
    return 1;
  }
  say("exit " + std::to_string(*result));
  return *result;
}
