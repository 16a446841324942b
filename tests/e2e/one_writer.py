"""One writer per data folder, and a start that ends says so on screen.

Two launches reach one data folder in each way the runtime folder cannot keep them apart: the
first started while its runtime folder did not exist (the folder appears later), the two have
different runtime folders (two sessions, one home), or the first is stopped while the second
hands over. Only one process may then write: the second hands over or ends with the
already-running status and its one line, opens no store and shows no window; four sets are
logged alternately through every process that is running, and "logs.json" holds exactly the
sets whose answers said ok. After a SIGKILL the next launch is the running instance at once.
A start that cannot go on (a store that is a folder or a dangling link, no home folder) shows
its reason in a dialog on the display, launched at login too, and the process ends with its
status once the dialog is closed; the already-running dialog is left out at login.

Called by drive_app.py with that module (`m`) for its process and WebDriver helpers; run alone
with `python3 tests/e2e/one_writer.py EXE` on a virtual display (scripts/virtual-desktop.sh).
"""
import json
import os
import signal
import subprocess
import time

ALREADY_RUNNING_STATUS = 3
FAILED_TITLE = "Tovarindle could not start"
RUNNING_TITLE = "Tovarindle is already running"
READY = "return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__"


def dialogs(title):
    for _ in range(5):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                               capture_output=True, text=True, timeout=10)
        # A window that goes away during the search fails it (BadWindow): search again.
        if "X Error" not in found.stderr:
            break
    return found.stdout.split()


def close_dialog(m, title):
    """Closes the one dialog of that title as a person would (Escape); True once it is gone."""
    found = dialogs(title)
    if len(found) != 1:
        return False
    # A real key press (XTEST) to the focused dialog: the toolkit leaves sent events alone.
    subprocess.run(["xdotool", "windowactivate", "--sync", found[0]], capture_output=True, timeout=10)
    active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True, timeout=10).stdout.strip()
    if active != found[0]:
        return False
    subprocess.run(["xdotool", "key", "Escape"], capture_output=True, timeout=10)
    return bool(m.wait_until(lambda: not dialogs(title), 10))


def logged(data):
    try:
        with open(os.path.join(data, "logs.json")) as f:
            return len(json.load(f).get("logs") or [])
    except (OSError, ValueError):
        return -1


class Instance:
    """A launch with a WebDriver port, and its session once it runs."""

    def __init__(self, m, env, args, started):
        self.m = m
        self.inspector = m.free_port()
        self.app = m.App(env, args, inspector_port=self.inspector)
        started.append(self.app)
        self.driver_proc = None
        self.driver = None

    def connect(self):
        self.driver_proc, self.driver, ok = self.m.open_driver(self.inspector)
        return bool(ok) and self.m.wait_until(lambda: self.driver.execute(READY), 15, step=0.1) is True

    def log(self):
        answer = self.driver.execute_async(self.m.INVOKE, ["log_manual_squats", {}])
        return isinstance(answer, dict) and bool(answer.get("ok"))

    def end(self):
        if self.driver:
            self.driver.stop()
        self.m.end_process(self.driver_proc)
        self.app.end()


def two_launches(m, env, root, started, way, first_env=None, before_second=None, second_args=(),
                 while_second=None):
    check = m.check
    data = os.path.join(root, "one-writer", way.replace(" ", "-"), "data")
    os.makedirs(data)
    app_env = dict(env, XDG_DATA_HOME=data)
    data = os.path.join(data, m.IDENTIFIER)
    first = Instance(m, dict(app_env, **(first_env or {})), [], started)
    second = None
    try:
        if not check(first.connect(), "%s: the first launch runs" % way):
            return
        if before_second:
            before_second(first)
        second = Instance(m, app_env, list(second_args), started)
        if while_second:
            while_second(first, second)
        status = second.app.wait(30)
        out = second.app.output()
        lines = [line for line in out.splitlines() if line.startswith("Tovarindle is already running")]
        check(status == ALREADY_RUNNING_STATUS and len(lines) == 1 and data in lines[0],
              "%s: the second launch ends with status %d and one line naming the data folder (status %s): %r"
              % (way, ALREADY_RUNNING_STATUS, status, out[-600:]))
        check("starting anyway" not in out, "%s: the second launch never starts anyway" % way)

        running = [i for i in (first, second) if i.app.proc.poll() is None]
        for instance in running[1:]:
            instance.connect()
        answers = [running[n % len(running)].log() for n in range(4)]
        check(m.wait_until(lambda: logged(data) == answers.count(True), 5),
              "%s: logs.json holds every set answered ok (%d ok of 4 through %d process(es), %d in the file)"
              % (way, answers.count(True), len(running), logged(data)))
        check(len(running) == 1, "%s: one process writes the data folder (%d run)" % (way, len(running)))
    finally:
        if second:
            second.end()
        first.end()


def runtime_folder_appears_later(m, env, root, started):
    runtime = os.path.join(root, "one-writer", "runtime-later")

    def create_runtime(first):
        # The web engine's helpers (and the status-bar icon) may have made it by now; the first
        # launch's claim came before and failed, so it listens for no later launch.
        m.check(not os.path.exists(os.path.join(runtime, m.IDENTIFIER, "instance.sock")),
                "runtime folder later: the first launch does not listen for later launches")
        os.makedirs(runtime, mode=0o700, exist_ok=True)

    def close_running_dialog(first, second):
        m.check(bool(m.wait_until(lambda: dialogs(RUNNING_TITLE), 20)),
                "runtime folder later: the second launch says on screen that Tovarindle is already running")
        m.check(second.app.proc.poll() is None, "runtime folder later: the launch waits for the dialog to close")
        m.check(close_dialog(m, RUNNING_TITLE), "runtime folder later: the dialog closes")

    two_launches(m, dict(env, XDG_RUNTIME_DIR=runtime), root, started, "runtime folder later",
                 before_second=create_runtime, while_second=close_running_dialog)


