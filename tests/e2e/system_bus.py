"""The application outlives its system bus, and takes the bus up again when it comes back.

Launched at login on a private system bus (a dbus-daemon of its own, named by
DBUS_SYSTEM_BUS_ADDRESS, with a stand-in owning org.freedesktop.login1), the application is
connected to it; the bus then ends. The application still runs 12 s later and says so once on
standard error, a later launch hands over to it with status 0, and once a bus runs again at the
same address the application connects to it on its own (the bus's GetConnectionUnixProcessID
names its process). Its pages go on as they were: the engine's own processes, which watch
NetworkManager and UPower on a desktop (the stand-in owns those names too), outlive the bus as
well, and the main page answers. SIGTERM then ends it as Quit does, with status 0.

Called by drive_app.py with that module (`m`); run alone with
`python3 tests/e2e/system_bus.py EXE` on a virtual display (scripts/virtual-desktop.sh).
With `/usr/bin/python3 tests/e2e/system_bus.py stand-in ADDRESS` it is the stand-in: it owns
org.freedesktop.login1, NetworkManager and UPower on that bus, says "owned", and lasts until its standard input closes.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the D-Bus bindings
LOGIND = "org.freedesktop.login1"
# On a desktop these are on the system bus too, and the engine's own processes watch them.
NETWORK_MANAGER = "org.freedesktop.NetworkManager"
UPOWER = "org.freedesktop.UPower"
STILL_RUNS_S = 12
# The application tries a bus that went away again about every quarter of a minute.
RECONNECT_S = 45

CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "private-bus.conf")


class PrivateBus:
    """A dbus-daemon on a fixed socket path, with a stand-in for logind; start() and stop() again."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        self.config = os.path.join(folder, "system.conf")
        with open(CONFIG) as template, open(self.config, "w") as f:
            f.write(template.read().replace("@LISTEN@", self.address))
        self.daemon = self.stand_in = None

    def start(self):
        self.daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + self.config, "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                       start_new_session=True)
        if not self.daemon.stdout.readline().strip():
            return False
        self.stand_in = subprocess.Popen([SYSTEM_PYTHON, os.path.abspath(__file__), "stand-in", self.address],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                         start_new_session=True)
        return self.stand_in.stdout.readline().strip() == "owned"

    def stop(self):
        for proc in (self.stand_in, self.daemon):
            if proc and proc.poll() is None:
                if proc.stdin:
                    proc.stdin.close()
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.daemon = self.stand_in = None

    def _call(self, method, *args):
        out = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus." + method, *args],
                             capture_output=True, text=True, timeout=10)
        return out.stdout if out.returncode == 0 else None

    def processes(self):
        """The process ids of the connections on the bus now."""
        names = re.findall(r'string "(:[^"]+)"', self._call("ListNames") or "")
        pids = set()
        for name in names:
            reply = self._call("GetConnectionUnixProcessID", "string:" + name)
            found = re.search(r"uint32 (\d+)", reply or "")
            if found:
                pids.add(int(found.group(1)))
        return pids


def stand_in(address):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    class NetworkManager(dbus.service.Object):
        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return {"Connectivity": dbus.UInt32(4), "State": dbus.UInt32(70), "Metered": dbus.UInt32(0),
                    "PrimaryConnection": dbus.ObjectPath("/")}

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.GetAll(interface)[name]

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    for name in (LOGIND, NETWORK_MANAGER, UPOWER):
        if bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            print("not owned", flush=True)
            return 1
    NetworkManager(bus, "/org/freedesktop/NetworkManager")
    print("owned", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      lambda *_: bool(os.read(sys.stdin.fileno(), 4096)) or loop.quit())
    loop.run()
    return 0


def run(m, env, root, started):
    check = m.check
    folder = tempfile.mkdtemp(prefix="bus-", dir=root)
    bus = PrivateBus(folder)
    try:
        if not check(bus.start(), "system bus: a private system bus runs with a stand-in for logind"):
            return
        app_env = dict(env, XDG_DATA_HOME=os.path.join(folder, "data"), DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        inspector = m.free_port()
        app = m.App(app_env, ["--autostart"], inspector_port=inspector)
        started.append(app)
        if not check(bool(m.wait_until(lambda: app.proc.pid in bus.processes(), 20)),
                     "system bus: the application connects to the system bus (%r)" % app.output()[-400:]):
            return
        driver_proc, driver, ok = m.open_driver(inspector)
        try:
            check(ok and m.page_ready(driver), "system bus: the hidden main page has loaded")
        finally:
            driver.stop()
            m.end_process(driver_proc)
        bus.stop()
        ended = time.monotonic()
        m.wait_until(lambda: app.proc.poll() is not None, STILL_RUNS_S)
        if not check(app.proc.poll() is None and time.monotonic() - ended >= STILL_RUNS_S,
                     "system bus: the application still runs %d s after its system bus ended (status %s): %r"
                     % (STILL_RUNS_S, app.proc.poll(), app.output()[-400:])):
            return
        said = [line for line in app.output().splitlines() if "system bus" in line]
        check(len(said) == 1 and "wake-ups" in said[0], "system bus: the loss is said once on standard error: %r" % said)
        # The engine's own processes went on too: no page had to load again.
        check("web process" not in app.output(), "system bus: every page goes on as it was: %r" % app.output()[-400:])

        second = m.App(app_env)
        started.append(second)
        check(second.wait(20) == 0 and app.proc.poll() is None,
              "system bus: a later launch hands over with status 0 (%s): %r" % (second.proc.poll(), second.output()))
        second_shown = m.wait_until(lambda: (m.x_window("Tovarindle") or (False,))[0], 10)
        check(bool(second_shown), "system bus: the handed-over launch shows the main window")
        driver_proc, driver, ok = m.open_driver(inspector)
        try:
            answer = driver.execute_async(m.INVOKE, ["get_dashboard_snapshot", {}]) if ok and m.page_ready(driver) else None
            check(bool((answer or {}).get("ok")), "system bus: the main page still answers (%s): %r"
                  % (str(answer)[:120], app.output()[-400:]))
        finally:
            driver.stop()
            m.end_process(driver_proc)

        if not check(bus.start(), "system bus: a system bus runs again at the same address"):
            return
        back = time.monotonic()
        check(bool(m.wait_until(lambda: app.proc.pid in bus.processes(), RECONNECT_S, step=0.5)),
              "system bus: the application connects to the new bus on its own within %d s (after %.1f s): %r"
              % (RECONNECT_S, time.monotonic() - back, app.output()[-400:]))
        app.proc.send_signal(signal.SIGTERM)
        check(app.wait(10) == 0, "system bus: the application then ends as Quit does, with status 0 (%s)" % app.proc.poll())
    finally:
        bus.stop()


if __name__ == "__main__":
    if sys.argv[1] == "stand-in":
        sys.exit(stand_in(sys.argv[2]))

    import drive_app as m

    sys.exit(m.run_alone("system bus", lambda root, env, started: run(m, env, root, started)))
