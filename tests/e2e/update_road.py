"""The update road of the real application, end to end.

A feed and a minisign-signed release (a throwaway key made here with the minisign tool) are
served over HTTPS on 127.0.0.1 by the loopback service with its test CA; a test-automation build
is pointed at them through TOVARINDLE_TEST_UPDATE_FEED, TOVARINDLE_TEST_UPDATE_PUBKEY and
TOVARINDLE_TEST_UPDATE_CA_FILE. The executable that gets replaced is a copy in a temporary
folder. Checked: addresses that are not HTTPS and a bad signature are refused with nothing
written; "Check for Updates" finds a release and the prompt shows its version, date and notes;
an install waits while a reminder is visible and runs once it is hidden; the copy is replaced and
the application restarts into it with its original arguments.

Called by drive_app.py with that module (`kit`) for its process and WebDriver helpers.
"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import threading
import time

FEED_PATH = "/updates/e2e/latest.json"
RELEASE_PATH = "/releases/tovarindle-linux-x86_64"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
NOTES = "Reminders start faster.\nThe panel wakes the screen less often."


class FileService:
    """tv_loopback_service --files: serves `site` over TLS and lists each request it answers."""

    def __init__(self, binary, site):
        self.proc = subprocess.Popen([binary, "--files", site], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, start_new_session=True)
        first = json.loads(self.proc.stdout.readline())
        self.base, self.ca_file = first["baseUrl"], first["caFile"]
        self.lock = threading.Lock()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.seen.append(json.loads(line))

    def count(self, target):
        with self.lock:
            return sum(1 for r in self.seen if r["target"] == target)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class PlainServer:
    """Plain HTTP on 127.0.0.1 serving the same files: the application must never ask it anything."""

    def __init__(self, site):
        seen = self.seen = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=site, **kwargs)

            def do_GET(self):
                seen.append(self.path)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def minisign_key(folder):
    os.makedirs(folder)
    pub, sec = os.path.join(folder, "key.pub"), os.path.join(folder, "key.sec")
    subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, capture_output=True, timeout=30)
    return pub, sec


def minisign_sign(secret, path, comment):
    subprocess.run(["minisign", "-S", "-W", "-s", secret, "-m", path, "-x", path + ".minisig", "-t", comment],
                   check=True, capture_output=True, timeout=60)
    with open(path + ".minisig", "rb") as f:
        signature = f.read()
    os.remove(path + ".minisig")
    return base64.b64encode(signature).decode()


def write_atomically(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".next", "wb") as f:
        f.write(data)
    os.replace(path + ".next", path)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def running_image(pid):
    """(the executable the process runs, its arguments)."""
    try:
        exe = os.readlink("/proc/%d/exe" % pid)
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")[:-1]
        return exe, [a.decode() for a in args]
    except OSError:
        return None, None


def lock_holder(path):
    """The process that holds the flock on `path`, read from /proc/locks (None: nobody)."""
    try:
        inode = os.stat(path).st_ino
        with open("/proc/locks") as f:
            for line in f:
                fields = line.split()
                if "FLOCK" in fields and fields[-3].endswith(":%d" % inode):
                    return int(fields[-4])
    except (OSError, ValueError, IndexError):
        pass
    return None


class Road:
    def __init__(self, kit, env, root, started, items):
        self.kit, self.root, self.started, self.items = kit, root, started, items
        self.work = os.path.join(root, "update-road")
        self.site = os.path.join(self.work, "site")
        self.folder = os.path.join(self.work, "app")
        self.exe = os.path.join(self.folder, "tovarindle")
        os.makedirs(self.folder)
        shutil.copy2(kit.EXE, self.exe)
        # The release: the same program with a trailer, so the replaced file is told apart.
        with open(kit.EXE, "rb") as f:
            self.release = f.read() + b"\0tovarindle e2e release 0.3.0\0"
        write_atomically(os.path.join(self.site, RELEASE_PATH.lstrip("/")), self.release)
        self.pub, self.sec = minisign_key(os.path.join(self.work, "key"))
        _, other_sec = minisign_key(os.path.join(self.work, "other-key"))
        release_file = os.path.join(self.site, RELEASE_PATH.lstrip("/"))
        self.good_signature = minisign_sign(self.sec, release_file, "tovarindle 0.3.0")
        self.bad_signature = minisign_sign(other_sec, release_file, "tovarindle 0.3.0")
        with open(self.pub, "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        self.base_env = env
        self.original = digest(self.exe)
        self.service = self.plain = self.env = None
        self.driver = None
        self.driver_proc = None
        self.mine = []

    def serve(self):
        self.service = FileService(os.environ["TOVARINDLE_E2E_LOOPBACK_SERVICE"], self.site)
        self.plain = PlainServer(self.site)
        self.env = dict(self.base_env, TOVARINDLE_TEST_UPDATE_FEED=self.service.base + FEED_PATH,
                        TOVARINDLE_TEST_UPDATE_PUBKEY=self.pubkey, TOVARINDLE_TEST_UPDATE_CA_FILE=self.service.ca_file)

    # The feed
    def publish(self, version, url=None, signature=None):
        feed = {"version": version, "notes": NOTES, "pub_date": "2026-05-01T08:00:00Z",
                "platforms": {"linux-x86_64": {"url": url or self.service.base + RELEASE_PATH,
                                               "signature": signature or self.good_signature}}}
        feed_file = os.path.join(self.site, FEED_PATH.lstrip("/"))
        write_atomically(feed_file, json.dumps(feed).encode())
        if os.path.exists(feed_file + ".redirect"):
            os.remove(feed_file + ".redirect")

    def redirect_feed(self, location):
        feed_file = os.path.join(self.site, FEED_PATH.lstrip("/"))
        if os.path.exists(feed_file):
            os.remove(feed_file)
        write_atomically(feed_file + ".redirect", location.encode())

    def untouched(self, what):
        """Nothing written: the copy as it was, and nothing beside it."""
        self.kit.check(digest(self.exe) == self.original and os.listdir(self.folder) == ["tovarindle"],
                       "%s: the executable is untouched and nothing is written beside it (%s)" % (
                           what, os.listdir(self.folder)))

    # The application
    def launch(self, env, args, inspector_port=None):
        app = self.kit.App(env, args, inspector_port=inspector_port, exe=self.exe)
        self.mine.append(app)
        if inspector_port:
            self.started.append(app)  # the last one's output is printed when a check fails
        return app

    def registered(self):
        with open(self.items) as f:
            return len(f.read().splitlines())

    def start(self, args, env=None):
        inspector = self.kit.free_port()
        items = self.registered()
        app = self.launch(env or self.env, args, inspector)
        self.kit.check(self.kit.wait_until(lambda: self.registered() > items, 20),
                       "update: the application's status-bar item registers")
        if "--autostart" in args:
            # Opened from the menu, as a user would, so its prompt can be seen and clicked.
            opener = self.launch(env or self.env, [])
            self.kit.check(opener.wait(20) == 0, "update: a second launch opens the main window")
        self.kit.check(self.kit.wait_until(lambda: (self.kit.x_window("Tovarindle") or (False,))[0], 15),
                       "update: the main window is shown")
        self.driver_proc, self.driver, ok = self.kit.open_driver(inspector)
        ready = ok and self.kit.wait_until(lambda: self.driver.execute(
            "return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__"), 15, step=0.1)
        self.kit.check(bool(ready), "update: WebDriver session on the main page")
        return app if ready else None

    def end_driver(self):
        if self.driver:
            self.driver.stop()
        self.kit.end_process(self.driver_proc)
        self.driver = self.driver_proc = None

    def invoke(self, name, args=None):
        return self.driver.execute_async(self.kit.INVOKE, [name, args or {}]) or {}

    def available(self):
        answer = self.invoke("get_available_update")
        return answer.get("value") if answer.get("ok") else None

    def text(self, css):
        return self.driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                                   [css])

    def click(self, css):
        found = self.driver.call("POST", self.driver.s("/element"), {"using": "css selector", "value": css})
        element = ((found or {}).get("value") or {}).get(ELEMENT)
        if not element:
            return False
        reply = self.driver.call("POST", self.driver.s("/element/%s/click" % element), {})
        return (reply or {}).get("value", "failed") is None

    def check_for_updates_from_the_menu(self):
        clicked = self.kit.click_menu(self.items, "Check for Updates")
        return clicked.returncode == 0

    def prompt_version(self, version):
        return self.kit.wait_until(lambda: (self.text("#update-prompt-heading") or "") == "Update %s available" % version,
                                   15, step=0.1)

    def prompt_heading_covered(self):
        """Onboarding done, each view of the shell: the views where something lies over the prompt's heading."""
        settings = (self.invoke("get_dashboard_snapshot").get("value") or {}).get("settings") or {}
        self.invoke("save_settings", {"settings": dict(settings, onboardingCompleted=True)})
        if not self.kit.wait_until(lambda: self.driver.execute("return !!document.querySelector('.app-shell')"), 15,
                                   step=0.1):
            return ["no toolbar"]
        covered = []
        for view in ("Today", "History", "Character", "Open Settings"):
            seen = self.driver.execute(
                "[...document.querySelectorAll('[role=toolbar] button')].find("
                "b => (b.getAttribute('aria-label') || b.textContent) === arguments[0]).click();"
                "scrollTo(0, 0);"
                "const h = document.getElementById('update-prompt-heading');"
                "if (!h) return 'no prompt';"
                "const r = h.getBoundingClientRect();"
                "const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                "return h.contains(top) ? null : (top ? top.className || top.tagName : 'nothing');", [view])
            if seen:
                covered.append((view, seen))
        return covered

    # The road
    def refusals_of_plain_http(self):
        """A release or a feed reached over plain HTTP is refused before anything is fetched from it."""
        cases = [
            ("a release address over HTTP",
             lambda: self.publish("0.2.0", url=self.plain.base + RELEASE_PATH),
             "Tovarindle could not read the answer of the update server."),
            ("a feed that redirects to HTTP",
             lambda: self.redirect_feed(self.plain.base + FEED_PATH),
             "Tovarindle could not reach the update server."),
        ]
        for what, serve, message in cases:
            serve()
            answer = self.invoke("check_for_updates", {"manual": True})
            error = answer.get("error") or {}
            self.kit.check(not answer.get("ok") and error.get("code") == "update" and error.get("message") == message,
                           "update: %s is refused with %r (%s)" % (what, message, answer))
            self.kit.check(self.plain.seen == [], "update: %s: nothing is asked over HTTP (%s)" % (what, self.plain.seen))
            self.kit.check(self.available() is None, "update: %s: no update is offered" % what)
            self.untouched("update: " + what)

    def refusal_of_a_bad_signature(self, app):
        """True when the application is still the one started, so the road can go on."""
        self.publish("0.2.0", signature=self.bad_signature)
        self.kit.check(self.check_for_updates_from_the_menu(), "update: the status-bar menu has Check for Updates")
        if not self.kit.check(self.prompt_version("0.2.0"), "update: the prompt offers 0.2.0"):
            return False
        downloads = self.service.count(RELEASE_PATH)
        self.kit.check(self.click(".update-prompt button[data-variant=primary]"), "update: Install and Restart is clicked")
        failed = self.kit.wait_until(lambda: (lambda a: a and a.get("error") and a)(self.available()), 30, step=0.2)
        self.kit.check(bool(failed) and failed["installStatus"] == "available" and
                       failed["error"].startswith("the update's signature is invalid"),
                       "update: a release signed by another key is refused (%s)" % failed)
        shown = self.kit.wait_until(lambda: self.text(".update-prompt [role=alert]"), 10, step=0.1) or ""
        self.kit.check("signature is invalid" in shown, "update: the prompt shows the refusal (%r)" % shown)
        self.kit.check(self.service.count(RELEASE_PATH) == downloads + 1, "update: the refused release was downloaded once")
        self.untouched("update: a bad signature")
        return self.kit.check(running_image(app.proc.pid) == (self.exe, [self.exe, "--autostart"]),
                              "update: after a refused install the application runs on, not restarted")

    def install_after_the_reminder(self, app):
        self.publish("0.3.0")
        feed_reads = self.service.count(FEED_PATH)
        self.kit.check(self.check_for_updates_from_the_menu(), "update: Check for Updates is clicked again")
        self.kit.check(self.prompt_version("0.3.0"), "update: Check for Updates finds 0.3.0 and the prompt offers it")
        self.kit.check(self.service.count(FEED_PATH) == feed_reads + 1, "update: the check read the feed once")
        self.kit.check(self.text(".update-prompt__date") == "Released May 1, 2026",
                       "update: the prompt shows the release date (%r)" % self.text(".update-prompt__date"))
        self.kit.check(self.text(".update-prompt__notes") == NOTES,
                       "update: the prompt shows the release notes (%r)" % self.text(".update-prompt__notes"))
        covered = self.prompt_heading_covered()
        self.kit.check(covered == [], "update: in every view the prompt's heading lies below the toolbar, "
                                      "uncovered (%s)" % covered)

        preview = self.invoke("play_reminder_preview")
        panel = self.kit.wait_until(lambda: (self.kit.x_window("Tovarindle Reminder") or (False,))[0], 10)
        if not self.kit.check(preview.get("ok") and panel, "update: a reminder preview is on screen"):
            return
        downloads = self.service.count(RELEASE_PATH)
        self.kit.check(self.click(".update-prompt button[data-variant=primary]"), "update: Install and Restart is clicked")
        queued = self.kit.wait_until(
            lambda: self.text(".update-prompt button[data-variant=primary]") == "Queued until reminder closes", 10, step=0.1)
        state = self.available() or {}
        self.kit.check(queued and state.get("installStatus") == "deferredUntilReminder",
                       "update: while the reminder is visible the install waits (%s)" % state)
        time.sleep(1.0)  # a window in which a download that does not wait would have begun
        self.kit.check(self.service.count(RELEASE_PATH) == downloads, "update: nothing is downloaded while it waits")
        self.untouched("update: while the reminder is visible")

        registered, feed_reads = self.registered(), self.service.count(FEED_PATH)
        if not self.kit.check(self.dismiss_the_reminder(), "update: the reminder is dismissed in its panel"):
            return
        hidden = self.kit.wait_until(lambda: not (self.kit.x_window("Tovarindle Reminder") or (False,))[0], 10)
        if not self.kit.check(hidden, "update: the reminder panel hides after the answer"):
            print("--- the panel's page: %s\n--- output of the application so far:\n%s" % (
                self.panel_page_report(), app.output()[-20000:]))
        replaced = self.kit.wait_until(lambda: os.path.isfile(self.exe) and digest(self.exe) == hashlib.sha256(
            self.release).hexdigest(), 60, step=0.2)
        self.kit.check(bool(replaced), "update: once the reminder is hidden the executable is replaced by the release")
        self.kit.check(sorted(os.listdir(self.folder)) == ["tovarindle"] and
                       (os.stat(self.exe).st_mode & 0o777) == 0o755,
                       "update: only the executable is there, mode 0755 (%s)" % os.listdir(self.folder))
        # The restart replaces the process image: same process, the new file, the same arguments.
        restarted = self.kit.wait_until(lambda: running_image(app.proc.pid) == (self.exe, [self.exe, "--autostart"]),
                                        30, step=0.1)
        self.kit.check(bool(restarted), "update: the application restarts into the new executable with its original "
                                        "arguments (%s)" % (running_image(app.proc.pid),))
        self.end_driver()
        back = self.kit.wait_until(lambda: self.registered() > registered and
                                   self.service.count(FEED_PATH) > feed_reads, 30, step=0.2)
        self.kit.check(bool(back), "update: the restarted application shows its status-bar item and checks the feed")
        # The old image's lock on the data folder went with it, so the new one holds it again.
        self.kit.check(lock_holder(os.path.join(self.env["XDG_DATA_HOME"], self.kit.IDENTIFIER, ".lock")) == app.proc.pid,
                       "update: the restarted application holds the data folder's lock (%r)" % app.output()[-300:])
        info = self.kit.x_window("Tovarindle")
        self.kit.check(info is None or not info[0], "update: restarted with --autostart, the main window stays hidden")
        clicked = self.kit.click_menu(self.items, "Quit")
        self.kit.check(clicked.returncode == 0 and app.wait(15) == 0, "update: the restarted application quits with status 0")

    def in_panel_pages(self, visit, wait=0):
        """Runs visit() in each page but the main one until it answers true, and comes back to
        the main page; `wait` seconds for the panel's page to be there."""
        main = self.driver.call("GET", self.driver.s("/window")).get("value")
        handles = lambda: self.driver.call("GET", self.driver.s("/window/handles")).get("value") or []
        found = (self.kit.wait_until(lambda: (lambda h: h if len(h) >= 2 else None)(handles()), wait, step=0.2)
                 if wait else handles()) or []
        try:
            for handle in found:
                if handle == main:
                    continue
                self.driver.call("POST", self.driver.s("/window"), {"handle": handle})
                answer = visit()
                if answer:
                    return answer
            return None
        finally:
            self.driver.call("POST", self.driver.s("/window"), {"handle": main})

    def dismiss_the_reminder(self):
        """Answers the preview in the reminder panel's own page, as the user would."""
        def dismiss():
            # Clicked where a user would: once the HUD shows and holds still (squatting or idle). While the
            # character walks in, the HUD is invisible and moves with it, and each phase draws new buttons.
            enabled = self.kit.wait_until(lambda: self.driver.execute(
                "const s = document.querySelector('section');"
                "const b = document.querySelector('button[aria-label=\"Dismiss reminder\"]');"
                "return !!s && ['squatting', 'idle'].includes(s.dataset.phase) && !!b && !b.disabled &&"
                " getComputedStyle(document.querySelector('.reminder-hud')).opacity === '1';"),
                20, step=0.1)
            return bool(enabled and self.click('button[aria-label="Dismiss reminder"]'))
        return bool(self.in_panel_pages(dismiss, wait=10))

    def panel_page_report(self):
        """What the reminder page shows, for a failure's report."""
        states = []
        self.in_panel_pages(lambda: states.append(self.driver.execute(
            "const s = document.querySelector('section'); const a = document.querySelector('[role=alert]');"
            "return {phase: s ? s.dataset.phase : null, alert: a ? a.textContent : null,"
            " buttons: [...document.querySelectorAll('button')].map(b => b.disabled)};")))
        return states

    def refusal_of_a_feed_over_http(self):
        env = dict(self.env, TOVARINDLE_TEST_UPDATE_FEED=self.plain.base + FEED_PATH)
        self.original = digest(self.exe)
        app = self.start([], env)
        if not app:
            return
        answer = self.invoke("check_for_updates", {"manual": True})
        error = answer.get("error") or {}
        self.kit.check(not answer.get("ok") and error.get("message") == "Tovarindle could not reach the update server.",
                       "update: a feed address over HTTP is refused (%s)" % answer)
        self.kit.check(self.plain.seen == [], "update: a feed over HTTP: nothing is asked over HTTP (%s)" % self.plain.seen)
        self.kit.check("only HTTPS addresses are fetched: " + self.plain.base + FEED_PATH in app.output(),
                       "update: a feed over HTTP: standard error says why")
        self.untouched("update: a feed over HTTP")
        self.end_driver()
        clicked = self.kit.click_menu(self.items, "Quit")
        self.kit.check(clicked.returncode == 0 and app.wait(15) == 0, "update: quits with status 0")

    def quit_while_the_feed_never_answers(self):
        """Quit, SIGTERM and SIGINT end the process within a few seconds while the check at start waits
        for a feed that never answers; the next launch becomes the running instance."""
        silent = "/updates/e2e/silent.json"
        write_atomically(os.path.join(self.site, silent.lstrip("/") + ".silent"), b"")
        env = dict(self.env, TOVARINDLE_TEST_UPDATE_FEED=self.service.base + silent)
        for how in ("Quit", "SIGTERM", "SIGINT"):
            items, asked = self.registered(), self.service.count(silent)
            app = self.launch(env, ["--autostart"])
            self.kit.check(self.kit.wait_until(lambda: self.registered() > items, 20) and
                           self.kit.wait_until(lambda: self.service.count(silent) > asked, 20),
                           "update: %s: the check at start asks a feed that never answers" % how)
            if how == "Quit":
                clicked = self.kit.click_menu(self.items, "Quit")
                self.kit.check(clicked.returncode == 0, "update: the status-bar menu has Quit")
            else:
                app.proc.send_signal(getattr(signal, how))
            status = app.wait(5)
            self.kit.check(status == 0, "update: %s while the feed never answers ends the process with status 0 "
                                        "within a few seconds (got %s)" % (how, status))
            if status is None:
                app.end()
        items = self.registered()
        after = self.launch(env, ["--autostart"])
        self.kit.check(self.kit.wait_until(lambda: self.registered() > items, 20) and after.proc.poll() is None,
                       "update: the next launch runs (%s)" % after.proc.poll())
        clicked = self.kit.click_menu(self.items, "Quit")
        self.kit.check(clicked.returncode == 0 and after.wait(5) == 0, "update: the next launch quits with status 0")

    def run(self):
        try:
            self.serve()
            self.publish("0.1.5")  # nothing newer at start
            app = self.start(["--autostart"])
            if not app:
                return
            self.kit.check(self.kit.wait_until(lambda: self.service.count(FEED_PATH) >= 1, 20),
                           "update: the check at start reads the feed over HTTPS with the test CA")
            self.kit.check(self.available() is None, "update: the same version is not offered")
            self.refusals_of_plain_http()
            if not self.refusal_of_a_bad_signature(app):
                return
            self.install_after_the_reminder(app)
            self.end_driver()
            self.refusal_of_a_feed_over_http()
            self.quit_while_the_feed_never_answers()
        finally:
            self.end_driver()
            for a in self.mine:
                a.end()
            if self.service:
                self.service.stop()
            if self.plain:
                self.plain.stop()


def run(kit, env, root, started, items):
    Road(kit, env, root, started, items).run()
