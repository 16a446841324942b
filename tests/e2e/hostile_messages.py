"""Messages that a hostile script posts on the page's native channel as raw text, past the
page bridge: numbers beyond the range of a double in every position, in any command and in
an emitted event, and texts that are not JSON at all. Each is answered with the bridge's
refusal, no state changes, and the application still answers afterwards.
"""

NOT_JSON = "invalid command message: the message is not valid JSON"

POST = """
const [text, done] = arguments;
window.webkit.messageHandlers.tovarindle.postMessage(text).then(
  r => done({reply: JSON.parse(r)}), e => done({failed: String(e)}));
"""

MESSAGES = [
    '{"command":"get_dashboard_snapshot","args":{"a":1e999}}',
    '{"command":"get_dashboard_snapshot","args":{"a":-1e999}}',
    '{"command":"get_dashboard_snapshot","args":{"a":[1,2,1e400]}}',
    '{"command":"save_settings","args":{"settings":{"activeDays":[1,2,3],"startMinutes":1e999}}}',
    '{"command":"save_settings","args":{"settings":{"intervalMinutes":%s}}}' % ("9" * 400),
    '{"command":"log_manual_squats","args":{},"extra":{"deep":[{"n":-1E400}]}}',
    '{"command":"plugin:event|emit","args":{"event":"application-warning","payload":1e999}}',
    '{"command":1e999}',
    '{"command":"get_dashboard_snapshot","args":{"s":"\\ud800"}}',
    '{"command":"get_dashboard_snapshot","args":' + "[" * 300 + "]" * 300 + "}",
]


def run(drive, driver, app):
    before = driver.execute_async(drive.INVOKE, ["get_dashboard_snapshot", {}])
    for text in MESSAGES:
        answer = driver.execute_async(POST, [text])
        reply = (answer or {}).get("reply") or {}
        expected = NOT_JSON if "[[[" not in text else "invalid command message: the message is nested too deeply"
        drive.check(reply == {"ok": False, "error": expected},
                    "a hostile message is refused: %s -> %s" % (text[:70], str(answer)[:140]))
    drive.check(app.proc.poll() is None, "the application runs on after the hostile messages")
    after = driver.execute_async(drive.INVOKE, ["get_dashboard_snapshot", {}])
    drive.check(isinstance(after, dict) and after.get("ok") and
                (after.get("value") or {}).get("settings") == ((before or {}).get("value") or {}).get("settings") and
                (after.get("value") or {}).get("logs") == ((before or {}).get("value") or {}).get("logs"),
                "after the hostile messages the application answers, with its settings and log unchanged")
