#!/usr/bin/env python3
"""Checks the manual pages: each one lints clean with mandoc, has a NAME
line that lexgrog reads, renders with man, is installed where man finds
it, and still matches the program it describes (every option of its usage
listing, every setting of the shipped settings file). Also that the
daemon's files install under the prefix given to cmake --install.

Usage: man_test.py <source dir> <build dir> <nubixd> <nubixctl>
"""
import os
import re
import subprocess
import sys
import tempfile

src, build, nubixd, nubixctl = sys.argv[1:5]
tmp = tempfile.TemporaryDirectory(prefix="nubix-man-")
prefix = tmp.name
subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
               stdout=subprocess.DEVNULL)
man_dir = os.path.join(src, "docs", "man")
PAGES = {"nubixd.8": "nubixd", "nubixd.conf.5": "nubixd.conf", "nubixctl.1": "nubixctl",
         "quietwatch.1": "quietwatch", "zcount.1": "zcount"}
failures = []
checks = 0


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def page_text(page):
    with open(os.path.join(man_dir, page)) as f:
        return f.read()


for page, name in PAGES.items():
    path = os.path.join(man_dir, page)
    # -W warning: anything from a warning up is printed (and fails).
    lint = run("mandoc", "-T", "lint", "-W", "warning", path)
    check(lint.returncode == 0 and lint.stdout + lint.stderr == "",
          f"mandoc -T lint {page}: {lint.stdout}{lint.stderr}")
    grog = run("lexgrog", path)
    check(grog.returncode == 0 and f'"{name} - ' in grog.stdout,
          f"lexgrog {page}: {grog.stdout}{grog.stderr}")
    shown = run("man", "-l", path, env=dict(os.environ, MANWIDTH="80"))
    check(shown.returncode == 0 and "DESCRIPTION" in shown.stdout and name in shown.stdout,
          f"man -l {page}: status {shown.returncode} {shown.stderr}")
    section = page.rsplit(".", 1)[1]
    installed = os.path.join(prefix, "share", "man", "man" + section, page)
    check(os.path.isfile(installed), f"{page} not installed as {installed}")


# The daemon's files land under the prefix given at install time, like
# everything else (nothing in /etc or /usr/local of the machine).
for rel in ("etc/nubixd.conf", "etc/logrotate.d/nubixd", "lib/systemd/system/nubixd.service",
            "sbin/nubixd"):
    check(os.path.isfile(os.path.join(prefix, rel)), f"{rel} not installed under the prefix")


def flags_in(page):
    return set(re.findall(r"\bFl (\w)", page_text(page)))


# Every option nubixd's usage listing offers is in nubixd(8).
usage = run(nubixd, "--no-such-option").stdout + run(nubixd, "--no-such-option").stderr
offered = set(re.findall(r"^\s+-(\w)[, ]", usage, re.M))
check(len(offered) >= 4, f"nubixd usage listing not understood: {usage!r}")
missing = offered - flags_in("nubixd.8")
check(not missing, f"nubixd.8 lacks the options {sorted(missing)}")

usage = run(nubixctl).stderr
offered = set(re.findall(r"\[-(\w)", usage))
check(offered == {"t"}, f"nubixctl usage not understood: {usage!r}")
check(offered <= flags_in("nubixctl.1"), "nubixctl.1 lacks an option of the usage line")

# Every setting of the shipped settings file (commented ones included) is
# described in nubixd.conf(5), and the page describes no other.
with open(os.path.join(src, "nubixd", "nubixd.conf")) as f:
    conf = f.read()
# A setting line, or a commented one, starts with name=value; prose does not.
shipped = set()
for line in conf.splitlines():
    words = line.lstrip("#").split()
    if words and re.match(r"[a-z_]+=", words[0]):
        shipped |= {w.split("=")[0] for w in words if re.match(r"[a-z_]+=", w)}
documented = set(re.findall(r"^\.It Cm (\w+)", page_text("nubixd.conf.5"), re.M))
documented |= set(re.findall(r"^\.It Cm \w+ Ns = Ns Ar \w+ , Cm (\w+)", page_text("nubixd.conf.5"), re.M))
check(len(shipped) >= 15, f"settings file not understood: {sorted(shipped)}")
check(shipped == documented,
      f"nubixd.conf.5 and nubixd.conf differ: only in the file {sorted(shipped - documented)}, "
      f"only in the page {sorted(documented - shipped)}")

# Every console command nubixd registers is in nubixd(8).
code = ""
for unit in ("nubixd.cc", "MailCommand.cc"):
    with open(os.path.join(src, "nubixd", unit)) as f:
        code += f.read()
subcommands = set(re.findall(r'add_to_help\("(\w+)', code))
check(len(subcommands) >= 4, "nubixd's console commands not understood")
for sub in subcommands:
    check(re.search(r"^\.It Cm mail " + sub + r"\b", page_text("nubixd.8"), re.M) is not None,
          f"nubixd.8 lacks the console command mail {sub}")

print(f"{checks - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
