#!/usr/bin/python3
"""A desktop portal of the tests' own with the GlobalShortcuts interface.

  fake_portal.py [--log FILE] [--refuse] [--hold] [--without-shortcuts]
      Owns org.freedesktop.portal.Desktop on the session bus and runs until
      its standard input ends. Prints (to FILE, else stdout) "ready" once the
      name is owned, "session HANDLE" for each CreateSession and
      "bind ID TRIGGER" for each shortcut of a BindShortcuts (TRIGGER is the
      preferred_trigger asked for). With --refuse, BindShortcuts answers with
      the response code 1 (the user said no). With --hold, it answers only
      when told to (as a portal does that asks the user first). With
      --without-shortcuts the portal has no GlobalShortcuts interface.
      Lines on standard input: "activate ID" and "deactivate ID" emit the
      Activated / Deactivated signal for that shortcut of the last session;
      "answer" sends the held answer of the last BindShortcuts.
"""
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.GlobalShortcuts"

# What a portal without global shortcuts still offers at its path.
OTHER_XML = """<node><interface name='org.freedesktop.portal.Settings'>
<method name='ReadAll'><arg type='as' direction='in'/><arg type='a{sa{sv}}' direction='out'/></method>
</interface></node>"""

XML = """<node><interface name='org.freedesktop.portal.GlobalShortcuts'>
<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>
<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>
<method name='ListShortcuts'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>
<arg type='o' direction='out'/></method>
<property name='version' type='u' access='read'/>
<signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>
<signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>
<signal name='ShortcutsChanged'><arg type='o'/><arg type='a(sa{sv})'/></signal>
</interface></node>"""


def main(argv):
    log_path = argv[argv.index("--log") + 1] if "--log" in argv else None
    refuse = "--refuse" in argv
    hold = "--hold" in argv
    out = open(log_path, "a", buffering=1) if log_path else sys.stdout
    state = {"session": None, "held": None}

    def say(line):
        out.write(line + "\n")
        out.flush()

    def sender_part(sender):
        return sender[1:].replace(".", "_")

    def respond(conn, sender, request, code, results):
        # The answer comes after the method's reply, as a real portal's does.
        def emit():
            conn.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                             GLib.Variant("(ua{sv})", (code, results)))
            return False
        GLib.idle_add(emit)

    def on_call(conn, sender, path, iface, method, params, inv):
        if method == "CreateSession":
            (options,) = params.unpack()
            token = options.get("handle_token", "t")
            stoken = options.get("session_handle_token", "s")
            request = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
            session = "%s/session/%s/%s" % (PATH, sender_part(sender), stoken)
            state["session"] = session
            say("session " + session)
            inv.return_value(GLib.Variant("(o)", (request,)))
            respond(conn, sender, request, 0, {"session_handle": GLib.Variant("s", session)})
        elif method == "BindShortcuts":
            session, shortcuts, _parent, options = params.unpack()
            request = "%s/request/%s/%s" % (PATH, sender_part(sender), options.get("handle_token", "t"))
            bound = []
            for sid, props in shortcuts:
                say("bind %s %s" % (sid, props.get("preferred_trigger", "")))
                bound.append((sid, {"description": GLib.Variant("s", props.get("description", "")),
                                    "trigger_description": GLib.Variant("s", "Alt+Space")}))
            inv.return_value(GLib.Variant("(o)", (request,)))
            if refuse:
                answer = (conn, sender, request, 1, {})
            else:
                answer = (conn, sender, request, 0, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
            if hold:
                state["held"] = answer
                say("holding")
            else:
                respond(*answer)
        else:
            inv.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", method)

    def on_get(conn, sender, path, iface, prop):
        return GLib.Variant("u", 1)

    node = Gio.DBusNodeInfo.new_for_xml(OTHER_XML if "--without-shortcuts" in argv else XML)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object(PATH, node.interfaces[0], on_call, on_get, None)
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and words[0] in ("activate", "deactivate") and state["session"]:
            signal = "Activated" if words[0] == "activate" else "Deactivated"
            bus.emit_signal(None, PATH, IFACE, signal,
                            GLib.Variant("(osta{sv})", (state["session"], words[1], int(time.time() * 1000), {})))
            say("sent %s %s" % (signal, words[1]))
        elif words == ["answer"] and state["held"]:
            respond(*state["held"])
            state["held"] = None
            say("answered")
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda c, n: say("ready"), lambda c, n: loop.quit())
    loop.run()


if __name__ == "__main__":
    main(sys.argv[1:])
