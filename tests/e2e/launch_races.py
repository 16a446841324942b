"""Launches that race the running instance's start and its Quit, and a squatted shared folder.

A plain launch that comes while an instance launched at login is still starting ends with
status 0 and the main window shown, however early it comes. A launch in the same instant as
Quit (or SIGTERM) never ends with the already-running status while no instance runs, and the launch after
it always shows the main window. Without XDG_RUNTIME_DIR a folder that another user made
first under the old shared name keeps nothing from working.

Called by drive_app.py with that module (`m`) once a status-notifier host runs (`items`);
run alone with `python3 tests/e2e/launch_races.py EXE [early] [quit] [sigterm] [squatted]` on a virtual display
(scripts/virtual-desktop.sh).
"""
import os
import signal
import subprocess
import time

ALREADY_RUNNING_STATUS = 3
EARLY_DELAYS = (0.02, 0.05, 0.1, 0.3)
# When the launch starts, against the moment the click on Quit is sent: a launch takes some tens
# of milliseconds to reach the data folder's lock, and an instance some to end after Quit.
QUIT_OFFSETS = (-0.14, -0.12, -0.11, -0.10, -0.09, -0.08, -0.06, -0.03, 0.0)
# SIGTERM takes the same way out as Quit, without the menu's round trip.
SIGTERM_OFFSETS = (-0.10, -0.06, -0.03, 0.0)


def shown(m, timeout=15):
    return bool(m.wait_until(lambda: (m.x_window("Tovarindle") or (False,))[0], timeout))


def private_env(env, root, name):
    """A data folder and a runtime folder of the trial's own."""
    base = os.path.join(root, "races", name)
    runtime = os.path.join(base, "runtime")
    os.makedirs(runtime, mode=0o700)
    return dict(env, XDG_DATA_HOME=os.path.join(base, "data"), XDG_RUNTIME_DIR=runtime)


def end_all(apps):
    for app in apps:
        app.end()
    for app in apps:
        app.wait(10)


def early_launch(m, env, root, started):
    for delay in EARLY_DELAYS:
        trial = "early launch %.2f s" % delay
        app_env = private_env(env, root, "early-%d" % int(delay * 1000))
        first = m.App(app_env, ["--autostart"])
        started.append(first)
        time.sleep(delay)
        second = m.App(app_env, [])
        started.append(second)
        try:
            # Whichever takes the data folder first runs; the other hands over and ends with 0.
            ended = m.wait_until(lambda: [a for a in (first, second) if a.proc.poll() is not None], 20) or []
            statuses = [a.proc.poll() for a in ended]
            m.check(statuses == [0],
                    "%s: one launch hands over and ends with status 0, the other runs (%s): %r"
                    % (trial, statuses, (first.output() + second.output())[-400:]))
            m.check(shown(m), "%s: the main window is shown (%r)" % (trial, first.output()[-400:]))
            m.check(not any("failed to handle second launch" in a.output() for a in (first, second)),
                    "%s: the instance carried the launch out: %r" % (trial, (first.output() + second.output())[-400:]))
        finally:
            end_all([second, first])


