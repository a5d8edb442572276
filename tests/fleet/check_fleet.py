#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fleet rules end to end, on loopback only, with every duration of the
rules shortened 1200 times (30 minutes to 1.5 s) and 250 ms scrapes and
evaluations: five simulated boards (the default board, its report written
minutes ago, one with other firmware and twin items of one name, one whose
open fails, one whose first version read fails, and one more default board
that leaves) run through the built exporter into a textfile directory each,
a real node exporter serving each directory with its time collector, a
further node exporter without a textfile directory standing for a server
(job "node"), a real Prometheus server scraping them with target labels of
the test's own (static and relabelled) and the shipped rules, console pages
and Alertmanager routes, and a real Alertmanager sending to a webhook
receiver that this script runs. What is expected of the default board (its
versions, their drift against the other firmware, the counts, the answers of
the PromQL examples in monitoring/README.md) is taken from its fixture,
tests/data/default.report; the other board is given whole, so it stays what
it is when the default board changes.

Checked: every precondition at once (each report written, each node exporter
serving it, Alertmanager and Prometheus ready), so that a broken build fails
within seconds, naming the step; the rules load and record; then the leaving
board's node exporter stops, and its missing-report alert is sent with its
labels; the two failing boards make one notification, with their exact
labels (every target label kept) and annotations, to the warning receiver;
then a mended board's alert is sent resolved and a swapped board is
reported; the drift of the other two makes one notification to the info
receiver; nothing fires for the server or the twin items. Each notification
is the first of its group after the step that causes it, so one that holds
anything else fails the check at once, as does a rule the server fails to
evaluate. Every panel of the Grafana dashboard shows, as Grafana would show
its queries' answers (its rows, columns, units and legends), what is
expected, and the fleet README's PromQL examples answer as expected; the
console page, loaded by a headless chromium, shows every board with its
versions, the failing board with its message and each report's age as
Prometheus humanizes a duration, within the time since the test wrote it.
The fleet README's prometheus.yml passes promtool check config, and its
command links the console pages into the folder the server reads.

  check_fleet.py BUILD/tests/test_config.sh

PROMETHEUS, ALERTMANAGER and NODE_EXPORTER name other programs to run, and
RBV_FLEET_READY_SECONDS the time each server has to get ready (10 s).
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from http.server import ThreadingHTTPServer

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
import dashboard_view  # noqa: E402
from check_lib import headless_browser, load_config  # noqa: E402
from fleet_lib import Tables, Webhook, fast_alertmanager, run_exporter, scaled_rules  # noqa: E402
from rbv_support import http, waiting  # noqa: E402
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need, need_module  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.processes import Started  # noqa: E402
from rbv_support.servers import api, query, start_alertmanager, start_node_exporter, start_prometheus  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

# The board of other firmware, whole, so that it stays what it is when the
# default board changes: (item id, name, version) of every item the tool
# reads, in its order. Twin items, two FPGAs of one name that only this board
# carries, are no drift.
OTHER_ITEMS = [(2, "Board Software", "25.0.0"), (4, "Bus Interface Firmware", "13.0.0"),
               (5, "Remote Terminal FPGA", "1.0"), (14, "Remote Terminal FPGA", "1.1"),
               (6, "Board Support Package", "24.1.0-2"), (13, "Kernel Driver", "24.0.7")]
TWINS = "Remote Terminal FPGA"
OTHER_SERIAL = 41000


def other_scenario(serial):
    items = "".join(f"item.{item}.status 0\nitem.{item}.name {name}\nitem.{item}.version {version}\n"
                    for item, name, version in OTHER_ITEMS)
    return f"{items}serial {serial}\n".encode()


# Board: its scenario for the simulator, and the labels of its scrape target.
BOARDS = {
    "default": b"",
    "other firmware": other_scenario(OTHER_SERIAL),
    "failing open": b"open.status 0x1002\n",
    "failing read": b"item.2.status -1\n",
    # Its node exporter stops once the server has seen it: its report goes missing.
    "leaving": b"",
}
MESSAGES = {"failing open": "ApiOpenEx: no such board", "failing read": "Version read failed: operation failed"}
# Every board's target carries these; each pair of boards its own bay, and the
# failing pair monitoring/README.md's optional label too.
SHARED_LABELS = {"team": "lab", "site": "north"}
BAYS = {"default": {"bay": "7"}, "other firmware": {"bay": "7"},
        "failing open": {"bay": "9", "mil_board": "expected"}, "failing read": {"bay": "9", "mil_board": "expected"},
        "leaving": {"bay": "3"}}
