#!/usr/bin/env python3
"""Drives the real application through WebKitWebDriver on the current X display.

Needs a test build (TOVARINDLE_TEST_AUTOMATION=ON). Every process it starts is ended
before it returns; every wait is bounded.
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
from checklist import check, failures, setting  # noqa: E402
import character_road  # noqa: E402
import damaged_characters  # noqa: E402
import first_show  # noqa: E402
import hostile_messages  # noqa: E402
import launch_races  # noqa: E402
import memory_soak  # noqa: E402
import onboarding_fit  # noqa: E402
import one_writer  # noqa: E402
import page_zone  # noqa: E402
import panel_frames  # noqa: E402
import settings_typing  # noqa: E402
import system_bus  # noqa: E402
import text_scale  # noqa: E402
import tray_road  # noqa: E402
import update_road  # noqa: E402

EXE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import panel_pixels as pixels  # noqa: E402

IDENTIFIER = setting("TOVARINDLE_IDENTIFIER")
MARGIN = 24


def _held_port():
    """A port of 127.0.0.1 that this run holds without listening on it: connections are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


_CLOSED = _held_port()
# Every launch of the run asks these unless its part serves its own: nothing leaves the machine.
ON_THIS_MACHINE = {
    "TOVARINDLE_TEST_UPDATE_FEED": "https://127.0.0.1:%d/updates/e2e/latest.json" % _CLOSED.getsockname()[1],
    "TOVARINDLE_TEST_CHARACTER_SERVICE_URL": "https://127.0.0.1:%d" % _CLOSED.getsockname()[1],
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=20):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"null")

    def start(self):
        reply = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
        value = (reply or {}).get("value") or {}
        self.session = value.get("sessionId")
        return self.session is not None, reply

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def execute_async(self, script, args=()):
        reply = self.call("POST", self.s("/execute/async"), {"script": script, "args": list(args)})
        return (reply or {}).get("value")

    def execute(self, script, args=()):
        reply = self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})
        return (reply or {}).get("value")

    def stop(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""), timeout=5)
            except Exception:
                pass
            self.session = None


READY = "return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__"


def page_ready(driver, timeout=30):
    """Whether the driven page has loaded, with the bridge."""
    return wait_until(lambda: driver.execute(READY) is True, timeout, step=0.1) is True


def page_state(driver):
    """The driven page's address and load state, for a report."""
    return driver.execute("return [location.href, document.readyState, !!window.__TOVARINDLE_BRIDGE__];")


INVOKE = """
const [name, args, done] = arguments;
const started = performance.now();
window.__TOVARINDLE_BRIDGE__.invoke(name, args).then(
  v => done({ok: true, value: v, ms: performance.now() - started}),
  e => done({ok: false, error: e, ms: performance.now() - started}));
"""


def x_window(title):
    """(viewable, x, y, width, height) of the top-level window with exactly that title."""
    out = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True, timeout=10).stdout
    if not out:
        return None
    def num(label):
        m = re.search(label + r":\s+(-?\d+)", out)
        return int(m.group(1)) if m else None
    return ("IsViewable" in out, num("Absolute upper-left X"), num("Absolute upper-left Y"),
            num("Width"), num("Height"))


def work_area():
    out = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], capture_output=True, text=True, timeout=10).stdout
    nums = [int(n) for n in re.findall(r"-?\d+", out.split("=", 1)[-1])] if "=" in out else []
    if len(nums) >= 4:
        return nums[:4]
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=10).stdout
    w = int(re.search(r"Width:\s+(\d+)", out).group(1))
    h = int(re.search(r"Height:\s+(\d+)", out).group(1))
    return [0, 0, w, h]


class App:
    def __init__(self, env, args=(), inspector_port=None, exe=None):
        env = dict(ON_THIS_MACHINE, **env)
        if inspector_port:
            env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:%d" % inspector_port
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([exe or EXE, *args], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            if self.wait(5) is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        else:
            # The web and network processes share the group; none may outlive the test.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def start_host(items):
    """A status-notifier watcher with a host that lists the items registering with it in `items`.
    It lasts until end_process() or until this run ends, whichever comes first."""
    open(items, "w").close()
    host = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "tray_host.py"), items], stdin=subprocess.PIPE,
                            start_new_session=True)
    wait_until(lambda: subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.kde.StatusNotifierWatcher"],
        capture_output=True, text=True).stdout.strip().endswith("true"), 10)
    return host


