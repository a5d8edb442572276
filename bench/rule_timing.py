# SPDX-License-Identifier: MIT
"""What the fleet rules' benchmarks share: the rules and the board items they
shape their series after, waiting for a server to settle, the median
evaluation times of its groups and rules, and their table. Imported, never
run; starting and ending the servers is the support package's."""
import json
import os
import statistics
import time

from rbv_support import http
from rbv_support.waiting import wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RULES = os.path.join(ROOT, "monitoring", "mil_board.rules.yml")
EVALUATION = 15        # seconds between evaluations of every group while measuring
EVALUATIONS = 6        # evaluations of every group whose median is taken
ITEMS = [("Board Software", "24.3.1", "25.0.0"), ("Bus Interface Firmware", "12.4.0", "13.0.0"),
         ("Host Interface FPGA", "3.11", "3.11"), ("Board Support Package", "24.1.0-2", "24.1.0-2"),
         ("Kernel Driver", "24.0.7", "24.0.7")]


def get(port, path):
    return http.get(http.url(port, path), timeout=60)


def settled(port, quiet=30, deadline=1800):
    """Waits until the server has been ready and its compactions still for QUIET seconds."""
    last = {"seen": None, "since": time.monotonic()}

    def still():
        get(port, "/-/ready")
        now = tuple(line for line in get(port, "/metrics").splitlines()
                    if line.startswith(("prometheus_tsdb_compactions_total", "prometheus_tsdb_blocks_loaded")))
        if now != last["seen"]:
            last.update(seen=now, since=time.monotonic())
        return time.monotonic() - last["since"] >= quiet
    wait_for(f"the server ready, its compactions still for {quiet} s", still, deadline, pause=2)


def measure(port):
    """Median evaluation seconds of each group and rule over EVALUATIONS evaluations of every group."""
    seen = {}
    times = {}

    def evaluated():
        groups = json.loads(get(port, "/api/v1/rules"))["data"]["groups"]
        for group in groups:
            if group["lastEvaluation"].startswith("0001") or seen.get(group["name"]) == group["lastEvaluation"]:
                continue
            seen[group["name"]] = group["lastEvaluation"]
            times.setdefault(group["name"], []).append(group["evaluationTime"])
            for rule in group["rules"]:
                times.setdefault(rule["name"], []).append(rule["evaluationTime"])
        if groups and all(len(times.get(g["name"], [])) >= EVALUATIONS for g in groups):
            return {name: statistics.median(values) for name, values in times.items()}, groups
        return None
    return wait_for(f"{EVALUATIONS} evaluations of every group", evaluated, EVALUATIONS * EVALUATION * 6,
                    shown=lambda: {name: len(values) for name, values in times.items()}, pause=EVALUATION / 3)


def print_rule_table(rules, rows, unit):
    """Each rule's median evaluation time for each row: its size (row[0], in
    UNIT) heads the column, its medians by rule are row[2]."""
    print("| rule | " + " | ".join(f"{row[0]:,} {unit}" for row in rows) + " |")
    print("|---|" + "---:|" * len(rows))
    for rule in rules:
        print(f"| {rule} | " + " | ".join(f"{row[2][rule] * 1000:.1f} ms" for row in rows) + " |")
