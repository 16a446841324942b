"""The road of a custom character in the real application.

The loopback character service (real TLS, its own CA) serves one draft that moves on by
itself; the package it finally serves is signed by a throwaway key made for this run. The
application is pointed at both through the test build's environment, a draft is placed with
the test build's command, the inputs are typed into the design form and sent with Enter on
Start creating from the foot of the page (the page scrolls to its top, and then the draft's
status card takes the focus), and the main page chooses the candidate; the page's polling and the resume monitor then take the draft through the animations and the
packaging to the import. The page shows the finished character, the library has it installed
and selected, and a preview reminder's page loads it. Before the draft, the second built-in
is chosen in the same view and the next preview draws it.
"""
import json
import os
import select
import subprocess

from settings_typing import ELEMENT, press

CHARACTER_ID = "5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f"
TOKEN = "tvdc_" + "e" * 43
KEY_ID = "vrn-test-automation"
SECOND_BUILTIN = "tovarindle-athlete-two"


def start_service(exe, seed):
    """(process, {"baseUrl", "caFile"}) of a loopback character service serving `seed`."""
    proc = subprocess.Popen([exe, "--seed", seed], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    line = proc.stdout.readline() if ready else ""
    try:
        return proc, json.loads(line)
    except ValueError:
        return proc, None


def stop_service(m, proc):
    try:
        proc.stdin.close()
        proc.wait(10)
    except Exception:
        pass
    m.end_process(proc)


SPRITE = """
const s = document.querySelector('.reminder-panel .pixel-character');
return s ? getComputedStyle(s).backgroundImage : null;
"""
CHOICES = """
return [...document.querySelectorAll('.character-library-choice')]
  .map(b => [b.getAttribute('aria-label'), b.getAttribute('aria-pressed')]);
"""


def preview_sprite(m, driver, invoke):
    """Plays a preview and returns (the sprite sheet the panel draws, the panel page's assets
    answer); the preview is dismissed and gone before it returns."""
    main_handle = driver.call("GET", driver.s("/window")).get("value")
    if not invoke("play_reminder_preview").get("ok"):
        return None, None
    try:
        panel = m.wait_until(lambda: [h for h in driver.call("GET", driver.s("/window/handles")).get("value") or []
                                      if h != main_handle], 15, step=0.2)
        if not panel:
            return None, None
        driver.call("POST", driver.s("/window"), {"handle": panel[0]})
        sprite = m.wait_until(lambda: driver.execute(SPRITE), 15, step=0.1)
        assets = (invoke("get_selected_character_assets").get("value") or {}).get("assets") or {}
        m.wait_until(lambda: driver.execute(
            "const b = document.querySelector(\"button[aria-label='Dismiss reminder']\");"
            "if (!b || b.disabled) return false; b.click(); return true;"), 15, step=0.1)
        m.wait_until(lambda: driver.execute("return !document.querySelector('.reminder-panel')"), 15, step=0.1)
        return sprite, assets
    finally:
        driver.call("POST", driver.s("/window"), {"handle": main_handle})


def builtins(m, driver, invoke, road="character road"):
    """Both built-ins are listed, the first selected; choosing the second through the page selects
    it, and the next preview's panel draws it."""
    def check(ok, what):
        return m.check(ok, what.replace("character road", road, 1))
    choices = m.wait_until(lambda: (lambda c: c if c and len(c) >= 2 else None)(driver.execute(CHOICES)), 15, step=0.2)
    check(choices is not None and [c[1] for c in choices] == ["true", "false"],
          "character road: the Character view lists both built-ins, the first selected (%s)" % choices)
    before, _ = preview_sprite(m, driver, invoke)
    check(bool(before), "character road: the first preview draws a character")
    driver.execute("document.querySelectorAll('.character-library-choice')[1].click(); return true;")
    picked = m.wait_until(lambda: driver.execute(CHOICES) == [[choices[0][0], "false"], [choices[1][0], "true"]]
                          if choices else None, 15, step=0.2)
    selected = (invoke("get_character_snapshot").get("value") or {}).get("selectedCharacterId")
    check(picked is True and selected == SECOND_BUILTIN,
          "character road: choosing the second built-in selects it (%s)" % selected)
    after, assets = preview_sprite(m, driver, invoke)
    check(bool(after) and after != before and assets.get("kind") == "builtin" and
          assets.get("characterId") == SECOND_BUILTIN,
          "character road: the next preview's panel draws the second built-in (%s)" % assets)


def open_character_view(m, driver, road="character road"):
    """Waits for the main page, completes the onboarding and opens the Character view; returns
    the page's command invoker."""
    m.wait_until(lambda: driver.execute(
        "return document.readyState === 'complete' && !!window.__TOVARINDLE_BRIDGE__"), 15, step=0.1)

    def invoke(name, args=None):
        return driver.execute_async(m.INVOKE, [name, args or {}]) or {}

    dashboard = invoke("get_dashboard_snapshot")
    settings = (dashboard.get("value") or {}).get("settings") or {}
    settings["onboardingCompleted"] = True
    m.check(invoke("save_settings", {"settings": settings}).get("ok"), road + ": onboarding completed")
    shown = m.wait_until(lambda: driver.execute(
        "const b = document.querySelector(\"button[aria-label='Character']\");"
        "if (!b) return false; b.click(); return b.getAttribute('aria-pressed') === 'true';"), 15, step=0.2)
    m.check(shown is True, road + ": the main window opens its Character view")
    return invoke


# Where the page is and what has the focus, noted at every frame from the press on.
WATCH = """
window.__course = [];
const note = () => {
  window.__course.push([scrollY, document.activeElement ? document.activeElement.id : '']);
  if (window.__course.length < 600) requestAnimationFrame(note);
};
requestAnimationFrame(note);
return scrollY;
"""


def submit_by_form(m, driver):
    """The design form filled in and sent as a person does: typed, ticked, and Enter on Start creating
    at the foot of the page. Returns where the page scrolled from, whether it reached the top and
    the card took the focus, and whether the card took it before the top (`early`)."""
    def element(css):
        found = driver.call("POST", driver.s("/element"), {"using": "css selector", "value": css}) or {}
        return (found.get("value") or {}).get(ELEMENT)

    driver.call("POST", driver.s("/element/%s/value" % element(".character-view form textarea")),
                {"text": "a cheerful fox in a tracksuit"})
    driver.execute("document.querySelector('.character-view form input[type=checkbox]').focus(); return true;")
    press(driver, " ")
    driver.execute("const b = document.querySelector('.character-view .character-submit');"
                   "b.scrollIntoView({block: 'end'}); b.focus(); return true;")
    start = driver.execute(WATCH)
    press(driver, "\ue007")
    card = "character-status-" + CHARACTER_ID
    m.wait_until(lambda: (driver.execute("return window.__course.slice(-1)[0] || []") or [None, None])[1] == card and
                 driver.execute("return scrollY") == 0, 10, step=0.1)
    course = driver.execute("return window.__course") or []
    return {"from": start, "top": driver.execute("return scrollY") == 0,
            "card": driver.execute("return document.activeElement.id") == card,
            "early": any(focus == card and y > 0 for y, focus in course)}


def run(m, env, root, started):
    check = m.check
    work = os.path.join(root, "character-road")
    data = os.path.join(work, "data")
    os.makedirs(data)
    exe = os.environ["TOVARINDLE_E2E_LOOPBACK_SERVICE"]
    made = subprocess.run([exe, "--make-package", work, CHARACTER_ID, KEY_ID], capture_output=True, text=True,
                          timeout=60)
    if not check(made.returncode == 0, "character road: a package signed by a throwaway key (%s)" % made.stderr.strip()):
        return
    seed = os.path.join(work, "seed.json")
    with open(seed, "w") as f:
        json.dump({"drafts": [{"characterId": CHARACTER_ID, "capabilityToken": TOKEN, "status": "draft",
                               "autoAdvance": True, "packageFile": os.path.join(work, "package.zip")}]}, f)
    service, info = start_service(exe, seed)
    driver_proc = None
    driver = None
    app = None
    try:
        if not check(info is not None, "character road: the loopback character service listens"):
            return
        app_env = dict(env)
        app_env.update(XDG_DATA_HOME=data,
                       TOVARINDLE_TEST_CHARACTER_SERVICE_URL=info["baseUrl"],
                       TOVARINDLE_TEST_CHARACTER_CA_FILE=info["caFile"],
                       TOVARINDLE_TEST_CHARACTER_PACKAGE_KEY=open(os.path.join(work, "key.pem")).read())
        inspector = m.free_port()
        app = m.App(app_env, [], inspector_port=inspector)
        started.append(app)
        driver_proc, driver, ok = m.open_driver(inspector)
        if not check(bool(ok), "character road: WebDriver session on the application"):
            return
        invoke = open_character_view(m, driver)
        builtins(m, driver, invoke)

        adopted = invoke("test_adopt_character_draft", {"characterId": CHARACTER_ID, "capabilityToken": TOKEN,
                                                        "expiresAt": "2099-01-01T00:00:00Z",
                                                        "createdAt": "2026-01-05T09:00:00Z"})
        check(adopted.get("ok"), "character road: the draft is placed (%s)" % str(adopted)[:200])
        form = m.wait_until(lambda: driver.execute("return !!document.querySelector('.character-view form')"), 15,
                            step=0.2)
        check(form is True, "character road: the page shows the design form for the draft")

        sent = submit_by_form(m, driver)
        check(sent.get("from", 0) > 0 and sent.get("top") and sent.get("card") and not sent.get("early"),
              "character road: Start creating, pressed at the foot of the page, scrolls the page to its top and "
              "then gives the status card the focus (%s)" % sent)
        submitted = invoke("refresh_character_status", {"characterId": CHARACTER_ID})
        status = submitted.get("value") or {}
        candidates = status.get("candidates") or []
        if not check(submitted.get("ok") and status.get("status") == "awaitingSelection" and len(candidates) == 1,
                     "character road: the inputs are sent and a candidate is offered (%s)" % str(submitted)[:300]):
            return
        chosen = invoke("select_character_candidate", {"characterId": CHARACTER_ID,
                                                       "candidateId": candidates[0]["id"]})
        check(chosen.get("ok"), "character road: the candidate is chosen (%s)" % str(chosen)[:200])

        done = m.wait_until(lambda: driver.execute(
            "return !!document.getElementById('character-complete-title')"), 90, step=0.5)
        check(done is True, "character road: the page reaches the finished character")
        snapshot = invoke("get_character_snapshot").get("value") or {}
        check(snapshot.get("selectedCharacterId") == CHARACTER_ID and snapshot.get("pending") == [] and
              [c.get("id") for c in snapshot.get("installed") or []] == [CHARACTER_ID],
              "character road: installed, selected and no longer pending (%s)" % str(snapshot)[:300])
        journal = os.path.join(data, m.IDENTIFIER, "characters", "import-completions.json")
        with open(journal) as f:
            check(json.load(f).get("pending") == [], "character road: the import journal is settled")

        # The reminder page of a preview draws the custom character.
        sprite, loaded = preview_sprite(m, driver, invoke)
        urls = [loaded.get(k) for k in ("walkUrl", "idleUrl", "squatUrl") if loaded.get(k)]
        check(loaded.get("kind") == "custom" and loaded.get("characterId") == CHARACTER_ID and
              any(u in (sprite or "") for u in urls),
              "character road: the next preview's panel draws the custom character (%s)" % str(loaded)[:200])
    finally:
        if driver:
            driver.stop()
        m.end_process(driver_proc)
        if app:
            app.end()
        stop_service(m, service)
