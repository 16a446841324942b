#!/usr/bin/python3
"""A minimal status-notifier watcher and host on the session bus, for the end-to-end run.

Items that register are listed in the file given as the first argument (one line each:
bus name and object path). It serves until its standard input closes: the run that started it
holds the other end, so the host lasts exactly as long as that run, however long it takes. With "click BUS PATH LABEL" it instead clicks the menu entry
with that label through the item's dbusmenu ("click-when-told": once a line comes on standard input); with "props BUS PATH" it prints, as JSON, the
item's Title and ToolTip as a host reads them (Get and GetAll; null where there is none).
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.out = out

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append("%s%s" % (name, path))
        with open(self.out, "a") as f:
            f.write("%s %s\n" % (name, path))
        self.StatusNotifierItemRegistered("%s%s" % (name, path))

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


def labels(layout, found):
    item_id, props, children = layout
    if "label" in props:
        found[str(props["label"]).replace("_", "")] = int(item_id)
    for child in children:
        labels(child, found)
    return found


def menu_entries(bus_name, path):
    """The item's dbusmenu and its entries' ids by label."""
    bus = dbus.SessionBus()
    item = bus.get_object(bus_name, path)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(bus_name, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, [])
    return menu, labels(layout, {})


def send_click(menu, entry):
    menu.Event(entry, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))


def click(bus_name, path, label):
    menu, found = menu_entries(bus_name, path)
    if label not in found:
        print("no menu entry %r among %s" % (label, sorted(found)), file=sys.stderr)
        return 1
    send_click(menu, found[label])
    print(" | ".join(sorted(found)))
    return 0


def click_when_told(bus_name, path, label):
    """Gets the entry ready, says "ready", and clicks it once a line comes on standard input."""
    menu, found = menu_entries(bus_name, path)
    print("ready" if label in found else "no menu entry %r" % label, flush=True)
    if label not in found:
        return 1
    sys.stdin.readline()
    send_click(menu, found[label])
    print("sent", flush=True)
    return 0


def props(bus_name, path):
    item = dbus.SessionBus().get_object(bus_name, path)
    iface = "org.kde.StatusNotifierItem"
    found = {}
    for name in ("Title", "ToolTip"):
        try:
            found[name] = item.Get(iface, name, dbus_interface=dbus.PROPERTIES_IFACE)
        except dbus.DBusException:
            found[name] = None
    every = item.GetAll(iface, dbus_interface=dbus.PROPERTIES_IFACE)
    print(json.dumps({"get": found, "all": {k: every.get(k) for k in ("Title", "ToolTip")}}))
    return 0


def ended(loop):
    """The standard input has data or closed: only its end (EOF) ends the host."""
    if not os.read(sys.stdin.fileno(), 4096):
        loop.quit()
        return False
    return True


def main():
    if sys.argv[1] == "click":
        return click(sys.argv[2], sys.argv[3], sys.argv[4])
    if sys.argv[1] == "click-when-told":
        return click_when_told(sys.argv[2], sys.argv[3], sys.argv[4])
    if sys.argv[1] == "props":
        return props(sys.argv[2], sys.argv[3])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus)
    Watcher(bus, sys.argv[1])
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, lambda *_: ended(loop))
    _ = name
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
