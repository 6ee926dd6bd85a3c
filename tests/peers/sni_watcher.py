#!/usr/bin/python3
"""A StatusNotifierWatcher on the session bus named by DBUS_SESSION_BUS_ADDRESS.

Owns org.kde.StatusNotifierWatcher, says a host is present, and for every item that
registers prints one line "registered <bus name> <object path>", then the item's
"Id", "Title", "Status" and "IconName" properties as "property <name> <value>" lines and
its menu's top-level labels as "menu <label>" lines. Prints "ready" once it owns the name.
"""
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""

items = []


def say(line):
    print(line, flush=True)


def describe(conn, name, path):
    say(f"registered {name} {path}")
    for prop in ("Id", "Title", "Status", "IconName", "Menu"):
        try:
            reply = conn.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
            value = reply.unpack()[0]
            say(f"property {prop} {value}")
            if prop == "Menu":
                layout = conn.call_sync(name, value, "com.canonical.dbusmenu", "GetLayout",
                                        GLib.Variant("(iias)", (0, 1, ["label"])),
                                        None, Gio.DBusCallFlags.NONE, 5000, None)
                for child in layout.unpack()[1][2]:
                    say(f"menu {child[1].get('label', '')}")
        except GLib.Error as error:
            say(f"error {prop} {error.message}")


def on_call(conn, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        # An item names either its bus name or (as Ayatana does) its object path.
        name, item_path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        items.append(f"{name}{item_path}")
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (items[-1],)))
        GLib.idle_add(lambda: describe(conn, name, item_path) and False)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, interface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def main():
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    owned = Gio.bus_own_name_on_connection(conn, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                           lambda *_: say("ready"), lambda *_: (say("lost"), sys.exit(1)))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
