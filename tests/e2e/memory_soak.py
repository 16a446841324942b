"""The main process's memory over many dashboard events with a long log, in the real engine.

Ten years of sets (about 40,000 entries) make every "dashboard-changed" payload several
megabytes. Pause and resume commands each send one to the main page. Once the main process has
settled (its resident memory no longer grows from one event to the next), thirty more events
leave it within a small bound of that level: nothing of a delivered event stays behind.

Called by drive_app.py with that module (`m`); run alone with
`python3 tests/e2e/memory_soak.py EXE` on a virtual display (scripts/virtual-desktop.sh).
"""
import json
import os
import random
import time
import uuid

ENTRIES = 40_000
# Measured over this many events once the process has settled.
EVENTS = 30
# A delivery that kept its payload would add some megabytes with every event of this log.
BOUND_MIB = 24
# Settled: the last few readings lie this close together. The allocator's arenas fill up over the
# first events, and the start-up's freed pages go back to the system once (then fill again), so
# the level is only known once it holds; a leak of this log's payloads never holds still.
SETTLED_EVENTS = 5
SETTLED_SPREAD_MIB = 2
MAX_WARM_UP = 40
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


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def settled(readings):
    last = readings[-SETTLED_EVENTS:]
    return len(last) == SETTLED_EVENTS and max(last) - min(last) <= SETTLED_SPREAD_MIB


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
        def event(n):
            """Sends the n-th event and waits until it reached the page; the memory after it, or None."""
            answer = driver.execute_async(TOGGLE, ["pause_until_tomorrow" if n % 2 else "resume_reminders"])
            if answer is not True:
                check(False, "memory soak: toggle %d answers: %s" % (n, str(answer)[:120]))
                return None
            arrived = m.wait_until(lambda: (driver.execute("return window.__dashboards;") or 0) >= n, 30, step=0.05)
            if not check(bool(arrived), "memory soak: dashboard event %d reaches the page" % n):
                return None
            return rss_mib(app.proc.pid)

        readings = []
        while not settled(readings):
            if len(readings) == MAX_WARM_UP:
                check(False, "memory soak: the main process never settles over %d events (MiB: %s)"
                      % (MAX_WARM_UP, " ".join("%.0f" % r for r in readings)))
                return
            rss = event(len(readings) + 1)
            if rss is None:
                return
            readings.append(rss)
        level = max(readings[-SETTLED_EVENTS:])
        for n in range(len(readings) + 1, len(readings) + EVENTS + 1):
            last = event(n)
            if last is None:
                return
        check(last - level < BOUND_MIB, "memory soak: the main process's resident memory %d events after it settled "
              "(event %d) is within %d MiB of its settled level (%.1f -> %.1f MiB)"
              % (EVENTS, len(readings), BOUND_MIB, level, last))
    finally:
        driver.stop()
        m.end_process(driver_proc)
        app.end()


if __name__ == "__main__":
    import sys

    import drive_app as m

    sys.exit(m.run_alone("memory soak", lambda root, env, started: run(m, env, root, started)))
