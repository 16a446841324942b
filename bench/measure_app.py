#!/usr/bin/env python3
"""Measures the running application: exec to main page ready, whole-tree PSS (idle after
"--autostart" and with the main window shown), CPU seconds over idle minutes, and the
page-to-native command round trip. Run through bench/measure-app.sh.

Usage: measure_app.py EXE [--idle-seconds N] [--cpu-seconds N] [--runs N]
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
    ready_ms, trips = [], []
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
    return ready_ms, trips


def idle_footprint(exe, idle_seconds, cpu_window):
    root = tempfile.mkdtemp(prefix="tovarindle-bench-")
    env = fresh_env(root)
    app = subprocess.Popen([exe, "--autostart"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    out = {}
    try:
        time.sleep(idle_seconds)
        pids = tree(app.pid)
        out["processes"] = names(pids)
        out["pss_autostart_mib"] = pss_kib(pids) / 1024.0
        before = cpu_seconds(tree(app.pid))
        time.sleep(cpu_window)
        used = cpu_seconds(tree(app.pid)) - before
        out["cpu_seconds"] = used
        out["cpu_window_seconds"] = cpu_window
        out["cpu_percent"] = 100.0 * used / cpu_window
        # A second launch shows the main window.
        subprocess.run([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        e2e.wait_until(lambda: (e2e.x_window("Tovarindle") or (False,))[0], 10)
        time.sleep(10)
        out["pss_shown_mib"] = pss_kib(tree(app.pid)) / 1024.0
    finally:
        try:
            os.killpg(app.pid, signal.SIGTERM)
            app.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
        shutil.rmtree(root, ignore_errors=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--cpu-seconds", type=float, default=300)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--round-trips", type=int, default=52, help="batches of 20 calls")
    args = ap.parse_args()

    ready, trips = page_ready_and_round_trip(args.exe, args.runs, args.round_trips)
    report = {
        "page_ready_ms_median": statistics.median(ready),
        "page_ready_ms_runs": [round(r, 1) for r in ready],
        "round_trip_ms_p50": statistics.median(trips),
        "round_trip_ms_p90": statistics.quantiles(trips, n=10)[-1],
        "round_trip_batches": len(trips),
    }
    report.update(idle_footprint(args.exe, args.idle_seconds, args.cpu_seconds))
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
