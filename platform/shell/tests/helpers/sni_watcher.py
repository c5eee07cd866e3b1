#!/usr/bin/python3
"""Stand-in for a desktop's tray host, over GDBus.

  sni_watcher.py serve                 owns org.kde.StatusNotifierWatcher with a registered host and
                                       prints one JSON line per registered item: {"service", "path"}
  sni_watcher.py layout SERVICE PATH   prints the item's menu as JSON: [{"id", "label", "type"}]
  sni_watcher.py click SERVICE PATH LABEL   sends the menu's "clicked" event to the item labelled LABEL
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def serve():
    items = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            service, item_path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            items.append(service + item_path)
            print(json.dumps({"service": service, "path": item_path}), flush=True)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (service + item_path,)))
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_bus(conn, name):
        conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)

    def on_name(conn, name):
        print(json.dumps({"ready": name}), flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *a: sys.exit(3))
    GLib.MainLoop().run()


def menu_of(service, path):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    menu = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), GLib.VariantType("(v)"),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    layout = bus.call_sync(service, menu, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None).unpack()
    entries = []
    for child in layout[1][2]:
        item_id, props, _ = child
        entries.append({"id": item_id, "label": props.get("label", ""), "type": props.get("type", "standard"),
                        "visible": props.get("visible", True)})
    return bus, menu, entries


def main():
    if sys.argv[1] == "serve":
        serve()
    elif sys.argv[1] == "layout":
        print(json.dumps(menu_of(sys.argv[2], sys.argv[3])[2]))
    elif sys.argv[1] == "click":
        bus, menu, entries = menu_of(sys.argv[2], sys.argv[3])
        item = next(e for e in entries if e["label"] == sys.argv[4])
        bus.call_sync(sys.argv[2], menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("s", ""), 0)), None,
                      Gio.DBusCallFlags.NONE, 5000, None)


if __name__ == "__main__":
    main()
