#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""rbv_support's processes and waiting: stop() ends by its PID a process that
ignores SIGTERM; end_group() ends a process's whole group, the children it
left running too; a Started record fails naming the process that ended
unasked, with its log, and lets one go that it was told may end; wait_for()
returns the first true result, and fails naming what never came and what was
last seen. What is checked is read from /proc and from the scripts' own
output, not through the package.
  check_processes.py"""
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport")
sys.path.insert(0, SUPPORT)
from rbv_support.failure import fail  # noqa: E402
from rbv_support.processes import Started, end_group, resident_mib, start, stop  # noqa: E402


def running(pid):
    """Whether PID is a live process (not a zombie), from /proc."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def in_python(code):
    """CODE run by a Python with the package on its path: (status, stderr)."""
    run = subprocess.run([sys.executable, "-B", "-c", code], env=dict(os.environ, PYTHONPATH=SUPPORT),
                         capture_output=True, text=True, timeout=30)
    return run.returncode, run.stderr


with tempfile.TemporaryDirectory() as work:
    # A process that ignores SIGTERM: SIGKILL after the grace.
    ready = os.path.join(work, "ready")
    stubborn = start(["sh", "-c", f"trap '' TERM; touch {ready}; while :; do sleep 0.1; done"])
    while not os.path.exists(ready):
        time.sleep(0.05)
    began = time.monotonic()
    stop([stubborn], grace=0.5)
    if stubborn.returncode != -9 or time.monotonic() - began > 5:
        fail(f"stop() on a process ignoring SIGTERM: status {stubborn.returncode} "
             f"after {time.monotonic() - began:.1f} s, expected -9 (SIGKILL) after the grace")
    print("ok: stop() ends by SIGKILL, after its grace, a process that ignores SIGTERM")

    # A session whose leader left a child: both end.
    child_file = os.path.join(work, "child")
    leader = start(["sh", "-c", f"sleep 60 & echo $! >{child_file}; wait"], session=True)
    while not os.path.exists(child_file) or not open(child_file).read().strip():
        time.sleep(0.05)
    child = int(open(child_file).read())
    end_group(leader, grace=5)
    deadline = time.monotonic() + 5
    while running(child) and time.monotonic() < deadline:
        time.sleep(0.05)
    if leader.returncode is None or running(child):
        fail(f"end_group(): the leader's status {leader.returncode}, its child {child} "
             f"{'still runs' if running(child) else 'ended'}")
    print("ok: end_group() ends the process and the children of its group")

    # Its log goes where asked, and a process ending unasked is named.
    log = os.path.join(work, "log")
    started = Started()
    early = started.start("the early one", ["sh", "-c", "echo out; echo err >&2; exit 3"], log)
    early.wait()
    with open(log) as file:
        if file.read() != "out\nerr\n":
            fail(f"start(): the log holds {open(log).read()!r}, expected both outputs")
    status, errors = in_python(
        "from rbv_support.processes import Started\n"
        "s = Started()\n"
        "s.start('the early one', ['sh', '-c', 'echo why >&2; exit 3'], " + repr(log) + ").wait()\n"
        "s.check_alive()\n")
    if status != 1 or "FAIL: the early one exited with status 3:\n" not in errors or "why" not in errors:
        fail(f"Started.check_alive() on a process that ended: status {status}, stderr {errors!r}")
    started.let_end(early)
    started.check_alive()
    late = started.start("the late one", ["sleep", "60"])
    started.end()
    if late.returncode != -15:
        fail(f"Started.end(): status {late.returncode}, expected -15 (SIGTERM)")
    print("ok: a Started record names the process that ended unasked with its log, "
          "lets go the one told it may end, and ends the rest")

# A stop signal ends the script as sys.exit does: its finally blocks run.
status, errors = in_python(
    "import os, signal\n"
    "from rbv_support.processes import exit_on_stop_signals\n"
    "exit_on_stop_signals()\n"
    "try:\n"
    "    os.kill(os.getpid(), signal.SIGTERM)\n"
    "finally:\n"
    "    print('cleaned', file=__import__('sys').stderr)\n")
if status != 128 + 15 or errors != "cleaned\n":
    fail(f"exit_on_stop_signals(): SIGTERM gave status {status}, stderr {errors!r}; expected 143 and the finally block")
print("ok: after exit_on_stop_signals() a SIGTERM ends the script with status 143, through its finally blocks")

# The memory this process holds: above nothing, at most its peak.
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
held = resident_mib(os.getpid())
if not 0 < held <= peak + 1:
    fail(f"resident_mib() gives {held} MiB for this process, whose peak is {peak:.1f} MiB")
print(f"ok: resident_mib() gives {held:.1f} MiB, within this process's peak of {peak:.1f} MiB")

status, errors = in_python(
    "from rbv_support.waiting import wait_for\n"
    "tries = []\n"
    "assert wait_for('the third try', lambda: tries.append(1) or len(tries) >= 3 and 'three', 5, pause=0.01)"
    " == 'three'\n"
    "wait_for('the answer', lambda: None, 0.3, shown=lambda: 'nothing yet', pause=0.05)\n")
if status != 1 or errors != "FAIL: the answer: not seen within 0.3 s; last seen: nothing yet\n":
    fail(f"wait_for(): status {status}, stderr {errors!r}")
print("ok: wait_for() returns the first true result, and fails naming what never came and what was last seen")
