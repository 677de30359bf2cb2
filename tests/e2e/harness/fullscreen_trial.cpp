// Plain WebKitGTK, nothing of ours: one web view filling a window and a page whose button puts
// a block into full screen or takes it out. Prints, with the milliseconds since start, the
// engine's enter-fullscreen and leave-fullscreen signals, the window's full-screen state and
// the page's fullscreenchange events. fullscreen_trial.sh drives it under Xvfb without a window
// manager, as the end-to-end tests run: the second entry into full screen after an Escape comes
// about 15 s after its click, since the engine waits for a window state that no window manager
// gives.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

gint64 started;

void say(const std::string& what) {
  std::printf("%6lld ms %s\n", static_cast<long long>((g_get_monotonic_time() - started) / 1000),
              what.c_str());
  std::fflush(stdout);
}

constexpr const char* kPage =
    "<body style='margin:0'><div id=p style='width:400px;height:300px;background:#3b82f6'>"
    "<button id=b style='width:100px;height:60px'>full screen</button></div><script>"
    "var n=0;b.onclick=function(){if(document.fullscreenElement)document.exitFullscreen();"
    "else p.requestFullscreen().catch(function(e){document.title='refused '+(++n)});};"
    "document.addEventListener('fullscreenchange',function(){"
    "document.title='change '+(++n)+' '+!!document.fullscreenElement});"
    "document.title='ready';</script></body>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  started = g_get_monotonic_time();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer) -> gboolean {
                     say("enter-fullscreen");
                     return FALSE;
                   }), nullptr);
  g_signal_connect(view, "leave-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer) -> gboolean {
                     say("leave-fullscreen");
                     return FALSE;
                   }), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer) {
                     const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(o));
                     say(std::string("page ") + (title ? title : ""));
                   }), nullptr);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer) -> gboolean {
                     say(std::string("window fullscreen=") +
                         (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN ? "1" : "0"));
                     return FALSE;
                   }), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "https://trial.test/");
  gtk_widget_show_all(window);
  gtk_main();
}