RELABELLED = {"scraped_by": "fleet-test"}
JOB = "mil_boards"
SCALE = 1200  # every duration in the rules is divided by this
INTERVAL = "250ms"  # of the scrapes and the evaluations
# Seconds for the server to scrape, evaluate and notify what one step
# expects: the longest, the drift's hour, takes 3 s and a group's wait.
DEADLINE = 20
# A new group of alerts waits this long in Alertmanager: four evaluations.
GROUP_WAIT = "1s"
READY = float(os.environ.get("RBV_FLEET_READY_SECONDS", "10"))
RUNBOOK = "/consoles/mil_board_runbook.html"
# Seconds since the default board's report was written, as the check makes
# it: minutes, short of an hour, when it would be stale.
DEFAULT_AGE = 734.52


# The processes this check started, each with the log to show if it ends early.
SERVERS = Started()


# The server's port, once it runs with the rules.
RULES_ON = []


def watch():
    """At every look: a server that ended, or a rule that the server fails
    to evaluate, fails the check at once, rather than at a deadline."""
    SERVERS.check_alive()
    for port in RULES_ON:
        try:
            groups = api(port, "/api/v1/rules")["groups"]
        except OSError:
            continue
        bad = {rule["name"]: rule.get("lastError") for group in groups for rule in group["rules"]
               if rule.get("health") == "err"}
        if bad:
            fail(f"the server fails to evaluate the rules {bad}")


def wait_for(what, probe, deadline=DEADLINE):
    return waiting.wait_for(what, probe, deadline, watch)


def ready(name, url):
    """Precondition: the server answers URL within READY seconds."""
    wait_for(f"{name} ready at {url}", lambda: http.answers(url), READY)


def notifications(alertname):
    with Webhook.lock:
        return [(path, body) for path, body in Webhook.received if body["groupLabels"].get("alertname") == alertname]


def show(path, body):
    alerts = "; ".join(f"{a['status']} {a['labels']} {a['annotations']}" for a in body["alerts"])
    return f"{path} {body['status']} group {body['groupLabels']}: {alerts}"


# monitoring/README.md's PromQL examples, in its order; the first asks for the default
# board's Board Software.
QUESTIONS = ("Which boards run Board Software {software}?", "How many boards run each version of Board Software?",
             "Which boards fail now, and why?", "Which boards changed their serial number today?")


def readme_examples(readme, config, software):
    """The PromQL examples after monitoring/README.md's marker, (question, expression),
    asking QUESTIONS."""
    with open(readme) as file:
        text = file.read()
    block = text.split("<!-- promql-examples -->\n```promql\n", 1)[1].split("\n```", 1)[0]
    lines = block.split("\n")
    examples = []
    for comment, expr in zip(lines[0::2], lines[1::2]):
        if not comment.startswith("# "):
            fail(f"monitoring/README.md example without its question: {comment!r}")
        examples.append((comment[2:], expr))
    questions = [question.format(software=software) for question in QUESTIONS]
    if [question for question, _ in examples] != questions:
        fail(f"monitoring/README.md's PromQL examples ask {[question for question, _ in examples]}, "
             f"expected {questions}, the first about Board Software {software} as tests/data/default.report "
             "holds it: update monitoring/README.md "
             f"(after a change to the board, cmake --build {config['build']} --target update-fixtures rewrites "
             "the fixtures)")
    return examples


INSTALLED_RULES = "/usr/share/read-board-versions/prometheus/mil_board.rules.yml"


def check_readme_config(readme, rules, work):
    """monitoring/README.md's prometheus.yml, with the rules where this tree has them."""
    with open(readme) as file:
        text = file.read()
    block = text.split("<!-- prometheus-yml -->\n```yaml\n", 1)[1].split("```", 1)[0]
    if INSTALLED_RULES not in block:
        fail(f"monitoring/README.md's prometheus.yml does not load {INSTALLED_RULES}")
    path = os.path.join(work, "readme-prometheus.yml")
    with open(path, "w") as file:
        file.write(block.replace(INSTALLED_RULES, rules))
    promtool = need("promtool", "prometheus")
    checked = subprocess.run([promtool, "check", "config", path], capture_output=True, text=True, timeout=60)
    if checked.returncode != 0:
        fail(f"promtool check config on monitoring/README.md's prometheus.yml: {checked.stdout}{checked.stderr}")
    print("ok: monitoring/README.md's prometheus.yml passes promtool check config")


