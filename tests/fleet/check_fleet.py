#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fleet rules end to end, on loopback only: three simulated boards (the
default board, one with other firmware and twin items of one name, one whose
open fails) run through the built exporter into a textfile directory each, a
real node exporter serving each directory, a fourth node exporter without a
textfile directory standing for a server, and one real Prometheus server
scraping the boards and, as Debian's default job "node", the server, with the
shipped rules loaded. Through the HTTP API: the rules load cleanly, the
recordings hold the expected values, the drift and failure alerts are pending
and nothing fires for the server; once one board's node exporter is stopped,
its missing-report alert goes pending. The README's PromQL examples give the
expected answers, and its prometheus.yml passes promtool check config.

  check_fleet.py BUILD/tests/test_config.sh
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from check_lib import fail, free_port, load_config, need, start_node_exporter  # noqa: E402

BOARDS = {
    "default": b"",
    # Twin items: two FPGAs of one name, only on this board, are no drift.
    "other firmware": b"item.2.version 25.0.0\nitem.4.version 13.0.0\nserial 41000\n"
                      b"item.5.name Bus Monitor FPGA\nitem.5.version 1.0\n"
                      b"item.14.status 0\nitem.14.name Bus Monitor FPGA\nitem.14.version 1.1\n",
    "failing open": b"open.status 0x1002\n",
}
DEADLINE = 90  # seconds for the server to scrape and evaluate


def get(port, path, **params):
    url = f"http://127.0.0.1:{port}{path}"
    if params:
        url += "?" + urllib.parse.urlencode(params)
    with urllib.request.urlopen(url, timeout=10) as response:
        document = json.load(response)
    if document.get("status") != "success":
        fail(f"{path} {params}: {document}")
    return document["data"]


def query(port, expr):
    return get(port, "/api/v1/query", query=expr)["result"]


def wait_for(what, probe):
    end = time.monotonic() + DEADLINE
    while True:
        try:
            result = probe()
            if result:
                return result
        except OSError:
            pass
        if time.monotonic() > end:
            fail(f"{what}: not seen within {DEADLINE} s")
        time.sleep(0.5)


def readme_examples(readme):
    """The PromQL examples after the README's marker: (question, expression)."""
    with open(readme) as file:
        text = file.read()
    block = text.split("<!-- promql-examples -->\n```promql\n", 1)[1].split("\n```", 1)[0]
    lines = block.split("\n")
    examples = []
    for comment, expr in zip(lines[0::2], lines[1::2]):
        if not comment.startswith("# "):
            fail(f"README example without its question: {comment!r}")
        examples.append((comment[2:], expr))
    return examples


INSTALLED_RULES = "/usr/share/read-board-versions/prometheus/mil_board.rules.yml"


def check_readme_config(readme, rules, work):
    """The README's prometheus.yml, with the rules where this tree has them."""
    with open(readme) as file:
        text = file.read()
    block = text.split("<!-- prometheus-yml -->\n```yaml\n", 1)[1].split("```", 1)[0]
    if INSTALLED_RULES not in block:
        fail(f"the README's prometheus.yml does not load {INSTALLED_RULES}")
    path = os.path.join(work, "readme-prometheus.yml")
    with open(path, "w") as file:
        file.write(block.replace(INSTALLED_RULES, rules))
    promtool = need("promtool", "prometheus")
    checked = subprocess.run([promtool, "check", "config", path], capture_output=True, text=True, timeout=60)
    if checked.returncode != 0:
        fail(f"promtool check config on the README's prometheus.yml: {checked.stdout}{checked.stderr}")
    print("ok: the README's prometheus.yml passes promtool check config")


