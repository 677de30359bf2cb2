// The session redemption script in the real engine, with nothing else of ours around it: one web
// view loads a page and, once it has loaded, the application's desktop-session redemption script
// runs in it, in the script world the application gives it or, to compare, in the page's own.
// The page may be hostile (a <base> that names another host, a fetch of its own that copies
// what it is given); the test's site records where the script's requests went and with which
// cookies, so the test sees whether the world keeps the ticket from the page and whether the
// script still works there (the page's cookies go with its requests, its answer comes back).
//
//   redemption_trial URL isolated|page
//
// The script is made for a pending sign-in with the ticket "T" × 40, for the origin of URL
// instead of the site's. Lines: "started", "loaded URL", "evaluated ok" or "evaluated error:
// MESSAGE", and "navigation URL" for every navigation; the application's acknowledgements
// (qiv-video-action:) are printed and refused, as the application's policy does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/ids.h"
#include "desktop_auth/redemption.h"
#include "desktop_auth/urls.h"

namespace {

std::string g_script;
std::string g_world;
bool g_ran = false;

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// The application's script, pointed at the trial site's origin.
std::string script_for(const std::string& origin) {
  auto root = qiv::Url::parse(qiv::public_origin_text() + "/");
  qiv::PendingRedemption record{std::string(40, 'T'), *root, std::nullopt,
                                qiv::uuid_v4_hyphenated()};
  std::string script = qiv::build_desktop_session_redemption_script(record);
  const std::string from = "\"" + qiv::public_origin_text() + "\"";
  const std::string to = "\"" + origin + "\"";
  for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
    script.replace(at, from.size(), to);
  return script;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string text = uri ? uri : "";
  say("navigation " + text);
  if (text.rfind("qiv-video-action:", 0) == 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  say(error ? std::string("evaluated error: ") + error->message : "evaluated ok");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  say(std::string("loaded ") + (uri ? uri : ""));
  if (g_ran) return;
  g_ran = true;
  webkit_web_view_evaluate_javascript(view, g_script.c_str(), static_cast<gssize>(g_script.size()),
                                      g_world.empty() ? nullptr : g_world.c_str(), nullptr, nullptr,
                                      on_evaluated, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "isolated") != 0 && std::strcmp(argv[2], "page") != 0)) {
    std::fprintf(stderr, "usage: redemption_trial URL isolated|page\n");
    return 2;
  }
  std::string url = argv[1];
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    std::fprintf(stderr, "redemption_trial: URL must be absolute\n");
    return 2;
  }
  g_script = script_for(url.substr(0, url.find('/', scheme_end + 3)));
  if (std::strcmp(argv[2], "isolated") == 0) g_world = std::string(qiv::REDEMPTION_SCRIPT_WORLD);

  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "redemption trial");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, url.c_str());
  say("started");
  gtk_main();
  return 0;
}
