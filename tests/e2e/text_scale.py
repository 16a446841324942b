"""The windows at the desktop's larger text sizes, in the real engine.

The engine zooms every page by the screen's font resolution over 96 (GNOME's Large Text, a font
DPI of 120 or 144, GDK_DPI_SCALE). Here the resolution is the X resource Xft.dpi, which GTK reads
where no settings daemon runs, set on the root window before each application run and taken
away after it. At text scales 1, 1.25, 1.5 and 2:
- the main window opens at 440 x 680 times the scale within the work area, its minimum size
  (400 x 600) grows alike, and in each main view the page is no wider than its viewport and no
  toolbar label is wider than its button;
- in Settings, walking up from Check for Updates with Shift+Tab to the toolbar, the element at
  each focused control's centre is that control, and a focused time field shows its focus ring;
- the reminder panel, both character sizes, is its size at the normal text size times the scale,
  24 from the work area's corner, and its page's section, sprite and buttons lie inside its
  viewport.

Called by drive_app.py with that module for its process and WebDriver helpers.
"""
import os
import subprocess

SCALES = (1, 1.25, 1.5, 2)
WINDOW = (440, 680)
MINIMUM = (400, 600)
PANEL = {"small": (288, 184), "big": (288, 312)}
SHIFT_TAB = ("\ue008", "\ue004")

# Each main view by its toolbar button: the page's width, and the toolbar labels wider than their buttons.
VIEW = """
const name = arguments[0];
[...document.querySelectorAll('[role=toolbar] button')].find(b => (b.getAttribute('aria-label') || b.textContent) === name).click();
const labels = [...document.querySelectorAll('.segmented-control button')].map(button => {
  const range = document.createRange();
  range.selectNodeContents(button.firstChild);
  const style = getComputedStyle(button);
  const inside = button.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  return [button.textContent, range.getBoundingClientRect().width, inside, button.scrollWidth, button.clientWidth];
}).filter(([, label, inside, scroll, client]) => label > inside + 0.5 || scroll > client + 1);
return {scrollWidth: document.scrollingElement.scrollWidth, width: innerWidth, labels: labels};
"""
VIEWS = ("Today", "History", "Open Settings", "Character")
# The focused control: whether it is what lies at its centre, and the ring it shows.
FOCUSED = """
const focused = document.activeElement;
const r = focused.getBoundingClientRect();
const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return {name: focused.getAttribute('aria-label') || (focused.textContent || '').trim().slice(0, 30) || focused.tagName,
        toolbar: !!focused.closest('.app-toolbar'), time: focused.type === 'time',
        clear: !!top && (top === focused || focused.contains(top) || top.contains(focused)),
        ring: getComputedStyle(focused).outlineStyle};
"""
# The reminder page once it idles: its section, sprite and buttons, and the viewport.
PANEL_PAGE = """
const section = document.querySelector('section');
if (!section || section.dataset.phase !== 'idle') return null;
const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
return {viewport: [innerWidth, innerHeight], section: box(section),
        sprite: [...document.querySelectorAll('.pixel-character')].map(box),
        buttons: [...document.querySelectorAll('.reminder-actions button')].map(box)};
"""


