#!/usr/bin/env python3
"""Checks what a build installs and the Debian package made from it, without touching the machine.

Usage: check_install.py BUILD_DIR

Installs into a temporary prefix and checks the files with desktop-file-validate and appstreamcli;
builds the package with CPack and checks it with dpkg-deb (control fields, dependencies, contents);
unpacks it with dpkg -x into a temporary folder and checks the same files there. Nothing is
installed into the machine itself.
"""
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
from checklist import SOURCE, check, failures, setting  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def run(*args, env=None, cwd=None):
    return subprocess.run(list(args), capture_output=True, text=True, env=env, cwd=cwd, timeout=300)


def cache(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), f.read(), re.M)
    return m.group(1) if m else None


IDENTIFIER = setting("TOVARINDLE_IDENTIFIER")
MAINTAINER = setting("TOVARINDLE_PACKAGE_MAINTAINER")
ICON = re.sub(r"\.desktop$", "", IDENTIFIER)
LAUNCHER = ICON + ".desktop"
VERSION = cache("CMAKE_PROJECT_VERSION")
ARCH = run("dpkg", "--print-architecture").stdout.strip()

# Every file below the prefix, with its mode.
EXPECTED = {"bin/tovarindle": 0o755, "share/applications/" + LAUNCHER: 0o644,
            "share/metainfo/%s.metainfo.xml" % IDENTIFIER: 0o644}
EXPECTED.update({"share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, ICON): 0o644 for s in ICON_SIZES})


def png_header(path):
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return (int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big"), head[24], head[25])


def check_tree(where, root, prefix):
    """The installed files below `root`, installed for `prefix` (what the launcher names)."""
    found = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, root)] = os.stat(path).st_mode & 0o777
    check(found == EXPECTED, "%s: exactly the expected files with their modes (%s)" % (
        where, sorted(set(found.items()) ^ set(EXPECTED.items()))))

    exe = os.path.join(root, "bin", "tovarindle")
    with open(exe, "rb") as f:
        check(f.read(4) == b"\x7fELF", "%s: bin/tovarindle is an executable" % where)

    launcher = os.path.join(root, "share", "applications", LAUNCHER)
    if check(os.path.isfile(launcher), "%s: the launcher %s" % (where, LAUNCHER)):
        validated = run("desktop-file-validate", launcher)
        check(validated.returncode == 0 and not validated.stdout.strip(),
              "%s: desktop-file-validate passes (%s)" % (where, validated.stdout.strip()))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(launcher)
        e = entry["Desktop Entry"]
        check((e.get("Type"), e.get("Name"), e.get("Icon")) == ("Application", "Tovarindle", ICON),
              "%s: an application launcher named Tovarindle with the theme icon" % where)
        check(e.get("Exec") == prefix + "/bin/tovarindle",
              "%s: the launcher starts the installed executable without arguments (%s)" % (where, e.get("Exec")))

    metainfo = os.path.join(root, "share", "metainfo", IDENTIFIER + ".metainfo.xml")
    if check(os.path.isfile(metainfo), "%s: the AppStream metainfo" % where):
        validated = run("appstreamcli", "validate", "--no-net", metainfo)
        check(validated.returncode == 0, "%s: appstreamcli validate passes (%s)" % (where, validated.stdout.strip()))
        tree = run("appstreamcli", "validate-tree", "--no-net", root)
        check(tree.returncode == 0, "%s: appstreamcli validate-tree finds the launcher (%s)" % (
            where, " ".join(tree.stdout.split())))
        component = ET.parse(metainfo).getroot()
        check((component.get("type"), component.findtext("id"), component.findtext("name"),
               component.findtext("launchable"), component.findtext("provides/binary")) ==
              ("desktop-application", IDENTIFIER, "Tovarindle", LAUNCHER, "tovarindle"),
              "%s: the metainfo names the application, its launcher and its executable" % where)

    wrong = [size for size in ICON_SIZES if png_header(os.path.join(
        root, "share", "icons", "hicolor", "%dx%d" % (size, size), "apps", ICON + ".png")) != (size, size, 8, 6)]
    check(not wrong, "%s: an 8-bit RGBA theme icon of each size (wrong: %s)" % (where, wrong))
    with open(os.path.join(root, "share", "icons", "hicolor", "32x32", "apps", ICON + ".png"), "rb") as a, \
            open(os.path.join(SOURCE, "web", "icons", "icon-32.png"), "rb") as b:
        check(a.read() == b.read(), "%s: the 32 x 32 theme icon is the window icon" % where)


def depends_clauses(depends):
    """[[(package, operator, version), ...alternatives], ...] of a Depends field."""
    clauses = []
    for clause in depends.split(","):
        alternatives = []
        for alt in clause.split("|"):
            m = re.match(r"\s*([a-z0-9][a-z0-9+.-]*)(?::[a-z0-9]+)?\s*(?:\((<<|<=|=|>=|>>)\s*([^)\s]+)\))?\s*$", alt)
            alternatives.append(m.groups() if m else (alt.strip(), None, None))
        clauses.append(alternatives)
    return clauses


def installed_version(package):
    q = run("dpkg-query", "-W", "-f=${Status}\t${Version}", package)
    status, _, version = q.stdout.partition("\t")
    return version if q.returncode == 0 and status.endswith(" installed") else None


def satisfied(package, op, version):
    have = installed_version(package)
    if have is None:
        return False
    if op is None:
        return True
    ops = {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}
    return run("dpkg", "--compare-versions", have, ops[op], version).returncode == 0


def check_package(deb, unpacked):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Section", "Priority", "Homepage",
                 "Description", "Depends"):
        fields[name] = run("dpkg-deb", "-f", deb, name).stdout.strip()
    check((fields["Package"], fields["Version"], fields["Architecture"], fields["Maintainer"]) ==
          ("tovarindle", VERSION, ARCH, MAINTAINER), "control: package, version, architecture, maintainer (%s)" % (
              {k: fields[k] for k in ("Package", "Version", "Architecture", "Maintainer")}))
    check(fields["Section"] == "utils" and fields["Priority"] == "optional" and
          fields["Homepage"].startswith("https://"), "control: section, priority and homepage")
    summary, _, extended = fields["Description"].partition("\n")
    check(0 < len(summary) < 80 and "squats" in summary and extended.strip() != "" and
          all(len(line) <= 80 for line in fields["Description"].splitlines()),
          "control: a short and an extended description within 80 columns")

    clauses = depends_clauses(fields["Depends"])
    names = {alt[0] for clause in clauses for alt in clause}
    unsatisfied = [clause for clause in clauses if not any(satisfied(*alt) for alt in clause)]
    check(not unsatisfied, "control: every dependency is satisfied on this Debian system (%s)" % unsatisfied)
    check("tzdata" in names, "control: the zone database is a dependency")

    # The libraries the executable loads, as the dynamic linker resolves them here, each come
    # from a package the control file depends on: the tools found them, not a hand-made list.
    exe = os.path.join(unpacked, "usr", "bin", "tovarindle")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", exe).stdout)
    owners = {}
    for line in run("ldd", exe).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m and m.group(1) in needed:
            owner = run("dpkg", "-S", os.path.realpath(m.group(2))).stdout.split(":")[0]
            if not owner:
                owner = run("dpkg", "-S", m.group(2)).stdout.split(":")[0]
            owners[m.group(1)] = owner
    check(len(needed) > 5 and set(owners) == set(needed), "the executable's libraries resolve (%s)" % (
        sorted(set(needed) - set(owners))))
    check(all(o in names for o in owners.values()), "control: depends on the package of every library it links (%s)" % (
        sorted({o for o in owners.values() if o not in names})))
    for lib in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1"):
        check(lib in names, "control: depends on %s" % lib)

    sections = run("readelf", "-S", "-W", exe).stdout
    check(".debug_info" not in sections and ".symtab" not in sections, "the packaged executable is stripped")

    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    entries = {}
    for line in listing:
        parts = line.split(None, 5)
        entries[parts[5]] = (parts[0], parts[1])
    files = {path[len("./usr/"):]: mode for path, (mode, _) in entries.items() if not mode.startswith("d")}
    mode_text = {0o755: "-rwxr-xr-x", 0o644: "-rw-r--r--"}
    check(files == {path: mode_text[mode] for path, mode in EXPECTED.items()},
          "contents: exactly the expected files below /usr with their modes")
    check(all(owner == "root/root" for _, owner in entries.values()), "contents: everything is owned by root")
    check(all(path.startswith("./usr/") or path == "./" for path in entries), "contents: nothing outside /usr")
    check(all(mode == "drwxr-xr-x" for path, (mode, _) in entries.items() if mode.startswith("d")),
          "contents: folders are 0755")


