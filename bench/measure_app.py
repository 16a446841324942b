#!/usr/bin/env python3
"""Measures the running application: exec to main page ready (its load event) and to the page
drawn in the shown window (past its loading state, two frames after), the page-to-native command
round trip, the idle tree after "--autostart" (PSS, CPU and context switches per process and
for the whole tree; PSS again with the main window shown) and the lateness of real reminders
(with the tree's PSS before each, while it draws and 60 s after it has ended), and the main
process's resident memory after the first and after the last of a row of preview reminders (with a
year's log).
PSS splits every shared page among the processes that map it: any other process that maps the
WebKit library while a figure is read (a test run, a second copy) is named beside it, and such a
figure is marked as not comparable.
With --peer-only it measures the peer (Workrave, installed from Debian when missing) the same
way. Run through bench/measure-app.sh, which runs each in a virtual session of its own.

Usage: measure_app.py EXE [--idle-seconds N] [--cpu-seconds N] [--runs N] [--reminders N] [--previews N]
       measure_app.py EXE --previews-only [--previews N]
       measure_app.py EXE --peer-only [--idle-seconds N] [--cpu-seconds N]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import drive_app as e2e  # noqa: E402  (the WebDriver client and process helpers)
import memory_soak  # noqa: E402  (a long valid log)

CLK_TCK = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def per_process(pids, read):
    """Sums read(pid) over the processes that still exist."""
    total = 0
    for p in pids:
        try:
            total += read(p)
        except OSError:
            pass
    return total


def _pss(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        return sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))


def _cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def pss_kib(pids):
    return per_process(pids, _pss)


def cpu_seconds(pids):
    return per_process(pids, _cpu_ticks) / CLK_TCK


def names(pids):
    out = []
    for p in pids:
        try:
            with open("/proc/%d/comm" % p) as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return out


WEBKIT_LIBRARY = "libwebkit2gtk-4.1.so"


def webkit_outsiders(ours):
    """Other processes that map the WebKit library: {pid: name}."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in ours:
            continue
        try:
            with open("/proc/%s/maps" % entry) as f:
                if WEBKIT_LIBRARY not in f.read():
                    continue
            with open("/proc/%s/comm" % entry) as f:
                out[int(entry)] = f.read().strip()
        except OSError:
            continue
    return out


class Sharing:
    """Collects the other WebKit processes seen while the figures of a report are read."""

    def __init__(self):
        self.seen = {}

    def look(self, root_pid):
        self.seen.update(webkit_outsiders(set(tree(root_pid))))

    def verdict(self):
        if not self.seen:
            return {"comparable": True}
        return {"comparable": False,
                "not_comparable_because": "other processes mapped the WebKit library and shared its pages: " +
                ", ".join("%s (%d)" % (n, p) for p, n in sorted(self.seen.items()))}


SHARING = Sharing()


def fresh_env(root):
    env = dict(os.environ)
    for d in ("home", "data", "config", "cache"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    env.update(HOME=root + "/home", XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
               XDG_CACHE_HOME=root + "/cache")
    return env


READY = """
const nav = performance.getEntriesByType('navigation')[0];
if (document.readyState !== 'complete' || !nav || !nav.loadEventEnd) return null;
return performance.timeOrigin + nav.loadEventEnd;
"""

# The window is shown and the page past its loading state; two frames later it is on screen.
DRAWN = """
const done = arguments[0];
const drawn = () => document.visibilityState === 'visible' && !document.querySelector('.loading-indicator') &&
  (document.getElementById('root') || {childElementCount: 0}).childElementCount > 0;
const wait = () => drawn()
  ? requestAnimationFrame(() => requestAnimationFrame(() => done(performance.timeOrigin + performance.now())))
  : setTimeout(wait, 2);
wait();
"""

ROUND_TRIPS = """
// The page clock is coarse (about 1 ms), so each sample is the mean of a batch of calls.
const [count, done] = arguments;
const bridge = window.__TOVARINDLE_BRIDGE__;
const batch = 20;
const times = [];
(async () => {
  for (let i = 0; i < count; i++) {
    const t = performance.now();
    for (let j = 0; j < batch; j++) await bridge.invoke('get_available_update', {});
    times.push((performance.now() - t) / batch);
  }
  done(times);
})().catch(e => done(String(e)));
"""


def page_ready_and_round_trip(exe, runs, round_trips):
    ready_ms, drawn_ms, trips = [], [], []
    for _ in range(runs):
        root = tempfile.mkdtemp(prefix="tovarindle-bench-")
        inspector, port = e2e.free_port(), e2e.free_port()
        driver_proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port, "--target=127.0.0.1:%d" % inspector],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        env = fresh_env(root)
        env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:%d" % inspector
        t0 = time.time()
        app = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        driver = e2e.Driver(port)
        try:
            if not e2e.wait_until(lambda: e2e._try_session(driver), 30, step=0.05):
                raise SystemExit("no WebDriver session")
            ready = e2e.wait_until(lambda: driver.execute(READY), 20, step=0.02)
            if not ready:
                raise SystemExit("the main page never became ready")
            ready_ms.append(ready - t0 * 1000.0)
            drawn = driver.execute_async(DRAWN)
            if not isinstance(drawn, (int, float)):
                raise SystemExit("the main page was never drawn in its window: %s" % drawn)
            drawn_ms.append(drawn - t0 * 1000.0)
            times = driver.execute_async(ROUND_TRIPS, [round_trips])
            if not isinstance(times, list):
                raise SystemExit("round trips failed: %s" % times)
            trips.extend(times[2:])  # the first batches warm up
        finally:
            driver.stop()
            for p in (app, driver_proc):
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
            shutil.rmtree(root, ignore_errors=True)
    return ready_ms, drawn_ms, trips


