"""Times typed into the main window as a person types them, in the real engine, and the focus
kept through the Today view's commands.

WebKitGTK's time field has no picker: the user types digits into its hour and minute segments,
moves with Right, and leaves with Tab or Enter, and the field reports a complete time at every
keystroke. Onboarding keeps its draft from those reports; Settings saves the time once, as
typed, when the field is left or Enter is pressed, and the field keeps the focus meanwhile. The
keys go in through WebDriver's actions, which the engine receives as key events. The web
process runs in the C locale, whose time field has the two segments hour and minute; two digits
fill a segment, and Right and Left move between them.
"""
import os

LEFT, RIGHT, TAB, ENTER, BACKSPACE = "\ue012", "\ue014", "\ue004", "\ue007", "\ue003"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

FIELD = "document.querySelector(\"input[aria-label='%s']\")"
STATE = """
const input = %s;
return {value: input.value, focused: document.activeElement === input,
        busy: input.getAttribute('aria-disabled') === 'true', disabled: input.disabled};
"""
# Counts the saves the Settings view starts, by its save status turning to "Saving…".
COUNT_SAVES = """
const status = document.querySelector('.save-status');
window.__saves = 0;
let last = status.textContent;
new MutationObserver(() => {
  if (status.textContent !== last && status.textContent === 'Saving\u2026') window.__saves += 1;
  last = status.textContent;
}).observe(status, {childList: true, characterData: true, subtree: true});
return true;
"""


