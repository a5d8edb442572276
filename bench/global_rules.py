#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the global rules cost the server above the sites.

For each number of sites (of 1,000 boards each, in 4 racks) it serves, on
127.0.0.1, what each site's /federate answers the global server: the site's
recordings that add up (boards by version and item, boards seen, boards
succeeded, the ratio) per rack, and the site's ALERTS (3 % of its boards
failing, 2 % stale, its drift). One site in ten is half-way through an update
of two items. It starts prometheus with monitoring/mil_board.global.rules.yml,
scraping every site by federation every minute (as the fleet README's
configuration does) and evaluating every group every 15 s, waits until it is
ready and has scraped every site, and reads each rule's and each group's
evaluation time (the median of six evaluations) from /api/v1/rules and the
server's resident memory. The global rules read only the latest sample of
each series, so the server's head, filled by live scrapes as a running
server's is, is what they cost; no history is backfilled. It ends each server
by its PID and removes its TSDB.

  bench/global_rules.py [SITES ...] [--rules FILE]   (default: 10 100 1000)
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pysupport"))
from rbv_support.http import serve_metrics  # noqa: E402
from rbv_support.needs import need  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.processes import exit_on_stop_signals, resident_mib, stop  # noqa: E402
from rbv_support.servers import query, start_prometheus  # noqa: E402
from rbv_support.waiting import wait_for  # noqa: E402
from rule_timing import EVALUATION, ITEMS, ROOT, measure, print_rule_table, settled  # noqa: E402

RULES = os.path.join(ROOT, "monitoring", "mil_board.global.rules.yml")
BOARDS = 1000          # per site
RACKS = 4              # label groups per site
SCRAPE = "1m"          # the fleet README's federation job: the sites record every minute
UPDATING = 10          # one site in this many runs the other firmware on half its boards


def site_text(site):
    """The federation text of one site: its additive recordings and its ALERTS."""
    lines = []
    per_rack = BOARDS // RACKS
    failing, stale = per_rack * 3 // 100, per_rack * 2 // 100
    seen = per_rack
    good = seen - failing
    updating = site % UPDATING == 0
    for rack in range(RACKS):
        group = f'site="s{site}",job="mil_boards",rack="r{rack}"'
        for item, usual, other in ITEMS:
            versions = {usual: good}
            if updating and other != usual:
                versions = {usual: good // 2, other: good - good // 2}
            for version, boards in versions.items():
                lines.append(f'mil_board:boards:count_by_version{{{group},item="{item}",version="{version}"}} {boards}')
            lines.append(f'mil_board:boards:count_by_item{{{group},item="{item}"}} {good}')
            if len(versions) > 1:
                lines.append(f'ALERTS{{{group},alertname="MilBoardVersionDrift",alertstate="pending",'
                             f'item="{item}",severity="info"}} 1')
        lines.append(f"mil_board:boards:count{{{group}}} {seen}")
        lines.append(f"mil_board:report_success:sum{{{group}}} {good}")
        for board in range(failing):
            lines.append(f'ALERTS{{{group},alertname="MilBoardReportFailing",alertstate="firing",'
                         f'instance="board-{rack}-{board}:9100",severity="warning"}} 1')
        for board in range(failing, failing + stale):
            lines.append(f'ALERTS{{{group},alertname="MilBoardReportStale",alertstate="firing",'
                         f'instance="board-{rack}-{board}:9100",severity="warning"}} 1')
    lines.append(f'mil_board:report_success:ratio{{site="s{site}",job="mil_boards"}} {1 - failing / per_rack}')
    return ("\n".join(lines) + "\n").encode()


def serve(sites):
    """A thread answering /federate?site=N for every site; its server and port."""
    texts = [site_text(site) for site in range(sites)]

    def body(path):
        return texts[int(urllib.parse.parse_qs(urllib.parse.urlparse(path).query)["site"][0])]
    server, port = serve_metrics(body)
    return server, port, sum(text.count(b"\n") for text in texts)


def run(sites, work, rules):
    started = time.monotonic()
    federation, federation_port, series = serve(sites)
    tsdb = os.path.join(work, "tsdb")
    # Every group at the measuring interval.
    measured = os.path.join(work, "rules.yml")
    with open(rules) as source, open(measured, "w") as file:
        file.write(re.sub(r"(?m)^\s+interval: .*\n", "", source.read()))
    config = os.path.join(work, "prometheus.yml")
    targets = ", ".join(f'{{targets: ["127.0.0.1:{federation_port}"], labels: {{__site: "{site}"}}}}'
                        for site in range(sites))
    with open(config, "w") as file:
        file.write(f"global:\n  scrape_interval: {SCRAPE}\n"
                   f"  evaluation_interval: {EVALUATION}s\n"
                   f"rule_files:\n  - {measured}\n"
                   "scrape_configs:\n  - job_name: mil_board_sites\n    honor_labels: true\n"
                   "    metrics_path: /federate\n"
                   "    relabel_configs:\n      - {source_labels: [__site], target_label: __param_site}\n"
                   f"      - {{source_labels: [__site], target_label: instance, replacement: 'site-$1:9090'}}\n"
                   f"    static_configs: [{targets}]\n")
    port = free_port()
    server = start_prometheus(port, config, tsdb, log=os.path.join(work, "prometheus.log"))
    try:
        settled(port)
        # Every site scraped once, before the evaluations are counted.
        wait_for(f"the recordings of all {sites} sites ({sites * RACKS} racks)",
                 lambda: [s["value"][1] for s in query(port, "count(mil_board:boards:count)")] == [str(sites * RACKS)],
                 600, pause=2)
        medians, groups = measure(port)
        memory = resident_mib(server.pid)
    finally:
        stop([server], grace=120)
        federation.shutdown()
        federation.server_close()
        shutil.rmtree(tsdb, ignore_errors=True)
    return series, medians, groups, memory, time.monotonic() - started


def main():
    exit_on_stop_signals()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sites", nargs="*", type=int, default=[10, 100, 1000])
    parser.add_argument("--rules", default=RULES, help="the rules to measure (default: the shipped global rules)")
    arguments = parser.parse_args()
    need("prometheus", "prometheus")
    rows = []
    with tempfile.TemporaryDirectory(prefix="rbv-global.") as work:
        for sites in arguments.sites:
            series, medians, groups, memory, took = run(sites, work, arguments.rules)
            rows.append((sites, series, medians, groups, memory))
            print(f"{sites} sites measured in {took:.0f} s", file=sys.stderr, flush=True)
    names = [group["name"] for group in rows[0][3]]
    rules = [rule["name"] for group in rows[0][3] for rule in group["rules"]]
    print("| sites | boards | series | " + " | ".join(names) + " | resident memory |")
    print("|---:|---:|---:|" + "---:|" * len(names) + "---:|")
    for sites, series, medians, _, memory in rows:
        print(f"| {sites:,} | {sites * BOARDS:,} | {series:,} | " +
              " | ".join(f"{medians[n] * 1000:.1f} ms" for n in names) + f" | {memory:.0f} MiB |")
    print()
    print_rule_table(rules, rows, "sites")


if __name__ == "__main__":
    main()
