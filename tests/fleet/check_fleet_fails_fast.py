#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The end-to-end fleet check fails within seconds, naming the fault, instead
of waiting out its deadlines: a tool that writes no good report, a node
exporter that ends at once, a Prometheus server that ends at once, one that
never gets ready (given 2 s); a rule that the server fails to evaluate, and
an alert sent with another summary than the one expected, each as soon as the
server shows it. The cases run side by side.

  check_fleet_fails_fast.py BUILD/tests/test_config.sh
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402

# Seconds; the check's own deadlines are 20 s a step, and a passing run has
# the failing boards' alerts about 9 s after it starts.
BOUND = 15


def settings(config, work, name, change=None, **values):
    """A copy of CONFIG with VALUES in place of its own; with CHANGE, a copy
    of the source's monitoring folder made by CHANGE(path of the folder)
    stands in for the source."""
    with open(config) as file:
        lines = file.read().splitlines()
    given = dict(line.split("=", 1) for line in lines if "=" in line and not line.startswith("#"))
    if change:
        tree = os.path.join(work, name)
        source = given["source"].strip("'")
        shutil.copytree(os.path.join(source, "monitoring"), os.path.join(tree, "monitoring"))
        change(os.path.join(tree, "monitoring"))
        values["source"] = tree
    path = os.path.join(work, name + ".sh")
    with open(path, "w") as file:
        for key, value in given.items():
            file.write(f"{key}='{values[key]}'\n" if key in values else f"{key}={value}\n")
    return path


def replaced(name, old, new):
    """A change of the monitoring folder: OLD made NEW in its file NAME."""
    def change(folder):
        path = os.path.join(folder, name)
        with open(path) as file:
            text = file.read()
        if old not in text:
            fail(f"{name} no longer holds {old!r}: make the case break it another way")
        with open(path, "w") as file:
            file.write(text.replace(old, new, 1))
    return change


def main():
    config = sys.argv[1]
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_fleet.py")
    with tempfile.TemporaryDirectory() as work:
        never_ready = os.path.join(work, "never-ready")
        with open(never_ready, "w") as file:
            file.write("#!/bin/sh\nexec sleep 60\n")
        os.chmod(never_ready, 0o755)
        cases = [
            ("a tool that writes no good report", settings(config, work, "tool", tool_for_exporter="/bin/false"), {},
             "FAIL: the default board's report: exporter exit status 1 (expected 0)"),
            ("a node exporter that ends at once", config, {"NODE_EXPORTER": "/bin/true"},
             "FAIL: the node exporter of the default board exited with status 0"),
            ("a Prometheus server that ends at once", config, {"PROMETHEUS": "/bin/false"},
             "FAIL: prometheus exited with status 1"),
            ("a Prometheus server that never gets ready", config,
             {"PROMETHEUS": never_ready, "RBV_FLEET_READY_SECONDS": "2"},
             "FAIL: prometheus ready at http://127.0.0.1:"),
            # Many series of a job on the right, matched on the job alone.
            ("a rule the server fails to evaluate", settings(config, work, "evaluation", replaced(
                "mil_board.rules.yml",
                "expr: sum by (job) (mil_board:report_success:sum) / sum by (job) (mil_board:boards:count)",
                "expr: sum by (job) (mil_board:report_success:sum) / on (job) mil_board:boards:count")), {},
             "FAIL: the server fails to evaluate the rules {'mil_board:report_success:ratio': "),
            ("an alert with another summary", settings(config, work, "summary", replaced(
                "mil_board.rules.yml", 'report of {{ $labels.instance }} fails"',
                'report of {{ $labels.instance }} failed"')), {},
             "FAIL: MilBoardReportFailing sent as /mil-board/warning"),
        ]
        started = time.monotonic()
        runs = [subprocess.Popen([sys.executable, check, path], env=dict(os.environ, **env), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _, path, env, _ in cases]
        for (what, _, _, message), run in zip(cases, runs):
            try:
                _, stderr = run.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                run.kill()
                _, stderr = run.communicate()
            took = time.monotonic() - started
            if run.returncode != 1 or message not in stderr or took > BOUND:
                fail(f"with {what}: status {run.returncode} after {took:.0f} s, expected 1 within {BOUND} s "
                     f"and {message!r}; stderr {stderr[-2000:]!r}")
            print(f"ok: with {what}, it fails within {took:.1f} s: {stderr.strip().splitlines()[0][:200]}")


if __name__ == "__main__":
    main()
