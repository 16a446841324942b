"""The main page keeps the time zone that TZ gives the rest of the desktop.

TZ as a path or a POSIX rule, which the page's engine does not read itself: the page's local
offset is the one the C library gives for that TZ, and a TZ that cannot be read at all is UTC
with one line on standard error.

Called by drive_app.py with that module (`m`); run alone with
`python3 tests/e2e/page_zone.py EXE` on a virtual display (scripts/virtual-desktop.sh).
"""
import os
import time

READY = "return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__"
# Minutes west of UTC now, and at midsummer, so that daylight time counts too.
OFFSETS = "return [new Date().getTimezoneOffset(), new Date(Date.UTC(2026, 6, 1, 12)).getTimezoneOffset()]"


def libc_offsets(tz):
    saved = os.environ.get("TZ")
    os.environ["TZ"] = tz
    time.tzset()
    try:
        summer = time.mktime((2026, 7, 1, 12, 0, 0, 0, 0, -1)) + time.localtime().tm_gmtoff
        return [-time.localtime().tm_gmtoff // 60, -time.localtime(summer).tm_gmtoff // 60]
    finally:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()


def run(m, env, root, started):
    cases = [":/usr/share/zoneinfo/Asia/Tokyo", "JST-9", "CET-1CEST,M3.5.0,M10.5.0/3", "No/Such_Zone"]
    for n, tz in enumerate(cases):
        app_env = dict(env, TZ=tz, XDG_DATA_HOME=os.path.join(root, "page-zone", str(n)))
        inspector = m.free_port()
        app = m.App(app_env, [], inspector_port=inspector)
        started.append(app)
        driver_proc, driver = None, None
        try:
            driver_proc, driver, ok = m.open_driver(inspector)
            if not m.check(bool(ok) and m.wait_until(lambda: driver.execute(READY), 15, step=0.1) is True,
                           "TZ=%s: the main page runs" % tz):
                continue
            want = [0, 0] if tz == "No/Such_Zone" else libc_offsets(tz)
            got = driver.execute(OFFSETS)
            m.check(got == want, "TZ=%s: the page's offsets are the C library's (%s, want %s)" % (tz, got, want))
            lines = [line for line in app.output().splitlines() if line.startswith("TZ cannot be read")]
            m.check(len(lines) == (1 if tz == "No/Such_Zone" else 0),
                    "TZ=%s: one line on standard error only when it cannot be read: %r" % (tz, lines))
        finally:
            if driver:
                driver.stop()
            m.end_process(driver_proc)
            app.end()


if __name__ == "__main__":
    import sys

    import drive_app as m

    sys.exit(m.run_alone("page zone", lambda root, env, started: run(m, env, root, started)))
