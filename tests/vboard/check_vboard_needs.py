#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""vboard/run stops before it builds anything, naming what this machine lacks:
root, a program of README.md's install line, the namespaces the board's root
is made in. Each case runs the needs check in a user namespace of its own, as
a user or as its root, with a PATH short of one program, or with no user or
mount namespace left to make: the real refusals, made on purpose.

  check_vboard_needs.py
"""
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "pysupport"))
from rbv_support.failure import fail  # noqa: E402

VBOARD = os.path.join(SOURCE, "vboard")
sys.path.insert(0, VBOARD)
import machine  # noqa: E402

SKIPPED = 77
# Packages that bring a program without being named in the install line.
ESSENTIAL = {"util-linux", "dpkg"}
BROUGHT_BY = {"gcc-arm-linux-gnueabi": "g++-arm-linux-gnueabi"}
PROBE = "import sys; sys.path.insert(0, sys.argv[1]); import machine; print(machine.problem(sys.argv[2] == 'made'))"


def needs_check(user, root_made, path=None, limit=None):
    """What the needs check says in a new user namespace, as USER (0: its
    root), with PATH, and LIMIT ("user" or "mnt") its last namespace of that kind."""
    limit_it = f"echo 0 >/proc/sys/user/max_{limit}_namespaces && " if limit else ""
    mapping = ["--map-root-user"] if user == 0 else [f"--map-user={user}", f"--map-group={user}"]
    command = ["unshare", "--user"] + mapping + ["sh", "-c", limit_it + 'exec "$@"', "sh", sys.executable, "-c",
                                                 PROBE, VBOARD, "made" if root_made else "to make"]
    env = dict(os.environ, PATH=path) if path else None
    result = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    if result.returncode != 0:
        fail(f"the needs check did not run ({' '.join(command)}): {result.stderr}")
    return result.stdout.strip()


if subprocess.run(["unshare", "--user", "--map-root-user", "true"], capture_output=True).returncode != 0:
    print("SKIP: this machine makes no user namespace, in which the refusals are made")
    sys.exit(SKIPPED)

with open(os.path.join(SOURCE, "README.md")) as file:
    install_line = re.search(r"(?m)^apt-get update && apt-get install -y (.*)$", file.read()).group(1).split()
unlisted = sorted(package for package in set(machine.TOOLS.values()) | set(machine.MODULES.values())
                  if package not in install_line and package not in ESSENTIAL
                  and BROUGHT_BY.get(package) not in install_line)
if unlisted:
    fail(f"vboard/run needs packages that README.md's install line does not name: {unlisted}")
for package in ESSENTIAL:
    essential = subprocess.run(["dpkg-query", "-W", "-f", "${Essential}", package], capture_output=True, text=True)
    if essential.stdout != "yes":
        fail(f"{package} is not essential here: name it in README.md's install line")
print("ok: every package vboard/run needs is in README.md's install line or essential")

cases = 0
with tempfile.TemporaryDirectory() as short:
    # Every program vboard/run needs but mke2fs, and what the probe runs.
    for tool in list(machine.TOOLS) + ["sh", "mount"]:
        found = subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True, text=True).stdout.strip()
        if tool != "mke2fs" and found:
            os.symlink(found, os.path.join(short, tool))
    for what, (user, root_made, path, limit), expected in (
            ("as a user", (1000, True, None, None), "vboard/run needs root: "),
            ("without mke2fs", (0, True, short, None), "vboard/run needs mke2fs (apt-get install e2fsprogs)"),
            ("without user namespaces", (0, False, None, "user"), "vboard/run needs user, mount and PID namespaces"),
            ("without mount namespaces", (0, False, None, "mnt"), "vboard/run needs user, mount and PID namespaces"),
            ("without user namespaces, the root made", (0, True, None, "user"), "None"),
            ("with all it needs", (0, False, None, None), "None")):
        got = needs_check(user, root_made, path, limit)
        if not got.startswith(expected) or (expected == "None") != (got == "None"):
            fail(f"{what}: the needs check says {got!r}, expected {expected!r}...")
        cases += 1
print(f"ok: the needs check names what the machine lacks, in {cases} cases")
