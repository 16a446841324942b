"""Every frame of whole reminders, as the user sees them: from the moment a preview is asked
for until its panel has gone, the frame reader (tests/e2e/frame_probe.cpp) reads the panel's
screen area from the X root window every 4 ms, and judges each frame
against what the page draws: from the walk-in to the end of the walk-out the character, in the
HUD's phases the HUD, never a gap, a block of one colour or the previous reminder's drawing;
from the exit's start the character stays put and walks out to the right without a jump, also
when it is answered during its walk-in.

Each application run starts afresh, so its first preview is a newly built panel's first show,
and the compositor's arrival builds the panel anew; both sizes, both built-in characters, with
and without a compositor, in light and in dark colours."""
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MARKS = open(os.path.join(HERE, "page_marks.js")).read()
SECOND_BUILTIN = "tovarindle-athlete-two"
FIRST_BUILTIN = "tovarindle-athlete-one"
CLICK_DISMISS = ("const b = document.querySelector(\"button[aria-label='Dismiss reminder']\");"
                 "if (!b || b.disabled) return false; b.click(); return true;")
# The HUD is invisible while the character walks in, but its buttons answer.
CLICK_DISMISS_WALKING_IN = ("const s = document.querySelector('section');"
                            "if (!s || s.dataset.phase !== 'walkingIn') return s ? s.dataset.phase : 'nothing drawn';"
                            + CLICK_DISMISS)
PHASE_IS = "const s = document.querySelector('section'); return !!s && s.dataset.phase === '%s';"


class Probe:
    """The frame reader, one process per application run."""

    def __init__(self, exe):
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise RuntimeError("frame reader: %s" % (answer or "no answer"))
        return answer[3:]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)


def one_reminder(m, driver, main, panel, probe, screen, rect, desktop, dump, answer_in):
    """Plays one preview while the frames are read, answered in the phase `answer_in`;
    returns (ok, text)."""
    driver.call("POST", driver.s("/window"), {"handle": panel})
    info = driver.execute(MARKS) or {}
    during = {}
    probe.ask("card", *(info.get("card") or ["none"]))
    probe.ask("start")
    try:
        driver.call("POST", driver.s("/window"), {"handle": main})
        preview = driver.execute_async(m.INVOKE, ["play_reminder_preview", {}]) or {}
        if not preview.get("ok"):
            return False, "the preview was refused: %s" % str(preview)[:160]
        driver.call("POST", driver.s("/window"), {"handle": panel})
        if answer_in == "idle":
            # Answered once it idles, as a user would, so that every phase is seen.
            if not m.wait_until(lambda: driver.execute(PHASE_IS % "idle"), 25, step=0.1):
                return False, "the preview never reached idle"
            if driver.execute(CLICK_DISMISS) is not True:
                return False, "Dismiss could not be clicked"
        else:
            # Answered halfway through the walk-in: the exit leaves from where the character is.
            if not m.wait_until(lambda: driver.execute(PHASE_IS % "walkingIn"), 10, step=0.02):
                return False, "the preview never began its walk-in"
            time.sleep(0.7)
            clicked = driver.execute(CLICK_DISMISS_WALKING_IN)
            if clicked is not True:
                return False, "Dismiss could not be clicked during the walk-in (%s)" % clicked
        # Read while the section still draws: a walked-out reminder leaves nothing on the page.
        during = driver.execute(MARKS) or {}
        if not m.wait_until(lambda: not (m.x_window("Tovarindle Reminder") or (False,))[0], 10):
            return False, "the panel stayed after the walk-out"
        m.wait_until(lambda: screen.capture(rect) == desktop, 5, step=0.05)
    finally:
        info = driver.execute(MARKS) or {}
        for name, at in (during.get("marks") or []) + (info.get("marks") or []):
            probe.ask("mark", name, at)
        hud = during.get("hud") or info.get("hud")
        if hud:
            probe.ask("hud", *hud)
        os.makedirs(dump, exist_ok=True)
        verdict = probe.ask("stop", dump)
    faults, _, rest = verdict.partition(" ")
    parts = rest.split(" | ")
    text = "%s bad frames (%s)%s" % (faults, parts[0], "".join("\n    " + p for p in parts[1:13]))
    return faults == "0", text + ("" if faults == "0" else "\n    frames in %s" % dump)


