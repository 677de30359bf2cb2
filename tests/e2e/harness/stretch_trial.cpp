// A transparent web view over an opaque one, as the shell lays its toolbar view over the site
// while a surface is open: the upper view 56 px high along the top, stretched over the window
// while its page shows a dialog with a red foot at its bottom; the lower view, a page that
// draws a frame twice a second, starts 56 px down and reaches the window's bottom. Nothing of
// ours in between but GTK and WebKitGTK (default renderer).
//
//   stretch_trial [OPENINGS]
// Prints, per opening, whether the foot is on the screen (read back from the root window) at
// 0.5, 1, 2, 3 and 4 s after it opened. Seen with WebKitGTK 2.50, on the bare server and under
// a compositing manager: "MISSING" at most looks. The upper view, drawn in a pass a frame of the
// lower view started, paints itself only down to its height less 56 rows; TALL=1 (the upper
// view never stretched) changes nothing, so no resize is needed. MEND=1 draws the upper view
// again in full whenever the lower one is invalidated, as the shell does: the foot stays.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kWidth = 900, kHeight = 800, kBar = 56;
GtkWidget* g_window = nullptr;
GtkWidget* g_top = nullptr;
GtkWidget* g_content = nullptr;
bool g_stretched = false;
bool g_always_tall = false;
int g_openings = 4, g_opening = 0, g_tick = 0;
constexpr int kTicksMs[] = {500, 1000, 2000, 3000, 4000};

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string page() {
  return "<!doctype html><html><head><style>"
         "html,body{margin:0;background:transparent;font:13px sans-serif}"
         ".bar{position:fixed;top:0;left:0;right:0;height:56px;z-index:40;background:#ddd;backdrop-filter:blur(30px)}"
         ".modal{position:fixed;inset:56px 0 0 0;z-index:35;display:flex;justify-content:flex-end;"
         "align-items:flex-end;padding:10px 12px 12px;opacity:0;transition:opacity .16s}"
         ".modal.open{opacity:1}"
         ".card{width:420px;height:calc(100vh - 90px);display:flex;flex-direction:column;"
         "background:rgba(252,252,253,.88);border-radius:18px;backdrop-filter:blur(30px)}"
         ".body{flex:1;overflow:auto}"
         ".foot{height:60px;background:#d6004a}"
         "</style></head><body><div class=bar>BAR</div>"
         "<div class=modal><div class=card><div class=body><div style=\"height:2000px\">card</div></div><div class=foot></div></div></div>"
         "</body></html>";
}

// The foot's fill, at the card's bottom right, read from the screen.
bool foot_drawn() {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(g_window), &ox, &oy);
  GdkWindow* root = gdk_get_default_root_window();
  g_autoptr(GdkPixbuf) pb = gdk_pixbuf_get_from_window(root, ox + kWidth - 40, oy + kHeight - 40, 1, 1);
  if (!pb) return false;
  const guchar* p = gdk_pixbuf_get_pixels(pb);
  return p[0] > 150 && p[1] < 90 && p[2] < 140;
}

void run_js(const char* script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(g_top), script, -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

gboolean step(gpointer);

void open_next() {
  g_opening += 1;
  if (g_opening > g_openings) {
    gtk_main_quit();
    return;
  }
  g_stretched = true;
  gtk_widget_queue_resize(gtk_widget_get_parent(g_top));
  run_js("document.querySelector('.modal').classList.add('open')");
  g_tick = 0;
  std::printf("opening %d:", g_opening);
  g_timeout_add(kTicksMs[0], step, nullptr);
}

gboolean step(gpointer) {
  std::printf(" %dms=%s", kTicksMs[g_tick], foot_drawn() ? "drawn" : "MISSING");
  std::fflush(stdout);
  g_tick += 1;
  if (g_tick < static_cast<int>(std::size(kTicksMs))) {
    g_timeout_add(kTicksMs[g_tick] - kTicksMs[g_tick - 1], step, nullptr);
    return G_SOURCE_REMOVE;
  }
  std::printf("\n");
  run_js("document.querySelector('.modal').classList.remove('open')");
  g_stretched = false;
  gtk_widget_queue_resize(gtk_widget_get_parent(g_top));
  g_timeout_add(800, [](gpointer) -> gboolean { open_next(); return G_SOURCE_REMOVE; }, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean on_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer) {
  if (child == g_content) {
    *out = {200, kBar, kWidth - 200, kHeight - kBar};
    return TRUE;
  }
  if (child != g_top) return FALSE;
  *out = {0, 0, kWidth, g_stretched || g_always_tall ? kHeight : kBar};
  return TRUE;
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.97);
  cairo_paint(cr);
  return FALSE;
}

// MEND=1: a repaint of the page beneath repaints the whole view above it too.
void on_invalidate(GdkWindow*, cairo_region_t* region) {
  if (!cairo_region_is_empty(region)) gtk_widget_queue_draw(g_top);
}

void on_content_realize(GtkWidget* widget, gpointer) {
  gdk_window_set_invalidate_handler(gtk_widget_get_window(widget), on_invalidate);
}

void on_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED)
    g_timeout_add(1000, [](gpointer) -> gboolean { open_next(); return G_SOURCE_REMOVE; }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_always_tall = env_or("TALL", "0") == "1";
  if (argc > 1) g_openings = std::atoi(argv[1]);
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(g_window), kWidth, kHeight);
  gtk_widget_set_app_paintable(g_window, TRUE);
  g_signal_connect(g_window, "draw", G_CALLBACK(on_draw), nullptr);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(g_window), overlay);
  GtkWidget* base = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(base, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(overlay), base);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_position), nullptr);
  g_top = webkit_web_view_new();
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(g_top), &clear);
  // An opaque page where the site lies, in a process of its own.
  g_content = webkit_web_view_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), g_content);
  if (env_or("MEND", "0") == "1")
    g_signal_connect_after(g_content, "realize", G_CALLBACK(on_content_realize), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(g_content),
                            "<body style='margin:0;background:#fff'><h1>CONTENT</h1>"
                            "<div style='width:20px;height:20px;background:#08f;"
                            "animation:t .5s steps(2) infinite'></div>"
                            "<style>@keyframes t{from{opacity:1}to{opacity:0}}</style></body>",
                            nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), g_top);
  g_signal_connect(g_top, "load-changed", G_CALLBACK(on_loaded), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(g_top), page().c_str(), nullptr);
  gtk_widget_show_all(g_window);
  gtk_main();
  return 0;
}
