#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the fleet rules cost a real Prometheus server, at fleet scale.

For each number of boards it writes the history a day of scrapes leaves,
shaped like what the exporter and the node exporter give at a 30 s scrape (every series the
exporter writes, the textfile collector's series, the board's clock and up): mostly healthy
boards, a few per cent failing, some whose file went stale, another firmware
on some, a handful of swapped boards. It backfills the history with promtool
into a temporary TSDB, and the recording rules' history at their own
intervals (promtool against a server on that TSDB), as a server that has run
them for a day holds it. It starts prometheus on 127.0.0.1 with the shipped
rules, every group evaluated every 15 s, waits until the server's compactions
have settled, and reads each rule's and each group's evaluation time (the
median of six evaluations) from /api/v1/rules and the server's resident
memory. It ends each server by its PID and removes the TSDB.

  bench/fleet_rules.py [BOARDS ...] [--rules FILE]... [--hours H]   (default: 1000 10000)

Run on demand, not in CI: 10,000 boards take about 5 GB of temporary disk
and a quarter of an hour.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need, need_module  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.processes import exit_on_stop_signals, resident_mib, stop  # noqa: E402
from rbv_support.servers import start_prometheus  # noqa: E402
from rule_timing import EVALUATION, ITEMS, RULES, measure, print_rule_table, settled  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

SCRAPE = 30            # seconds between samples
HISTORY = 24 * 3600    # seconds of history, up to now
# The history ends when it is written, and the rules are measured up to half an
# hour later: the server looks back an hour for the latest sample (Prometheus
# looks back 5 minutes by default), so that they still see current boards.
# (Samples ahead of now would put the head past them, and the recordings'
# results out of bounds.)
LOOKBACK = "1h"


# The series that some rule reads over a day get a day of history; the others,
# which the rules read at the last sample or over minutes, the last two hours,
# so that 10,000 boards fit in a few GB of text and one pass of promtool.
READ_OVER_A_DAY = {"mil_board_report_success", "mil_board_info"}
RECENT = 2 * 3600


def write_history(path, boards, start, end, seed=1):
    """OpenMetrics text of BOARDS boards from START to END; the number of series."""
    rng = random.Random(seed)
    day = [f" {t}\n" for t in range(start, end, SCRAPE)]
    recent = [f" {t}\n" for t in range(max(start, end - RECENT), end, SCRAPE)]
    middle = len(day) // 2
    kinds = []
    for board in range(boards):
        roll = rng.random()
        kinds.append({"failing": roll < 0.03, "stale": 0.03 <= roll < 0.05, "other": rng.random() < 0.1,
                      "swapped": rng.random() < 0.005, "serial": 10000 + board})
    series = 0
    with open(path, "w", buffering=1 << 24) as out:
        def constant(name, labels, value, samples=None):
            nonlocal series
            series += 1
            head = f"{name}{{{labels}}} {value}"
            samples = samples if samples is not None else day if name in READ_OVER_A_DAY else recent
            out.write("".join(head + t for t in samples))

        families = ["up", "node_time_seconds", "node_textfile_scrape_error", "node_textfile_mtime_seconds",
                    "mil_board_report_success", "mil_board_report_error_info", "mil_board_version_info",
                    "mil_board_info"]
        for family in families:
            out.write(f"# TYPE {family} gauge\n")
            for board, kind in enumerate(kinds):
                target = f'instance="board-{board}:9100",job="mil_boards"'
                if family == "up":
                    constant(family, target, 1)
                elif family == "node_time_seconds":
                    # The board's clock, read at each scrape.
                    series += 1
                    out.write("".join(f"{family}{{{target}}} {t} {t}\n"
                                      for t in range(max(start, end - RECENT), end, SCRAPE)))
                elif family == "node_textfile_scrape_error":
                    constant(family, target, 0)
                elif family == "node_textfile_mtime_seconds":
                    series += 1
                    labels = f'{target},file="/var/lib/prometheus/node-exporter/mil_board.prom"'
                    # Rewritten every 15 minutes; a stale file stopped at the start.
                    out.write("".join(f"{family}{{{labels}}} {start if kind['stale'] else t - t % 900} {t}\n"
                                      for t in range(max(start, end - RECENT), end, SCRAPE)))
                elif family == "mil_board_report_success":
                    constant(family, target, 0 if kind["failing"] else 1)
                elif family == "mil_board_report_error_info" and kind["failing"]:
                    constant(family, f'{target},message="ApiOpenEx: no such board"', 1)
                elif family == "mil_board_version_info" and not kind["failing"]:
                    for position, (item, usual, other) in enumerate(ITEMS, 1):
                        version = other if kind["other"] else usual
                        constant(family, f'{target},position="{position}",item="{item}",version="{version}"', 1)
                elif family == "mil_board_info" and not kind["failing"]:
                    if kind["swapped"]:
                        constant(family, f'{target},serial_number="{kind["serial"]}"', 1, day[:middle])
                        constant(family, f'{target},serial_number="{kind["serial"] + 500000}"', 1, day[middle:])
                    else:
                        constant(family, f'{target},serial_number="{kind["serial"]}"', 1)
        out.write("# EOF\n")
    return series