def main():
    config = load_config(sys.argv[1])
    readme = os.path.join(config["source"], "README.md")
    emulator = config["emulator"].split()
    rules = os.path.join(config["source"], "monitoring", "mil_board.rules.yml")
    processes = []
    with tempfile.TemporaryDirectory() as work:
        try:
            check_readme_config(readme, rules, work)
            env = {key: value for key, value in os.environ.items()
                   if not key.startswith("QEN_MIL_SIM_") and key != "LD_LIBRARY_PATH"}
            env["LD_LIBRARY_PATH"] = config["simulator_dir"]
            instances = {}
            node_exporters = {}
            for name, scenario in BOARDS.items():
                board = os.path.join(work, name.replace(" ", "-"))
                os.makedirs(os.path.join(board, "textfile"))
                board_env = dict(env)
                if scenario:
                    with open(os.path.join(board, "scenario"), "wb") as file:
                        file.write(scenario)
                    board_env["QEN_MIL_SIM_SCENARIO"] = os.path.join(board, "scenario")
                subprocess.run(emulator + [config["exporter"], "--format=prometheus", "--tool=" + config["tool_for_exporter"],
                                           "--output=" + os.path.join(board, "textfile", "mil_board.prom")],
                               env=board_env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=int(config["child_timeout"]))
                port = free_port()
                node_exporters[name] = start_node_exporter(port, os.path.join(board, "textfile"))
                processes.append(node_exporters[name])
                instances[name] = f"127.0.0.1:{port}"
            port = free_port()
            processes.append(start_node_exporter(port))
            server = f"127.0.0.1:{port}"
            server_port = free_port()
            # The shipped rules with every group at the test's short interval:
            # the 5-minute recordings would outlast the test.
            fast_rules = os.path.join(work, "rules.yml")
            with open(rules) as source, open(fast_rules, "w") as file:
                file.write(re.sub(r"(?m)^ +interval: .*\n", "", source.read()))
            with open(os.path.join(work, "prometheus.yml"), "w") as file:
                file.write("global:\n  scrape_interval: 500ms\n  evaluation_interval: 500ms\n"
                           f"rule_files:\n  - {fast_rules}\n"
                           "scrape_configs:\n  - job_name: mil_boards\n    static_configs:\n"
                           f"      - targets: [{', '.join(repr(i) for i in instances.values())}]\n"
                           "  - job_name: node\n    static_configs:\n"
                           f"      - targets: [{server!r}]\n")
            processes.append(subprocess.Popen(
                [need("prometheus", "prometheus"),
                 f"--config.file={os.path.join(work, 'prometheus.yml')}",
                 f"--storage.tsdb.path={os.path.join(work, 'tsdb')}", f"--web.listen-address=127.0.0.1:{server_port}"],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "prometheus.log"), "w")))

            groups = wait_for("the rules", lambda: get(server_port, "/api/v1/rules")["groups"])
            loaded = {rule["name"]: rule for group in groups for rule in group["rules"]}
            expected_rules = {"mil_board:boards:count_by_version", "mil_board:boards:count_by_item",
                              "mil_board:report_success:ratio", "mil_board:serial_number:present",
                              "mil_board:report:present",
                              "MilBoardReportFailing", "MilBoardReportStale", "MilBoardReportMissing",
                              "MilBoardVersionDrift", "MilBoardSerialChanged"}
            # The counts that add up across sites, and the age of the report.
            expected_rules |= {"mil_board:boards:count", "mil_board:report_success:sum",
                               "mil_board:report_age:seconds"}
            if set(loaded) != expected_rules:
                fail(f"rules loaded: {sorted(loaded)}")
            print("ok: the rules load")

            default, other, failing = (instances[name] for name in BOARDS)
            # Boards per version: the default board as tests/data holds it, and
            # the other firmware, which changes its first three items.
            with open(os.path.join(config["data_dir"], "default.report")) as file:
                default_items = [tuple(line.split(",", 1)) for line in file.read().splitlines()[:-1]]
            other_items = [("Board Software", "25.0.0"), ("Bus Interface Firmware", "13.0.0"),
                           ("Bus Monitor FPGA", "1.0"), ("Bus Monitor FPGA", "1.1")] + default_items[3:]
            want = {pair: str((pair in default_items) + (pair in other_items))
                    for pair in set(default_items) | set(other_items)}

            # The boards are scraped one by one and the rules run on their own
            # beat: wait until the recordings have seen all three, then check.
            def recorded():
                counts = query(server_port, "mil_board:boards:count_by_version")
                ratio = query(server_port, "mil_board:report_success:ratio")
                got = {(s["metric"]["item"], s["metric"]["version"]): s["value"][1] for s in counts}
                seen = query(server_port, "count(mil_board_report_success)")
                server_seen = query(server_port, f'node_textfile_scrape_error{{instance="{server}"}}')
                if not seen or seen[0]["value"][1] != "3" or got != want or len(ratio) != 1 or not server_seen:
                    return None
                return counts, ratio
            counts, ratio = wait_for("the recordings of all three boards", recorded)
            if any(s["metric"]["job"] != "mil_boards" for s in counts):
                fail(f"mil_board:boards:count_by_version is {counts}")
            ratio = wait_for("the success ratio of all three boards", lambda: [
                r for r in query(server_port, "mil_board:report_success:ratio")
                if abs(float(r["value"][1]) - 2 / 3) < 1e-9])
            print("ok: the recordings")

            def pending(keys):
                def probe():
                    alerts = get(server_port, "/api/v1/alerts")["alerts"]
                    firing = [a for a in alerts if a["state"] != "pending"]
                    if firing:
                        fail(f"alerts firing before their time: {firing}")
                    found = {(a["labels"]["alertname"], a["labels"].get("item") or a["labels"].get("instance")): a
                             for a in alerts}
                    return found if keys <= set(found) else None
                return probe
            expected = {("MilBoardVersionDrift", "Board Software"), ("MilBoardVersionDrift", "Bus Interface Firmware"),
                        ("MilBoardReportFailing", failing)}
            alerts = wait_for("the drift and failure alerts, pending", pending(expected))
            failing_alert = alerts[("MilBoardReportFailing", failing)]
            if "ApiOpenEx: no such board" not in failing_alert["annotations"]["description"]:
                fail(f"the failure alert does not carry the message: {failing_alert}")
            # A few more evaluations: the twin items and the server stay quiet.
            time.sleep(1.5)
            alerts = wait_for("the same alerts", pending(expected))
            if set(alerts) != expected:
                fail(f"pending alerts: {sorted(alerts)}, expected only {sorted(expected)}")
            print("ok: MilBoardVersionDrift and MilBoardReportFailing are pending, nothing for the server or twin items")

            answers = {
                "Which boards run Board Software 24.3.1?": lambda r: {s["metric"]["instance"] for s in r} == {default},
                "How many boards run each version of Board Software?":
                    lambda r: {(s["metric"]["version"], s["value"][1]) for s in r} == {("24.3.1", "1"), ("25.0.0", "1")},
                "Which boards fail now, and why?":
                    lambda r: [(s["metric"]["instance"], s["metric"]["message"]) for s in r]
                    == [(failing, "ApiOpenEx: no such board")],
                "Which boards changed their serial number today?": lambda r: r == [],
            }
            examples = readme_examples(readme)
            if [question for question, _ in examples] != list(answers):
                fail(f"the README's examples are {examples}")
            for question, expr in examples:
                result = query(server_port, expr)
                if not answers[question](result):
                    fail(f"README example {question!r} ({expr}) gives {result}")
            print(f"ok: the README's {len(examples)} PromQL examples")

            # The other board's node exporter goes down: its report is missing.
            node_exporters["other firmware"].terminate()
            node_exporters["other firmware"].wait(timeout=10)
            # Its series end, and with them its drift; the failing board stays.
            expected = {("MilBoardReportMissing", other), ("MilBoardReportFailing", failing)}
            alerts = wait_for("the missing-report alert of a board whose node exporter stopped", pending(expected))
            missing = [key for key in alerts if key[0] == "MilBoardReportMissing"]
            if missing != [("MilBoardReportMissing", other)]:
                fail(f"missing-report alerts: {missing}")
            description = alerts[("MilBoardReportMissing", other)]["annotations"]["description"]
            if "its node exporter cannot be scraped" not in description:
                fail(f"the missing-report alert does not say the node exporter is down: {description}")
            print("ok: MilBoardReportMissing is pending for the board whose node exporter stopped, and for no other")
        finally:
            for process in processes:
                process.terminate()
            for process in processes:
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


if __name__ == "__main__":
    main()
