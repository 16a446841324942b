"""The main window's first show, watched from the X root window.

From the launch on, every change of the screen where the main window comes up is kept (a
read takes about a millisecond); the window may show only the desktop beneath it, the page's
own background, or the drawn page: never an empty window of another colour (the toolkit's
grey, white, black) and never another drawing first (the page's loading state, half a page).
Launched at login the window stays hidden until a second launch shows it, drawn the same way.
In the light and in the dark appearance.
"""
import os
import struct
import subprocess
import tempfile
import time

import panel_pixels as pixels

# The page's canvas colour, as the global stylesheet sets it.
CANVAS = {"light": (0xF3, 0xF8, 0xF4), "dark": (0x10, 0x18, 0x14)}
TOLERANCE = 3
SAME_PAGE = 0.985  # of the sampled pixels, for a frame to count as the drawn page
COLUMN_STEP = 4


def capture_rect(work):
    """A rectangle well inside the main window's page when the window is centred."""
    x, y, w, h = work
    cx, cy = x + w // 2, y + h // 2
    return (cx - 190, cy - 290, 380, 560)


class Burst:
    """Keeps every change of the screen in `rect` for `seconds`, from now on."""

    def __init__(self, rect, seconds):
        self.out = tempfile.mktemp(prefix="tovarindle-burst-")
        self.proc = subprocess.Popen([pixels.SYSTEM_PYTHON, pixels.X_SCREEN, "burst", *map(str, rect), str(seconds),
                                      self.out], stdout=subprocess.PIPE, text=True)
        self.started = self.proc.stdout.readline().strip() == "started"

    def frames(self):
        """[(monotonic time, sampled RGB tuples)], in order."""
        self.proc.wait(60)
        with open(self.out, "rb") as f:
            data = f.read()
        os.unlink(self.out)
        frames, at = [], 0
        while at + 20 <= len(data):
            t, w, rows, n = struct.unpack_from("<dIII", data, at)
            at += 20
            body = data[at:at + w * rows * n]
            at += w * rows * n
            frames.append((t, [tuple(body[i:i + 3]) for r in range(rows)
                               for i in range(r * w * n, (r + 1) * w * n, COLUMN_STEP * n)]))
        return frames


def near(a, b):
    return all(abs(a[k] - b[k]) <= TOLERANCE for k in range(3))


def likeness(frame, other):
    return sum(1 for a, b in zip(frame, other) if near(a, b)) / max(1, len(frame))


def classify(frame, desktop, page, canvas):
    """"desktop", "background", "page", or what else the frame shows."""
    if likeness(frame, desktop) >= 0.999:
        return "desktop"
    common = max(set(frame), key=frame.count)
    if sum(1 for p in frame if near(p, common)) >= 0.995 * len(frame):
        # Exactly the canvas: the toolkit's light grey is only a few steps away from it.
        return "background" if all(abs(common[k] - canvas[k]) <= 1 for k in range(3)) else (
            "an empty window of rgb%s" % (common,))
    share = likeness(frame, page)
    if share >= SAME_PAGE:
        return "page"
    return "another drawing (%.0f%% like the page)" % (share * 100)


def judge(m, what, frames, launched, canvas, expect_page=True):
    """Checks the frames since `launched`: desktop, then at most the page's background, then
    the page, which stays. Returns the time from `launched` to the first frame of the page."""
    if not m.check(len(frames) >= 1, "%s: the screen was read" % what):
        return None
    desktop, page = frames[0][1], frames[-1][1]
    seen, first_page, wrong = [], None, []
    for t, frame in frames:
        kind = classify(frame, desktop, page, canvas)
        if not seen or seen[-1][1] != kind:
            seen.append((round((t - launched) * 1000), kind))
        if kind == "page" and first_page is None:
            first_page = t
        if kind not in ("desktop", "background", "page") or (first_page is not None and kind != "page"):
            wrong.append(kind)
    story = ", ".join("%s at %d ms" % (k, ms) for ms, k in seen)
    if expect_page:
        m.check(first_page is not None and not wrong,
                "%s: the window shows the desktop, at most the page's background, then its drawn page: %s"
                % (what, story))
    else:
        m.check(all(k == "desktop" for _, k in seen), "%s: nothing shows: %s" % (what, story))
    return None if first_page is None else (first_page - launched) * 1000


def fresh_env(env, root):
    """A first run: a home of its own."""
    env = dict(env)
    home = os.path.join(root, "first-show")
    for d in ("home", "data", "config", "cache"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    env.update(HOME=home + "/home", XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_CACHE_HOME=home + "/cache")
    return env


def run(m, env, root, started):
    """Light and dark: a normal start, and a start at login whose window a second launch shows."""
    env = fresh_env(env, root)
    rect = capture_rect(m.work_area())
    backdrop = pixels.Backdrop((rect[0] - 20, rect[1] - 20, rect[2] + 40, rect[3] + 40))
    try:
        if not m.check(backdrop.shown, "first show: a patterned backdrop is under the main window"):
            return
        for scheme in ("light", "dark"):
            scheme_env = dict(env)
            if scheme == "dark":
                scheme_env["GTK_THEME"] = "Adwaita:dark"
            canvas = CANVAS[scheme]

            burst = Burst(rect, 6)
            if not m.check(burst.started, "first show (%s): the screen is watched" % scheme):
                return
            launched = time.monotonic()
            app = m.App(scheme_env)
            started.append(app)
            frames = burst.frames()
            info = m.x_window("Tovarindle")
            m.check(bool(info and info[0] and info[1] <= rect[0] and info[2] <= rect[1] and
                         info[1] + info[3] >= rect[0] + rect[2] and info[2] + info[4] >= rect[1] + rect[3]),
                    "first show (%s): the main window covers the watched area (%s, watched %s)" % (scheme, info, rect))
            judge(m, "first show (%s)" % scheme, frames, launched, canvas)
            app.end()

            burst = Burst(rect, 8)
            if not m.check(burst.started, "launched at login (%s): the screen is watched" % scheme):
                return
            launched = time.monotonic()
            hidden = m.App(scheme_env, ["--autostart"])
            started.append(hidden)
            time.sleep(3)  # the hidden page has loaded by now
            asked = time.monotonic()
            second = m.App(scheme_env)
            started.append(second)
            m.check(second.wait(20) == 0, "launched at login (%s): a second launch exits with status 0" % scheme)
            frames = burst.frames()
            judge(m, "launched at login (%s)" % scheme, [f for f in frames if f[0] < asked], launched, canvas,
                  expect_page=False)
            judge(m, "second launch (%s)" % scheme, frames, asked, canvas)
            hidden.end()
    finally:
        backdrop.close()
