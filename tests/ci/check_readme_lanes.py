#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README check's lanes, on a small tree of its own: lanes start once the
install line has run and keep their order, beside a main run that does not
wait for them; the main run and a timed lane run at the normal priority, the
other lanes at a lower one; "last" blocks wait for every lane; a failing lane fails the run; a
failing main block fails it at once and ends the lanes' blocks.
  check_readme_lanes.py"""
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_readme.py")
# Each block's first line is what readme_not_run.txt lists it by.
README = [
    "apt-get --version >/dev/null 2>&1 || true; sleep 1; touch installed",
    "test -e installed; nice >main.nice; echo main >>order",
    "test -e installed; nice >x1.nice; sleep \"${LANE_SECONDS:-3}\"; touch x1",
    "test -e x1; touch x2; exit \"${LANE_STATUS:-0}\"",
    "nice >y1.nice",
    "test -e x2; test -e y1.nice; echo last >>order",
]
HACKING = [
    "test ! -e x1; echo main2 >>order; exit \"${MAIN_STATUS:-0}\"",
]
LISTED = [
    (README[2], "beside x"),
    (README[3], "beside x"),
    (README[4], "timed y"),
    (README[5], "last"),
]


def tree(folder):
    os.makedirs(os.path.join(folder, "tests", "ci"))
    for name, blocks in (("README.md", README), ("HACKING.md", HACKING)):
        with open(os.path.join(folder, name), "w") as file:
            file.write("".join(f"Text.\n\n```sh\n{block}\n```\n\n" for block in blocks))
    with open(os.path.join(folder, "tests", "ci", "readme_not_run.txt"), "w") as file:
        file.write("# The fixture's list.\n" + "".join(f"{first}\t{how}\tthe fixture's\n" for first, how in LISTED))


def read(folder, name):
    path = os.path.join(folder, name)
    return open(path).read() if os.path.exists(path) else None


def check(name, environment, status, order, stderr_has=(), files=None, seconds=None):
    with tempfile.TemporaryDirectory() as folder:
        tree(folder)
        started = time.monotonic()
        result = subprocess.run([sys.executable, CHECK, folder], env=dict(os.environ, **environment),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        took = time.monotonic() - started
        # What a block the run ended would still have done, had it been left.
        time.sleep(float(environment.get("LANE_SECONDS", 0)) if status else 0)
        if result.returncode != status:
            fail(f"{name}: exit {result.returncode}, not {status}\n{result.stdout}{result.stderr}")
        if read(folder, "order") != order:
            fail(f"{name}: the blocks ran as {read(folder, 'order')!r}, not {order!r}\n{result.stdout}")
        for text in stderr_has:
            if text not in result.stderr:
                fail(f"{name}: standard error does not say {text!r}:\n{result.stderr}")
        for file, content in (files or {}).items():
            if read(folder, file) != content:
                fail(f"{name}: {file} holds {read(folder, file)!r}, not {content!r}")
        if seconds is not None and took > seconds:
            fail(f"{name}: took {took:.1f} s, more than {seconds} s")
    print(f"ok: {name}")


# Niceness adds to the caller's own (as under CI's README check), up to 19.
NICE = os.nice(0)
check("lanes beside the main run", {}, 0, "main\nmain2\nlast\n",
      files={"main.nice": f"{NICE}\n", "x1.nice": f"{min(NICE + 10, 19)}\n", "y1.nice": f"{NICE}\n", "x2": ""})
check("a failing lane", {"LANE_STATUS": "3"}, 1, "main\nmain2\n",
      stderr_has=["lane x: the block at README.md:", "exits 3"])
# At once: waiting for the lane would take the install line's second and the lane's three.
check("a failing main block", {"MAIN_STATUS": "4", "LANE_SECONDS": "3"}, 1, "main\nmain2\n",
      stderr_has=["the block at HACKING.md:3 exits 4"], files={"x1": None}, seconds=3.5)