def end_process(proc):
    if proc and proc.stdin:
        proc.stdin.close()
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def open_driver(inspector):
    """(WebDriver process, session) on the application whose inspector listens on `inspector`."""
    port = free_port()
    proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port, "--target=127.0.0.1:%d" % inspector],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    driver = Driver(port)
    return proc, driver, wait_until(lambda: _try_session(driver), 30, step=0.25)


def click_menu(items, label):
    bus_name, path = open(items).read().splitlines()[-1].split()
    return subprocess.run(["/usr/bin/python3", os.path.join(HERE, "tray_host.py"), "click", bus_name, path, label],
                          capture_output=True, text=True, timeout=20)


def without_a_status_area(env, root, started):
    """No status-notifier watcher on the bus: the application stays, says how to open it, and
    shows its item once a host comes."""
    inspector = free_port()
    app = App(env, ["--autostart"], inspector_port=inspector)
    started.append(app)
    data = os.path.join(root, "data", IDENTIFIER)
    check(wait_until(lambda: os.path.isfile(os.path.join(data, "scheduler.json")), 20),
          "no host: start-up writes the stores")
    time.sleep(2.0)
    check(app.proc.poll() is None, "no host: the application keeps running")
    info = x_window("Tovarindle")
    check(info is None or not info[0], "no host: launched at login, the main window stays hidden")
    second = App(env)
    started.append(second)
    check(second.wait(20) == 0, "no host: a second launch exits with status 0")
    check(wait_until(lambda: (x_window("Tovarindle") or (False,))[0], 10), "no host: a second launch shows the main window")

    driver_proc, driver, ok = open_driver(inspector)
    try:
        if not check(bool(ok), "no host: WebDriver session on the running application"):
            return
        wait_until(lambda: driver.execute("return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__"),
                   15, step=0.1)
        answer = driver.execute_async(INVOKE, ["get_dashboard_snapshot", {}])
        warning = ((answer or {}).get("value") or {}).get("warning") or ""
        lines = [line for line in warning.splitlines() if "no status-bar area" in line]
        check(len(lines) == 1 and "applications menu" in lines[0],
              "no host: the snapshot carries one warning on the missing status-bar area: %r" % warning)
        shown = wait_until(lambda: driver.execute(
            "return [...document.querySelectorAll('[role=alert]')].filter(e => e.textContent.includes('no status-bar area')).length"),
            10, step=0.2)
        check(shown == 1, "no host: the main window shows that warning once (%s)" % shown)

        # Launch at login names the executable that runs (the installed one in this run).
        entry = os.path.join(root, "config", "autostart", "Tovarindle.desktop")
        enabled = driver.execute_async(INVOKE, ["set_launch_at_login", {"enabled": True}])
        text = open(entry).read() if os.path.isfile(entry) else ""
        check((enabled or {}).get("ok") and ('\nExec="%s" "--autostart"\n' % os.path.realpath(EXE)) in text,
              "launch at login: the autostart entry starts %s --autostart (%r)" % (os.path.realpath(EXE), text))
        disabled = driver.execute_async(INVOKE, ["set_launch_at_login", {"enabled": False}])
        check((disabled or {}).get("ok") and not os.path.exists(entry), "launch at login: disabling removes the entry")

        # A host that comes later gets the item, with its menu (tests/e2e/tray_road.py).
        tray_road.status_area_comes_and_goes(sys.modules[__name__], driver, root, app)
    finally:
        driver.stop()
        end_process(driver_proc)
        app.end()


def stayed_on_this_machine(started):
    """No launch of the run named a built-in internet address (its update check says which
    feed it asked when that fails, as it does for a closed port)."""
    hosts = {urllib.parse.urlsplit(setting(name)).hostname
             for name in ("TOVARINDLE_UPDATE_ENDPOINT", "TOVARINDLE_CHARACTER_SERVICE_URL")}
    named = sorted({h for a in started for h in hosts if h in a.output()})
    check(started and not named, "no launch of the %d in this run asked a built-in address (%s)" % (len(started), named))


def fresh_root(prefix):
    """A temporary folder with the user's folders below it, and the environment naming them."""
    root = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ)
    env.update(HOME=root + "/home", XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
               XDG_CACHE_HOME=root + "/cache")
    for d in ("home", "data", "config", "cache"):
        os.makedirs(os.path.join(root, d))
    return root, env


