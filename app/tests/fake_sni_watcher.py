#!/usr/bin/python3
"""A stand-in StatusNotifierWatcher and host for the status-bar tests.

Owns org.kde.StatusNotifierWatcher on the session bus and reports on standard output, one JSON
object a line. Reads commands on standard input, one a line, each answered by one line:

  props SERVICE           all org.kde.StatusNotifierItem properties of the item
  call SERVICE METHOD     Activate, SecondaryActivate, ContextMenu (at 0,0) or Scroll
  layout SERVICE          com.canonical.dbusmenu.GetLayout(0, -1, []) of the item's menu
  click SERVICE ID        com.canonical.dbusmenu.Event(ID, "clicked", 0, 0)

End of input ends the program. Needs Debian's python3 with python3-dbus and python3-gi.
"""

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def say(**fields):
    print(json.dumps(fields), flush=True)


def plain(value):
    """D-Bus values as JSON values; byte arrays become hex text."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(int(b) for b in value).hex()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, str):
        return str(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if str(service) not in self.items:
            self.items.append(str(service))
        self.StatusNotifierItemRegistered(service)
        say(event="registered", service=str(service), sender=str(sender))

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != WATCHER:
            return {}
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def run_command(bus, line):
    words = line.split()
    if not words:
        return
    command, service, rest = words[0], words[1] if len(words) > 1 else "", words[2:]
    item = bus.get_object(service, ITEM_PATH, introspect=False)
    if command == "props":
        props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE, byte_arrays=True)
        say(event="props", service=service, props=plain(props))
    elif command == "call":
        method = rest[0]
        if method == "Scroll":
            item.Scroll(dbus.Int32(1), "vertical", dbus_interface=ITEM)
        else:
            item.get_dbus_method(method, ITEM)(dbus.Int32(0), dbus.Int32(0))
        say(event="called", method=method)
    elif command == "layout":
        path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = bus.get_object(service, path, introspect=False)
        revision, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], "s"),
                                          dbus_interface=MENU)
        say(event="layout", revision=int(revision), layout=plain(layout))
    elif command == "click":
        path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = bus.get_object(service, path, introspect=False)
        menu_id = int(rest[0])
        menu.Event(dbus.Int32(menu_id), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(0), dbus_interface=MENU)
        say(event="clicked", id=menu_id)
    else:
        say(event="error", text="unknown command " + command)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # Held in a local: dbus.service.Object keeps its own state in self._name.
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher = Watcher(bus)
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        try:
            run_command(bus, line)
        except (dbus.DBusException, IndexError, ValueError) as e:
            say(event="error", text=str(e))
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
    say(event="ready", name=WATCHER)
    loop.run()
    del watcher, name


if __name__ == "__main__":
    main()