def readme_consoles(readme, monitoring, work):
    """The console folder monitoring/README.md's command links the pages into, with the
    installed pages and Debian's folder where this tree and WORK have them."""
    with open(readme) as file:
        block = file.read().split("<!-- consoles -->\n```sh\n", 1)[1].split("\n```", 1)[0]
    installed, debian = "/usr/share/read-board-versions/prometheus/consoles/", "/etc/prometheus/consoles/"
    if installed not in block or debian not in block:
        fail(f"monitoring/README.md's console command does not link {installed} into {debian}: {block!r}")
    consoles = os.path.join(work, "consoles")
    os.mkdir(consoles)
    command = block.replace(installed, os.path.join(monitoring, "consoles") + "/").replace(debian, consoles + "/")
    linked = subprocess.run(["sh", "-ec", command], capture_output=True, text=True, timeout=60)
    if linked.returncode != 0:
        fail(f"monitoring/README.md's console command: {linked.stderr}")
    return consoles


def write_report(config, env, board, name, scenario):
    """Precondition: the exporter writes NAME's report, as good or failed as
    its scenario; the (item, version) pairs of its version lines, in order."""
    run, output = run_exporter(config, env, board, scenario)
    good = name not in MESSAGES
    text = open(output).read() if os.path.exists(output) else ""
    want = "mil_board_report_success 1\n" if good else f'mil_board_report_error_info{{message="{MESSAGES[name]}"}} 1\n'
    if run.returncode != (0 if good else 1) or want not in text:
        fail(f"the {name} board's report: exporter exit status {run.returncode} (expected {0 if good else 1}), "
             f"{output} {'holds ' + repr(text) if text else 'not written'}; stderr {run.stderr!r}")
    return re.findall(r'(?m)^mil_board_version_info\{position="\d+",item="([^"]*)",version="([^"]*)"\} 1$', text)


def main():
    config = load_config(sys.argv[1])
    readme = os.path.join(config["source"], "monitoring", "README.md")
    monitoring = os.path.join(config["source"], "monitoring")
    rules = os.path.join(monitoring, "mil_board.rules.yml")
    with tempfile.TemporaryDirectory() as work:
        webhook = ThreadingHTTPServer(("127.0.0.1", 0), Webhook)
        threading.Thread(target=webhook.serve_forever, daemon=True).start()
        try:
            run(config, readme, monitoring, rules, work, f"http://127.0.0.1:{webhook.server_port}")
        finally:
            SERVERS.end()
            webhook.shutdown()
            webhook.server_close()