def run_alone(title, body, host=False):
    """One part of the run on its own (`python3 tests/e2e/<part>.py EXE`): body(root, env,
    started[, items]) with fresh folders, and a status-notifier host when asked; every process
    it starts is ended. Returns the exit status."""
    root, env = fresh_root("tovarindle-%s-" % title.replace(" ", "-"))
    started = []
    items = os.path.join(root, "tray-items")
    watcher = start_host(items) if host else None
    try:
        body(root, env, started, *([items] if host else []))
        stayed_on_this_machine(started)
    finally:
        if failures and started:
            print("--- output of the last launch:\n" + started[-1].output()[-20000:])
        for a in started:
            a.end()
        end_process(watcher)
        shutil.rmtree(root, ignore_errors=True)
    print("%s: %d failure(s)" % (title, len(failures)))
    return 1 if failures else 0


def main():
    root, env = fresh_root("tovarindle-e2e-")
    started = []
    driver_proc = None
    driver = None
    host = None
    items = os.path.join(root, "tray-items")
    try:
        # 0. A desktop without a status-bar area.
        without_a_status_area(env, root, started)
        # 0b. There, the first run's onboarding fits the window under the warning, and the first show
        # puts the focus on the heading (tests/e2e/onboarding_fit.py).
        onboarding_fit.run(sys.modules[__name__], env, root, started)

        # A status-notifier host, so the status-bar item registers and its menu can be clicked.
        host = start_host(items)
        # The main window's first show, watched from the X root window (tests/e2e/first_show.py).
        first_show.run(sys.modules[__name__], env, root, started)
        # 1. Launched at login: the main window stays hidden.
        hidden = App(env, ["--autostart"])
        started.append(hidden)
        data = os.path.join(root, "data", IDENTIFIER)
        check(wait_until(lambda: os.path.isfile(os.path.join(data, "scheduler.json")), 20),
              "autostart: start-up writes the stores")
        check(os.path.isdir(data) and (os.stat(data).st_mode & 0o777) == 0o700, "the data directory is private (0700)")
        time.sleep(2.0)
        info = x_window("Tovarindle")
        check(hidden.proc.poll() is None, "autostart: the application keeps running")
        check(info is None or not info[0], "autostart: the main window stays hidden")

        # 2. A second launch shows the first instance's window and exits.
        second = App(env)
        started.append(second)
        check(second.wait(20) == 0, "second launch exits with status 0")
        check(wait_until(lambda: (x_window("Tovarindle") or (False,))[0], 10), "second launch shows the main window")
        hidden.end()
        check(hidden.wait(10) is not None, "first instance ends on SIGTERM")

        # 3. A normal start under WebDriver: page ready, a command answers, preview, quit.
        inspector = free_port()
        app = App(env, [], inspector_port=inspector)
        started.append(app)
        driver_proc, driver, ok = open_driver(inspector)
        if not check(bool(ok), "WebDriver session on the running application"):
            print(app.output())
            return 1
        check(wait_until(lambda: (x_window("Tovarindle") or (False,))[0], 10), "normal start shows the main window")
        url = driver.call("GET", driver.s("/url")).get("value")
        check(isinstance(url, str) and url.startswith("app://localhost/"), "main page served from the app origin (%s)" % url)
        ready = wait_until(lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__"), 15, step=0.1)
        check(ready is True, "main page loaded with the bridge")
        answer = driver.execute_async(INVOKE, ["get_dashboard_snapshot", {}])
        check(isinstance(answer, dict) and answer.get("ok") and "settings" in (answer.get("value") or {}),
              "main page invokes get_dashboard_snapshot: %s" % str(answer)[:120])
        refused = driver.execute_async(INVOKE, ["no_such_command", {}])
        check(isinstance(refused, dict) and refused.get("error") in (
            "Command no_such_command not found", "Command no_such_command not allowed by ACL"),
              "an unknown command is refused with its text: %s" % str(refused)[:120])
        # Raw messages of a hostile script on the native channel (tests/e2e/hostile_messages.py).
        hostile_messages.run(sys.modules[__name__], driver, app)

        check_main_screenshot(driver)
        check_panel_pixels(driver)

        # Quit from the page: the process ends with status 0.
        # Quit from the status-bar menu: the process ends with status 0.
        registered = wait_until(lambda: len(open(items).read().splitlines()) >= 2, 10)
        check(bool(registered), "both running instances registered a status-bar item")
        clicked = click_menu(items, "Quit")
        check(clicked.returncode == 0, "the status-bar menu has Quit (%s%s)" % (clicked.stdout.strip(), clicked.stderr.strip()))
        status = app.wait(15)
        check(status == 0, "Quit ends the process with status 0 (got %s)" % status)

        # 3b. Every frame of whole reminders, read from the screen (tests/e2e/panel_frames.py).
        panel_frames.run(sys.modules[__name__], env, started)

        # 4. A custom character from a placed draft to the reminder (tests/e2e/character_road.py).
        character_road.run(sys.modules[__name__], env, root, started)

        # 4b. Times typed into onboarding and Settings with real keys (tests/e2e/settings_typing.py).
        settings_typing.run(sys.modules[__name__], env, root, started)

        # 4c. Damaged character records: the Character view still lists and chooses (tests/e2e/damaged_characters.py).
        damaged_characters.run(sys.modules[__name__], env, root, started)

        # 4d. One writer per data folder, and start-up failures on screen (tests/e2e/one_writer.py).
        one_writer.run(sys.modules[__name__], env, root, started)

        # 4e. The windows at the desktop's larger text sizes (tests/e2e/text_scale.py).
        text_scale.run(sys.modules[__name__], env, root, started)

        # 4f. The main process's memory over many dashboard events with a long log (tests/e2e/memory_soak.py).
        memory_soak.run(sys.modules[__name__], env, root, started)

        # 4g. The page keeps the zone of a TZ given as a path or a rule (tests/e2e/page_zone.py).
        page_zone.run(sys.modules[__name__], env, root, started)

        # 4g2. The application outlives its system bus and takes it up again (tests/e2e/system_bus.py).
        system_bus.run(sys.modules[__name__], env, root, started)

        # 4h. Launches racing a start and a Quit, and a squatted shared folder (tests/e2e/launch_races.py).
        launch_races.run(sys.modules[__name__], env, root, started, items)

        # 5. The update road, on a copy of the executable (tests/e2e/update_road.py).
        update_road.run(sys.modules[__name__], env, root, started, items)
        stayed_on_this_machine(started)
    finally:
        if failures and started:
            print("--- output of the driven application:\n" + started[-1].output()[-60000:])
        if driver:
            driver.stop()
        end_process(driver_proc)
        for a in started:
            a.end()
        end_process(host)
        shutil.rmtree(root, ignore_errors=True)
    print("e2e: %d failure(s)" % len(failures))
    return 1 if failures else 0


NUDGE = """
// The main page renders in software, where WebKit sends a screenshot with the page's next
// paint; an idle page has none coming, so give it one that changes no pixel.
setTimeout(() => {
  const dot = document.createElement('div');
  Object.assign(dot.style, {position: 'fixed', left: '0', top: '0', width: '1px', height: '1px'});
  document.body.append(dot);
  requestAnimationFrame(() => requestAnimationFrame(() => dot.remove()));
}, 300);
return true;
"""


def check_main_screenshot(driver):
    driver.execute(NUDGE)
    reply = driver.call("GET", driver.s("/screenshot"), timeout=30)
    png = (reply or {}).get("value")
    ok = isinstance(png, str) and base64.b64decode(png)[:8] == b"\x89PNG\r\n\x1a\n"
    check(ok, "WebDriver takes a screenshot of the main page (%d bytes)" % (len(png) if isinstance(png, str) else 0))


def panel_state(xid_text):
    out = subprocess.run(["xprop", "-id", xid_text, "_NET_WM_STATE", "_NET_WM_DESKTOP", "WM_HINTS"],
                         capture_output=True, text=True, timeout=10).stdout
    return out


def x_window_id(title):
    out = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"Window id: (0x[0-9a-f]+)", out)
    return m.group(1) if m else None


