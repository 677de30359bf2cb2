/* The smallest WebKitGTK program that shows the same page as the application: one window, one
 * web view, the same proxy and the demo server's certificate trusted up front. The start-up
 * benchmark measures the application against it.
 *
 *   minimal_webview URL PROXY CERT-PEM HOST [--three-views] [--gestures] [--follow-stdin] [--actions GAP]
 *
 * With --three-views the window has the application's shape: a 56 px bar on top and a 236 px
 * column on the left, two more views that share one web process of their own and show an empty
 * local document, and the page in the rest, in its own process. It tells what the shape itself
 * costs, apart from anything the application runs in it.
 *
 * Prints "minimal-webview: load finished <CLOCK_MONOTONIC seconds>" once the first load has
 * finished (or "minimal-webview: load failed ..." and exits 1), then keeps running until killed.
 * With --gestures the page's view has the back and forward swipe gestures on, as the application's
 * content view has: WebKit then keeps a picture of each page left behind for the swipe.
 * With --follow-stdin it then loads each URL read from its input, one a line, and prints the same
 * line after each of those loads: the soak benchmark drives it through many pages that way.
 * With --actions GAP each loaded page then asks for three navigations that the program refuses,
 * GAP ms apart, as the application's pages send their actions: with a gap of 0 each one replaces
 * the last while WebKit's UI process is still deciding it, which that process never frees. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static gboolean first_load_done = FALSE;
static gboolean load_failed = FALSE;
static WebKitWebView *page_view = NULL;

static double monotonic_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static gboolean on_load_failed(WebKitWebView *view, WebKitLoadEvent event, gchar *uri,
                               GError *error, gpointer data) {
  (void)view, (void)event, (void)data;
  if (first_load_done) return FALSE;
  load_failed = TRUE;
  fprintf(stderr, "minimal-webview: load failed %s: %s\n", uri ? uri : "",
          error ? error->message : "unknown error");
  return FALSE;
}

static void print_load_finished(void) {
  printf("minimal-webview: load finished %.6f\n", monotonic_seconds());
  fflush(stdout);
}

static void on_actions_done(GObject *source, GAsyncResult *result, gpointer data) {
  (void)data;
  GError *error = NULL;
  JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  print_load_finished();
}

/* With --actions GAP the page, once loaded, asks for three navigations the program refuses, GAP
 * milliseconds apart, the way the application's pages send their actions; the load line comes
 * after them. */
static int page_actions = -1;
static const char actions_script[] =
    "for (let i = 0; i < 3; i++) {"
    "  await new Promise((r) => setTimeout(r, gap));"
    "  location.assign('https://actions.invalid/?action=' + i);"
    "}"
    "await new Promise((r) => setTimeout(r, gap));"
    "return 1;";

static gboolean on_decide_policy(WebKitWebView *view, WebKitPolicyDecision *decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  (void)view, (void)data;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || !g_str_has_prefix(uri, "https://actions.invalid/")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  gboolean follow = data != NULL;
  if (event != WEBKIT_LOAD_FINISHED || (first_load_done && !follow)) return;
  /* A failed first load also ends with FINISHED; that is no page to measure. */
  if (!first_load_done && load_failed) exit(1);
  first_load_done = TRUE;
  if (page_actions >= 0) {
    GVariantDict args;
    g_variant_dict_init(&args, NULL);
    g_variant_dict_insert(&args, "gap", "i", page_actions);
    webkit_web_view_call_async_javascript_function(view, actions_script, -1,
                                                   g_variant_dict_end(&args), NULL, NULL, NULL,
                                                   on_actions_done, NULL);
    return;
  }
  print_load_finished();
}

/* One URL a line from the input, each loaded as it comes; the end of the input ends nothing. */
static gboolean on_input(GIOChannel *input, GIOCondition condition, gpointer data) {
  (void)condition, (void)data;
  gchar *line = NULL;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(input, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_NORMAL && line) {
    g_strstrip(line);
    if (*line) webkit_web_view_load_uri(page_view, line);
  }
  g_free(line);
  return status == G_IO_STATUS_NORMAL || status == G_IO_STATUS_AGAIN;
}

int main(int argc, char **argv) {
  gboolean three_views = FALSE, gestures = FALSE, follow_stdin = FALSE, bad = argc < 5;
  for (int i = 5; i < argc; i++) {
    if (g_strcmp0(argv[i], "--three-views") == 0) three_views = TRUE;
    else if (g_strcmp0(argv[i], "--gestures") == 0) gestures = TRUE;
    else if (g_strcmp0(argv[i], "--follow-stdin") == 0) follow_stdin = TRUE;
    else if (g_strcmp0(argv[i], "--actions") == 0 && i + 1 < argc) page_actions = atoi(argv[++i]);
    else bad = TRUE;
  }
  if (bad) {
    fprintf(stderr, "usage: %s URL PROXY CERT-PEM HOST [--three-views] [--gestures] [--follow-stdin] [--actions GAP]\n",
            argv[0]);
    return 2;
  }
  const char *url = argv[1], *proxy_url = argv[2], *cert_file = argv[3], *host = argv[4];
  gtk_init(&argc, &argv);

  WebKitWebContext *context = webkit_web_context_get_default();
  WebKitWebsiteDataManager *data = webkit_web_context_get_website_data_manager(context);
  WebKitNetworkProxySettings *proxy = webkit_network_proxy_settings_new(proxy_url, NULL);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         proxy);
  webkit_network_proxy_settings_free(proxy);

  GError *error = NULL;
  GTlsCertificate *certificate = g_tls_certificate_new_from_file(cert_file, &error);
  if (!certificate) {
    fprintf(stderr, "minimal-webview: cannot read %s: %s\n", cert_file, error->message);
    return 1;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, host);
  g_object_unref(certificate);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget *view = webkit_web_view_new_with_context(context);
  page_view = WEBKIT_WEB_VIEW(view);
  if (gestures)
    webkit_settings_set_enable_back_forward_navigation_gestures(
        webkit_web_view_get_settings(page_view), TRUE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed),
                   follow_stdin ? GINT_TO_POINTER(1) : NULL);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), NULL);
  if (page_actions >= 0) g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), NULL);
  if (three_views) {
    static const char empty[] = "<!doctype html><html><body style=\"margin:0\"></body></html>";
    GtkWidget *bar = webkit_web_view_new_with_context(context);
    GtkWidget *column = webkit_web_view_new_with_related_view(WEBKIT_WEB_VIEW(bar));
    gtk_widget_set_size_request(bar, -1, 56);
    gtk_widget_set_size_request(column, 236, -1);
    gtk_widget_set_hexpand(view, TRUE);
    gtk_widget_set_vexpand(view, TRUE);
    GtkWidget *rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget *columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(columns), column, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(columns), view, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(rows), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(rows), columns, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), rows);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(bar), empty, "about:blank");
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(column), empty, "about:blank");
  } else {
    gtk_container_add(GTK_CONTAINER(window), view);
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  if (follow_stdin) {
    GIOChannel *input = g_io_channel_unix_new(0);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP, on_input, NULL);
    g_io_channel_unref(input);
  }

  gtk_main();
  return 0;
}
