"""Shared by the Python test scripts: a running list of named checks, and the build's settings."""
import os
import re

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def setting(name):
    """A value of config/settings.env."""
    with open(os.path.join(SOURCE, "config", "settings.env")) as f:
        m = re.search(r'^%s="([^"\n]*)"$' % re.escape(name), f.read(), re.M)
    if not m:
        raise SystemExit("no %s in config/settings.env" % name)
    return m.group(1)
