// Hands one link to the desktop the way a browser does and `gio open` does: through GIO, to the
// default handler of its scheme. The link is read from standard input, so that no command line
// (readable by every process in /proc) ever holds it. Exits 0 once GIO has launched the
// handler; otherwise prints why and exits 1.
//
//   echo LINK | uri_opener
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  std::string link;
  std::getline(std::cin, link);
  if (link.empty()) {
    std::fprintf(stderr, "no link on standard input\n");
    return 1;
  }
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  struct Outcome {
    GMainLoop* loop;
    bool ok = false;
    std::string error;
  } outcome{loop};
  g_app_info_launch_default_for_uri_async(
      link.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        g_autoptr(GError) error = nullptr;
        out->ok = g_app_info_launch_default_for_uri_finish(result, &error);
        if (error) out->error = error->message;
        g_main_loop_quit(out->loop);
      },
      &outcome);
  g_main_loop_run(loop);
  if (!outcome.ok) {
    std::fprintf(stderr, "cannot open the link: %s\n", outcome.error.c_str());
    return 1;
  }
  return 0;
}