def two_runtime_folders(m, env, root, started):
    a, b = (os.path.join(root, "one-writer", "runtime-" + n) for n in "ab")
    for d in (a, b):
        os.makedirs(d, mode=0o700)

    def no_dialog_at_login(first, second):
        second.app.wait(15)
        m.check(not dialogs(RUNNING_TITLE), "two sessions: launched at login, no already-running dialog")

    two_launches(m, dict(env, XDG_RUNTIME_DIR=b), root, started, "two sessions", first_env={"XDG_RUNTIME_DIR": a},
                 second_args=["--autostart"], while_second=no_dialog_at_login)


def stopped_primary(m, env, root, started):
    def stop(first):
        os.kill(first.app.proc.pid, signal.SIGSTOP)

    def go_on_after_the_dialog(first, second):
        try:
            m.check(bool(m.wait_until(lambda: dialogs(RUNNING_TITLE), 20)),
                    "stopped first: the second launch says on screen that Tovarindle is already running")
        finally:
            os.kill(first.app.proc.pid, signal.SIGCONT)
        m.check(close_dialog(m, RUNNING_TITLE), "stopped first: the dialog closes")

    runtime = os.path.join(root, "one-writer", "runtime-stopped")
    os.makedirs(runtime, mode=0o700)
    two_launches(m, dict(env, XDG_RUNTIME_DIR=runtime), root, started, "stopped first",
                 before_second=stop, while_second=go_on_after_the_dialog)


def after_sigkill(m, env, root, started):
    check = m.check
    data = os.path.join(root, "one-writer", "sigkill", "data")
    runtime = os.path.join(root, "one-writer", "runtime-sigkill")
    os.makedirs(data)
    os.makedirs(runtime, mode=0o700)
    app_env = dict(env, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=runtime)
    killed = m.App(app_env, ["--autostart"])
    started.append(killed)
    stores = os.path.join(data, m.IDENTIFIER, "scheduler.json")
    if not check(bool(m.wait_until(lambda: os.path.isfile(stores), 20)), "after SIGKILL: the first launch runs"):
        return
    # The main process alone, as the kernel's OOM killer would: its web processes may live on.
    os.kill(killed.proc.pid, signal.SIGKILL)
    killed.proc.wait(10)
    next_launch = Instance(m, app_env, [], started)
    try:
        check(next_launch.connect() and next_launch.log(),
              "after SIGKILL: the next launch starts and logs a set (%r)" % next_launch.app.output()[-400:])
        check(next_launch.app.proc.poll() is None and "already running" not in next_launch.app.output(),
              "after SIGKILL: the next launch is the running instance")
        handed = m.App(app_env, ["--autostart"])
        started.append(handed)
        check(handed.wait(20) == 0, "after SIGKILL: a later launch hands over to it and exits with status 0")
    finally:
        next_launch.end()
        killed.end()


def start_failures(m, env, root, started):
    """A start that ends: the reason on standard error and in a dialog, the status after closing it."""
    check = m.check

    def folder_store(data):
        os.makedirs(os.path.join(data, "settings.json"))

    def dangling_store(data):
        os.symlink(os.path.join(data, "gone.json"), os.path.join(data, "logs.json"))

    cases = [
        ("settings.json a folder", folder_store, ["--autostart"], {}),
        ("a dangling store link", dangling_store, [], {}),
        ("no home folder", None, [], {"HOME": None, "XDG_DATA_HOME": None}),
    ]
    for name, prepare, args, changes in cases:
        base = os.path.join(root, "start-failure", name.replace(" ", "-"))
        data = os.path.join(base, m.IDENTIFIER)
        os.makedirs(data, mode=0o700)
        if prepare:
            prepare(data)
        app_env = dict(env, XDG_DATA_HOME=base)
        for key, value in changes.items():
            app_env.pop(key, None)
        app = m.App(app_env, args)
        started.append(app)
        try:
            shown = m.wait_until(lambda: dialogs(FAILED_TITLE) or app.proc.poll() is not None, 30)
            if check(shown is not True and bool(shown), "start failure, %s: the reason shows in a dialog (status %s, %r)"
                     % (name, app.proc.poll(), app.output()[-300:])):
                line = [entry for entry in app.output().splitlines() if entry.startswith("error while running Tovarindle")]
                check(len(line) == 1, "start failure, %s: one line on standard error: %r" % (name, line))
                check(app.proc.poll() is None, "start failure, %s: the process waits for the dialog" % name)
                check(close_dialog(m, FAILED_TITLE), "start failure, %s: the dialog closes" % name)
                status = app.wait(10)
                check(status == 1, "start failure, %s: the process ends with status 1 once closed (%s)" % (name, status))
        finally:
            app.end()


def run(m, env, root, started):
    runtime_folder_appears_later(m, env, root, started)
    two_runtime_folders(m, env, root, started)
    stopped_primary(m, env, root, started)
    after_sigkill(m, env, root, started)
    start_failures(m, env, root, started)


if __name__ == "__main__":
    import sys

    import drive_app as m

    sys.exit(m.run_alone("one writer", lambda root, env, started: run(m, env, root, started)))
