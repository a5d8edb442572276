#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a board's node exporter costs a site's server: scraped whole, for the
two collectors the rules read (collect[]=textfile, collect[]=time), and for
those keeping only the series the rules read (metric_relabel_configs), as the
configuration in monitoring/README.md does.

It writes the simulated default board's report with the built exporter into a
textfile directory, starts one real node exporter on 127.0.0.1 with its
default collectors and that directory (as Debian's prometheus-node-exporter
runs), and then, once for each way, a real Prometheus server with the shipped
rules that scrapes it as TARGETS boards (one target each, told apart by their
instance label) every 15 s for MINUTES minutes. It reports the series one
scrape keeps, the server's head series and its resident memory at the end.
Every process is ended by its PID, and the TSDBs are removed.

  bench/board_scrape.py [--targets N] [--minutes M] [--build DIR]   (default: 100, 3, build/native)
"""
import argparse
import os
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
from rbv_support.needs import need  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.processes import exit_on_stop_signals, resident_mib, stop  # noqa: E402
from rbv_support.servers import start_node_exporter, start_prometheus  # noqa: E402
from rule_timing import ROOT, RULES, get  # noqa: E402


def metric(port, name):
    text = get(port, "/metrics")
    match = re.search(rf"(?m)^{name} (\S+)$", text)
    return float(match.group(1)) if match else float("nan")


def scraped(port):
    """Series of one scrape of a board, once every target has been scraped."""
    got = get(port, "/api/v1/query?query=max(scrape_samples_post_metric_relabeling)%20and%20count(up)%20>%200")
    match = re.search(r'"value":\[[^,]+,"([^"]+)"\]', got)
    return float(match.group(1)) if match else None


def measure(work, node_port, targets, minutes, collect, keep):
    tsdb = os.path.join(work, "tsdb")
    config = os.path.join(work, "prometheus.yml")
    params = "    params:\n      collect[]: [textfile, time]\n" if collect else ""
    if keep:
        params += ("    metric_relabel_configs:\n      - source_labels: [__name__]\n"
                   "        regex: 'mil_board_.*|node_textfile_.*|node_time_seconds'\n        action: keep\n")
    static = ", ".join(f'{{targets: ["127.0.0.1:{node_port}"], labels: {{__board: "board-{n}:9100"}}}}'
                       for n in range(targets))
    with open(config, "w") as file:
        file.write("global:\n  scrape_interval: 15s\n  evaluation_interval: 1m\n"
                   f"rule_files:\n  - {RULES}\n"
                   f"scrape_configs:\n  - job_name: mil_boards\n{params}"
                   "    relabel_configs:\n      - {source_labels: [__board], target_label: instance}\n"
                   f"    static_configs: [{static}]\n")
    port = free_port()
    server = start_prometheus(port, config, tsdb, log=os.path.join(work, "prometheus.log"))
    try:
        time.sleep(minutes * 60)
        per_scrape = scraped(port)
        head = metric(port, "prometheus_tsdb_head_series")
        memory = resident_mib(server.pid)
    finally:
        stop([server], grace=120)
        shutil.rmtree(tsdb, ignore_errors=True)
    return per_scrape, head, memory


def main():
    exit_on_stop_signals()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--targets", type=int, default=100)
    parser.add_argument("--minutes", type=float, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "native"))
    arguments = parser.parse_args()
    need("prometheus", "prometheus")
    need("prometheus-node-exporter", "prometheus-node-exporter")
    exporter = os.path.join(arguments.build, "export", "read_board_versions_export")
    tool = os.path.join(arguments.build, "src", "read_board_versions")
    if not os.access(exporter, os.X_OK):
        fail(f"no built exporter in {arguments.build} (cmake --build --preset native)")
    with tempfile.TemporaryDirectory(prefix="rbv-scrape.") as work:
        textfile = os.path.join(work, "textfile")
        os.mkdir(textfile)
        env = {"PATH": os.environ.get("PATH", ""), "LD_LIBRARY_PATH": os.path.join(arguments.build, "sim")}
        subprocess.run([exporter, "--format=prometheus", f"--tool={tool}",
                        "--output=" + os.path.join(textfile, "mil_board.prom")], env=env, check=True)
        node_port = free_port()
        node = start_node_exporter(node_port, textfile, defaults=True)
        try:
            rows = []
            for way, collect, keep in (("whole", False, False), ("collect[]=textfile,time", True, False),
                                       ("collect[] and metric_relabel_configs keep", True, True)):
                rows.append((way,) + measure(work, node_port, arguments.targets, arguments.minutes,
                                             collect, keep))
                print(f"{way} measured", file=sys.stderr, flush=True)
        finally:
            stop([node], grace=30)
    print(f"| {arguments.targets} boards, {arguments.minutes:g} min | series a scrape keeps | head series | resident memory |")
    print("|---|---:|---:|---:|")
    for way, per_scrape, head, memory in rows:
        print(f"| {way} | {per_scrape:,.0f} | {head:,.0f} | {memory:.0f} MiB |")


if __name__ == "__main__":
    main()