def _thread_switches(pid):
    """Context switches of each of the process's threads, by thread id."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                out[tid] = sum(int(line.split()[1]) for line in f
                               if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return out


def idle_cost(pid, cpu_window, step=0.5):
    """Whole-tree and per-process figures of a settled process tree over the window. Threads
    are sampled every `step` seconds, so the switches of a thread that ends meanwhile count
    up to its last sample; threads started and ended between two samples are missed."""
    SHARING.look(pid)
    pids = tree(pid)
    comm = dict(zip(pids, names(pids)))
    cpu0 = {p: _cpu_ticks(p) / CLK_TCK for p in pids}
    first = {p: _thread_switches(p) for p in pids}
    last = {p: dict(v) for p, v in first.items()}
    started = {p: 0 for p in pids}
    end = time.monotonic() + cpu_window
    while time.monotonic() < end:
        time.sleep(step)
        for p in pids:
            try:
                now = _thread_switches(p)
            except OSError:
                continue
            started[p] += sum(1 for t in now if t not in last[p])
            last[p].update(now)
    processes = []
    for p in pids:
        try:
            cpu = _cpu_ticks(p) / CLK_TCK - cpu0[p]
            pss = _pss(p) / 1024.0
            threads = len(os.listdir("/proc/%d/task" % p))
        except OSError:
            continue
        switches = sum(n - first[p].get(t, 0) for t, n in last[p].items())
        processes.append({"name": comm[p], "pss_mib": round(pss, 1), "threads": threads,
                          "threads_started": started[p], "cpu_percent": round(100.0 * cpu / cpu_window, 4),
                          "switches_per_s": round(switches / cpu_window, 3)})
    SHARING.look(pid)
    return {
        "pss_mib": round(sum(x["pss_mib"] for x in processes), 1),
        "cpu_percent": round(sum(x["cpu_percent"] for x in processes), 4),
        "switches_per_s": round(sum(x["switches_per_s"] for x in processes), 3),
        "window_seconds": cpu_window,
        "processes": processes,
    }


def idle_footprint(exe, idle_seconds, cpu_window):
    root = tempfile.mkdtemp(prefix="tovarindle-bench-")
    env = fresh_env(root)
    app = subprocess.Popen([exe, "--autostart"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    out = {}
    try:
        time.sleep(idle_seconds)
        out["autostart"] = idle_cost(app.pid, cpu_window)
        # A second launch shows the main window.
        subprocess.run([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        e2e.wait_until(lambda: (e2e.x_window("Tovarindle") or (False,))[0], 10)
        time.sleep(10)
        SHARING.look(app.pid)
        out["pss_shown_mib"] = round(pss_kib(tree(app.pid)) / 1024.0, 1)
    finally:
        end_tree(app)
        shutil.rmtree(root, ignore_errors=True)
    return out


def end_tree(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def peer_footprint(command, idle_seconds, cpu_window):
    """The same idle figures for a peer application (its own fresh home)."""
    root = tempfile.mkdtemp(prefix="tovarindle-peer-")
    env = fresh_env(root)
    peer = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        time.sleep(idle_seconds)
        if peer.poll() is not None:
            return {"error": "%s ended with status %s" % (command[0], peer.returncode)}
        return idle_cost(peer.pid, cpu_window)
    finally:
        end_tree(peer)
        shutil.rmtree(root, ignore_errors=True)


WATCH_REMINDER = """
// Notes when the panel's page becomes visible and when its first animation command arrives.
const bridge = window.__TOVARINDLE_BRIDGE__;
window.__lateness = {};
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && !window.__lateness.shown) window.__lateness.shown = Date.now();
});
const handler = bridge.registerCallback(record => {
  if (!window.__lateness.command) window.__lateness.command = Date.now();
});
const done = arguments[arguments.length - 1];
bridge.invoke('plugin:event|listen', {event: 'reminder-animation-command', target: {kind: 'Any'}, handler})
  .then(() => done(true), e => done(String(e)));