def check_panel_pixels(driver):
    """Two previews, the first without a compositor (an opaque card), the second with one
    (transparent): in walkingIn, squatting, idle and walkingOut the panel's screen area shows
    exactly the page, over the desktop when transparent; the panel is sticky, above, unfocused."""
    wx, wy, ww, wh = work_area()
    rect = (wx + ww - MARGIN - 288, wy + wh - MARGIN - 184, 288, 184)
    main_handle = driver.call("GET", driver.s("/window")).get("value")
    backdrop = pixels.Backdrop((rect[0] - 40, rect[1] - 40, rect[2] + 40, rect[3] + 40))
    screen = pixels.Screen()
    compositor = None
    try:
        if not check(backdrop.shown, "a patterned backdrop is on screen under the panel's corner"):
            return
        desktop = screen.capture(rect)
        for transparent in (False, True):
            mode = "with a compositor" if transparent else "without a compositor"
            if transparent:
                compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                              start_new_session=True)
                if not check(wait_until(screen.composited, 10), "xcompmgr runs as the compositor"):
                    return
            driver.call("POST", driver.s("/window"), {"handle": main_handle})
            preview = driver.execute_async(INVOKE, ["play_reminder_preview", {}])
            check(isinstance(preview, dict) and preview.get("ok"),
                  "play_reminder_preview answers (%s): %s" % (mode, str(preview)[:160]))
            panel = wait_until(lambda: (lambda w: w if w and w[0] else None)(x_window("Tovarindle Reminder")), 10)
            if not check(panel is not None, "the preview shows the reminder panel (%s)" % mode):
                return
            _, x, y, w, h = panel
            check((x, y, w, h) == rect, "the panel sits at the bottom-right of the work area (%d,%d %dx%d, want %s)"
                  % (x, y, w, h, rect))
            xid = x_window_id("Tovarindle Reminder")
            depth = re.search(r"Depth:\s+(\d+)", subprocess.run(["xwininfo", "-id", xid], capture_output=True,
                                                                text=True, timeout=10).stdout)
            check(depth and depth.group(1) == ("32" if transparent else "24"),
                  "the panel's visual has %s (%s)" % ("an alpha channel" if transparent else "no alpha channel", mode))
            state = panel_state(xid)
            check("_NET_WM_STATE_ABOVE" in state and ("_NET_WM_STATE_STICKY" in state or
                                                      "_NET_WM_DESKTOP(CARDINAL) = 4294967295" in state),
                  "the panel is above the other windows and on every workspace (%s): %s" % (mode, " ".join(state.split())))
            check("input or input focus: False" in state and x_active_window() != int(xid, 16),
                  "the panel does not take the focus (%s)" % mode)

            handles = driver.call("GET", driver.s("/window/handles")).get("value") or []
            others = [hnd for hnd in handles if hnd != main_handle]
            if not check(len(others) == 1, "WebDriver sees the panel's page (%s)" % handles):
                return
            driver.call("POST", driver.s("/window"), {"handle": others[0]})
            for phase in ("walkingIn", "squatting", "idle", "walkingOut"):
                if phase == "walkingOut":
                    clicked = driver.execute(
                        "const b = document.querySelector(\"button[aria-label='Dismiss reminder']\");"
                        "if (!b || b.disabled) return false; b.click(); return true;")
                    check(clicked is True, "Dismiss answers the preview (%s)" % mode)
                result = None
                end = time.monotonic() + 20
                while result is None and time.monotonic() < end:
                    if driver.execute(pixels.PHASE) == phase:
                        result = pixels.sample(driver, screen, rect, desktop, phase, transparent)
                    else:
                        time.sleep(0.02)
                ok, text = result if result else (
                    False, "the phase never held still long enough (%s)" % "; ".join(pixels.missed[-3:]))
                del pixels.missed[:]
                check(ok, "%s %s: the screen shows the page: %s" % (phase, mode, text))
            check(wait_until(lambda: not (x_window("Tovarindle Reminder") or (False,))[0], 10),
                  "the panel hides after the walk-out (%s)" % mode)
            # Without a compositor the windows beneath repaint on their own exposure, later on a busy machine.
            restored = wait_until(lambda: screen.capture(rect) == desktop, 5, step=0.1)
            check(restored, "the desktop is unchanged once the panel has gone (%s)" % mode)
    finally:
        driver.call("POST", driver.s("/window"), {"handle": main_handle})
        if compositor:
            compositor.terminate()
            compositor.wait(10)
        screen.close()
        backdrop.close()


def x_active_window():
    out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"# (0x[0-9a-f]+)", out)
    return int(m.group(1), 16) if m else 0


def _try_session(driver):
    try:
        ok, _ = driver.start()
        return ok
    except Exception:
        return False


if __name__ == "__main__":
    sys.exit(main())
