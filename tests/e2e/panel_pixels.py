"""Pixel checks of the reminder panel: the panel's screen area, read from the X root window,
against the desktop read before the panel appeared and the page's own rendering (a WebDriver
screenshot), with the page's animations held still for both reads."""
import base64
import os
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
X_SCREEN = os.path.join(HERE, "x_screen.py")
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with GDK's bindings

TOLERANCE = 3  # per channel: rounding in the compositor's blend
ALLOWED_BAD = 40  # of about 53,000 pixels: glyph edges may differ by a little more
HELD_FRAME_S = 5


class Screen:
    """The screen helper, one process for the whole run, so a capture takes milliseconds."""

    def __init__(self):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, X_SCREEN, "serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.dir = tempfile.mkdtemp(prefix="tovarindle-pixels-")

    def _ask(self, *words):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError("screen helper: %s" % (answer or "no answer"))

    def capture(self, rect):
        out = os.path.join(self.dir, "capture.rgb")
        self._ask("capture", *rect, out)
        with open(out, "rb") as f:
            return f.read()

    def decode_png(self, png):
        src, out = os.path.join(self.dir, "shot.png"), os.path.join(self.dir, "shot.rgba")
        with open(src, "wb") as f:
            f.write(png)
        self._ask("decode", src, out)
        with open(out, "rb") as f:
            data = f.read()
        return int.from_bytes(data[0:4], "little"), int.from_bytes(data[4:8], "little"), data[8:]

    def composited(self):
        try:
            self._ask("composited")
            return True
        except RuntimeError:
            return False

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)