def start_server(work, tsdb, rule_files):
    """A server on TSDB with RULE_FILES, maybe none: (process, port)."""
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as file:
        file.write(f"global:\n  evaluation_interval: {EVALUATION}s\n" +
                   ("rule_files:\n" + "".join(f"  - {rules}\n" for rules in rule_files) if rule_files else ""))
    port = free_port()
    return start_prometheus(port, config, tsdb, "--storage.tsdb.retention.time=30d",
                            f"--query.lookback-delta={LOOKBACK}", log=os.path.join(work, "prometheus.log")), port


def reads(rule, names):
    """The recordings of NAMES that RULE's expression reads."""
    return set(re.findall(r"[a-zA-Z_:][a-zA-Z0-9_:]*", rule["expr"])) & names


def run(boards, promtool, work, rule_files):
    now = int(time.time())
    history = os.path.join(work, "history.om")
    tsdb = os.path.join(work, "tsdb")
    started = time.monotonic()
    series = write_history(history, boards, now - HISTORY, now)
    # One block for the day: promtool reads the whole input once per block.
    subprocess.run([promtool, "tsdb", "create-blocks-from", "openmetrics", "--max-block-duration=24h", history, tsdb],
                   check=True, stdout=subprocess.DEVNULL)
    os.remove(history)
    # Every group is measured at one short interval; the rules' own intervals
    # are what their recorded history is backfilled at, as a server that has
    # run them for a day holds it.
    groups, measured = [], []
    for index, rules in enumerate(rule_files):
        with open(rules) as file:
            text = file.read()
        groups += yaml.safe_load(text)["groups"]
        measured.append(os.path.join(work, f"rules-{index}.yml"))
        with open(measured[-1], "w") as file:
            file.write(re.sub(r"(?m)^\s+interval: .*\n", "", text))
    # A recording that reads another is backfilled once that one's history
    # is in the TSDB, in a later pass against a server restarted on it:
    # promtool evaluates each rule against the server alone.
    pending = [(group, rule) for group in groups for rule in group["rules"] if "record" in rule]
    recorded = os.path.join(work, "recorded")
    waiting = {rule["record"] for _, rule in pending}
    while pending:
        ready = [(group, rule) for group, rule in pending if not reads(rule, waiting)]
        if not ready:
            fail(f"recordings that read each other: {sorted(waiting)}")
        server, port = start_server(work, tsdb, [])
        try:
            settled(port)
            for group in groups:
                chosen = [rule for of, rule in ready if of is group]
                if not chosen:
                    continue
                one = os.path.join(work, "group.yml")
                with open(one, "w") as file:
                    yaml.safe_dump({"groups": [{"name": group["name"], "rules": chosen}]}, file)
                subprocess.run([promtool, "tsdb", "create-blocks-from", "rules", f"--start={now - HISTORY}",
                                f"--end={now}", f"--eval-interval={group.get('interval', '1m')}",
                                f"--url=http://127.0.0.1:{port}", f"--output-dir={recorded}", one],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            stop([server], grace=120)
        for block in os.listdir(recorded):
            shutil.move(os.path.join(recorded, block), os.path.join(tsdb, block))
        pending = [entry for entry in pending if entry not in ready]
        waiting = {rule["record"] for _, rule in pending}
    server, port = start_server(work, tsdb, measured)
    try:
        settled(port)
        medians, groups = measure(port)
        memory = resident_mib(server.pid)
    finally:
        stop([server], grace=120)
        shutil.rmtree(tsdb, ignore_errors=True)
        shutil.rmtree(recorded, ignore_errors=True)
    return series, medians, groups, memory, time.monotonic() - started


def main():
    global HISTORY
    # A stop ends the server and removes the TSDB as a normal end does.
    exit_on_stop_signals()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("boards", nargs="*", type=int, default=[1000, 10000])
    parser.add_argument("--hours", type=float, default=HISTORY / 3600, help="hours of history (default 24)")
    parser.add_argument("--rules", action="append", metavar="FILE",
                        help="a rules file to measure, once for each (default: the shipped site rules)")
    arguments = parser.parse_args()
    HISTORY = int(arguments.hours * 3600)
    promtool = need("promtool", "prometheus")
    need("prometheus", "prometheus")
    rows = []
    with tempfile.TemporaryDirectory(prefix="rbv-fleet.") as work:
        for boards in arguments.boards:
            series, medians, groups, memory, took = run(boards, promtool, work, arguments.rules or [RULES])
            rows.append((boards, series, medians, groups, memory, took))
            print(f"{boards} boards measured in {took:.0f} s", file=sys.stderr, flush=True)
    names = [group["name"] for group in rows[0][3]]
    rules = [rule["name"] for group in rows[0][3] for rule in group["rules"]]
    print("| boards | series | " + " | ".join(names) + " | resident memory |")
    print("|---:|---:|" + "---:|" * len(names) + "---:|")
    for boards, series, medians, _, memory, _ in rows:
        print(f"| {boards:,} | {series:,} | " + " | ".join(f"{medians[n] * 1000:.1f} ms" for n in names) +
              f" | {memory:.0f} MiB |")
    print()
    print_rule_table(rules, rows, "boards")


if __name__ == "__main__":
    main()