def run(config, readme, monitoring, rules, work, webhook):
    check_readme_config(readme, rules, work)
    with open(os.path.join(config["data_dir"], "default.report")) as file:
        default_items = [tuple(line.split(",", 1)) for line in file.read().splitlines()[:-1]]
    software = dict(default_items)["Board Software"]
    examples = readme_examples(readme, config, software)
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("QEN_MIL_SIM_") and key != "LD_LIBRARY_PATH"}
    env["LD_LIBRARY_PATH"] = config["simulator_dir"]
    other_items = [(name, version) for _, name, version in OTHER_ITEMS]
    if any(name == TWINS for name, _ in default_items):
        fail(f"the default board carries {TWINS} (tests/data/default.report), the name of the other board's "
             "twin items, which must be its alone: give them another name in OTHER_ITEMS")

    # The server first: it takes its targets some seconds after it starts,
    # which the boards' reports and node exporters need not wait for.
    instances = {name: f"127.0.0.1:{free_port()}" for name in BOARDS}
    server = f"127.0.0.1:{free_port()}"
    alertmanager_port = free_port()
    fast_rules = os.path.join(work, "rules.yml")
    with open(rules) as source, open(fast_rules, "w") as file:
        file.write(scaled_rules(source.read(), SCALE))
    server_port = free_port()
    prometheus_url = f"http://127.0.0.1:{server_port}"
    boards_config = []
    for bay in dict.fromkeys(labels["bay"] for labels in BAYS.values()):
        names = [name for name in BOARDS if BAYS[name]["bay"] == bay]
        labels = dict(SHARED_LABELS, **BAYS[names[0]])
        boards_config.append({"targets": [instances[name] for name in names], "labels": labels})
    prometheus_config = {
        "global": {"scrape_interval": INTERVAL, "evaluation_interval": INTERVAL},
        "rule_files": [fast_rules],
        "alerting": {"alertmanagers": [{"static_configs": [{"targets": [f"127.0.0.1:{alertmanager_port}"]}]}]},
        "scrape_configs": [
            {"job_name": JOB, "static_configs": boards_config,
             "relabel_configs": [{"target_label": key, "replacement": value} for key, value in RELABELLED.items()]},
            {"job_name": "node", "static_configs": [{"targets": [server]}]}]}
    with open(os.path.join(work, "prometheus.yml"), "w") as file:
        yaml.safe_dump(prometheus_config, file)
    libraries = os.path.join(work, "no-console-libraries")
    os.mkdir(libraries)
    prometheus_log = os.path.join(work, "prometheus.log")
    SERVERS.add("prometheus", start_prometheus(
        server_port, os.path.join(work, "prometheus.yml"), os.path.join(work, "tsdb"),
        f"--web.external-url={prometheus_url}", f"--web.console.templates={readme_consoles(readme, monitoring, work)}",
        f"--web.console.libraries={libraries}", log=prometheus_log), prometheus_log)

    boards, node_exporters, wrote = {}, {}, {}
    for name, scenario in BOARDS.items():
        boards[name] = os.path.join(work, name.replace(" ", "-"))
        os.makedirs(os.path.join(boards[name], "textfile"))
        wrote[name] = write_report(config, env, boards[name], name, scenario)
    for name, want in (("default", default_items), ("other firmware", other_items)):
        if wrote[name] != want:
            fail(f"the {name} board's report carries {wrote[name]}, expected {want}"
                 + (" as tests/data/default.report holds it (after a change to the board, cmake --build "
                    f"{config['build']} --target update-fixtures rewrites the fixtures)" if name == "default" else
                    ": OTHER_ITEMS must name every item the tool reads"))
    # The default board's report is old enough that its age reads in minutes.
    report = os.path.join(boards["default"], "textfile", "mil_board.prom")
    written = time.time() - DEFAULT_AGE
    os.utime(report, (written, written))
    print("ok: precondition: the exporter wrote each board's report")
    for name in BOARDS:
        node_exporters[name] = SERVERS.add(f"the node exporter of the {name} board", start_node_exporter(
            int(instances[name].rsplit(":", 1)[1]), os.path.join(boards[name], "textfile"), collectors=("time",)))
    SERVERS.add("the server's node exporter", start_node_exporter(int(server.rsplit(":", 1)[1])))
    with open(os.path.join(work, "alertmanager.yml"), "w") as file:
        file.write(fast_alertmanager(os.path.join(monitoring, "alertmanager.yml"), webhook, GROUP_WAIT))
    alertmanager_log = os.path.join(work, "alertmanager.log")
    SERVERS.add("alertmanager", start_alertmanager(
        alertmanager_port, os.path.join(work, "alertmanager.yml"), os.path.join(work, "am"), alertmanager_log),
        alertmanager_log)
    for name, instance in instances.items():
        wait_for(f"precondition: the node exporter of the {name} board serving its report",
                 lambda: "\nmil_board_report_success " in http.get(f"http://{instance}/metrics"), READY)
    ready("the server's node exporter", f"http://{server}/metrics")
    print("ok: precondition: each node exporter serves its board's report")
    ready("alertmanager", f"http://127.0.0.1:{alertmanager_port}/-/ready")
    ready("prometheus", f"{prometheus_url}/-/ready")
    RULES_ON.append(server_port)
    print("ok: precondition: alertmanager and prometheus are ready")

    groups = wait_for("the rules", lambda: api(server_port, "/api/v1/rules")["groups"])
    loaded = {rule["name"]: rule for group in groups for rule in group["rules"]}
    expected_rules = {"mil_board:boards:count_by_version", "mil_board:boards:count_by_item",
                      "mil_board:report_success:ratio", "mil_board:report_age:seconds",
                      "mil_board:serial_number:present", "mil_board:report:present", "mil_board:report:seen",
                      "MilBoardReportFailing", "MilBoardReportStale", "MilBoardReportMissing",
                      "mil_board:version_drift:versions", "MilBoardVersionDrift", "MilBoardSerialChanged",
                      # The counts that add up across sites.
                      "mil_board:boards:count", "mil_board:report_success:sum",
                      # The approved configuration's, which has none here.
                      "mil_board:item:approved", "mil_board:boards:count_approved", "mil_board:boards:count_judged",
                      "mil_board:approved:ratio", "MilBoardVersionUnapproved"}
    if set(loaded) != expected_rules:
        fail(f"rules loaded: {sorted(loaded)}")
    print("ok: the rules load")

    default, other, failing_open, failing_read, leaving = (instances[name] for name in BOARDS)

    def target_labels(name):
        return dict(SHARED_LABELS, **BAYS[name], **RELABELLED, job=JOB, instance=instances[name])

    carried = {default: default_items, other: other_items, leaving: default_items}

    def bay_of(instance):
        return next(BAYS[name]["bay"] for name in BOARDS if instances[name] == instance)

    def counts():
        """Boards per (bay, item, version), from what each board carries."""
        result = {}
        for instance, items in carried.items():
            bay = bay_of(instance)
            for pair in set(items):
                result[(bay,) + pair] = result.get((bay,) + pair, 0) + 1
        return result

    def recorded(boards):
        got = {(s["metric"]["bay"], s["metric"]["item"], s["metric"]["version"]): int(s["value"][1])
               for s in query(server_port, "mil_board:boards:count_by_version")}
        seen = query(server_port, f'count(mil_board_report_success{{job="{JOB}"}})')
        return seen and seen[0]["value"][1] == str(boards) and got == counts()
    wait_for(f"the recordings of all {len(BOARDS)} boards", lambda: recorded(len(BOARDS)))
    print("ok: the recordings")

    # The leaving board's node exporter stops: its report goes missing, while
    # the others' alerts come.
    SERVERS.stop(node_exporters["leaving"])
    del carried[leaving]

    # Alerts as Prometheus holds them, checked at every look: nothing ever
    # for the server.
    def alerts(state="firing"):
        found = api(server_port, "/api/v1/alerts")["alerts"]
        for alert in found:
            if alert["labels"].get("instance") == server:
                fail(f"an alert for the server, which carries no board: {alert}")
        return {(a["labels"]["alertname"], a["labels"].get("item") or a["labels"]["instance"]): a
                for a in found if a["state"] == state}

    def runbook(alertname):
        return f"{prometheus_url}{RUNBOOK}#{alertname}"

    def board_alert(name, alertname, severity, summary, description):
        """The firing ALERTNAME of board NAME, as a notification holds it."""
        return {"status": "firing", "labels": dict(target_labels(name), alertname=alertname, severity=severity),
                "annotations": {"summary": summary, "description": description, "runbook_url": runbook(alertname)}}

    def failing_alert(name):
        return board_alert(name, "MilBoardReportFailing", "warning",
                           f"The MIL board report of {instances[name]} fails",
                           f"The last board version report of {instances[name]} (job {JOB}) failed: "
                           f"{MESSAGES[name]}. Check the board, its driver and the board library, then run "
                           "systemctl start read-board-versions-export on it.")

    def drift_alerts():
        """An alert for each item of a bay with a version that some of the
        bay's boards carrying the item lack, from what each board carries."""
        runs = {}  # (bay, item): {version: instances}
        for instance, items in carried.items():
            for item, version in set(items):
                runs.setdefault((bay_of(instance), item), {}).setdefault(version, set()).add(instance)
        result = []
        for (bay, item), versions in sorted(runs.items()):
            carrying = set().union(*versions.values())
            if all(on == carrying for on in versions.values()):
                continue
            listed = "; ".join(f"{version} on {len(on)} board(s): {', '.join(sorted(on))}"
                               for version, on in sorted(versions.items()))
            bay_labels = next(BAYS[name] for name in BOARDS if BAYS[name]["bay"] == bay)
            result.append({
                "status": "firing", "labels": dict(SHARED_LABELS, **bay_labels, **RELABELLED, job=JOB, item=item,
                                                   alertname="MilBoardVersionDrift", severity="info"),
                "annotations": {
                    "summary": f"Boards of {JOB} run {len(versions)} versions of {item}",
                    "description": f"{item} on the boards of {JOB}: {listed}; bring them to one version, "
                                   "or accept the mix.",
                    "runbook_url": runbook("MilBoardVersionDrift")}})
        return result

    def sent(alertname, path, want, after=0):
        """The notification of ALERTNAME that comes after its first AFTER
        ones, which must hold WANT, each alert as its status, labels and
        annotations; every one went to PATH and was grouped by alertname,
        site and job. One that holds anything else fails at once: the one
        wanted would not come next."""
        def probe():
            for index, (got_path, body) in enumerate(notifications(alertname)):
                group = {"alertname": alertname, "site": SHARED_LABELS["site"], "job": JOB}
                if got_path != path or body["groupLabels"] != group:
                    fail(f"{alertname} sent apart from its route and group: {show(got_path, body)}")
                if index < after:
                    continue
                got = sorted(({"status": a["status"], "labels": a["labels"], "annotations": a["annotations"]}
                              for a in body["alerts"]), key=json.dumps)
                if got != sorted(want, key=json.dumps):
                    fail(f"{alertname} sent as {show(got_path, body)}; expected {want}")
                return body
            return None
        body = wait_for(f"the notification of {alertname} holding {want}", probe)
        print("notification: " + show(path, body))
        return body

    # The two failing boards of one job: one notification that names both,
    # the first of their group.
    sent("MilBoardReportFailing", "/mil-board/warning", [failing_alert("failing open"), failing_alert("failing read")])

    # The board whose open failed is mended: its alert is sent resolved,
    # beside the other, still failing; and the board of other firmware is
    # swapped for one with another serial number. Neither changes the drift
    # of bay 7, whose hour is still running.
    before = len(notifications("MilBoardReportFailing"))
    write_report(config, env, boards["failing open"], "default", b"")
    carried[failing_open] = default_items
    write_report(config, env, boards["other firmware"], "other firmware", other_scenario(OTHER_SERIAL + 1))
    mended = failing_alert("failing open")
    mended["status"] = "resolved"
    sent("MilBoardReportFailing", "/mil-board/warning", [mended, failing_alert("failing read")], before)
    sent("MilBoardSerialChanged", "/mil-board/info", [board_alert(
        "other firmware", "MilBoardSerialChanged", "info", f"The MIL board of {other} changed its serial number",
        f"{other} (job {JOB}) reported the serial numbers {OTHER_SERIAL} {OTHER_SERIAL + 1} in the last 24 hours. "
        "If the board was swapped on purpose, record its new serial number; if not, find out who changed it.")])
    print("ok: the mended board's alert is sent resolved, the swapped board's swap is sent")
    sent("MilBoardReportMissing", "/mil-board/warning", [board_alert(
        "leaving", "MilBoardReportMissing", "warning", f"{leaving} has no MIL board report",
        f"{leaving} (job {JOB}) has served no mil_board_report_success for 30 minutes: its node exporter cannot be "
        "scraped. Check that the host is up and that prometheus-node-exporter runs on it.")])
    print("ok: MilBoardReportMissing is sent for the board whose node exporter stopped")
    drifts = drift_alerts()
    if not drifts:
        fail(f"the default board (tests/data/default.report) runs every version of OTHER_ITEMS: {default_items}")
    sent("MilBoardVersionDrift", "/mil-board/info", drifts)
    firing = set(alerts())
    expected = {("MilBoardVersionDrift", alert["labels"]["item"]) for alert in drifts} | {
        ("MilBoardReportFailing", failing_read), ("MilBoardSerialChanged", other),
        ("MilBoardReportMissing", leaving)}
    if firing != expected:
        fail(f"firing: {sorted(firing)}, expected only {sorted(expected)}")
    print("ok: one notification for both failing boards, one for the drift, routed apart; "
          "nothing for the server or the twin items, and no missing report but the one that stopped")

    page = http.get(f"{prometheus_url}{RUNBOOK}")
    for alertname in ("MilBoardReportFailing", "MilBoardReportStale", "MilBoardReportMissing",
                      "MilBoardVersionDrift", "MilBoardSerialChanged"):
        if f'<section id="{alertname}">' not in page:
            fail(f"the runbook page the alerts point to has no section {alertname}")
    print("ok: the runbook page is served where the alerts point")

    wait_for("the recordings after the mend", lambda: recorded(len(carried) + 1))
    present = {name: instance for name, instance in instances.items() if instance != leaving}
    check_pages(server_port, prometheus_url, monitoring, work, present, carried, counts(),
                {instance: os.stat(os.path.join(boards[name], "textfile", "mil_board.prom")).st_mtime
                 for name, instance in present.items()})

    per_version = {}
    for (_, item, version), count in counts().items():
        if item == "Board Software":
            per_version[version] = per_version.get(version, 0) + count
    # One for each of QUESTIONS, in its order.
    answers = [
        lambda r: {s["metric"]["instance"] for s in r}
        == {instance for instance, items in carried.items() if ("Board Software", software) in items},
        lambda r: {(s["metric"]["version"], s["value"][1]) for s in r}
        == {(version, str(count)) for version, count in per_version.items()},
        lambda r: [(s["metric"]["instance"], s["metric"]["message"]) for s in r]
        == [(failing_read, MESSAGES["failing read"])],
        lambda r: [s["metric"]["instance"] for s in r] == [other],
    ]
    for (question, expr), answer in zip(examples, answers):
        result = query(server_port, expr)
        if not answer(result):
            fail(f"monitoring/README.md example {question!r} ({expr}) gives {result}")
    print(f"ok: monitoring/README.md's {len(examples)} PromQL examples")


