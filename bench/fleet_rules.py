#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the fleet rules cost a real Prometheus server, at fleet scale.

For each number of boards it writes the history a day of scrapes leaves,
shaped like what the exporter and the node exporter give at a 30 s scrape
(every series the exporter writes, the textfile collector's series, the
board's clock and up): mostly healthy boards, a few per cent failing, some
whose file went stale, another firmware on some, a handful of swapped boards.
It backfills the history with promtool into a temporary TSDB, 10,000 boards
at a time. From then on a thread serves the boards as their node exporters
would, 1,000 a target on 127.0.0.1, and every server it starts scrapes them
every 30 s, so that the rules' windows of minutes hold samples and the latest
lie in the server's head, as in a running server. The recording rules'
history is backfilled at their own intervals (promtool against a server on
that TSDB, which runs the rules meanwhile), as a server that has run them for
a day holds it. Then it starts prometheus with the shipped rules, every group
evaluated every 15 s, waits until the server's compactions have settled, and
reads each rule's and each group's evaluation time (the median of six
evaluations) from /api/v1/rules and the server's resident memory. It ends
each server by its PID and removes the TSDB.

Side by side (--beside REVISION): the rules of an earlier commit load into the
same server beside these, every group, recording and alert renamed with the
prefix "before" and every query of a recording of theirs renamed with it, so
that both read the same series over the same minutes and the machine's load,
whatever it is, weighs on both alike. Then each set runs alone on the same
history, for the server's memory with it.

  bench/fleet_rules.py [BOARDS ...] [--rules FILE]... [--beside REVISION] [--hours H]
                                                            (default: 1000 10000)

Run on demand, not in CI: 10,000 boards side by side take about 7 GB of
temporary disk and 9 minutes; bench/README.md has more.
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
from rbv_support.http import serve_metrics  # noqa: E402
from rbv_support.needs import need, need_module  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.processes import exit_on_stop_signals, resident_mib, stop  # noqa: E402
from rbv_support.servers import start_prometheus  # noqa: E402
from rule_timing import EVALUATION, ITEMS, ROOT, RULES, measure, print_rule_table, settled  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

SCRAPE = 30            # seconds between samples
HISTORY = 24 * 3600    # seconds of history, up to now
# The history ends when it is written, and the server scrapes the boards live
# from then on (LiveFleet). (Samples ahead of now would put the head past
# them, and the recordings' results out of bounds.)
# The series that some rule reads over a day get a day of history; the others,
# which the rules read at the last sample or over minutes, the last two hours,
# so that 10,000 boards fit in a few GB of text and one pass of promtool.
READ_OVER_A_DAY = {"mil_board_report_success", "mil_board_info"}
RECENT = 2 * 3600
SLICE = 10000          # boards written and backfilled at a time
TARGET = 1000          # boards a scrape target of the live fleet serves
FAMILIES = ["up", "node_time_seconds", "node_textfile_scrape_error", "node_textfile_mtime_seconds",
            "mil_board_report_success", "mil_board_report_error_info", "mil_board_version_info", "mil_board_info"]


def kinds_of(boards, seed=1):
    """What each board is: failing, stale, on other firmware, swapped."""
    rng = random.Random(seed)
    kinds = []
    for board in range(boards):
        roll = rng.random()
        kinds.append({"failing": roll < 0.03, "stale": 0.03 <= roll < 0.05, "other": rng.random() < 0.1,
                      "swapped": rng.random() < 0.005, "serial": 10000 + board})
    return kinds


def board_series(board, kind, start, end):
    """Each series of BOARD by family, from START to END: (labels, value at a
    time, first sample's time, time after the last or None where it goes on)."""
    target = f'instance="board-{board}:9100",job="mil_boards"'
    middle = start + len(range(start, end, SCRAPE)) // 2 * SCRAPE
    recent = start + max(0, len(range(start, end - RECENT, SCRAPE))) * SCRAPE

    def constant(value):
        return lambda t: value
    series = {family: [] for family in FAMILIES}

    def add(family, labels, value, first=None, last=None):
        series[family].append((labels, value, start if family in READ_OVER_A_DAY else recent, last)
                              if first is None else (labels, value, first, last))
    add("up", target, constant(1))
    # The board's clock, read at each scrape.
    add("node_time_seconds", target, lambda t: t)
    add("node_textfile_scrape_error", target, constant(0))
    # Rewritten every 15 minutes; a stale file stopped at the start.
    add("node_textfile_mtime_seconds", f'{target},file="/var/lib/prometheus/node-exporter/mil_board.prom"',
        constant(start) if kind["stale"] else lambda t: t - t % 900)
    add("mil_board_report_success", target, constant(0 if kind["failing"] else 1))
    if kind["failing"]:
        add("mil_board_report_error_info", f'{target},message="ApiOpenEx: no such board"', constant(1))
        return series
    for position, (item, usual, other) in enumerate(ITEMS, 1):
        version = other if kind["other"] else usual
        add("mil_board_version_info", f'{target},position="{position}",item="{item}",version="{version}"',
            constant(1))
    if kind["swapped"]:
        add("mil_board_info", f'{target},serial_number="{kind["serial"]}"', constant(1), start, middle)
        add("mil_board_info", f'{target},serial_number="{kind["serial"] + 500000}"', constant(1), middle)
    else:
        add("mil_board_info", f'{target},serial_number="{kind["serial"]}"', constant(1))
    return series


def write_history(path, kinds, start, end, part):
    """OpenMetrics text of the boards in the range PART from START to END; the
    number of series."""
    every = {board: board_series(board, kinds[board], start, end) for board in part}
    count = 0
    with open(path, "w", buffering=1 << 24) as out:
        for family in FAMILIES:
            out.write(f"# TYPE {family} gauge\n")
            for board in part:
                for labels, value, first, last in every[board][family]:
                    count += 1
                    times = range(first, last or end, SCRAPE)
                    if family in ("node_time_seconds", "node_textfile_mtime_seconds"):
                        out.write("".join(f"{family}{{{labels}}} {value(t)} {t}\n" for t in times))
                    else:
                        head = f"{family}{{{labels}}} {value(0)} "
                        out.write("".join(f"{head}{t}\n" for t in times))
        out.write("# EOF\n")
    return count


class LiveFleet:
    """The boards as their node exporters serve them now, TARGET boards a
    target at /fleet/N on a loopback port, so that the server scrapes on from
    where the history ends, as a running server does: the rules' windows of
    minutes hold samples, and the latest are in the server's head."""

    def __init__(self, kinds, start, end):
        self.targets = []
        for first in range(0, len(kinds), TARGET):
            fixed, moving = [], []
            for board in range(first, min(len(kinds), first + TARGET)):
                for family, series in board_series(board, kinds[board], start, end).items():
                    # A board's up is its own target's, not the fleet's.
                    for labels, value, _, last in series if family != "up" else []:
                        if last is None:
                            (moving if family in ("node_time_seconds", "node_textfile_mtime_seconds")
                             else fixed).append((family, labels, value))
            self.targets.append(("".join(f"{f}{{{labels}}} {value(0)}\n" for f, labels, value in fixed).encode(),
                                 moving))
        self.server, self.port = serve_metrics(self.body)

    def body(self, path):
        fixed, moving = self.targets[int(path.rsplit("/", 1)[1])]
        now = int(time.time())
        return fixed + "".join(f"{f}{{{labels}}} {value(now)}\n" for f, labels, value in moving).encode()

    def scrape_config(self):
        return {"job_name": "fleet", "honor_labels": True, "scrape_interval": f"{SCRAPE}s",
                "scrape_timeout": f"{SCRAPE - 5}s",
                "static_configs": [{"targets": [f"127.0.0.1:{self.port}"],
                                    "labels": {"__metrics_path__": f"/fleet/{n}"}} for n in range(len(self.targets))]}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run_prometheus(work, config, tsdb, *flags):
    """A Prometheus server on a free loopback port, its log in WORK: (process, port)."""
    port = free_port()
    return start_prometheus(port, config, tsdb, *flags, log=os.path.join(work, "prometheus.log")), port


LIVE = "_live"


def evaluated_often(groups):
    """GROUPS as the server evaluates them every EVALUATION seconds: each
    recording of a group evaluated every 5 minutes or less often records
    under another name, so that the rules of such groups, which read a day or
    an hour of those recordings, read them as backfilled at their own
    intervals, not crowded with samples every few seconds; the rules of the
    other groups read the recordings made now."""
    slow = {rule["record"] for group in groups if seconds(group.get("interval", "1m")) >= 300
            for rule in group["rules"] if "record" in rule}
    if not slow:
        return groups
    pattern = re.compile(r"(?<![\w:])(" + "|".join(map(re.escape, sorted(slow, key=len, reverse=True))) + r")(?![\w:])")
    out = []
    for group in groups:
        often = seconds(group.get("interval", "1m")) < 300
        rules = []
        for rule in group["rules"]:
            rule = dict(rule)
            if often:
                rule["expr"] = pattern.sub(lambda match: match.group(1) + LIVE, rule["expr"])
                if "annotations" in rule:
                    rule["annotations"] = {key: pattern.sub(lambda match: match.group(1) + LIVE, value)
                                           for key, value in rule["annotations"].items()}
            elif "record" in rule:
                rule["record"] += LIVE
            rules.append(rule)
        out.append({key: value for key, value in group.items() if key != "interval"} | {"rules": rules})
    return out


def start_server(prometheus, work, tsdb, groups, fleet=None):
    """A server on TSDB evaluating GROUPS every EVALUATION seconds, whatever
    their intervals (evaluated_often), and scraping FLEET."""
    config = os.path.join(work, "prometheus.yml")
    rules = os.path.join(work, "rules.yml")
    with open(rules, "w") as file:
        yaml.safe_dump({"groups": [{key: value for key, value in group.items() if key != "interval"}
                                   for group in evaluated_often(groups or [])]},
                       file, sort_keys=False, width=1 << 16)
    with open(config, "w") as file:
        yaml.safe_dump({"global": {"evaluation_interval": f"{EVALUATION}s"}, "rule_files": [rules],
                        "scrape_configs": [fleet.scrape_config()] if fleet else []}, file)
    return run_prometheus(work, config, tsdb, "--storage.tsdb.retention.time=30d")


def stop_server(server):
    stop([server], grace=120)


PREFIX = "before"


def renamed(groups, prefix):
    """GROUPS under other names: each group, recording and alert prefixed, and
    every query of one of their recordings (in an expression or a description)
    renamed with it, so that they read the raw series of the rules beside them
    and their own recordings."""
    records = sorted({rule["record"] for group in groups for rule in group["rules"] if "record" in rule},
                     key=len, reverse=True)
    pattern = re.compile(r"(?<![\w:])(" + "|".join(map(re.escape, records)) + r")(?![\w:])")

    def rename(text):
        return pattern.sub(lambda match: f"{prefix}_{match.group(1)}", text) if records else text
    out = []
    for group in groups:
        rules = []
        for rule in group["rules"]:
            rule = dict(rule, expr=rename(rule["expr"]))
            if "record" in rule:
                rule["record"] = f"{prefix}_{rule['record']}"
            else:
                rule["alert"] = prefix.capitalize() + rule["alert"]
                rule["annotations"] = {key: rename(value) for key, value in rule.get("annotations", {}).items()}
            rules.append(rule)
        out.append(dict(group, name=f"{prefix}_{group['name']}", rules=rules))
    return out


def seconds(interval):
    number, unit = re.fullmatch(r"(\d+)(s|m|h)", interval).groups()
    return int(number) * {"s": 1, "m": 60, "h": 3600}[unit]


def levels(groups):
    """Each recording's level: 0 where it reads raw series alone, one more
    than the highest of the recordings it reads otherwise."""
    rules = {rule["record"]: rule["expr"] for group in groups for rule in group["rules"] if "record" in rule}
    reads = {name: {other for other in rules if other != name and
                    re.search(r"(?<![\w:])" + re.escape(other) + r"(?![\w:])", expr)} for name, expr in rules.items()}
    level = dict.fromkeys(rules, 0)
    for _ in rules:
        level = {name: max([level[other] + 1 for other in reads[name]], default=0) for name in rules}
    return level


def backfill(promtool, prometheus, work, tsdb, groups, now, fleet):
    """The recordings' history up to NOW, each group's at its own interval, as
    a server that has run them holds it: a day of the groups evaluated every 5
    minutes or less often (their alerts read a day of them), the last RECENT
    seconds of the others (their alerts read an hour at most). The recordings
    that read other recordings follow them, level by level, each from a
    server that holds the levels below. The server that promtool asks
    scrapes the fleet on and runs the rules meanwhile, so that their
    recordings go on from NOW."""
    level = levels(groups)
    recorded = os.path.join(work, "recorded")
    for backfilled in sorted(set(level.values())):
        server, port = start_server(prometheus, work, tsdb, groups, fleet)
        try:
            settled(port)
            for group in groups:
                rules = [rule for rule in group["rules"] if level.get(rule.get("record")) == backfilled]
                if not rules:
                    continue
                interval = group.get("interval", "1m")
                start = now - (HISTORY if seconds(interval) >= 300 else min(HISTORY, RECENT))
                one = os.path.join(work, "group.yml")
                with open(one, "w") as file:
                    yaml.safe_dump({"groups": [{"name": group["name"], "rules": rules}]}, file)
                subprocess.run([promtool, "tsdb", "create-blocks-from", "rules", f"--start={start}",
                                f"--end={now}", f"--eval-interval={interval}",
                                f"--url=http://127.0.0.1:{port}", f"--output-dir={recorded}", one],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            stop_server(server)
        for block in os.listdir(recorded) if os.path.isdir(recorded) else []:
            shutil.move(os.path.join(recorded, block), os.path.join(tsdb, block))
        shutil.rmtree(recorded, ignore_errors=True)


def measured(prometheus, work, tsdb, groups, fleet):
    """Each group's and rule's median on TSDB with GROUPS loaded, every group
    evaluated every EVALUATION seconds, while the server scrapes FLEET; and
    the server's resident memory."""
    server, port = start_server(prometheus, work, tsdb, groups, fleet)
    try:
        settled(port)
        medians, _ = measure(port)
        return {name.removesuffix(LIVE): median for name, median in medians.items()}, resident_mib(server.pid)
    finally:
        stop_server(server)


def progress(boards, what, started):
    print(f"{boards} boards: {what} after {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)


def run(boards, promtool, prometheus, work, rules, beside):
    """Measures RULES, and BESIDE (groups of other rules, or None) beside them,
    on a history of BOARDS boards: (series, results, seconds taken), where
    results maps "rules", "both" and "before" to (medians, memory)."""
    now = int(time.time())
    history = os.path.join(work, "history.om")
    tsdb = os.path.join(work, "tsdb")
    started = time.monotonic()
    kinds = kinds_of(boards)
    series = 0
    # A block of the day for every SLICE boards, so that the history's text is
    # never more than theirs on disk: promtool reads the whole input once per
    # block, and the server reads overlapping blocks as one.
    for first in range(0, boards, SLICE):
        series += write_history(history, kinds, now - HISTORY, now, range(first, min(boards, first + SLICE)))
        subprocess.run([promtool, "tsdb", "create-blocks-from", "openmetrics", "--max-block-duration=24h",
                        history, tsdb], check=True, stdout=subprocess.DEVNULL)
        os.remove(history)
    fleet = LiveFleet(kinds, now - HISTORY, now)
    before = renamed(beside, PREFIX) if beside else []
    results = {}
    try:
        backfill(promtool, prometheus, work, tsdb, rules + before, now, fleet)
        progress(boards, "history and recordings backfilled", started)
        if beside:
            results["both"] = measured(prometheus, work, tsdb, rules + before, fleet)
            progress(boards, "side by side measured", started)
            results["before"] = measured(prometheus, work, tsdb, before, fleet)
            progress(boards, "the earlier rules measured alone", started)
        results["rules"] = measured(prometheus, work, tsdb, rules, fleet)
    finally:
        fleet.close()
        shutil.rmtree(tsdb, ignore_errors=True)
    return series, results, time.monotonic() - started


def load_rules(path):
    with open(path) as file:
        return yaml.safe_load(file)["groups"]


def rules_at(revision):
    """The groups of monitoring/mil_board.rules.yml at REVISION of this checkout."""
    shown = subprocess.run(["git", "-C", ROOT, "show", f"{revision}:monitoring/mil_board.rules.yml"],
                           stdout=subprocess.PIPE, check=False, text=True)
    if shown.returncode != 0:
        fail(f"no monitoring/mil_board.rules.yml at {revision}")
    return yaml.safe_load(shown.stdout)["groups"]


def per_minute(groups, medians):
    """The evaluation time of every group in a minute at its own interval."""
    return sum(medians[group["name"]] * 60 / seconds(group.get("interval", "1m")) for group in groups)


def print_side_by_side(rules, before, rows):
    """Each group's median beside the earlier rules' in one server, the worst
    group and all groups' time per minute of both, and each rule's."""
    ms = "{:,.0f} ms".format
    print("| group | interval | " + " | ".join(f"{row[0]:,} boards" for row in rows) + " |")
    print("|---|---|" + "---:|" * len(rows))
    for group in rules + before:
        print(f"| {group['name']} | {group.get('interval', '1m')} | " +
              " | ".join(ms(row[2]["both"][0][group["name"]] * 1000) for row in rows) + " |")
    worst = [(max(row[2]["both"][0][g["name"]] for g in rules), max(row[2]["both"][0][g["name"]] for g in before))
             for row in rows]
    minute = [(per_minute(rules, row[2]["both"][0]), per_minute(before, row[2]["both"][0])) for row in rows]
    for title, pairs in (("worst group: rules / before", worst), ("all groups a minute: rules / before", minute)):
        print(f"| {title} | | " + " | ".join(f"{ms(new * 1000)} / {ms(old * 1000)} ({new / old:.2f}×)"
                                            for new, old in pairs) + " |")
    print("| resident memory, each alone: rules / before | | " +
          " | ".join(f"{row[2]['rules'][1]:,.0f} / {row[2]['before'][1]:,.0f} MiB" for row in rows) + " |")
    print()
    names = [rule.get("record") or rule["alert"] for group in rules + before for rule in group["rules"]]
    print_rule_table(names, [(row[0], row[1], row[2]["both"][0]) for row in rows], "boards")
    print()
    print("Alone, the rules:")
    print()
    print_alone(rules, [(row[0], row[1], row[2]["rules"]) for row in rows])


def print_alone(groups, rows):
    names = [group["name"] for group in groups]
    print("| boards | series | " + " | ".join(f"{name} ({group.get('interval', '1m')})"
                                            for name, group in zip(names, groups)) +
          " | all groups a minute | resident memory |")
    print("|---:|---:|" + "---:|" * len(names) + "---:|---:|")
    for boards, series, (medians, memory) in rows:
        print(f"| {boards:,} | {series:,} | " + " | ".join(f"{medians[n] * 1000:,.1f} ms" for n in names) +
              f" | {per_minute(groups, medians) * 1000:,.0f} ms | {memory:,.0f} MiB |")


def main():
    global HISTORY
    # A stop ends the server and removes the TSDB as a normal end does.
    exit_on_stop_signals()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("boards", nargs="*", type=int, default=[1000, 10000])
    parser.add_argument("--hours", type=float, default=HISTORY / 3600, help="hours of history (default 24)")
    parser.add_argument("--rules", action="append", metavar="FILE",
                        help="a rules file to measure, once for each (default: the shipped site rules)")
    parser.add_argument("--beside", metavar="REVISION",
                        help="measure the shipped rules of REVISION of this checkout beside them")
    arguments = parser.parse_args()
    HISTORY = int(arguments.hours * 3600)
    promtool = need("promtool", "prometheus")
    prometheus = need("prometheus", "prometheus")
    rules = [group for path in arguments.rules or [RULES] for group in load_rules(path)]
    before = rules_at(arguments.beside) if arguments.beside else None
    rows = []
    with tempfile.TemporaryDirectory(prefix="rbv-fleet.") as work:
        for boards in arguments.boards:
            series, results, took = run(boards, promtool, prometheus, work, rules, before)
            rows.append((boards, series, results))
            print(f"{boards} boards measured in {took:.0f} s", file=sys.stderr, flush=True)
    if before:
        print_side_by_side(rules, renamed(before, PREFIX), rows)
        return
    print_alone(rules, [(boards, series, results["rules"]) for boards, series, results in rows])
    print()
    names = [rule.get("record") or rule["alert"] for group in rules for rule in group["rules"]]
    print_rule_table(names, [(boards, series, results["rules"][0]) for boards, series, results in rows], "boards")


if __name__ == "__main__":
    main()
