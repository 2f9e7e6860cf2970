#!/usr/bin/python3
"""A StatusNotifierWatcher of the tests' own, and a host's view of an item.

  fake_watcher.py serve [--log FILE]
      Owns org.kde.StatusNotifierWatcher on the session bus and runs until
      killed. Prints (to FILE, else stdout) "ready" once the name is owned,
      "registered SERVICE" for each RegisterStatusNotifierItem and
      "unregistered SERVICE" when a registered item leaves the bus.
  fake_watcher.py items
      The items the running watcher holds, one per line.
  fake_watcher.py props [--item SERVICE]
      The item's properties as one JSON object (byte arrays as lists).
  fake_watcher.py layout [--item SERVICE]
      The item's menu (com.canonical.dbusmenu GetLayout) as a JSON list of
      the top-level entries, top to bottom, each with its id and properties.
  fake_watcher.py click [--item SERVICE] LABEL|ID
      Sends the dbusmenu event "clicked" to the entry with that label or id.
  fake_watcher.py call [--item SERVICE] METHOD
      Calls Activate, ContextMenu or SecondaryActivate (at 0,0) or Scroll.

SERVICE is a bus name, optionally followed by an object path
("org.kde.StatusNotifierItem-1-1/StatusNotifierItem"); without it, the first
item the running watcher holds.
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
<property name='RegisteredStatusNotifierItems' type='as' access='read'/>
<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
<property name='ProtocolVersion' type='i' access='read'/>
<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
<signal name='StatusNotifierHostRegistered'/>
</interface></node>"""


def serve(log_path):
    out = open(log_path, "a", buffering=1) if log_path else sys.stdout
    items = {}  # "service/path" -> bus name watched

    def say(line):
        out.write(line + "\n")
        out.flush()

    def on_call(conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            service, obj = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            key = service + obj

            def vanished(_c, _n):
                if key in items:
                    Gio.bus_unwatch_name(items.pop(key))
                    say("unregistered " + key)
                    conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER,
                                     "StatusNotifierItemUnregistered", GLib.Variant("(s)", (key,)))

            if key not in items:
                items[key] = Gio.bus_watch_name_on_connection(
                    conn, service, Gio.BusNameWatcherFlags.NONE, None, vanished)
            say("registered " + key)
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER,
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (key,)))
        inv.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)

    loop = GLib.MainLoop()

    def lost(_c, _n):
        say("lost")
        loop.quit()

    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda c, n: say("ready"), lost)
    loop.run()


def call(bus, name, path, iface, method, args=None, reply=None):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def registered(bus):
    v = call(bus, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
             GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")
    return v.unpack()[0]


def split_service(bus, args):
    """(name, path, remaining args) from an optional leading "--item SERVICE"."""
    if len(args) >= 2 and args[0] == "--item":
        service, rest = args[1], args[2:]
    else:
        items = registered(bus)
        if not items:
            sys.exit("no item is registered")
        service, rest = items[0], args
    slash = service.find("/")
    if slash < 0:
        return service, "/StatusNotifierItem", rest
    return service[:slash], service[slash:], rest


def plain(value):
    """A GVariant's value for JSON: byte arrays as lists of numbers."""
    if isinstance(value, bytes):
        return list(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def props(bus, name, path):
    v = call(bus, name, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM,)),
             "(a{sv})")
    return plain(v.unpack()[0])


def menu_path(bus, name, path):
    v = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (ITEM, "Menu")),
             "(v)")
    return v.unpack()[0]


def layout(bus, name, path):
    mpath = menu_path(bus, name, path)
    v = call(bus, name, mpath, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    _revision, (_root, _props, children) = v.unpack()
    out = []
    for child in children:
        cid, cprops, _sub = child
        entry = {"id": cid}
        entry.update(plain(cprops))
        out.append(entry)
    return out


def main(argv):
    if not argv:
        sys.exit(__doc__)
    cmd, args = argv[0], argv[1:]
    if cmd == "serve":
        log = args[1] if len(args) >= 2 and args[0] == "--log" else None
        serve(log)
        return
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    if cmd == "items":
        for item in registered(bus):
            print(item)
        return
    name, path, rest = split_service(bus, args)
    if cmd == "props":
        print(json.dumps(props(bus, name, path), ensure_ascii=False))
    elif cmd == "layout":
        print(json.dumps(layout(bus, name, path), ensure_ascii=False))
    elif cmd == "click":
        target = rest[0]
        ids = [e["id"] for e in layout(bus, name, path) if str(e["id"]) == target or e.get("label") == target]
        if not ids:
            sys.exit("no menu entry " + target)
        call(bus, name, menu_path(bus, name, path), MENU, "Event",
             GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))
    elif cmd == "call":
        method = rest[0]
        args_v = GLib.Variant("(is)", (1, "vertical")) if method == "Scroll" else GLib.Variant("(ii)", (0, 0))
        call(bus, name, path, ITEM, method, args_v)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