def main():
    tmp = tempfile.mkdtemp(prefix="tovarindle-install-")
    try:
        # 1. cmake --install into a temporary prefix.
        prefix = os.path.join(tmp, "prefix")
        installed = run("cmake", "--install", BUILD, "--prefix", prefix)
        if check(installed.returncode == 0, "cmake --install into a temporary prefix (%s)" % installed.stderr.strip()):
            check_tree("install", prefix, prefix)
        # A prefix the launcher's Exec line would have to quote is refused, not written.
        odd = os.path.join(tmp, "my apps")
        refused = run("cmake", "--install", BUILD, "--prefix", odd)
        check(refused.returncode != 0 and "the launcher cannot name" in refused.stderr and
              not os.path.exists(odd), "a prefix with a blank is refused before anything is written")

        # 2. The package. A test build is packaged only when a test asks for it.
        out = os.path.join(tmp, "package")
        env = dict(os.environ)
        env.pop("TOVARINDLE_PACKAGE_TEST_BUILD", None)
        if cache("TOVARINDLE_TEST_AUTOMATION") == "ON":
            guarded = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out,
                          env=env)
            check(guarded.returncode != 0 and not (os.path.isdir(out) and any(n.endswith(".deb") for n in os.listdir(out))),
                  "a test-automation build is not packaged by default")
            env["TOVARINDLE_PACKAGE_TEST_BUILD"] = "1"
        packed = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out, env=env)
        deb = os.path.join(out, "tovarindle_%s_%s.deb" % (VERSION, ARCH))
        if not check(packed.returncode == 0 and os.path.isfile(deb),
                     "cpack builds %s (%s)" % (os.path.basename(deb), packed.stderr.strip()[-400:])):
            return 1

        # 3. Unpacked with dpkg -x, the same files as installed for /usr.
        unpacked = os.path.join(tmp, "unpacked")
        extracted = run("dpkg", "-x", deb, unpacked)
        if check(extracted.returncode == 0, "dpkg -x unpacks the package"):
            check_tree("package", os.path.join(unpacked, "usr"), "/usr")
            check_package(deb, unpacked)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("install: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
