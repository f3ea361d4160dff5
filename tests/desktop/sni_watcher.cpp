// A StatusNotifierItem watcher for test desktops: tray icons register with it, and tests read the
// registered items from it to find a tray's menu. It also claims a host is present, which is what
// tray libraries ask before they show an icon. No icons are drawn.
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Runs a small D-Bus service on the session bus: main exports one object described by this XML,
// claims the name, and GLib's main loop then drives the rest through callbacks. Call adds an entry
// to g.items together with a watch on the bus name behind it, Vanished removes the entries once
// that name has no owner, and both announce the change through Emit. Property answers reads from
// the same map. The callbacks run on the loop's thread, so the shared g needs no lock.
constexpr char kXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr char kPath[] = "/StatusNotifierWatcher";
// Serves both as the interface name, which must match the one in kXml, and as the bus name main
// claims.
constexpr char kInterface[] = "org.kde.StatusNotifierWatcher";

struct Watcher {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  std::map<std::string, guint> items;  // "bus-name/path" -> watch on the bus name
};

Watcher g;

// The null destination broadcasts the signal to whoever subscribed.
void Emit(const char* signal, const std::string& item) {
  g_dbus_connection_emit_signal(g.bus, nullptr, kPath, kInterface, signal, g_variant_new("(s)", item.c_str()),
                                nullptr);
}

void Vanished(GDBusConnection*, const gchar* name, gpointer) {
  // The slash keeps one name from matching a longer one: ":1.4/" is no prefix of
  // ":1.42/StatusNotifierItem".
  std::string prefix = std::string(name) + "/";
  for (auto it = g.items.begin(); it != g.items.end();) {
    if (it->first.rfind(prefix, 0) == 0) {
      // Copied because erase destroys the key, and the signal goes out after the entry is gone.
      std::string item = it->first;
      g_bus_unwatch_name(it->second);
      it = g.items.erase(it);
      Emit("StatusNotifierItemUnregistered", item);
    } else {
      ++it;
    }
  }
}

void Call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
          GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from params, so service is not freed and must not outlive the call.
    g_variant_get(params, "(&s)", &service);
    // Items name either their object path (on the caller's connection) or a bus name.
    std::string name = service[0] == '/' ? sender : service;
    // From sender ":1.42", "/tray" becomes ":1.42/tray", while "org.example.Tray" becomes
    // "org.example.Tray/StatusNotifierItem". The part before the path has to equal the watched
    // name, or Vanished would not find the item.
    std::string item = service[0] == '/' ? std::string(sender) + service : name + "/StatusNotifierItem";
    // A repeated registration is answered like the first, but adds no second watch and sends no
    // signal.
    if (!g.items.contains(item)) {
      // GLib also reports a name as vanished when it has no owner at the start, so an item
      // registered under such a name drops out again.
      g.items[item] = g_bus_watch_name_on_connection(g.bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     nullptr, Vanished, nullptr, nullptr);
      Emit("StatusNotifierItemRegistered", item);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
    // Nothing is stored for a host, since IsStatusNotifierHostRegistered is true regardless.
    g_dbus_method_invocation_return_value(call, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                   gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& [item, watch] : g.items) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return nullptr;
}

void Acquired(GDBusConnection*, const gchar*, gpointer) { std::fprintf(stderr, "watcher ready\n"); }

void Lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "watcher: name lost\n");
  g_main_loop_quit(g.loop);
}

}  // namespace

int main() {
  GError* err = nullptr;
  g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g.bus) {
    std::fprintf(stderr, "watcher: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &err);
  if (!info) {
    std::fprintf(stderr, "watcher: %s\n", err->message);
    return 1;
  }
  static const GDBusInterfaceVTable vtable = {Call, Property, nullptr, {}};
  if (!g_dbus_connection_register_object(g.bus, kPath, info->interfaces[0], &vtable, nullptr, nullptr,
                                         &err)) {
    std::fprintf(stderr, "watcher: %s\n", err->message);
    return 1;
  }
  // Created before the name is requested, because Lost quits this loop.
  g.loop = g_main_loop_new(nullptr, FALSE);
  // The name is claimed only once the object answers, so whoever sees the name can use it.
  g_bus_own_name_on_connection(g.bus, kInterface, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, Acquired, Lost,
                               nullptr, nullptr);
  // Ends when Lost quits the loop, for instance because another process already owns the name; the
  // exit status is then still 0.
  g_main_loop_run(g.loop);
  return 0;
}