def humanized(seconds):
    """SECONDS as Prometheus's humanizeDuration writes a duration: days,
    hours, minutes and whole seconds from a minute up, else 4 significant
    digits of seconds (or of a smaller unit)."""
    if seconds == 0:
        return "0s"
    sign, seconds = ("-", -seconds) if seconds < 0 else ("", seconds)
    if seconds >= 1:
        whole = int(seconds)
        days, hours, minutes, rest = whole // 86400, whole // 3600 % 24, whole // 60 % 60, whole % 60
        if days:
            return f"{sign}{days}d {hours}h {minutes}m {rest}s"
        if hours:
            return f"{sign}{hours}h {minutes}m {rest}s"
        if minutes:
            return f"{sign}{minutes}m {rest}s"
        return f"{sign}{seconds:.4g}s"
    prefix = ""
    for unit in ("m", "u", "n", "p", "f", "a", "z", "y"):
        if seconds >= 1:
            break
        prefix, seconds = unit, seconds * 1000
    return f"{sign}{seconds:.4g}{prefix}s"


def read_age(text):
    """The seconds of an age as the console page writes it, "12m 14s ago";
    None for any other form, such as raw seconds."""
    match = re.fullmatch(r"(?:(\d+)d )?(?:(\d+)h )?(?:(\d+)m )?(\d+(?:\.\d+)?)s ago", text)
    if not match:
        return None
    days, hours, minutes, seconds = (float(part or 0) for part in match.groups())
    value = ((days * 24 + hours) * 60 + minutes) * 60 + seconds
    return value if humanized(value) + " ago" == text else None