class QuitClick:
    """A click on Quit made ready beforehand, so that it goes out at the moment it is due."""

    def __init__(self, m, items):
        bus_name, path = open(items).read().splitlines()[-1].split()
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(m.HERE, "tray_host.py"), "click-when-told",
                                      bus_name, path, "Quit"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.ready = self.proc.stdout.readline().strip() == "ready"

    def send(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        sent = self.proc.stdout.readline().strip() == "sent"
        self.proc.wait(10)
        return sent


class SigTerm:
    """SIGTERM to the instance, sent at the moment it is due."""

    ready = True

    def __init__(self, app):
        self.app = app

    def send(self):
        os.kill(self.app.proc.pid, signal.SIGTERM)
        return True


def quit_while_launching(m, env, root, started, items, by_signal=False):
    for offset in SIGTERM_OFFSETS if by_signal else QUIT_OFFSETS:
        trial = "%s race %+.2f s" % ("SIGTERM" if by_signal else "quit", offset)
        app_env = private_env(env, root, "%s-%d" % ("term" if by_signal else "quit", int(offset * 1000)))
        registered = len(open(items).read().splitlines())
        first = m.App(app_env, [])
        started.append(first)
        apps = [first]
        try:
            if not m.check(bool(m.wait_until(lambda: len(open(items).read().splitlines()) > registered, 20)) and
                           shown(m), "%s: the first instance runs with its item" % trial):
                continue
            click = SigTerm(first) if by_signal else QuitClick(m, items)
            if not m.check(click.ready, "%s: the click on Quit is ready" % trial):
                continue
            if offset > 0:
                click.send()
                time.sleep(offset)
            second = m.App(app_env, [])
            started.append(second)
            apps.append(second)
            if offset <= 0:
                time.sleep(-offset)
                click.send()
            status = second.wait(20)
            first_ended = first.wait(20) is not None
            m.check(first_ended, "%s: the first instance ends" % trial)
            # Refused, it would say so in a dialog and wait there for the person to close it.
            m.check(status != ALREADY_RUNNING_STATUS and "already running" not in second.output(),
                    "%s: the launch does not end with status %d while no instance runs (%s): %r"
                    % (trial, ALREADY_RUNNING_STATUS, status, second.output()[-400:]))
            m.check("starting anyway" not in second.output(),
                    "%s: the launch never runs without its listener: %r" % (trial, second.output()[-400:]))
            # The next launch lands: it shows the window of whoever runs now, or its own.
            after = m.App(app_env, [])
            started.append(after)
            apps.append(after)
            after_status = after.wait(20) if second.proc.poll() is None else None
            m.check(after_status in (0, None) and shown(m),
                    "%s: the launch after it shows the main window (%s): %r"
                    % (trial, after_status, after.output()[-400:]))
            running = [a for a in apps if a.proc.poll() is None]
            m.check(len(running) <= 1, "%s: one instance at most runs (%d)" % (trial, len(running)))
        finally:
            end_all(apps)


def squatted_fallback_folder(m, env, root, started):
    """Another user made the old shared fallback folder first; nothing depends on it now."""
    squat = "/tmp/%s-%d" % (m.IDENTIFIER, os.getuid())
    if os.path.lexists(squat):
        print("launch races: %s already exists; the squatted-folder case is left out" % squat)
        return
    if os.getuid() == 0:
        os.makedirs(squat, mode=0o700)
        os.chown(squat, 65534, 65534)
    else:
        open(squat, "w").close()  # not a folder at all: as unusable as a foreign one
    app_env = dict(env, XDG_DATA_HOME=os.path.join(root, "races", "squatted", "data"))
    app_env.pop("XDG_RUNTIME_DIR", None)
    first = m.App(app_env, ["--autostart"])
    started.append(first)
    apps = [first]
    try:
        stores = os.path.join(app_env["XDG_DATA_HOME"], m.IDENTIFIER, "scheduler.json")
        if not m.check(bool(m.wait_until(lambda: os.path.isfile(stores), 20)), "squatted folder: the first launch runs"):
            return
        second = m.App(app_env, [])
        started.append(second)
        apps.append(second)
        status = second.wait(20)
        m.check(status == 0 and shown(m), "squatted folder: a later launch hands over and shows the window (%s): %r"
                % (status, (first.output() + second.output())[-600:]))
        m.check("starting anyway" not in first.output(), "squatted folder: single-instance stays on: %r"
                % first.output()[-400:])
    finally:
        end_all(apps)
        subprocess.run(["rm", "-rf", squat], check=False)


def run(m, env, root, started, items, parts=("early", "quit", "sigterm", "squatted")):
    if "early" in parts:
        early_launch(m, env, root, started)
    if "quit" in parts:
        quit_while_launching(m, env, root, started, items)
    if "sigterm" in parts:
        quit_while_launching(m, env, root, started, items, by_signal=True)
    if "squatted" in parts:
        squatted_fallback_folder(m, env, root, started)


if __name__ == "__main__":
    import sys

    import drive_app as m

    parts = sys.argv[2:] or ("early", "quit", "sigterm", "squatted")
    sys.exit(m.run_alone("launch races", lambda root, env, started, items: run(m, env, root, started, items, parts),
                         host=True))
