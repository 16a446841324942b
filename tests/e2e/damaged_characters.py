"""The Character view when the character records cannot be recovered at start.

The application starts on a data folder whose import journal is damaged. Custom characters are
then unavailable for that run, but the library is not: the Character view shows why, lists both
built-in characters with the first selected (the reason once on the page, though the dashboard's
and the character snapshot's warnings both carry it), and choosing the second selects it and the
next preview's panel draws it (the panel reloads on "character-library-changed"). The damaged journal
is left as it was.

Called by drive_app.py with that module (`m`) for its process and WebDriver helpers.
"""
import os

import character_road

DAMAGED = b'{"schemaVersion":1,"pending":[{'
WARNING = "Custom characters are unavailable: "
SHOWN_WARNING = """
// Counted once the view has its snapshot, so a copy it would add is not missed.
if (!document.querySelector('.character-view .character-library-item')) return 0;
return [...document.querySelectorAll('[role=alert]')]
  .filter(e => e.textContent.includes(arguments[0])).length;
"""


def run(m, env, root, started):
    check = m.check
    data = os.path.join(root, "damaged-characters", "data")
    characters = os.path.join(data, m.IDENTIFIER, "characters")
    os.makedirs(characters)
    os.chmod(os.path.join(data, m.IDENTIFIER), 0o700)
    journal = os.path.join(characters, "import-completions.json")
    with open(journal, "wb") as f:
        f.write(DAMAGED)

    app_env = dict(env)
    app_env.update(XDG_DATA_HOME=data)
    inspector = m.free_port()
    app = m.App(app_env, [], inspector_port=inspector)
    started.append(app)
    driver_proc, driver, ok = m.open_driver(inspector)
    try:
        if not check(bool(ok), "damaged characters: WebDriver session on the application"):
            return
        invoke = character_road.open_character_view(m, driver, "damaged characters")
        snapshot = invoke("get_character_snapshot").get("value") or {}
        check(snapshot.get("selectedCharacterId") == "tovarindle-athlete-one" and snapshot.get("pending") == [] and
              (snapshot.get("warning") or "").startswith(WARNING),
              "damaged characters: the snapshot answers with the library and the reason (%s)" % str(snapshot)[:300])
        warned = m.wait_until(lambda: driver.execute(SHOWN_WARNING, [WARNING]), 15, step=0.2)
        check(warned == 1, "damaged characters: the Character view's page says once why custom characters are unavailable (%s)"
              % warned)
        character_road.builtins(m, driver, invoke, "damaged characters")
        with open(journal, "rb") as f:
            check(f.read() == DAMAGED, "damaged characters: the damaged journal is left as it was")
    finally:
        driver.stop()
        m.end_process(driver_proc)
        app.end()
