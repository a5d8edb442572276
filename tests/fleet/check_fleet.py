#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fleet rules end to end, on loopback only, with every duration of the
rules shortened 600 times (30 minutes to 3 s) and 500 ms scrapes and
evaluations: four simulated boards (the default board, one with other
firmware and twin items of one name, one whose open fails, one whose first
version read fails) run through the built exporter into a textfile directory
each, a real node exporter serving each directory with its time collector, a
fifth node exporter without a textfile directory standing for a server (job
"node"), a real Prometheus server scraping them with target labels of the
test's own (static and relabelled) and the shipped rules, console pages and
Alertmanager routes, and a real Alertmanager sending to a webhook receiver
that this script runs. What is expected of the default board (its versions,
their drift against the other firmware, the counts, the README's answers) is
taken from its fixture, tests/data/default.report; the other board is given
whole, so it stays what it is when the default board changes.

Checked, in this order: every precondition at once (each report written, each
node exporter serving it, Alertmanager and Prometheus ready), so that a broken
build fails within seconds, naming the step; the rules load and record; the
two failing boards make one notification, with their exact labels (every
target label kept) and annotations, to the warning receiver, and the drift of
the other two one to the info receiver; nothing fires for the server or the
twin items; a mended board's alert is sent resolved; a swapped board is
reported; every panel of the Grafana dashboard and the README's PromQL
examples answer as expected, and the console page, loaded by a headless
chromium, shows every board with its versions and the failing board with its
message; once a board's node exporter stops, its missing-report alert is sent
with its labels. The README's prometheus.yml passes promtool check config, and
its command links the console pages into the folder the server reads.

  check_fleet.py BUILD/tests/test_config.sh

PROMETHEUS, ALERTMANAGER and NODE_EXPORTER name other programs to run, and
RBV_FLEET_READY_SECONDS the time each server has to get ready (10 s).
"""
import html.parser
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prometheus_api  # noqa: E402
from prometheus_api import get, query  # noqa: E402
from check_lib import (fail, free_port, headless_browser, load_config, need, need_module,  # noqa: E402
                       start_node_exporter, stop)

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
}
MESSAGES = {"failing open": "ApiOpenEx: no such board", "failing read": "Version read failed: operation failed"}
# Every board's target carries these; each pair of boards its own bay, and the
# failing pair the README's optional label too.
SHARED_LABELS = {"team": "lab", "site": "north"}
BAYS = {"default": {"bay": "7"}, "other firmware": {"bay": "7"},
        "failing open": {"bay": "9", "mil_board": "expected"}, "failing read": {"bay": "9", "mil_board": "expected"}}
RELABELLED = {"scraped_by": "fleet-test"}
JOB = "mil_boards"
SCALE = 600  # every duration in the rules is divided by this
DEADLINE = 60  # seconds for the server to scrape, evaluate and notify
READY = float(os.environ.get("RBV_FLEET_READY_SECONDS", "10"))
RUNBOOK = "/consoles/mil_board_runbook.html"


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read().decode()


class Servers:
    """The processes this check started, each with the log to show if it ends early."""
    def __init__(self):
        self.processes = []
        self.names = {}

    def add(self, name, process, log=None):
        self.processes.append(process)
        self.names[process] = (name, log)
        return process

    def check_alive(self):
        for process in self.processes:
            name, log = self.names[process]
            if process.poll() is not None and name is not None:
                tail = ""
                if log:
                    with open(log, errors="replace") as file:
                        tail = ":\n" + file.read()[-2000:]
                fail(f"{name} exited with status {process.returncode}{tail}")

    def forget(self, process):
        self.names[process] = (None, None)


SERVERS = Servers()


def wait_for(what, probe, deadline=DEADLINE):
    return prometheus_api.wait_for(what, probe, deadline, SERVERS.check_alive)


def ready(name, url):
    """Precondition: the server answers URL within READY seconds."""
    def probe():
        with urllib.request.urlopen(url, timeout=2) as response:
            return response.status == 200
    wait_for(f"{name} ready at {url}", probe, READY)


def scaled_rules(text):
    """The rules with every group at the global interval and every duration
    divided by SCALE, in milliseconds."""
    unit = {"ms": 1, "s": 1000, "m": 60000, "h": 3600000, "d": 86400000}

    def shorten(match):
        return f"{int(match.group(1)) * unit[match.group(2)] // SCALE}ms"
    text = re.sub(r"(?m)^ +interval: .*\n", "", text)
    return re.sub(r"(?<![\w.])(\d+)(ms|s|m|h|d)(?!\w)", shorten, text)


def fast_alertmanager(source, webhook):
    """The shipped Alertmanager configuration, sending to WEBHOOK, at once."""
    with open(source) as file:
        config = yaml.safe_load(file)

    def shorten(route):
        for key, value in (("group_wait", "2s"), ("group_interval", "1s"), ("repeat_interval", "1h")):
            if key in route:
                route[key] = value
        for child in route.get("routes", []):
            shorten(child)
    shorten(config["route"])
    for receiver in config["receivers"]:
        for hook in receiver.get("webhook_configs", []):
            hook["url"] = re.sub(r"^http://[^/]+", webhook, hook["url"])
    return yaml.safe_dump(config)


class Webhook(BaseHTTPRequestHandler):
    """Keeps every notification, with the path it was sent to."""
    received = []
    lock = threading.Lock()

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with self.lock:
            self.received.append((self.path, body))
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def notifications(alertname):
    with Webhook.lock:
        return [(path, body) for path, body in Webhook.received if body["groupLabels"].get("alertname") == alertname]


def show(path, body):
    alerts = "; ".join(f"{a['status']} {a['labels']} {a['annotations']}" for a in body["alerts"])
    return f"{path} {body['status']} group {body['groupLabels']}: {alerts}"


class Tables(html.parser.HTMLParser):
    """The text of every cell of every table with an id, row by row."""
    def __init__(self):
        super().__init__()
        self.tables = {}
        self.table = self.row = self.cell = None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.table = self.tables.setdefault(dict(attrs).get("id"), [])
        elif tag == "tr" and self.table is not None:
            self.row = []
            self.table.append(self.row)
        elif tag in ("td", "th") and self.row is not None:
            self.cell = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.row.append("".join(self.cell).strip())
            self.cell = None
        elif tag == "table":
            self.table = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


# The README's PromQL examples, in its order; the first asks for the default
# board's Board Software.
QUESTIONS = ("Which boards run Board Software {software}?", "How many boards run each version of Board Software?",
             "Which boards fail now, and why?", "Which boards changed their serial number today?")


def readme_examples(readme, config, software):
    """The PromQL examples after the README's marker, (question, expression),
    asking QUESTIONS."""
    with open(readme) as file:
        text = file.read()
    block = text.split("<!-- promql-examples -->\n```promql\n", 1)[1].split("\n```", 1)[0]
    lines = block.split("\n")
    examples = []
    for comment, expr in zip(lines[0::2], lines[1::2]):
        if not comment.startswith("# "):
            fail(f"README example without its question: {comment!r}")
        examples.append((comment[2:], expr))
    questions = [question.format(software=software) for question in QUESTIONS]
    if [question for question, _ in examples] != questions:
        fail(f"the README's PromQL examples ask {[question for question, _ in examples]}, expected {questions}, "
             f"the first about Board Software {software} as tests/data/default.report holds it: update README.md "
             f"(after a change to the board, cmake --build {config['build']} --target update-fixtures rewrites "
             "the fixtures)")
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


def readme_consoles(readme, monitoring, work):
    """The console folder the README's command links the pages into, with the
    installed pages and Debian's folder where this tree and WORK have them."""
    with open(readme) as file:
        block = file.read().split("<!-- consoles -->\n```sh\n", 1)[1].split("\n```", 1)[0]
    installed, debian = "/usr/share/read-board-versions/prometheus/consoles/", "/etc/prometheus/consoles/"
    if installed not in block or debian not in block:
        fail(f"the README's console command does not link {installed} into {debian}: {block!r}")
    consoles = os.path.join(work, "consoles")
    os.mkdir(consoles)
    command = block.replace(installed, os.path.join(monitoring, "consoles") + "/").replace(debian, consoles + "/")
    linked = subprocess.run(["sh", "-ec", command], capture_output=True, text=True, timeout=60)
    if linked.returncode != 0:
        fail(f"the README's console command: {linked.stderr}")
    return consoles


def write_report(config, env, board, name, scenario):
    """Precondition: the exporter writes NAME's report, as good or failed as
    its scenario; the (item, version) pairs of its version lines, in order."""
    board_env = dict(env)
    if scenario:
        with open(os.path.join(board, "scenario"), "wb") as file:
            file.write(scenario)
        board_env["QEN_MIL_SIM_SCENARIO"] = os.path.join(board, "scenario")
    output = os.path.join(board, "textfile", "mil_board.prom")
    run = subprocess.run(config["emulator"].split() + [
        config["exporter"], "--format=prometheus", "--tool=" + config["tool_for_exporter"], "--output=" + output],
        env=board_env, stdin=subprocess.DEVNULL, capture_output=True, timeout=int(config["child_timeout"]))
    good = name not in MESSAGES
    text = open(output).read() if os.path.exists(output) else ""
    want = "mil_board_report_success 1\n" if good else f'mil_board_report_error_info{{message="{MESSAGES[name]}"}} 1\n'
    if run.returncode != (0 if good else 1) or want not in text:
        fail(f"the {name} board's report: exporter exit status {run.returncode} (expected {0 if good else 1}), "
             f"{output} {'holds ' + repr(text) if text else 'not written'}; stderr {run.stderr!r}")
    return re.findall(r'(?m)^mil_board_version_info\{position="\d+",item="([^"]*)",version="([^"]*)"\} 1$', text)


def main():
    config = load_config(sys.argv[1])
    readme = os.path.join(config["source"], "README.md")
    monitoring = os.path.join(config["source"], "monitoring")
    rules = os.path.join(monitoring, "mil_board.rules.yml")
    with tempfile.TemporaryDirectory() as work:
        webhook = ThreadingHTTPServer(("127.0.0.1", 0), Webhook)
        threading.Thread(target=webhook.serve_forever, daemon=True).start()
        try:
            run(config, readme, monitoring, rules, work, f"http://127.0.0.1:{webhook.server_port}")
        finally:
            stop(SERVERS.processes)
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
    boards, instances, node_exporters = {}, {}, {}
    other_items = [(name, version) for _, name, version in OTHER_ITEMS]
    if any(name == TWINS for name, _ in default_items):
        fail(f"the default board carries {TWINS} (tests/data/default.report), the name of the other board's "
             "twin items, which must be its alone: give them another name in OTHER_ITEMS")
    wrote = {}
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
    print("ok: precondition: the exporter wrote each board's report")
    for name in BOARDS:
        port = free_port()
        node_exporters[name] = SERVERS.add(f"the node exporter of the {name} board", start_node_exporter(
            port, os.path.join(boards[name], "textfile"), collectors=("time",)))
        instances[name] = f"127.0.0.1:{port}"
    port = free_port()
    SERVERS.add("the server's node exporter", start_node_exporter(port))
    server = f"127.0.0.1:{port}"
    for name, instance in instances.items():
        wait_for(f"precondition: the node exporter of the {name} board serving its report",
                 lambda: "\nmil_board_report_success " in fetch(f"http://{instance}/metrics"), READY)
    ready("the server's node exporter", f"http://{server}/metrics")
    print("ok: precondition: each node exporter serves its board's report")

    alertmanager_port = free_port()
    with open(os.path.join(work, "alertmanager.yml"), "w") as file:
        file.write(fast_alertmanager(os.path.join(monitoring, "alertmanager.yml"), webhook))
    alertmanager_log = os.path.join(work, "alertmanager.log")
    SERVERS.add("alertmanager", subprocess.Popen(
        [need(os.environ.get("ALERTMANAGER", "prometheus-alertmanager"), "prometheus-alertmanager"),
         f"--config.file={os.path.join(work, 'alertmanager.yml')}", f"--storage.path={os.path.join(work, 'am')}",
         f"--web.listen-address=127.0.0.1:{alertmanager_port}", "--cluster.listen-address="],
        stdout=subprocess.DEVNULL, stderr=open(alertmanager_log, "w")), alertmanager_log)
    ready("alertmanager", f"http://127.0.0.1:{alertmanager_port}/-/ready")

    fast_rules = os.path.join(work, "rules.yml")
    with open(rules) as source, open(fast_rules, "w") as file:
        file.write(scaled_rules(source.read()))
    server_port = free_port()
    prometheus_url = f"http://127.0.0.1:{server_port}"
    boards_config = []
    for bay in ("7", "9"):
        names = [name for name in BOARDS if BAYS[name]["bay"] == bay]
        labels = dict(SHARED_LABELS, **BAYS[names[0]])
        boards_config.append({"targets": [instances[name] for name in names], "labels": labels})
    prometheus_config = {
        "global": {"scrape_interval": "500ms", "evaluation_interval": "500ms"},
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
    SERVERS.add("prometheus", subprocess.Popen(
        [need(os.environ.get("PROMETHEUS", "prometheus"), "prometheus"),
         f"--config.file={os.path.join(work, 'prometheus.yml')}", f"--storage.tsdb.path={os.path.join(work, 'tsdb')}",
         f"--web.listen-address=127.0.0.1:{server_port}", f"--web.external-url={prometheus_url}",
         f"--web.console.templates={readme_consoles(readme, monitoring, work)}",
         f"--web.console.libraries={libraries}"],
        stdout=subprocess.DEVNULL, stderr=open(prometheus_log, "w")), prometheus_log)
    ready("prometheus", f"{prometheus_url}/-/ready")
    print("ok: precondition: alertmanager and prometheus are ready")

    groups = wait_for("the rules", lambda: get(server_port, "/api/v1/rules")["groups"])
    loaded = {rule["name"]: rule for group in groups for rule in group["rules"]}
    bad = {name: rule.get("lastError") for name, rule in loaded.items() if rule.get("health") == "err"}
    expected_rules = {"mil_board:boards:count_by_version", "mil_board:boards:count_by_item",
                      "mil_board:report_success:ratio", "mil_board:report_age:seconds",
                      "mil_board:serial_number:present", "mil_board:report:present", "mil_board:report:seen",
                      "MilBoardReportFailing", "MilBoardReportStale", "MilBoardReportMissing",
                      "MilBoardVersionDrift", "MilBoardSerialChanged",
                      # The counts that add up across sites.
                      "mil_board:boards:count", "mil_board:report_success:sum"}
    if set(loaded) != expected_rules or bad:
        fail(f"rules loaded: {sorted(loaded)}, failing: {bad}")
    print("ok: the rules load")

    default, other, failing_open, failing_read = (instances[name] for name in BOARDS)

    def target_labels(name):
        return dict(SHARED_LABELS, **BAYS[name], **RELABELLED, job=JOB, instance=instances[name])

    carried = {default: default_items, other: other_items}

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

    def recorded():
        got = {(s["metric"]["bay"], s["metric"]["item"], s["metric"]["version"]): int(s["value"][1])
               for s in query(server_port, "mil_board:boards:count_by_version")}
        seen = query(server_port, f'count(mil_board_report_success{{job="{JOB}"}})')
        return seen and seen[0]["value"][1] == "4" and got == counts()
    wait_for("the recordings of all four boards", recorded)
    print("ok: the recordings")

    # Alerts as Prometheus holds them, checked at every look: nothing ever
    # for the server.
    def alerts(state="firing"):
        found = get(server_port, "/api/v1/alerts")["alerts"]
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

    def sent(alertname, path, want, status=None):
        """The first notification of ALERTNAME that holds WANT, each alert as
        its status, labels and annotations; every one before it went to PATH
        and was grouped by alertname and job."""
        def probe():
            for got_path, body in notifications(alertname):
                if got_path != path or body["groupLabels"] != {"alertname": alertname, "job": JOB}:
                    fail(f"{alertname} sent apart from its route and group: {show(got_path, body)}")
                got = sorted(({"status": a["status"], "labels": a["labels"], "annotations": a["annotations"]}
                              for a in body["alerts"]), key=json.dumps)
                if got == sorted(want, key=json.dumps) and (status is None or body["status"] == status):
                    return body
            return None
        body = wait_for(f"the notification of {alertname} holding {want}", probe)
        print("notification: " + show(path, body))
        return body

    # The two failing boards of one job: one notification that names both,
    # at the first notification of their group.
    both = sent("MilBoardReportFailing", "/mil-board/warning",
                [failing_alert("failing open"), failing_alert("failing read")])
    if notifications("MilBoardReportFailing")[0][1] is not both:
        fail(f"the failing boards were not notified together at first: {notifications('MilBoardReportFailing')}")
    drifts = drift_alerts()
    if not drifts:
        fail(f"the default board (tests/data/default.report) runs every version of OTHER_ITEMS: {default_items}")
    sent("MilBoardVersionDrift", "/mil-board/info", drifts)
    firing = set(alerts())
    expected = {("MilBoardVersionDrift", alert["labels"]["item"]) for alert in drifts} | {
        ("MilBoardReportFailing", failing_open), ("MilBoardReportFailing", failing_read)}
    if firing != expected:
        fail(f"firing: {sorted(firing)}, expected only {sorted(expected)}")
    print("ok: one notification for both failing boards, one for the drift, routed apart; "
          "nothing for the server or the twin items")

    page = fetch(f"{prometheus_url}{RUNBOOK}")
    for alertname in ("MilBoardReportFailing", "MilBoardReportStale", "MilBoardReportMissing",
                      "MilBoardVersionDrift", "MilBoardSerialChanged"):
        if f'<section id="{alertname}">' not in page:
            fail(f"the runbook page the alerts point to has no section {alertname}")
    print("ok: the runbook page is served where the alerts point")

    # The board whose open failed is mended: its alert is sent resolved,
    # beside the other, still failing.
    write_report(config, env, boards["failing open"], "default", b"")
    carried[failing_open] = default_items
    mended = failing_alert("failing open")
    mended["status"] = "resolved"
    sent("MilBoardReportFailing", "/mil-board/warning", [mended, failing_alert("failing read")])

    # The board of other firmware is swapped for one with another serial number.
    write_report(config, env, boards["other firmware"], "other firmware", other_scenario(OTHER_SERIAL + 1))
    sent("MilBoardSerialChanged", "/mil-board/info", [board_alert(
        "other firmware", "MilBoardSerialChanged", "info", f"The MIL board of {other} changed its serial number",
        f"{other} (job {JOB}) reported the serial numbers {OTHER_SERIAL} {OTHER_SERIAL + 1} in the last 24 hours. "
        "If the board was swapped on purpose, record its new serial number; if not, find out who changed it.")])
    wait_for("the recordings after the mend", recorded)
    print("ok: the mended board's alert is sent resolved, the swapped board's swap is sent")

    check_pages(server_port, prometheus_url, monitoring, work, instances, carried, counts())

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
            fail(f"README example {question!r} ({expr}) gives {result}")
    print(f"ok: the README's {len(examples)} PromQL examples")

    # The other board's node exporter goes down: its report is missing.
    SERVERS.forget(node_exporters["other firmware"])
    node_exporters["other firmware"].terminate()
    node_exporters["other firmware"].wait(timeout=10)
    sent("MilBoardReportMissing", "/mil-board/warning", [board_alert(
        "other firmware", "MilBoardReportMissing", "warning", f"{other} has no MIL board report",
        f"{other} (job {JOB}) has served no mil_board_report_success for 30 minutes: its node exporter cannot be "
        "scraped. Check that the host is up and that prometheus-node-exporter runs on it.")])
    missing = [key for key in alerts() if key[0] == "MilBoardReportMissing"]
    if missing != [("MilBoardReportMissing", other)]:
        fail(f"missing-report alerts: {missing}")
    print("ok: MilBoardReportMissing is sent for the board whose node exporter stopped, and for no other")


def check_pages(server_port, prometheus_url, monitoring, work, instances, carried, counts):
    """Every panel of the dashboard against the server, and the console page
    in a real browser."""
    default, other, failing_open, failing_read = (instances[name] for name in BOARDS)
    with open(os.path.join(monitoring, "mil_board.dashboard.json")) as file:
        panels = {panel["title"]: [target["expr"] for target in panel["targets"]]
                  for panel in json.load(file)["panels"]}
    versions = {(instance, item, version) for instance, items in carried.items() for item, version in items}
    answers = {
        "Version matrix":
            lambda r: {(s["metric"]["instance"], s["metric"]["item"], s["metric"]["version"]) for s in r} == versions,
        "Boards per version":
            lambda r: {(s["metric"]["bay"], s["metric"]["item"], s["metric"]["version"]): int(s["value"][1])
                       for s in r} == counts,
        "Failing boards":
            lambda r: [(s["metric"]["instance"], s["metric"]["message"]) for s in r]
            == [(failing_read, MESSAGES["failing read"])],
        "Good reports per job":
            lambda r: [(s["metric"]["job"], float(s["value"][1])) for s in r] == [(JOB, 0.75)],
        "Swapped boards (24 hours)":
            lambda r: {(s["metric"]["instance"], s["metric"]["serial_number"]) for s in r}
            == {(other, str(OTHER_SERIAL)), (other, str(OTHER_SERIAL + 1))},
        # On each board's own clock: its node exporter serves node_time_seconds.
        "Age of each report":
            lambda r: {s["metric"]["instance"] for s in r} == set(instances.values())
            and all(0 <= float(s["value"][1]) < 600 for s in r),
    }
    if set(panels) != set(answers):
        fail(f"the dashboard's panels are {sorted(panels)}")
    for title, exprs in panels.items():
        for expr in exprs:
            result = query(server_port, expr)
            if not answers[title](result):
                fail(f"dashboard panel {title!r} ({expr}) gives {result}")
    clocks = query(server_port, f'count(node_time_seconds{{job="{JOB}"}})')
    if [s["value"][1] for s in clocks] != ["4"]:
        fail(f"the boards' node exporters serve no node_time_seconds: {clocks}")
    print(f"ok: the dashboard's {len(panels)} panels answer as expected")

    url = f"{prometheus_url}/consoles/mil_board.html"
    document = headless_browser(url, work)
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
    if sorted(row[1] for row in page.get("age", [])[1:]) != sorted(instances.values()):
        fail(f"the console page shows the ages {page.get('age')}")
    groups = {bay: " ".join(f"{k}={v}" for k, v in sorted(dict(SHARED_LABELS, **BAYS[name], **RELABELLED).items()))
              for name in BOARDS for bay in [BAYS[name]["bay"]]}
    if sorted(tuple(row[:4]) + (int(row[4]),) for row in page.get("counts", [])[1:]) != \
            sorted((JOB, groups[bay], item, version, count) for (bay, item, version), count in counts.items()):
        fail(f"the console page shows the counts {page.get('counts')}")
    print(f"ok: chromium shows every board with its versions and the failing board with its message at {url}")


if __name__ == "__main__":
    main()