def set_dpi(dpi):
    """Xft.dpi on the root window for the applications that open the display from now on."""
    if dpi is None:
        subprocess.run(["xprop", "-root", "-remove", "RESOURCE_MANAGER"], timeout=10)
    else:
        subprocess.run(["xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                        "Xft.dpi:\t%g\n" % dpi], check=True, timeout=10)


def zoomed(length, scale):
    return int(-(-round(length * scale * 1000) // 1000))


def inside(box, viewport):
    return box[0] >= -0.5 and box[1] >= -0.5 and box[2] <= viewport[0] + 0.5 and box[3] <= viewport[1] + 0.5


def main_views(driver, label):
    """The views whose page is wider than its viewport or whose toolbar labels overflow."""
    wrong = []
    for view in VIEWS:
        seen = driver.execute(VIEW, [view]) or {}
        if seen.get("scrollWidth", 1e9) > seen.get("width", 0) or seen.get("labels"):
            wrong.append((label, view, seen))
    return wrong


def shift_tab_walk(m, driver):
    """Settings, from Check for Updates up to the toolbar: (the controls covered, those without a
    ring, the number of steps, whether a time field was passed)."""
    driver.execute(VIEW, ["Open Settings"])
    driver.execute("[...document.querySelectorAll('.settings-footer button')].find("
                   "b => b.textContent === 'Check for Updates').focus(); return true;")
    covered, ringless, times = [], [], 0
    for steps in range(60):
        seen = driver.execute(FOCUSED) or {}
        if seen.get("toolbar"):
            return covered, ringless, steps, times
        if not seen.get("clear"):
            covered.append(seen.get("name"))
        if seen.get("time"):
            times += 1
            if seen.get("ring") in (None, "none"):
                ringless.append(seen.get("name"))
        # Shift held down over Tab, as a person presses it.
        driver.call("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": SHIFT_TAB[0]}, {"type": "keyDown", "value": SHIFT_TAB[1]},
            {"type": "keyUp", "value": SHIFT_TAB[1]}, {"type": "keyUp", "value": SHIFT_TAB[0]}]}]})
        driver.call("DELETE", driver.s("/actions"))
        m.wait_until(lambda: False, 0.15)
    return covered, ringless, 60, times


def panel_fits(m, driver, main, size, scale, what):
    check = m.check
    driver.call("POST", driver.s("/window"), {"handle": main})
    snapshot = driver.execute_async(m.INVOKE, ["get_dashboard_snapshot", {}]) or {}
    settings = dict((snapshot.get("value") or {}).get("settings") or {}, characterSize=size)
    saved = driver.execute_async(m.INVOKE, ["save_settings", {"settings": settings}]) or {}
    preview = driver.execute_async(m.INVOKE, ["play_reminder_preview", {}]) or {}
    if not check(saved.get("ok") and preview.get("ok"), "%s: the %s preview plays (%s %s)"
                 % (what, size, str(saved)[:100], str(preview)[:100])):
        return
    panel = m.wait_until(lambda: (lambda w: w if w and w[0] else None)(m.x_window("Tovarindle Reminder")), 10)
    if not check(panel is not None, "%s: the %s preview shows the panel" % (what, size)):
        return
    wx, wy, ww, wh = m.work_area()
    width, height = (zoomed(n, scale) for n in PANEL[size])
    want = (wx + ww - m.MARGIN - width, wy + wh - m.MARGIN - height, width, height)
    check(tuple(panel[1:]) == want, "%s: the %s panel is %dx%d, 24 from the corner (%s, want %s)"
          % (what, size, width, height, panel[1:], want))
    check("input or input focus: False" in m.panel_state(m.x_window_id("Tovarindle Reminder")),
          "%s: the %s panel does not take the focus" % (what, size))
    handles = [h for h in driver.call("GET", driver.s("/window/handles")).get("value") or [] if h != main]
    if not check(len(handles) == 1, "%s: WebDriver sees the panel's page" % what):
        return
    driver.call("POST", driver.s("/window"), {"handle": handles[0]})
    page = m.wait_until(lambda: driver.execute(PANEL_PAGE), 20, step=0.1) or {}
    viewport = page.get("viewport") or [0, 0]
    boxes = [("section", page.get("section"))] + [("sprite", b) for b in page.get("sprite") or [None]] + \
        [("button", b) for b in page.get("buttons") or [None]]
    outside = [(name, box) for name, box in boxes if not box or not inside(box, viewport)]
    check(page and len(page.get("buttons") or []) >= 2 and not outside,
          "%s: the %s panel's section, sprite and buttons lie inside its %s viewport: %s"
          % (what, size, viewport, outside or page))
    driver.execute("const b = document.querySelector(\"button[aria-label='Dismiss reminder']\"); if (b) b.click();"
                   "return true;")
    check(m.wait_until(lambda: not (m.x_window("Tovarindle Reminder") or (False,))[0], 15),
          "%s: the %s panel hides after Dismiss" % (what, size))
    driver.call("POST", driver.s("/window"), {"handle": main})


