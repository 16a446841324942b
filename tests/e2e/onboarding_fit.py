"""The first run on a desktop without a status-bar area, in the real engine.

There the warning about the missing status-bar area stands above the onboarding card. At the
main window's own size (440 x 680) and at its minimum (400 x 600), light and dark, every step's
forward button (Continue, Finish) lies wholly inside the viewport without scrolling. With a
second warning the page may scroll, but the button stays in view wherever it is scrolled to.
At the window's first show the keyboard focus is on the step's heading, not on the page's body.
"""
import base64
import os
import subprocess

SIZES = ((440, 680), (400, 600))
STATUS_AREA = "no status-bar area"
SECOND_WARNING = "reminder panel setup failed: the panel could not be created"

ALERTS = "return [...document.querySelectorAll('[role=alert]')].map(e => e.textContent)"
# The forward button's place in the viewport, and the page's scroll.
FORWARD = """
const button = document.querySelector('.onboarding-actions [data-variant=primary]');
const r = button.getBoundingClientRect();
const step = document.querySelector('.onboarding-step');
return {step: document.querySelector('.onboarding-card').getAttribute('aria-labelledby'),
        label: button.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right,
        width: innerWidth, height: innerHeight, scrollY: scrollY,
        scrollHeight: document.scrollingElement.scrollHeight,
        stepShown: step.clientHeight, stepHeight: step.scrollHeight};
"""
# A click from the page itself: WebDriver's own click would scroll the button into view first.
PRESS = "document.querySelector(arguments[0]).click(); return true;"
SETTLE = "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 200)));"
FOCUS = """
const a = document.activeElement;
return {id: a ? a.id : null, tag: a ? a.tagName : null, text: a ? (a.textContent || '').slice(0, 40) : null,
        hasFocus: document.hasFocus()};
"""


# Notes where the page's keys arrive.
KEYS = """
window.__keys = [];
document.addEventListener('keydown', e => window.__keys.push(e.target.id || e.target.tagName), true);
return true;
"""


def keys_reach_heading(m, driver, heading):
    """A real key press, through the X server and the toolkit: the page receives it at the heading
    only if the web view has the keyboard focus and the page's focus is on the heading."""
    driver.execute(KEYS)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Shift"], timeout=10)
    return m.wait_until(lambda: driver.execute("return window.__keys") == [heading], 5, step=0.1) or \
        driver.execute("return window.__keys")


def first_focus(m, driver, heading):
    """The page's focus once the window has shown: on `heading`, in a view that has the keyboard."""
    m.wait_until(lambda: (m.x_window("Tovarindle") or (False,))[0], 15)
    m.wait_until(lambda: driver.execute("return !!document.getElementById('%s')" % heading), 20, step=0.1)
    focus = m.wait_until(lambda: (lambda f: f if f.get("id") == heading else None)(driver.execute(FOCUS) or {}),
                         5, step=0.1) or driver.execute(FOCUS)
    return focus, keys_reach_heading(m, driver, heading)


def inside(rect):
    """The button's whole box lies inside the viewport."""
    return (rect.get("top", -1) >= 0 and rect.get("left", -1) >= 0 and
            rect.get("bottom", 1e9) <= rect.get("height", 0) and rect.get("right", 1e9) <= rect.get("width", 0))


def unscrolled(rect):
    """Neither the page nor the step inside the card has anything to scroll to."""
    return (not rect.get("scrollY") and rect.get("scrollHeight", 1e9) <= rect.get("height", 0) and
            rect.get("stepHeight", 1e9) <= rect.get("stepShown", 0))


def resize(m, driver, width, height):
    """Sizes the main window's inside as a user's drag would, and waits for the page to see it."""
    xid = subprocess.run(["xdotool", "search", "--name", "^Tovarindle$"], capture_output=True, text=True,
                         timeout=10).stdout.split()
    for window in xid:
        subprocess.run(["xdotool", "windowsize", window, str(width), str(height)], timeout=10)
    sized = m.wait_until(lambda: driver.execute("return [innerWidth, innerHeight]") == [width, height], 10, step=0.1)
    # The layout of the new size is drawn, not the one in between.
    driver.execute_async(SETTLE)
    return sized