"""


DISMISS_WHEN_IDLE = """
const s = document.querySelector('section');
if (!s || s.dataset.phase !== 'idle') return false;
const b = document.querySelector("button[aria-label='Dismiss reminder']");
if (!b || b.disabled) return false;
b.click();
return true;
"""

# How long after a reminder has ended the tree's memory is read again.
SETTLE_AFTER_REMINDER_S = 60


def write_settings(root, **values):
    """Writes settings.json into the fresh data folder below `root`: onboarding done, `values` over it."""
    data = os.path.join(root, "data", e2e.IDENTIFIER)
    os.makedirs(data, mode=0o700)
    settings = {"schemaVersion": 1, "activeDays": [1, 2, 3, 4, 5, 6, 7], "startMinutes": 540, "endMinutes": 1020,
                "intervalMinutes": 60, "characterSize": "small", "launchAtLogin": False, "onboardingCompleted": True}
    settings.update(values)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump(settings, f)


def launch_driven(exe, env, args=()):
    """The application and a WebDriver for it: (app, WebDriver process, Driver with a session)."""
    inspector, port = e2e.free_port(), e2e.free_port()
    driver_proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port, "--target=127.0.0.1:%d" % inspector],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    env = dict(env, WEBKIT_INSPECTOR_SERVER="127.0.0.1:%d" % inspector)
    app = subprocess.Popen([exe, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    driver = e2e.Driver(port)
    if not e2e.wait_until(lambda: e2e._try_session(driver), 30, step=0.05):
        end_driven(app, driver_proc, driver)
        raise SystemExit("no WebDriver session")
    return app, driver_proc, driver


def end_driven(app, driver_proc, driver):
    driver.stop()
    end_tree(app)
    end_tree(driver_proc)


def reminder_lateness(exe, runs):
    """Real reminders: a schedule whose next slot is a minute or two away; from the slot's
    instant to the panel's page shown and to its first animation command (milliseconds), and
    the tree's PSS shortly before the slot, while the reminder draws, and 60 s after it was
    dismissed (once idle) and the panel was gone."""
    results = []
    for _ in range(runs):
        root = tempfile.mkdtemp(prefix="tovarindle-bench-")
        env = fresh_env(root)
        now = time.time()
        # The slot: the start of the next minute that is at least 40 s away, local time.
        slot = (int(now + 40) // 60 + 1) * 60
        local = time.localtime(slot)
        minute = local.tm_hour * 60 + local.tm_min
        write_settings(root, startMinutes=minute, endMinutes=minute)
        app, driver_proc, driver = launch_driven(exe, env, ["--autostart"])
        try:
            handles = e2e.wait_until(lambda: (driver.call("GET", driver.s("/window/handles")).get("value") or [])
                                     if len(driver.call("GET", driver.s("/window/handles")).get("value") or []) >= 2
                                     else None, 20)
            main = driver.call("GET", driver.s("/window")).get("value")
            panel = [h for h in handles if h != main][0]
            driver.call("POST", driver.s("/window"), {"handle": panel})
            if driver.execute_async(WATCH_REMINDER) is not True:
                raise SystemExit("could not watch the reminder page")
            time.sleep(max(0.0, slot - 5 - time.time()))
            SHARING.look(app.pid)
            before = round(pss_kib(tree(app.pid)) / 1024.0, 1)
            seen = e2e.wait_until(lambda: (lambda v: v if v and "shown" in v and "command" in v else None)(
                driver.execute("return window.__lateness;")), slot - time.time() + 30, step=0.2)
            if not seen:
                raise SystemExit("no reminder came at the slot")
            # The tree's memory while the reminder draws (its sheets loaded, the HUD shown).
            time.sleep(3)
            SHARING.look(app.pid)
            during = round(pss_kib(tree(app.pid)) / 1024.0, 1)
            if not e2e.wait_until(lambda: driver.execute(DISMISS_WHEN_IDLE) is True, 30, step=0.2):
                raise SystemExit("the reminder could not be dismissed once idle")
            if not e2e.wait_until(lambda: not (e2e.x_window("Tovarindle Reminder") or (False,))[0], 15):
                raise SystemExit("the panel stayed after the walk-out")
            time.sleep(SETTLE_AFTER_REMINDER_S)
            SHARING.look(app.pid)
            after = round(pss_kib(tree(app.pid)) / 1024.0, 1)
            results.append({"shown_ms": seen["shown"] - slot * 1000.0, "command_ms": seen["command"] - slot * 1000.0,
                            "pss_before_mib": before, "pss_mib": during, "pss_after_mib": after})
        finally:
            end_driven(app, driver_proc, driver)
            shutil.rmtree(root, ignore_errors=True)
    return results


WATCH_PREVIEW_ENDS = """
// Calls window.__previewEnded once the dashboard says no reminder is on screen any more.
const done = arguments[arguments.length - 1];
const bridge = window.__TOVARINDLE_BRIDGE__;
const handler = bridge.registerCallback(record => {
  const ended = window.__previewEnded;
  if (ended && record.payload && record.payload.reminderVisible === false) {
    window.__previewEnded = null;
    ended();
  }
});
bridge.invoke('plugin:event|listen', {event: 'dashboard-changed', target: {kind: 'Any'}, handler})
  .then(() => done(true), e => done(String(e)));