def check_ages(where, ages, written, start, end):
    """Each board's age in AGES, seconds at some moment from START to END,
    as its report's time of writing WRITTEN gives it: a board's node exporter
    tells its clock at its last scrape, which the server records at its next
    evaluation, and the file's time in whole seconds; the page writes whole
    seconds from a minute up."""
    if set(ages) != set(written):
        fail(f"{where} shows the ages of {sorted(ages)}, expected {sorted(written)}")
    for instance, age in ages.items():
        low, high = start - written[instance] - 2, end - int(written[instance]) + 0.1
        if age is None or not low - 1 <= age <= high:
            fail(f"{where} shows {instance}'s report {age} s old, expected {low:.1f} to {high:.1f} s")


def check_pages(server_port, prometheus_url, monitoring, work, instances, carried, counts, written):
    """Every panel of the dashboard against the server, as Grafana shows its
    answers, and the console page in a real browser."""
    default, other, failing_open, failing_read = (instances[name] for name in BOARDS if name in instances)
    with open(os.path.join(monitoring, "mil_board.dashboard.json")) as file:
        dashboard = json.load(file)
    panels = {panel["title"]: panel for panel in dashboard["panels"]}

    def picked(expr, **values):
        """EXPR with each variable as Grafana fills it in: VALUES, or every value."""
        return re.sub(r"\$(\w+)", lambda m: values.get(m.group(1), ".*"), expr)
    # The variables' choices, label_values(SELECTOR, LABEL) as Grafana asks
    # for them, with every value of the variables they depend on.
    choices = {}
    for variable in dashboard["templating"]["list"]:
        if variable["type"] == "query":
            selector, label = re.fullmatch(r"label_values\((.*), (\w+)\)", variable["query"]["query"]).groups()
            choices[variable["name"]] = {s["metric"].get(label) for s in query(
                server_port, f"group by ({label}) ({picked(selector)})")}
    if choices != {"job": {JOB}, "site": {SHARED_LABELS["site"]}, "instance": set(instances.values())}:
        fail(f"the dashboard's variables offer {choices}")

    def answers(panel, **values):
        return {target["refId"]: query(server_port, picked(target["expr"], **values)) for target in panel["targets"]}

    def rows(title, **values):
        return dashboard_view.table(panels[title], answers(panels[title], **values))[1]

    one = {"Version matrix": lambda r: [row.get("instance\\item") for row in r] == [default],
           "Age of each report": lambda r: [row["instance"] for row in r] == [default],
           "Failing boards": lambda r: r == []}
    for title, answer in one.items():
        shown = rows(title, job=JOB, site=SHARED_LABELS["site"], instance=default)
        if not answer(shown):
            fail(f"dashboard panel {title!r} for {default} alone shows {shown}")

    versions = {(instance, item, version) for instance, items in carried.items() for item, version in items}
    # One row a board, one column an item; a cell of twin items shows one of
    # their versions.
    matrix = rows("Version matrix")
    items = {item for _, item, _ in versions}

    def cell_fits(row, item):
        runs = {version for instance, name, version in versions if (instance, name) == (row["instance\\item"], item)}
        return row.get(item) in runs if runs else row.get(item) == ""
    if sorted(str(row.get("instance\\item")) for row in matrix) != sorted(carried) or \
            any(set(row) != items | {"instance\\item"} or not all(cell_fits(row, item) for item in items)
                for row in matrix):
        fail(f"dashboard panel 'Version matrix' shows {matrix}, expected a row for each of {sorted(carried)} "
             f"with its versions {sorted(versions)}")
    per_version = {(row["bay"], row["item"], row["version"]): row["boards"] for row in rows("Boards per version")}
    if per_version != counts:
        fail(f"dashboard panel 'Boards per version' shows {per_version}, expected {counts}")
    failing = [[row.get(column) for column in ("job", "instance", "message")] for row in rows("Failing boards")]
    if failing != [[JOB, failing_read, MESSAGES["failing read"]]]:
        fail(f"dashboard panel 'Failing boards' shows {rows('Failing boards')}")
    swaps = {(row["job"], row["instance"], row["serial_number"]) for row in rows("Swapped boards (24 hours)")}
    if swaps != {(JOB, other, str(OTHER_SERIAL)), (JOB, other, str(OTHER_SERIAL + 1))}:
        fail(f"dashboard panel 'Swapped boards (24 hours)' shows {swaps}")
    start = time.time()
    age_panel = panels["Age of each report"]
    ages = {row["instance"]: dashboard_view.seconds(age_panel, row["age"]) for row in rows("Age of each report")}
    check_ages("dashboard panel 'Age of each report'", ages, written, start, time.time())
    # The share of good reports, one line a job named by its legend: three
    # of the four boards.
    ratio_panel = panels["Good reports per job"]
    [target] = ratio_panel["targets"]
    lines = {dashboard_view.legend(target, s["metric"]): dashboard_view.shown(ratio_panel, float(s["value"][1]))
             for s in answers(ratio_panel)["A"]}
    if lines != {JOB: "75%"}:
        fail(f"dashboard panel 'Good reports per job' shows {lines}, expected {JOB}: 75%")
    # The columns a table panel shows first, in their order.
    for title, first in (("Boards per version", ["job", "item", "version", "boards"]),
                         ("Failing boards", ["job", "instance", "message"]),
                         ("Swapped boards (24 hours)", ["job", "instance", "serial_number"]),
                         ("Age of each report", ["job", "instance", "age"])):
        columns = dashboard_view.table(panels[title], answers(panels[title]))[0]
        if columns[:len(first)] != first:
            fail(f"dashboard panel {title!r} shows the columns {columns}, expected {first} first")
    # Without an approved configuration, nothing is judged.
    for title in ("Rollout progress", "Boards off their approved versions"):
        if any(answers(panels[title]).values()):
            fail(f"dashboard panel {title!r} shows {answers(panels[title])}, with no approved configuration")
    if set(panels) != {"Version matrix", "Boards per version", "Failing boards", "Swapped boards (24 hours)",
                       "Age of each report", "Good reports per job", "Rollout progress",
                       "Boards off their approved versions"}:
        fail(f"the dashboard's panels are {sorted(panels)}")
    clocks = query(server_port, f'count(node_time_seconds{{job="{JOB}"}})')
    if [s["value"][1] for s in clocks] != [str(len(instances))]:
        fail(f"the boards' node exporters serve no node_time_seconds: {clocks}")
    print(f"ok: the dashboard's {len(panels)} panels show what is expected, for every board and for one")

    url = f"{prometheus_url}/consoles/mil_board.html"
    start = time.time()
    document = headless_browser(url, work)
    end = time.time()
    tables = Tables()
    tables.feed(document)
    page = tables.tables
    shown = set()
    for job, item, version, listed in page.get("versions", [])[1:]:
        if job != JOB:
            fail(f"the console page's versions name job {job!r}")
        shown |= {(instance, item, version) for instance in listed.split(", ")}
    if shown != versions:
        fail(f"the console page shows the versions {sorted(shown)}, expected {sorted(versions)}: {document}")
    if page.get("failing", [])[1:] != [[JOB, failing_read, MESSAGES["failing read"]]]:
        fail(f"the console page shows the failing boards {page.get('failing')}")
    if page.get("ratio", [])[1:] != [[JOB, "75%"]]:
        fail(f"the console page shows the good reports {page.get('ratio')}")
    if [row[1:] for row in page.get("swaps", [])[1:]] != [[other, str(OTHER_SERIAL)], [other, str(OTHER_SERIAL + 1)]]:
        fail(f"the console page shows the swaps {page.get('swaps')}")
    rows_of_age = page.get("age", [])[1:]
    if any(row[0] != JOB for row in rows_of_age):
        fail(f"the console page shows the ages {page.get('age')}")
    check_ages("the console page", {row[1]: read_age(row[2]) for row in rows_of_age}, written, start, end)
    groups = {bay: " ".join(f"{k}={v}" for k, v in sorted(dict(SHARED_LABELS, **BAYS[name], **RELABELLED).items()))
              for name in BOARDS for bay in [BAYS[name]["bay"]]}
    if sorted(tuple(row[:4]) + (int(row[4]),) for row in page.get("counts", [])[1:]) != \
            sorted((JOB, groups[bay], item, version, count) for (bay, item, version), count in counts.items()):
        fail(f"the console page shows the counts {page.get('counts')}")
    print(f"ok: chromium shows every board with its versions, the failing board with its message and each "
          f"report's age at {url}")


if __name__ == "__main__":
    main()