def screenshot(m, driver, name):
    """Kept for a person to look at when TOVARINDLE_SCREENSHOT_DIR names a folder."""
    folder = os.environ.get("TOVARINDLE_SCREENSHOT_DIR")
    if not folder:
        return
    driver.execute(m.NUDGE)
    png = (driver.call("GET", driver.s("/screenshot"), timeout=30) or {}).get("value")
    if isinstance(png, str):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(base64.b64decode(png))


def walk_steps(m, driver, label, scrolled):
    """Steps 1 to 4 and back to 1. With `scrolled`, the button is read at the top of the page and
    scrolled to its end; otherwise the page must not have scrolled. Returns the failed rows."""
    wrong = []
    for step in range(1, 5):
        m.wait_until(lambda: driver.execute("return !!document.getElementById('step-%d-title')" % step), 10, step=0.05)
        places = []
        for end in ((False, True) if scrolled else (False,)):
            driver.execute("scrollTo(0, %s); return true;" % ("document.scrollingElement.scrollHeight" if end else "0"))
            places.append(driver.execute(FORWARD) or {})
        for rect in places:
            if not inside(rect) or (not scrolled and not unscrolled(rect)):
                wrong.append((step, rect))
        screenshot(m, driver, "onboarding-%s-step%d" % (label.replace(" ", "-"), step))
        if step < 4:
            driver.execute(PRESS, [".onboarding-actions [data-variant=primary]"])
    for step in (3, 2, 1):
        driver.execute(PRESS, [".onboarding-actions button:not([data-variant])"])
        m.wait_until(lambda: driver.execute("return !!document.getElementById('step-%d-title')" % step), 10, step=0.05)
    driver.execute("scrollTo(0, 0); return true;")
    return wrong


# Each view of the shell, by its toolbar button, and what it must show at a glance under the warning.
VIEWS = (("Today", ".today-actions button"), ("History", ".history-navigation button"),
         ("Open Settings", "#settings-title, .view-heading button"), ("Character", ".character-heading h1"))
GLANCE = """
const [button, wanted] = arguments;
[...document.querySelectorAll('[role=toolbar] button')].find(b => (b.getAttribute('aria-label') || b.textContent) === button).click();
scrollTo(0, 0);
const inside = r => r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
const shown = [...document.querySelectorAll(wanted)].filter(e => e.closest('[hidden]') === null);
return {outside: shown.filter(e => !inside(e.getBoundingClientRect())).map(e => e.textContent),
        count: shown.length, warnings: document.querySelectorAll('.shell-warning').length};
"""


def views_at_a_glance(m, driver, scheme):
    """The shell's views under the warnings, at both sizes: their first controls are in view."""
    wrong = []
    for width, height in SIZES:
        resize(m, driver, width, height)
        for button, wanted in VIEWS:
            seen = driver.execute(GLANCE, [button, wanted]) or {}
            if seen.get("outside") or not seen.get("count") or not seen.get("warnings"):
                wrong.append((width, height, button, seen))
    return wrong


def emit_warning(m, driver, text):
    """A second warning, as the reminder page reports one to the main window."""
    main = driver.call("GET", driver.s("/window")).get("value")
    handles = driver.call("GET", driver.s("/window/handles")).get("value") or []
    sent = False
    for handle in handles:
        if handle == main:
            continue
        driver.call("POST", driver.s("/window"), {"handle": handle})
        reply = driver.execute_async(m.INVOKE, ["plugin:event|emit", {"event": "application-warning", "payload": text}])
        sent = sent or bool((reply or {}).get("ok"))
    driver.call("POST", driver.s("/window"), {"handle": main})
    return sent


