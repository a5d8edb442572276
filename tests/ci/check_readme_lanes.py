#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README check's lanes, on a small tree of its own: lanes start once the
install line has run and keep their order, beside a main run that does not
wait for them; a block marked "after-install" above the install line runs
right after it; the main run and a timed lane run at the normal priority, the
other lanes at a lower one; "last" blocks wait for every lane; a failing lane
fails the run; a failing main block fails it at once and ends the lanes'
blocks. Its marker-reading, listed without running: a marker with no command
block after it, of a kind the check does not know, without a lane or reason,
fails.
  check_readme_lanes.py"""
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_readme.py")
README = [
    "test -e installed; echo first >>order",
    "apt-get --version >/dev/null 2>&1 || true; sleep 1; touch installed",
    "test -e installed; nice >main.nice; echo main >>order",
    "test -e installed; nice >x1.nice; sleep \"${LANE_SECONDS:-3}\"; touch x1",
    "test -e x1; touch x2; exit \"${LANE_STATUS:-0}\"",
    "nice >y1.nice",
    "test -e x2; test -e y1.nice; echo last >>order",
]
HACKING = [
    "test ! -e x1; echo main2 >>order; exit \"${MAIN_STATUS:-0}\"",
    # Two ctest runs' summaries, as a workflow prints them.
    "printf '100%% tests passed, 0 tests failed out of 3\\n\\nThe following tests did not run:\\n'; "
    "printf '\\t  2 - b (Skipped)\\n\\nTotal Test time (real) =   0.1 sec\\n'; "
    "printf '50%% tests passed, 1 tests failed out of 2\\n\\nThe following tests did not run:\\n\\t  5 - e (Skipped)\\n'",
]
# What the README check says of those runs, after the block and last of all.
SUITES = ("== block at HACKING.md:9: ctest: 2 passed, 0 failed, 1 skipped, of 3\n"
          "== block at HACKING.md:9: ctest: 0 passed, 1 failed, 1 skipped, of 2\n")
LAST = "== ctest, every suite: HACKING.md:9 (printf '100%% tests passed,) 2 passed, 0 failed, 1 skipped, of 3; " \
    "HACKING.md:9 (printf '100%% tests passed,) 0 passed, 1 failed, 1 skipped, of 2\n"
# The markers before the blocks, by block.
MARKED = {
    README[0]: "after-install",
    README[3]: "beside x",
    README[4]: "beside x",
    README[5]: "timed y",
    README[6]: "last",
}


def document(blocks, marked):
    return "".join(f"Text.\n\n" + (f"<!-- ci: {marked[block]} — the fixture's -->\n" if block in marked else "")
                   + f"```sh\n{block}\n```\n\n" for block in blocks)


def tree(folder, readme=None):
    for name, text in (("README.md", readme or document(README, MARKED)), ("HACKING.md", document(HACKING, {}))):
        with open(os.path.join(folder, name), "w") as file:
            file.write(text)


def read(folder, name):
    path = os.path.join(folder, name)
    return open(path).read() if os.path.exists(path) else None


def check(name, environment, status, order, stderr_has=(), files=None, seconds=None, stdout_has=(), last=None):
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
        for text in stdout_has:
            if text not in result.stdout:
                fail(f"{name}: standard output does not say {text!r}:\n{result.stdout}")
        if last is not None and not result.stdout.endswith(last):
            fail(f"{name}: standard output does not end with {last!r}:\n{result.stdout}")
        for file, content in (files or {}).items():
            if read(folder, file) != content:
                fail(f"{name}: {file} holds {read(folder, file)!r}, not {content!r}")
        if seconds is not None and took > seconds:
            fail(f"{name}: took {took:.1f} s, more than {seconds} s")
    print(f"ok: {name}")


# Niceness adds to the caller's own (as under CI's README check), up to 19.
NICE = os.nice(0)
# The three runs side by side, each in a folder of its own: each waits for
# its own blocks' sleeps. A failure in one fails the script, with its message.
with concurrent.futures.ThreadPoolExecutor() as pool:
    runs = [
        pool.submit(check, "lanes beside the main run", {}, 0, "first\nmain\nmain2\nlast\n",
                    files={"main.nice": f"{NICE}\n", "x1.nice": f"{min(NICE + 10, 19)}\n", "y1.nice": f"{NICE}\n",
                           "x2": ""},
                    stdout_has=[SUITES], last=LAST),
        pool.submit(check, "a failing lane", {"LANE_STATUS": "3"}, 1, "first\nmain\nmain2\n",
                    stderr_has=["lane x: the block at README.md:", "exits 3"]),
        # At once: waiting for the lane would take the install line's second
        # and the lane's three.
        pool.submit(check, "a failing main block", {"MAIN_STATUS": "4", "LANE_SECONDS": "3"}, 1,
                    "first\nmain\nmain2\n", stderr_has=["the block at HACKING.md:3 exits 4"], files={"x1": None},
                    seconds=3.5, last="== ctest, every suite: no tests run\n"),
    ]
for run in runs:
    run.result()


def listed(name, readme, status, says):
    """The check's --list on a README of README's text: its status and what it says."""
    with tempfile.TemporaryDirectory() as folder:
        tree(folder, readme)
        result = subprocess.run([sys.executable, CHECK, "--list", folder], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=60)
        if result.returncode != status or says not in result.stdout + result.stderr:
            fail(f"{name}: exit {result.returncode}, not {status}, or it does not say {says!r}:\n"
                 f"{result.stdout}{result.stderr}")
    print(f"ok: {name}")


BLOCK = "```sh\ntrue\n```\n"
listed("the listing of each block's place", None, 0,
       "README.md:30\tbeside x\ttest -e x1; touch x2")
listed("a marker above another comment line, then its block", "<!-- ci: skip — why -->\n<!-- name -->\n" + BLOCK,
       0, "README.md:3\tskip\ttrue")
for name, readme, says in (
        ("a marker before prose", "<!-- ci: skip — why -->\nText.\n" + BLOCK, "README.md:1: a CI marker without"),
        ("a marker before a text block", "<!-- ci: skip — why -->\n```text\nout\n```\n", "README.md:1: a CI marker"),
        ("a marker at the end", BLOCK + "<!-- ci: last — why -->\n", "README.md:4: a CI marker without"),
        ("two markers for one block", "<!-- ci: skip — why -->\n<!-- ci: last — why -->\n" + BLOCK,
         "README.md:1: a CI marker without"),
        ("an unknown kind", "<!-- ci: later — why -->\n" + BLOCK, "README.md:1: not a CI marker of a kind"),
        ("a lane without its name", "<!-- ci: beside — why -->\n" + BLOCK, "README.md:1: not a CI marker"),
        ("a lane given to a kind without lanes", "<!-- ci: last x — why -->\n" + BLOCK, "README.md:1: not a CI"),
        ("a marker without its reason", "<!-- ci: skip -->\n" + BLOCK, "README.md:1: not a CI marker")):
    listed(name, readme, 1, says)