class Backdrop:
    """A patterned window under the panel's corner, so every stale or black pixel shows."""

    def __init__(self, rect):
        x, y, w, h = rect
        self.proc = subprocess.Popen([SYSTEM_PYTHON, X_SCREEN, "backdrop", str(x), str(y), str(w), str(h)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.shown = self.proc.stdout.readline().strip() == "shown"

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def inside(boxes, x, y):
    return any(bx <= x < bx + bw and by <= y < by + bh for bx, by, bw, bh in boxes)


def compare(desktop, captured, shot, transparent, width, boxes):
    """Counts the pixels where the screen does not show the page as it should: over the
    desktop when transparent (black in the screenshot is the page's transparency), the page
    alone when opaque. Outside the boxes of what the page draws (the character, the HUD while
    it shows) the screen must be the desktop itself, or the bare card, whatever the
    screenshot holds: a view that keeps stale pixels shows them in its screenshot too.
    Returns (bad pixels, the first of them as text)."""
    bad, first = 0, None
    pixels = len(captured) // 3
    height = pixels // width
    t = TOLERANCE
    card = captured[3 * (4 * width + 4):3 * (4 * width + 4) + 3]
    for i in range(pixels):
        x, y = i % width, i // width
        d = desktop[3 * i:3 * i + 3]
        c = captured[3 * i:3 * i + 3]
        s = shot[4 * i:4 * i + 3]
        edge = x < 2 or y < 2 or x >= width - 2 or y >= height - 2  # the card's frame
        if not inside(boxes, x, y) and not (edge and not transparent):
            ok = all(abs(c[k] - (d if transparent else card)[k]) <= t for k in range(3))
        elif not transparent:
            ok = all(abs(c[k] - s[k]) <= t for k in range(3))
        elif s[0] == s[1] == s[2] == 0:
            ok = all(abs(c[k] - d[k]) <= t for k in range(3)) or all(v <= t for v in c)
        else:
            # The page's pixel (premultiplied over black in the screenshot) plus what the
            # desktop adds through its transparency.
            ok = all(s[k] - t <= c[k] <= s[k] + d[k] + t for k in range(3))
        if not ok:
            bad += 1
            if first is None:
                first = "pixel %d,%d: screen %s, page %s, desktop %s" % (x, y, tuple(c), tuple(s), tuple(d))
    return bad, first


PAUSE = """
const done = arguments[0];
document.getAnimations().forEach(a => a.pause());
// The engine's software path takes a screenshot at its next drawing, and a page held still
// draws nothing: an empty box that keeps repainting draws no pixel but lets it come.
if (!window.__nudge) {
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;left:0;top:0;width:8px;height:8px;pointer-events:none';
  document.documentElement.appendChild(box);
  let on = false;
  window.__nudge = {box, timer: setInterval(() => { on = !on; box.style.color = on ? 'red' : 'blue'; }, 16)};
}
const phase = () => { const s = document.querySelector('section'); return s ? s.dataset.phase : null; };
// What the page draws, in whole pixels: the character, and the HUD unless it is faded out.
const boxes = () => ['.pixel-character', '.reminder-hud'].map(q => document.querySelector(q))
  .filter(e => e && getComputedStyle(e).opacity !== '0')
  .map(e => { const r = e.getBoundingClientRect(); const x = Math.floor(r.left), y = Math.floor(r.top);
              return [x, y, Math.ceil(r.right) - x, Math.ceil(r.bottom) - y]; });
requestAnimationFrame(() => requestAnimationFrame(() => done({phase: phase(), boxes: boxes()})));
"""
RESUME = ("document.getAnimations().forEach(a => a.play());"
          "if (window.__nudge) { clearInterval(window.__nudge.timer); window.__nudge.box.remove(); window.__nudge = null; }"
          "return true;")
PHASE = "const s = document.querySelector('section'); return s ? s.dataset.phase : null;"
HUD_SHOWN = "const h = document.querySelector('.reminder-hud'); return !!h && getComputedStyle(h).opacity !== '0';"


missed = []


def sample(driver, screen, rect, desktop, phase, transparent):
    """Holds the page still in the phase, reads the screen and the page, and compares them.
    Returns (ok, text). None when the phase was over before both reads were done; `missed`
    then says what was seen, for the report of a phase that never held still."""
    started = time.monotonic()
    held = driver.execute_async(PAUSE)
    try:
        if not isinstance(held, dict) or held.get("phase") != phase:
            missed.append("held %s after %.2f s" % (str(held)[:120], time.monotonic() - started))
            return None
        reply = driver.call("GET", driver.s("/screenshot"), timeout=30)
        png = (reply or {}).get("value")
        if not isinstance(png, str) or len(png) < 100:
            return False, "no screenshot of the panel: %s" % str(reply)[:160]
        w, h, shot = screen.decode_png(base64.b64decode(png))
        if (w, h) != (rect[2], rect[3]):
            return False, "the panel's screenshot is %dx%d, the panel %dx%d" % (w, h, rect[2], rect[3])
        # The held frame reaches the screen (through the compositor when one runs) some time
        # after the page drew it: read until the screen shows it, or the time is up.
        end = time.monotonic() + HELD_FRAME_S
        while True:
            captured = screen.capture(rect)
            bad, first = compare(desktop, captured, shot, transparent, rect[2], held.get("boxes") or [])
            if bad <= ALLOWED_BAD or time.monotonic() > end:
                break
            time.sleep(0.05)
        still = driver.execute(PHASE)
    finally:
        driver.execute(RESUME)
    if still != phase:
        missed.append("%s once read, after %.2f s" % (still, time.monotonic() - started))
        return None
    if transparent:
        text = "%d pixels differ from the page over the desktop" % bad
    else:
        at = 3 * (4 * rect[2] + 4)  # inside the card's corner
        card = captured[at:at + 3]
        if card == b"\0\0\0" or card == desktop[at:at + 3]:
            return False, "the opaque panel shows no card at its corner (%s)" % tuple(card)
        text = "%d pixels differ from the page on its card" % bad
    return bad <= ALLOWED_BAD, text + ("" if bad == 0 else " (first: %s)" % first)