def shown_later(m, app_env, started):
    """Onboarding done, launched at login, shown by a second launch: the first show is the
    Today view's, and the focus is on its heading."""
    inspector = m.free_port()
    hidden = m.App(app_env, ["--autostart"], inspector_port=inspector)
    started.append(hidden)
    driver_proc, driver, ok = m.open_driver(inspector)
    try:
        if not m.check(bool(ok), "first show at a second launch: WebDriver session on the hidden application"):
            return
        m.wait_until(lambda: driver.execute("return !!document.getElementById('today-title')"), 20, step=0.1)
        second = m.App(app_env)
        started.append(second)
        m.check(second.wait(20) == 0, "first show at a second launch: the second launch exits with status 0")
        focus, keys = first_focus(m, driver, "today-title")
        m.check(focus.get("id") == "today-title" and focus.get("hasFocus") is True and keys is True,
                "first show at a second launch: the keyboard focus is on the Today view's heading (%s, a key went to %s)"
                % (focus, keys))
    finally:
        if driver:
            driver.stop()
        m.end_process(driver_proc)
        hidden.end()


def run(m, env, root, started):
    """Light and dark, each on a first run of its own with no status-notifier watcher on the bus;
    then, onboarding done, a first show at a second launch."""
    check = m.check
    for scheme in ("light", "dark"):
        data = os.path.join(root, "onboarding-fit-" + scheme)
        os.makedirs(data)
        app_env = dict(env, XDG_DATA_HOME=data)
        if scheme == "dark":
            app_env["GTK_THEME"] = "Adwaita:dark"
        inspector = m.free_port()
        app = m.App(app_env, [], inspector_port=inspector)
        started.append(app)
        driver_proc, driver, ok = m.open_driver(inspector)
        try:
            if not check(bool(ok), "onboarding fit (%s): WebDriver session on the application" % scheme):
                return
            focus, keys = first_focus(m, driver, "step-1-title")
            check(focus.get("id") == "step-1-title" and focus.get("hasFocus") is True and keys is True,
                  "first show (%s): the keyboard focus is on the first step's heading (%s, a key went to %s)"
                  % (scheme, focus, keys))

            warned = m.wait_until(lambda: sum(STATUS_AREA in t for t in driver.execute(ALERTS) or []) == 1, 15, step=0.2)
            if not check(warned, "onboarding fit (%s): the status-bar area warning stands above the card (%s)"
                         % (scheme, driver.execute(ALERTS))):
                return
            for width, height in SIZES:
                label = "%s %dx%d" % (scheme, width, height)
                if not check(resize(m, driver, width, height), "onboarding fit (%s): the window is sized" % label):
                    continue
                wrong = walk_steps(m, driver, label, scrolled=False)
                check(not wrong, "onboarding fit (%s, one warning): every step's forward button is inside the "
                      "viewport without scrolling: %s" % (label, wrong))

            if not check(emit_warning(m, driver, SECOND_WARNING) and m.wait_until(
                    lambda: len(driver.execute(ALERTS) or []) == 2, 10, step=0.1),
                    "onboarding fit (%s): a second warning stands above the card (%s)" % (scheme, driver.execute(ALERTS))):
                return
            for width, height in SIZES:
                label = "%s %dx%d" % (scheme, width, height)
                if not check(resize(m, driver, width, height), "onboarding fit (%s): the window is sized" % label):
                    continue
                wrong = walk_steps(m, driver, label + " two warnings", scrolled=True)
                check(not wrong, "onboarding fit (%s, two warnings): every step's forward button stays in view, "
                      "scrolled or not: %s" % (label, wrong))
            if scheme == "light":
                for step in range(2, 5):
                    driver.execute(PRESS, [".onboarding-actions [data-variant=primary]"])
                    m.wait_until(lambda: driver.execute("return !!document.getElementById('step-%d-title')" % step),
                                 10, step=0.05)
                driver.execute(PRESS, [".onboarding-actions [data-variant=primary]"])
                finished = m.wait_until(lambda: driver.execute("return !!document.querySelector('.app-shell')"), 15, step=0.2)
                check(finished is True, "onboarding fit (%s): Finish completes onboarding" % scheme)
                wrong = views_at_a_glance(m, driver, scheme)
                check(not wrong, "views under the warnings (%s): each view's first controls are in view at both sizes: %s"
                      % (scheme, wrong))
        finally:
            if driver:
                driver.stop()
            m.end_process(driver_proc)
            app.end()
        if scheme == "light":
            shown_later(m, app_env, started)
