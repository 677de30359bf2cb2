// What WebKitGTK itself reports about navigations and responses, with nothing of ours in
// between: one web view in one window, every policy decision printed as one line. The shell's
// rules rest on these reports (a user gesture for the system browser and for downloads), so a
// test follows this program through real clicks and fails when an engine update changes them.
//
//   engine_trial URL
//
// Lines: "navigation URL gesture=0|1 redirect=0|1", "new-window URL gesture=0|1" (the policy
// decision for a new window), "create URL gesture=0|1" (a new web view asked for), "response URL
// main=0|1", "download URL" (the context starts a download, with no response decision before
// it), "download-name URL NAME" (the name WebKit proposes for it), "loaded URL" and "failed URL
// DOMAIN CODE" (a failed load of the view, with the error's domain and code). Every navigation
// is allowed but one whose path starts with "/refused", which is refused after it is printed; no
// new window is made, a response that would be a download is refused after it is printed, and a
// download is cancelled once its name is printed.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string uri_of(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

const char* bit(gboolean b) { return b ? "1" : "0"; }

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  bool attachment = false;
  if (headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr))
    attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// As the application refuses an action or a link it hands to the browser.
bool is_refused(const std::string& uri) {
  g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  return parsed && g_str_has_prefix(g_uri_get_path(parsed), "/refused");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string uri = uri_of(webkit_navigation_action_get_request(action));
      gboolean gesture = webkit_navigation_action_is_user_gesture(action);
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        say("new-window " + uri + " gesture=" + bit(gesture));
        webkit_policy_decision_ignore(decision);
      } else {
        say("navigation " + uri + " gesture=" + bit(gesture) +
            " redirect=" + bit(webkit_navigation_action_is_redirect(action)));
        if (is_refused(uri))
          webkit_policy_decision_ignore(decision);
        else
          webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      const char* uri = webkit_uri_response_get_uri(response);
      say(std::string("response ") + (uri ? uri : "") + " main=" +
          bit(webkit_response_policy_decision_is_main_frame_main_resource(response_decision)));
      if (is_attachment(response))
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  say("create " + uri_of(webkit_navigation_action_get_request(action)) +
      " gesture=" + bit(webkit_navigation_action_is_user_gesture(action)));
  return nullptr;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  std::string uri = uri_of(webkit_download_get_request(download));
  say("download " + uri);
  g_signal_connect_data(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
        say("download-name " + *static_cast<std::string*>(data) + " " + (suggested ? suggested : ""));
        webkit_download_cancel(d);
        return TRUE;
      }),
      new std::string(uri), [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
      GConnectFlags(0));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  say(std::string("loaded ") + (uri ? uri : ""));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  say(std::string("failed ") + (uri ? uri : "") + " " +
      (error ? g_quark_to_string(error->domain) : "") + " " + std::to_string(error ? error->code : 0));
  // No error page of the engine's: what it reports is all there is to see.
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_trial URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "engine trial");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // As in the application: a page may open a window only from a user's action.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view),
                                                                FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(webkit_web_view_get_context(view), "download-started",
                   G_CALLBACK(on_download_started), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, argv[1]);
  say("started");
  gtk_main();
  return 0;
}