def one_run(m, base_env, started, dark, cases):
    """One fresh application, its previews played one after another (the first without a
    compositor, then with one)."""
    root = tempfile.mkdtemp(prefix="tovarindle-frames-")
    env = dict(base_env)
    env.update(HOME=root + "/home", XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
               XDG_CACHE_HOME=root + "/cache")
    for d in ("home", "data", "config", "cache"):
        os.makedirs(os.path.join(root, d), mode=0o700)
    if dark:
        env["GTK_THEME"] = "Adwaita:dark"
    colours = "dark" if dark else "light"
    inspector = m.free_port()
    app = m.App(env, ["--autostart"], inspector_port=inspector)
    started.append(app)
    driver_proc, driver, ok = m.open_driver(inspector)
    compositor = None
    screen = m.pixels.Screen()
    try:
        if not m.check(bool(ok), "frames (%s): WebDriver session on the application" % colours):
            return
        main = driver.call("GET", driver.s("/window")).get("value")
        handles = m.wait_until(lambda: [h for h in driver.call("GET", driver.s("/window/handles")).get("value") or []
                                        if h != main], 20)
        if not m.check(bool(handles), "frames (%s): WebDriver sees the panel's page" % colours):
            return
        panel = handles[0]
        m.wait_until(lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__"), 15, step=0.1)
        wx, wy, ww, wh = m.work_area()
        for mode, size, character, answer_in in cases:
            driver.call("POST", driver.s("/window"), {"handle": main})
            if mode == "compositor" and compositor is None:
                compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                              start_new_session=True)
                if not m.check(m.wait_until(screen.composited, 10), "frames: xcompmgr runs as the compositor"):
                    return
            snapshot = driver.execute_async(m.INVOKE, ["get_dashboard_snapshot", {}]) or {}
            settings = dict((snapshot.get("value") or {}).get("settings") or {}, characterSize=size,
                            onboardingCompleted=True)
            saved = driver.execute_async(m.INVOKE, ["save_settings", {"settings": settings}]) or {}
            chosen = driver.execute_async(m.INVOKE, ["select_installed_character", {"characterId": character}]) or {}
            what = "%s %s, %s, %s%s" % ("with a compositor" if mode == "compositor" else "without a compositor",
                                        size, "second character" if character == SECOND_BUILTIN else "first character",
                                        colours, ", answered during the walk-in" if answer_in == "walkingIn" else "")
            if not m.check(saved.get("ok") and chosen.get("ok"), "frames (%s): size and character set (%s %s)" % (
                    what, str(saved)[:120], str(chosen)[:120])):
                continue
            height = 312 if size == "big" else 184
            rect = (wx + ww - m.MARGIN - 288, wy + wh - m.MARGIN - height, 288, height)
            backdrop = m.pixels.Backdrop((rect[0] - 40, rect[1] - 40, rect[2] + 40, rect[3] + 40))
            probe = Probe(os.environ["TOVARINDLE_E2E_FRAME_PROBE"])
            try:
                if not m.check(backdrop.shown, "frames (%s): the backdrop is on screen" % what):
                    continue
                probe.ask("area", *rect)
                probe.ask("desktop")
                dump = os.path.join(tempfile.gettempdir(), "tovarindle-e2e-frames",
                                    what.replace(" ", "-").replace(",", ""))
                ok, text = one_reminder(m, driver, main, panel, probe, screen, rect, screen.capture(rect), dump,
                                        answer_in)
                m.check(ok, "frames (%s): every frame shows the page: %s" % (what, text))
            finally:
                probe.close()
                backdrop.close()
    finally:
        driver.stop()
        m.end_process(driver_proc)
        if compositor:
            compositor.terminate()
            compositor.wait(10)
        screen.close()
        app.end()
        shutil.rmtree(root, ignore_errors=True)


def run(m, env, started):
    one_run(m, env, started, False, [("none", "small", FIRST_BUILTIN, "idle"), ("none", "big", SECOND_BUILTIN, "idle"),
                                     ("none", "small", SECOND_BUILTIN, "walkingIn"),
                                     ("compositor", "small", SECOND_BUILTIN, "idle"),
                                     ("compositor", "big", FIRST_BUILTIN, "idle"),
                                     ("compositor", "big", FIRST_BUILTIN, "walkingIn")])
    one_run(m, env, started, True, [("none", "big", FIRST_BUILTIN, "idle"), ("compositor", "small", SECOND_BUILTIN, "idle"),
                                    ("compositor", "big", SECOND_BUILTIN, "walkingIn")])