def press(driver, *keys):
    actions = []
    for key in keys:
        actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
    reply = driver.call("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    driver.call("DELETE", driver.s("/actions"))
    return reply


def click(driver, css):
    found = (driver.call("POST", driver.s("/element"), {"using": "css selector", "value": css}) or {}).get("value") or {}
    if ELEMENT not in found:
        return False
    driver.call("POST", driver.s("/element/%s/click" % found[ELEMENT]), {})
    return True


def run(m, env, root, started):
    check = m.check
    data = os.path.join(root, "settings-typing")
    os.makedirs(data)
    app_env = dict(env)
    app_env.update(XDG_DATA_HOME=data, LC_ALL="C.UTF-8")
    inspector = m.free_port()
    app = m.App(app_env, [], inspector_port=inspector)
    started.append(app)
    driver_proc, driver, ok = m.open_driver(inspector)
    try:
        if not check(bool(ok), "typed times: WebDriver session on the application"):
            return
        m.wait_until(lambda: driver.execute("return !!document.querySelector('.onboarding-card')"), 20, step=0.2)

        def state(label):
            return driver.execute(STATE % (FIELD % label)) or {}

        def stored():
            reply = driver.execute_async(m.INVOKE, ["get_dashboard_snapshot", {}]) or {}
            settings = (reply.get("value") or {}).get("settings") or {}
            return settings.get("startMinutes"), settings.get("endMinutes")

        def focus(label):
            driver.execute("%s.focus(); return true;" % (FIELD % label))

        def type_keys(label, keys):
            """Presses the keys one by one; (the field's state after each, whether it kept the focus)."""
            seen = []
            for key in keys:
                press(driver, key)
                seen.append(state(label))
            return seen, all(s.get("focused") for s in seen)

        # Onboarding: 18, Right, 30 into the end time of 17:00, then on to Finish.
        click(driver, ".onboarding-actions [data-variant=primary]")
        m.wait_until(lambda: driver.execute("return !!document.getElementById('step-2-title')"), 10, step=0.1)
        focus("End time")
        seen, kept = type_keys("End time", ["1", "8", RIGHT, "3", "0"])
        check(kept and seen[-1].get("value") == "18:30",
              "typed times: onboarding's end time takes 18, Right, 30 with the focus kept (%s)" % seen)
        press(driver, TAB)
        for _ in range(2):
            click(driver, ".onboarding-actions [data-variant=primary]")
        m.wait_until(lambda: driver.execute("return !!document.getElementById('step-4-title')"), 10, step=0.1)
        click(driver, ".onboarding-actions [data-variant=primary]")
        shell = m.wait_until(lambda: driver.execute("return !!document.querySelector('.app-shell')"), 15, step=0.2)
        check(shell is True and stored() == (540, 1110), "typed times: Finish saves the typed end time (%s)" % (stored(),))

        click(driver, "button[aria-label='Open Settings']")
        m.wait_until(lambda: driver.execute("return !!document.getElementById('settings-title')"), 10, step=0.1)
        driver.execute(COUNT_SAVES)

        def saves():
            return driver.execute("return window.__saves")

        def settled():
            return m.wait_until(lambda: driver.execute(
                "return document.querySelector('.save-status').textContent === 'Saved'"), 10, step=0.05)

        # Settings: 0, 5, Right, 0, 3, Enter into the end time: one save of 05:03, the focus kept.
        focus("End time")
        seen, kept = type_keys("End time", ["0", "5", RIGHT, "0", "3"])
        check(kept and stored() == (540, 1110) and saves() == 0,
              "typed times: typing saves nothing and keeps the focus (%s, stored %s)" % (seen, stored()))
        press(driver, ENTER)
        after_enter = state("End time")
        settled()
        check(stored() == (540, 303) and saves() == 1 and after_enter.get("focused") and state("End time").get("focused")
              and not after_enter.get("disabled"),
              "typed times: Enter saves 05:03 once and the field keeps the focus (%s, stored %s, %s saves)"
              % (after_enter, stored(), saves()))

        # Back to the hour, then 18, Right, 30 into that 05:03, and Tab: one more save, of 18:30,
        # not of 01:03.
        seen, kept = type_keys("End time", [LEFT, "1", "8", RIGHT, "3", "0"])
        check(kept and stored() == (540, 303), "typed times: 18, Right, 30 saves nothing while typed (%s)" % seen)
        press(driver, TAB)
        settled()
        check(stored() == (540, 1110) and saves() == 2 and not state("End time").get("focused"),
              "typed times: Tab leaves the field and saves 18:30 once (stored %s, %s saves)" % (stored(), saves()))

        # 03, Right, 15 into the start time of 09:00, then Enter: 03:15.
        focus("Start time")
        seen, kept = type_keys("Start time", ["0", "3", RIGHT, "1", "5"])
        press(driver, ENTER)
        settled()
        check(kept and seen[-1].get("value") == "03:15" and stored() == (195, 1110) and saves() == 3,
              "typed times: 03, Right, 15 and Enter save 03:15 once (%s, stored %s, %s saves)" % (seen, stored(), saves()))

        # A cleared hour, then Tab: nothing is saved and the field shows 03:15 again.
        press(driver, BACKSPACE)
        cleared = state("Start time")
        press(driver, TAB)
        check(cleared.get("value") == "" and stored() == (195, 1110) and saves() == 3
              and state("Start time").get("value") == "03:15",
              "typed times: a cleared field saves nothing and shows the last time again (%s, stored %s, %s saves)"
              % (cleared, stored(), saves()))

        # Today from the keyboard: Log 10 Squats and Pause keep the focus through their commands.
        click(driver, "[role=toolbar] button:first-of-type")
        for label, css, done in (
            ("Log 10 Squats", ".today-log-button", "return document.getElementById('today-title').textContent.startsWith('1 ')"),
            ("Pause Until Tomorrow", ".today-actions button:not(.today-log-button)",
             "return document.querySelector('.today-actions button:not(.today-log-button)').textContent === 'Resume Reminders'"),
        ):
            driver.execute("document.querySelector(\"%s\").focus(); return true;" % css)
            press(driver, ENTER)
            answered = m.wait_until(lambda: driver.execute(done), 10, step=0.05)
            kept = driver.execute("return document.activeElement === document.querySelector(\"%s\")" % css)
            check(answered is True and kept is True, "typed times: %s keeps the focus through its command" % label)
    finally:
        if driver:
            driver.stop()
        m.end_process(driver_proc)
        app.end()