def one_scale(m, env, root, started, scale):
    check = m.check
    what = "text scale %g" % scale
    data = os.path.join(root, "text-scale-%g" % scale)
    os.makedirs(data)
    set_dpi(96 * scale if scale != 1 else None)
    inspector = m.free_port()
    app = m.App(dict(env, XDG_DATA_HOME=data, LC_ALL="C.UTF-8"), [], inspector_port=inspector)
    started.append(app)
    driver_proc, driver, ok = m.open_driver(inspector)
    try:
        if not check(bool(ok), "%s: WebDriver session on the application" % what):
            return
        main = driver.call("GET", driver.s("/window")).get("value")
        if not check(m.page_ready(driver), "%s: the main page loads with the bridge (%s)" % (what, m.page_state(driver))):
            return
        snapshot = driver.execute_async(m.INVOKE, ["get_dashboard_snapshot", {}]) or {}
        settings = dict((snapshot.get("value") or {}).get("settings") or {}, onboardingCompleted=True)
        check((driver.execute_async(m.INVOKE, ["save_settings", {"settings": settings}]) or {}).get("ok"),
              "%s: onboarding completed" % what)
        m.wait_until(lambda: driver.execute("return !!document.querySelector('.app-shell')"), 15, step=0.1)

        _, _, ww, wh = m.work_area()
        opened = (m.wait_until(lambda: (lambda w: w if w and w[0] else None)(m.x_window("Tovarindle")), 15) or
                  (False, 0, 0, 0, 0))[3:]
        # Taller than the work area has room for, the window manager fits its frame in.
        title = zoomed(48, scale)
        full = (zoomed(WINDOW[0], scale), zoomed(WINDOW[1], scale))
        fits = full[1] <= wh - title
        check(opened[0] == min(full[0], ww) and (opened[1] == full[1] if fits else wh - title <= opened[1] <= wh),
              "%s: the main window opens at %dx%d within the work area (%s)" % (what, full[0], full[1], opened))
        viewport = driver.execute("return [innerWidth, innerHeight]")
        viewport = viewport if isinstance(viewport, list) else [0, 0]
        check(viewport[0] == WINDOW[0], "%s: the page lays out at the window's own width (%s)" % (what, viewport))
        hints = subprocess.run(["xprop", "-id", m.x_window_id("Tovarindle"), "WM_NORMAL_HINTS"], capture_output=True,
                               text=True, timeout=10).stdout
        least = (min(zoomed(MINIMUM[0], scale), full[0], ww), min(zoomed(MINIMUM[1], scale), full[1], wh - title))
        check("minimum size: %d by %d" % least in hints, "%s: the window's minimum size is %dx%d (%s)"
              % (what, least[0], least[1], " ".join(hints.split())))
        wrong = main_views(driver, what)
        check(not wrong, "%s: every main view is as wide as the window, each toolbar label inside its button: %s"
              % (what, wrong))

        covered, ringless, steps, times = shift_tab_walk(m, driver)
        check(10 < steps < 60 and not covered,
              "%s: Shift+Tab up Settings to the toolbar (%d steps): no focused control lies under another "
              "element: %s" % (what, steps, covered))
        check(times > 0 and not ringless, "%s: a focused time field shows its focus ring (%d passed): %s"
              % (what, times, ringless))

        for size in ("small", "big"):
            panel_fits(m, driver, main, size, scale, what)
    finally:
        driver.stop()
        m.end_process(driver_proc)
        app.end()
        set_dpi(None)


def run(m, env, root, started):
    for scale in SCALES:
        one_scale(m, env, root, started, scale)