"""

# The panel's page dismisses every reminder as soon as its Dismiss button takes an answer.
DISMISS_AT_ONCE = """
const dismiss = () => {
  const b = document.querySelector("button[aria-label='Dismiss reminder']");
  if (b && !b.disabled) b.click();
};
new MutationObserver(dismiss).observe(document.documentElement, {subtree: true, childList: true, attributes: true});
return true;
"""

PREVIEW_ONCE = """
const done = arguments[arguments.length - 1];
const limit = setTimeout(() => { window.__previewEnded = null; done('the preview did not end'); }, 20000);
window.__previewEnded = () => { clearTimeout(limit); done(true); };
window.__TOVARINDLE_BRIDGE__.invoke('play_reminder_preview', {})
  .catch(e => { clearTimeout(limit); window.__previewEnded = null; done(String(e)); });
"""


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return round(int(line.split()[1]) / 1024.0, 1)
    return None


# A year of sets, eleven a day: every dashboard event of the previews carries the whole log.
PREVIEW_LOG_ENTRIES = 11 * 365


def preview_memory(exe, count):
    """Preview reminders one after another with a year's log, each dismissed as soon as it takes
    an answer and ended by its walk-out: the main process's resident memory after the first and
    after the last, and the seconds they took."""
    root = tempfile.mkdtemp(prefix="tovarindle-bench-")
    # No active day: no real reminder comes between the previews.
    write_settings(root, activeDays=[])
    with open(os.path.join(root, "data", e2e.IDENTIFIER, "logs.json"), "w") as f:
        json.dump(memory_soak.long_log(PREVIEW_LOG_ENTRIES), f)
    app, driver_proc, driver = launch_driven(exe, fresh_env(root))
    try:
        handles = e2e.wait_until(lambda: (lambda h: h if len(h) >= 2 else None)(
            driver.call("GET", driver.s("/window/handles")).get("value") or []), 20)
        main = driver.call("GET", driver.s("/window")).get("value")
        if not handles or not e2e.wait_until(lambda: driver.execute(READY), 20, step=0.05):
            raise SystemExit("the pages never became ready")
        driver.call("POST", driver.s("/window"), {"handle": [h for h in handles if h != main][0]})
        if driver.execute(DISMISS_AT_ONCE) is not True:
            raise SystemExit("could not answer the previews")
        driver.call("POST", driver.s("/window"), {"handle": main})
        if driver.execute_async(WATCH_PREVIEW_ENDS) is not True:
            raise SystemExit("could not watch the previews end")
        first = None
        started = time.monotonic()
        for n in range(count):
            ended = driver.execute_async(PREVIEW_ONCE)
            if ended is not True:
                raise SystemExit("preview %d: %s" % (n + 1, ended))
            if n == 0:
                first = rss_mib(app.pid)
        seconds = time.monotonic() - started
        SHARING.look(app.pid)
        return {"previews": count, "rss_main_after_first_mib": first, "rss_main_after_last_mib": rss_mib(app.pid),
                "seconds": round(seconds, 1)}
    finally:
        end_driven(app, driver_proc, driver)
        shutil.rmtree(root, ignore_errors=True)


def ensure_peer(package, binary):
    """Installs a peer from Debian for the comparison (as root); None when it cannot be had."""
    if shutil.which(binary):
        return shutil.which(binary)
    if os.geteuid() == 0:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        install = ["apt-get", "install", "-y", "-qq", "--no-install-recommends", package]
        quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
        if subprocess.run(install, **quiet).returncode != 0:
            subprocess.run(["apt-get", "update", "-qq"], **quiet)
            subprocess.run(install, **quiet)
    return shutil.which(binary)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--cpu-seconds", type=float, default=300)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--round-trips", type=int, default=52, help="batches of 20 calls")
    ap.add_argument("--reminders", type=int, default=2, help="real reminders timed (each waits for its slot)")
    ap.add_argument("--previews", type=int, default=200, help="preview reminders in a row, each dismissed at once")
    ap.add_argument("--previews-only", action="store_true", help="measure only the main process's memory over previews")
    ap.add_argument("--peer-only", action="store_true", help="measure only the peer (in a session of its own)")
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--install-peer", action="store_true", help="only install the peer when it is missing")
    ap.add_argument("--out", help="write the report there (the session's own services also print)")
    args = ap.parse_args()

    def emit(report):
        text = json.dumps(report, indent=2)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text + "\n")
        else:
            print(text)

    if args.install_peer:
        ensure_peer("workrave", "workrave")
        return

    if args.peer_only:
        binary = ensure_peer("workrave", "workrave")
        report = peer_footprint([binary], args.idle_seconds, args.cpu_seconds) if binary else {
            "error": "workrave is not installed and could not be installed"}
        emit({"workrave": report})
        return

    if args.previews_only:
        report = {"preview_memory": preview_memory(args.exe, args.previews)}
        report.update(SHARING.verdict())
        emit({"tovarindle": report})
        return

    ready, drawn, trips = page_ready_and_round_trip(args.exe, args.runs, args.round_trips)
    report = {
        "page_ready_ms_median": statistics.median(ready),
        "page_ready_ms_runs": [round(r, 1) for r in ready],
        "page_drawn_ms_median": statistics.median(drawn),
        "page_drawn_ms_runs": [round(r, 1) for r in drawn],
        "round_trip_ms_p50": statistics.median(trips),
        "round_trip_ms_p90": statistics.quantiles(trips, n=10)[-1],
        "round_trip_batches": len(trips),
    }
    report.update(idle_footprint(args.exe, args.idle_seconds, args.cpu_seconds))
    if args.reminders > 0:
        late = reminder_lateness(args.exe, args.reminders)
        report["reminder_lateness_ms"] = late
        report["reminder_shown_ms_median"] = statistics.median(r["shown_ms"] for r in late)
        report["reminder_command_ms_median"] = statistics.median(r["command_ms"] for r in late)
        report["pss_before_reminder_mib_median"] = statistics.median(r["pss_before_mib"] for r in late)
        report["pss_in_reminder_mib_median"] = statistics.median(r["pss_mib"] for r in late)
        report["pss_after_reminder_mib_median"] = statistics.median(r["pss_after_mib"] for r in late)
    if args.previews > 0:
        previews = preview_memory(args.exe, args.previews)
        report["preview_memory"] = previews
        report["rss_main_after_previews_mib"] = previews["rss_main_after_last_mib"]
    report.update(SHARING.verdict())
    emit({"tovarindle": report})


if __name__ == "__main__":
    main()
