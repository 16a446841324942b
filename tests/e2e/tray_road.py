"""The status-bar item as a desktop's status-bar area sees it, in the real application.

Started with no status-notifier watcher (the login race), the application records that it
found no status-bar area. Once a watcher with a host appears, the item registers and that
warning leaves the dashboard's snapshot and the main window; while the watcher is gone it is
back, and a watcher that starts again gets the item once more. A host reads no title and no
tooltip from the item.
"""
import json
import os
import subprocess

WARNING = "no status-bar area"
SHOWN = ("return [...document.querySelectorAll('[role=alert]')]"
         ".filter(e => e.textContent.includes('%s')).length" % WARNING)


def warning_lines(m, driver):
    answer = driver.execute_async(m.INVOKE, ["get_dashboard_snapshot", {}])
    text = ((answer or {}).get("value") or {}).get("warning") or ""
    return [line for line in text.splitlines() if WARNING in line]


def warning_is(m, driver, present):
    """Waits until the snapshot and the main window agree that the warning is there (or not)."""
    want = 1 if present else 0
    return m.wait_until(lambda: len(warning_lines(m, driver)) == want and driver.execute(SHOWN) == want, 15, step=0.2)


def item_properties(m, items):
    bus_name, path = open(items).read().splitlines()[-1].split()
    out = subprocess.run(["/usr/bin/python3", os.path.join(m.HERE, "tray_host.py"), "props", bus_name, path],
                         capture_output=True, text=True, timeout=20)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return {"error": out.stdout + out.stderr}


def untitled(found):
    """No Title (empty), and no ToolTip (absent, or with empty texts), in Get and in GetAll."""
    def empty_tip(tip):
        return tip is None or (len(tip) == 4 and tip[2] == "" and tip[3] == "")
    return all(isinstance(found.get(k), dict) and found[k].get("Title") == "" and empty_tip(found[k].get("ToolTip"))
               for k in ("get", "all"))


def status_area_comes_and_goes(m, driver, root, app):
    """With the application running without a status-bar area and the main page driven: a host
    appears, goes and comes back; the item's Quit ends the application."""
    check = m.check
    host = None
    try:
        items = os.path.join(root, "late-tray-items")
        host = m.start_host(items)
        check(m.wait_until(lambda: len(open(items).read().splitlines()) >= 1, 15),
              "no host: the status-bar item registers once a host appears")
        check(warning_is(m, driver, False),
              "status-bar area: once the item registers, the warning leaves the snapshot and the main window (%s)"
              % warning_lines(m, driver))
        found = item_properties(m, items)
        check(untitled(found), "status-bar item: a host reads no title and no tooltip: %s" % found)

        m.end_process(host)
        host = None
        check(warning_is(m, driver, True),
              "status-bar area: with the watcher gone the warning is back, in the snapshot and the main window once")

        items = os.path.join(root, "restarted-tray-items")
        host = m.start_host(items)
        check(m.wait_until(lambda: len(open(items).read().splitlines()) >= 1, 15),
              "status-bar area: the item registers again with a watcher that starts again")
        check(warning_is(m, driver, False), "status-bar area: and the warning is withdrawn again")

        clicked = m.click_menu(items, "Quit")
        check(clicked.returncode == 0, "no host: the late item's menu has Quit (%s%s)" % (
            clicked.stdout.strip(), clicked.stderr.strip()))
        check(app.wait(15) == 0, "no host: Quit from the late item ends the process with status 0")
    finally:
        m.end_process(host)
