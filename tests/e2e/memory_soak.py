"""The main process's memory over many dashboard events with a long log, in the real engine.

Ten years of sets (about 40,000 entries) make every "dashboard-changed" payload several
megabytes. Forty pause and resume commands each send one to the main page; the resident memory
of the main process once the 40th has reached the page stays within a small bound of what it
was once the 10th had: nothing of a delivered event stays behind.

Called by drive_app.py with that module (`m`); run alone with
`python3 tests/e2e/memory_soak.py EXE` on a virtual display (scripts/virtual-desktop.sh).
"""
import json
import os
import random
import time
import uuid

ENTRIES = 40_000
EVENTS = 40
# A delivery that kept its payload would add some megabytes with every event of this log.
BOUND_MIB = 24
READY = "return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__"

# Counts the "dashboard-changed" events that reach the main page.
COUNT_EVENTS = """
const done = arguments[arguments.length - 1];
const bridge = window.__TOVARINDLE_BRIDGE__;
window.__dashboards = 0;
const handler = bridge.registerCallback(() => { window.__dashboards += 1; });
bridge.invoke('plugin:event|listen', {event: 'dashboard-changed', target: {kind: 'Any'}, handler})
  .then(() => done(true), e => done(String(e)));
"""
# One command whose answer (the whole snapshot) stays in the page.
TOGGLE = """
const [name, done] = arguments;
window.__TOVARINDLE_BRIDGE__.invoke(name, {}).then(() => done(true), e => done(String(e)));
"""


def long_log(count):
    """A valid log of `count` sets, eleven a day from 2016 on."""
    rng = random.Random(35)
    day_ms = 86_400_000
    start = 1_451_606_400_000  # 2016-01-01
    logs = []
    for i in range(count):
        t = start + (i // 11) * day_ms + 9 * 3_600_000 + (i % 11) * 2_700_000
        date = time.strftime("%Y-%m-%d", time.gmtime(t // 1000))
        logs.append({"id": str(uuid.UUID(int=rng.getrandbits(128), version=4)), "timestampMs": t,
                     "localDate": date, "quantity": 10, "source": "reminder" if i % 3 else "manual"})
    return {"schemaVersion": 1, "logs": logs}


# The application gives back the pages that its start-up freed once it has settled (10 s after
# the start); the events are counted from after that.
SETTLED_S = 12


def age_s(pid):
    """How long the process has run, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - started


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def run(m, env, root, started):
    check = m.check
    data_home = os.path.join(root, "memory-soak")
    data = os.path.join(data_home, m.IDENTIFIER)
    os.makedirs(data, mode=0o700)
    # No active day: no real reminder adds events of its own.
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"schemaVersion": 1, "activeDays": [], "startMinutes": 540, "endMinutes": 1020,
                   "intervalMinutes": 60, "characterSize": "small", "launchAtLogin": False,
                   "onboardingCompleted": True}, f)
    with open(os.path.join(data, "logs.json"), "w") as f:
        json.dump(long_log(ENTRIES), f)
    app_env = dict(env, XDG_DATA_HOME=data_home)
    inspector = m.free_port()
    app = m.App(app_env, [], inspector_port=inspector)
    started.append(app)
    driver_proc, driver, ok = m.open_driver(inspector)
    try:
        if not check(bool(ok) and m.wait_until(lambda: driver.execute(READY), 30, step=0.1) is True,
                     "memory soak: WebDriver session on the main page"):
            return
        entries = driver.execute_async(
            "const done = arguments[0]; window.__TOVARINDLE_BRIDGE__.invoke('get_dashboard_snapshot', {})"
            ".then(s => done(s.logs.length), e => done(String(e)));")
        if not check(entries == ENTRIES, "memory soak: the dashboard holds the %d sets of the log (%d)" % (ENTRIES, entries)):
            return
        if not check(driver.execute_async(COUNT_EVENTS) is True, "memory soak: the page counts dashboard events"):
            return
        m.wait_until(lambda: age_s(app.proc.pid) >= SETTLED_S, SETTLED_S + 5, step=0.2)
        rss = {}
        for n in range(1, EVENTS + 1):
            answer = driver.execute_async(TOGGLE, ["pause_until_tomorrow" if n % 2 else "resume_reminders"])
            if answer is not True:
                check(False, "memory soak: toggle %d answers: %s" % (n, str(answer)[:120]))
                return
            arrived = m.wait_until(lambda: (driver.execute("return window.__dashboards;") or 0) >= n, 30, step=0.05)
            if not check(bool(arrived), "memory soak: dashboard event %d reaches the page" % n):
                return
            if n in (10, EVENTS):
                rss[n] = rss_mib(app.proc.pid)
        grown = rss[EVENTS] - rss[10]
        check(grown < BOUND_MIB, "memory soak: the main process's resident memory after event %d is within %d MiB of "
              "its value after event 10 (%.1f -> %.1f MiB)" % (EVENTS, BOUND_MIB, rss[10], rss[EVENTS]))
    finally:
        driver.stop()
        m.end_process(driver_proc)
        app.end()


if __name__ == "__main__":
    import sys

    import drive_app as m

    sys.exit(m.run_alone("memory soak", lambda root, env, started: run(m, env, root, started)))
