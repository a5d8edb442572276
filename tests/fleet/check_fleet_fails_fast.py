#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The end-to-end fleet check fails within seconds, naming the precondition,
when one fails, instead of waiting out its deadlines: a tool that writes no
good report, a node exporter that ends at once, a Prometheus server that ends
at once, one that never gets ready (given 2 s).

  check_fleet_fails_fast.py BUILD/tests/test_config.sh
"""
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402

BOUND = 30  # seconds; the check's own deadlines are 60 s a step


def main():
    config = sys.argv[1]
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_fleet.py")
    with tempfile.TemporaryDirectory() as work:
        broken_tool = os.path.join(work, "test_config.sh")
        with open(config) as source, open(broken_tool, "w") as file:
            for line in source:
                file.write("tool_for_exporter='/bin/false'\n" if line.startswith("tool_for_exporter=") else line)
        never_ready = os.path.join(work, "never-ready")
        with open(never_ready, "w") as file:
            file.write("#!/bin/sh\nexec sleep 60\n")
        os.chmod(never_ready, 0o755)
        cases = [
            ("a tool that writes no good report", broken_tool, {},
             "FAIL: the default board's report: exporter exit status 1 (expected 0)"),
            ("a node exporter that ends at once", config, {"NODE_EXPORTER": "/bin/true"},
             "FAIL: the node exporter of the default board exited with status 0"),
            ("a Prometheus server that ends at once", config, {"PROMETHEUS": "/bin/false"},
             "FAIL: prometheus exited with status 1"),
            ("a Prometheus server that never gets ready", config,
             {"PROMETHEUS": never_ready, "RBV_FLEET_READY_SECONDS": "2"},
             "FAIL: prometheus ready at http://127.0.0.1:"),
        ]
        for what, settings, env, message in cases:
            started = time.monotonic()
            run = subprocess.run([sys.executable, check, settings], env=dict(os.environ, **env),
                                 capture_output=True, text=True, timeout=120)
            took = time.monotonic() - started
            if run.returncode != 1 or message not in run.stderr or took > BOUND:
                fail(f"with {what}: status {run.returncode} after {took:.0f} s, expected 1 within {BOUND} s "
                     f"and {message!r}; stderr {run.stderr[-2000:]!r}")
            print(f"ok: with {what}, it fails in {took:.1f} s: {run.stderr.strip().splitlines()[0]}")


if __name__ == "__main__":
    main()
