// A stand-in desktop file manager for the end-to-end tests: it owns org.freedesktop.FileManager1
// on the session bus (started by the bus itself from a service file in the test's home) and
// appends one line per call to the file named by its only argument: the method and the URIs.
//
//   file_manager_standin LOG
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

std::string g_log_path;

void record(const char* method, GVariant* parameters) {
  std::string line = method;
  g_autoptr(GVariantIter) uris = nullptr;
  const char* startup_id = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup_id);
  const char* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) line.append(" ").append(uri);
  line.append("\n");
  if (FILE* log = std::fopen(g_log_path.c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), log);
    std::fclose(log);
  }
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  record(method, parameters);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

struct Service {
  GDBusNodeInfo* info;
  GMainLoop* loop;
};

void on_bus_acquired(GDBusConnection* connection, const char*, gpointer data) {
  auto* service = static_cast<Service*>(data);
  g_autoptr(GError) error = nullptr;
  if (!g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                         service->info->interfaces[0], &kVTable, nullptr, nullptr,
                                         &error)) {
    std::fprintf(stderr, "file manager stand-in: %s\n", error->message);
    g_main_loop_quit(service->loop);
  }
}

// Another owner, or the bus gone: nothing left to stand in for.
void on_name_lost(GDBusConnection*, const char*, gpointer data) {
  g_main_loop_quit(static_cast<Service*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: file_manager_standin LOG\n");
    return 2;
  }
  g_log_path = argv[1];
  g_autoptr(GError) error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!info) return 1;
  Service service{info, g_main_loop_new(nullptr, FALSE)};
  guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1",
                               G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired, nullptr, on_name_lost,
                               &service, nullptr);
  g_main_loop_run(service.loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(service.loop);
  g_dbus_node_info_unref(info);
  return 0;
}
