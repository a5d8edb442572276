#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The approved configuration end to end, on loopback only, with the rules'
durations shortened as check_fleet.py shortens them (30 minutes to 3 s): the
README's example file, turned into rules by the README's own command (the
built read_board_versions_approved, with /etc/prometheus moved into a scratch
folder); four simulated boards through the built exporter and real node
exporters, three in job mil_boards (a board on the versions the example
approves and the other firmware of check_fleet.py, of team lab, and the other
firmware again, of team flight)
and one, of job spares, that no entry judges; a real Prometheus server with
the shipped rules and those written, and a real Alertmanager sending to a
webhook this script runs.

Checked: the boards whose versions the example does not approve, judged here
from the example itself, are sent to the warning receiver in one notification
of MilBoardVersionUnapproved, each alert with its board's target labels, its
item and its exact annotations; nothing fires for the other boards; the
dashboard's two panels and the console page, in a headless chromium, show the
rollout's progress per job and item and the boards off their approved
versions; once the board of team lab is brought to approved versions, its
alert is sent resolved.

  check_approved.py BUILD/tests/test_config.sh
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
from http.server import ThreadingHTTPServer

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_fleet as fleet  # noqa: E402
from check_approved_command import readme_block  # noqa: E402
from check_lib import headless_browser, load_config  # noqa: E402
from fleet_lib import Tables, Webhook, fast_alertmanager, scaled_rules  # noqa: E402
from rbv_support import http, waiting  # noqa: E402
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need, need_module  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.servers import api as get, query, start_node_exporter  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

JOB, SPARES = "mil_boards", "spares"
# Board: its job, its target labels and its scenario. The approved board's is
# made from the example once it is read (approved_scenario), so that it runs
# what the example approves whatever the default board runs.
BOARDS = {
    "approved": (JOB, {"team": "lab"}, None),
    "other firmware": (JOB, {"team": "lab"}, fleet.other_scenario(41000)),
    "flight": (JOB, {"team": "flight"}, fleet.other_scenario(41001)),
    "spare": (SPARES, {"team": "lab"}, fleet.other_scenario(41002)),
}
INSTALLED = "/etc/prometheus/"
TAIL = ("Bring the board to an approved version, or approve its version in the approved configuration and run "
        "read_board_versions_approved again.")


def approved_scenario(example, job, labels, serial):
    """A board of JOB with target LABELS whose every item that the example
    judges runs the first version its entry approves, and whose other items
    are the other firmware's."""
    board, chosen = dict(labels, job=job), {}
    for entry in example["approved"]:
        if all(board.get(name) == str(value) for name, value in entry["match"].items()):
            for item, versions in entry["items"].items():
                chosen.setdefault(item, str(versions[0] if isinstance(versions, list) else versions))
    items = "".join(f"item.{item}.status 0\nitem.{item}.name {name}\nitem.{item}.version {chosen.get(name, version)}\n"
                    for item, name, version in fleet.OTHER_ITEMS)
    return f"{items}serial {serial}\n".encode()


def canonical(alert):
    return json.dumps(alert, sort_keys=True)


def judged(example, job, labels, items):
    """{item: (approved versions, versions carried)} of a board of JOB with
    target LABELS carrying ITEMS, as the example says: for each item, the
    first entry whose labels the board carries and that names the item."""
    board = dict(labels, job=job)
    result = {}
    for entry in example["approved"]:
        if any(board.get(name) != str(value) for name, value in entry["match"].items()):
            continue
        for item, versions in entry["items"].items():
            carried = sorted({version for name, version in items if name == item})
            if item not in result and carried:
                result[item] = ([str(v) for v in versions] if isinstance(versions, list) else [str(versions)],
                                carried)
    return result


def run_readme_command(readme, work, build):
    """The README's command, run as printed, with its folder in WORK and the
    built command on PATH; the rules it wrote."""
    block = readme_block(readme, "approved-command", "sh")
    if INSTALLED not in block:
        fail(f"the README's command does not work in {INSTALLED}: {block!r}")
    env = dict(os.environ, PATH=os.path.join(build, "monitoring") + os.pathsep + os.environ["PATH"])
    ran = subprocess.run(["sh", "-ec", block.replace(INSTALLED, work + "/")], capture_output=True, text=True,
                         timeout=120, env=env)
    if ran.returncode != 0:
        fail(f"the README's command: status {ran.returncode}: {ran.stdout}{ran.stderr}")
    return os.path.join(work, "mil_board.approved.rules.yml")


def main():
    config = load_config(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        webhook = ThreadingHTTPServer(("127.0.0.1", 0), Webhook)
        threading.Thread(target=webhook.serve_forever, daemon=True).start()
        try:
            run(config, work, f"http://127.0.0.1:{webhook.server_port}")
        finally:
            fleet.SERVERS.end()
            webhook.shutdown()
            webhook.server_close()


def run(config, work, webhook):
    readme = os.path.join(config["source"], "monitoring", "README.md")
    monitoring = os.path.join(config["source"], "monitoring")
    example_text = readme_block(readme, "approved-yml", "yaml")
    with open(os.path.join(work, "mil_board.approved.yml"), "w") as file:
        file.write(example_text)
    example = yaml.safe_load(example_text)
    approved_rules = run_readme_command(readme, work, config["build"])
    print("ok: the README's command wrote and checked the rules of its example")

    env = {key: value for key, value in os.environ.items()
           if not key.startswith("QEN_MIL_SIM_") and key != "LD_LIBRARY_PATH"}
    env["LD_LIBRARY_PATH"] = config["simulator_dir"]
    instances, carried, exporters = {}, {}, {}
    job, labels, _ = BOARDS["approved"]
    BOARDS["approved"] = (job, labels, approved_scenario(example, job, labels, 41003))
    for name, (job, labels, scenario) in BOARDS.items():
        board = os.path.join(work, name.replace(" ", "-"))
        os.makedirs(os.path.join(board, "textfile"))
        carried[name] = fleet.write_report(config, env, board, name, scenario)
        port = free_port()
        exporters[name] = fleet.SERVERS.add(f"the node exporter of the {name} board", start_node_exporter(
            port, os.path.join(board, "textfile")))
        instances[name] = f"127.0.0.1:{port}"
    for name, instance in instances.items():
        fleet.wait_for(f"precondition: the node exporter of the {name} board serving its report",
                       lambda: "\nmil_board_report_success " in http.get(f"http://{instance}/metrics"), fleet.READY)

    # What the example makes of each board.
    judgements = {name: judged(example, job, labels, carried[name]) for name, (job, labels, _) in BOARDS.items()}
    approved_board = judgements["approved"]
    if not approved_board or any(not set(found) <= set(approved) for approved, found in approved_board.values()):
        fail(f"the approved board runs {carried['approved']}, of which the README's example judges nothing, or "
             f"which it does not approve: {approved_board}")
    unapproved = {(name, item): (approved, [v for v in found if v not in approved])
                  for name, judgement in judgements.items() for item, (approved, found) in judgement.items()
                  if not set(found) <= set(approved)}
    if not unapproved or any(name in ("approved", "spare") for name, _ in unapproved):
        fail(f"the README's example no longer fits this check's boards: unapproved {unapproved}")

    alertmanager_port = free_port()
    with open(os.path.join(work, "alertmanager.yml"), "w") as file:
        file.write(fast_alertmanager(os.path.join(monitoring, "alertmanager.yml"), webhook))
    alertmanager_log = os.path.join(work, "alertmanager.log")
    fleet.SERVERS.add("alertmanager", subprocess.Popen(
        [need(os.environ.get("ALERTMANAGER", "prometheus-alertmanager"), "prometheus-alertmanager"),
         f"--config.file={os.path.join(work, 'alertmanager.yml')}", f"--storage.path={os.path.join(work, 'am')}",
         f"--web.listen-address=127.0.0.1:{alertmanager_port}", "--cluster.listen-address="],
        stdout=subprocess.DEVNULL, stderr=open(alertmanager_log, "w")), alertmanager_log)
    fleet.ready("alertmanager", f"http://127.0.0.1:{alertmanager_port}/-/ready")

    rule_files = []
    for source in (os.path.join(monitoring, "mil_board.rules.yml"), approved_rules):
        rule_files.append(os.path.join(work, f"fast-{len(rule_files)}.yml"))
        with open(source) as text, open(rule_files[-1], "w") as file:
            file.write(scaled_rules(text.read(), fleet.SCALE))
    scrape = []
    for job in (JOB, SPARES):
        targets = [{"targets": [instances[name]], "labels": BOARDS[name][1]}
                   for name in BOARDS if BOARDS[name][0] == job]
        scrape.append({"job_name": job, "static_configs": targets})
    server_port = free_port()
    url = f"http://127.0.0.1:{server_port}"
    with open(os.path.join(work, "prometheus.yml"), "w") as file:
        yaml.safe_dump({"global": {"scrape_interval": "500ms", "evaluation_interval": "500ms"},
                        "rule_files": rule_files, "scrape_configs": scrape,
                        "alerting": {"alertmanagers": [{"static_configs": [
                            {"targets": [f"127.0.0.1:{alertmanager_port}"]}]}]}}, file)
    consoles = os.path.join(work, "consoles")
    libraries = os.path.join(work, "no-console-libraries")
    os.mkdir(consoles)
    os.mkdir(libraries)
    for page in ("mil_board.html", "mil_board_runbook.html"):
        os.symlink(os.path.join(monitoring, "consoles", page), os.path.join(consoles, page))
    prometheus_log = os.path.join(work, "prometheus.log")
    fleet.SERVERS.add("prometheus", subprocess.Popen(
        [need(os.environ.get("PROMETHEUS", "prometheus"), "prometheus"),
         f"--config.file={os.path.join(work, 'prometheus.yml')}", f"--storage.tsdb.path={os.path.join(work, 'tsdb')}",
         f"--web.listen-address=127.0.0.1:{server_port}", f"--web.external-url={url}",
         f"--web.console.templates={consoles}", f"--web.console.libraries={libraries}"],
        stdout=subprocess.DEVNULL, stderr=open(prometheus_log, "w")), prometheus_log)
    fleet.ready("prometheus", f"{url}/-/ready")
    print("ok: precondition: the node exporters, alertmanager and prometheus are ready")

    def alert(name, item, status="firing"):
        approved, found = unapproved[(name, item)]
        instance = instances[name]
        return {"status": status,
                "labels": dict(BOARDS[name][1], job=BOARDS[name][0], instance=instance, item=item,
                               alertname="MilBoardVersionUnapproved", severity="warning"),
                "annotations": {
                    "summary": f"{instance} runs a version of {item} that is not approved",
                    "description": f"{instance} (job {JOB}) runs {item} {', '.join(found)}, which its approved "
                                   f"configuration does not approve; it approves {', '.join(approved)}. {TAIL}",
                    "runbook_url": f"{url}/consoles/mil_board_runbook.html#MilBoardVersionUnapproved"}}

    def sent(want):
        """The first notification that holds WANT; every one went to the
        warning receiver, grouped by alertname and job."""
        def probe():
            for path, body in fleet.notifications("MilBoardVersionUnapproved"):
                if path != "/mil-board/warning" or body["groupLabels"] != {
                        "alertname": "MilBoardVersionUnapproved", "job": JOB}:
                    fail(f"MilBoardVersionUnapproved sent apart from its route and group: {fleet.show(path, body)}")
                got = sorted(({"status": a["status"], "labels": a["labels"], "annotations": a["annotations"]}
                              for a in body["alerts"]), key=canonical)
                if got == sorted(want, key=canonical):
                    return body
            return None
        body = waiting.wait_for(
            f"the notification of MilBoardVersionUnapproved holding {want}", probe, fleet.DEADLINE,
            fleet.SERVERS.check_alive, lambda: [fleet.show(*sent) for sent in fleet.notifications(
                "MilBoardVersionUnapproved")] or get(server_port, "/api/v1/alerts")["alerts"])
        print("notification: " + fleet.show("/mil-board/warning", body))

    sent([alert(name, item) for name, item in unapproved])
    firing = {(a["labels"]["instance"], a["labels"]["item"]) for a in get(server_port, "/api/v1/alerts")["alerts"]
              if a["labels"]["alertname"] == "MilBoardVersionUnapproved"}
    if firing != {(instances[name], item) for name, item in unapproved}:
        fail(f"MilBoardVersionUnapproved fires for {sorted(firing)}, expected only {sorted(unapproved)}")
    print(f"ok: one notification names the {len(unapproved)} unapproved items; nothing for the approved "
          "ones, the items not judged or the job without a configuration")

    # The progress, per job and item, from what the example makes of each board.
    progress = {}
    for name, judgement in judgements.items():
        for item, (approved, found) in judgement.items():
            on, of = progress.get((BOARDS[name][0], item), (0, 0))
            progress[(BOARDS[name][0], item)] = (on + (set(found) <= set(approved)), of + 1)
    lagging = sorted((BOARDS[name][0], item, instances[name], version, ", ".join(approved))
                     for (name, item), (approved, found) in unapproved.items() for version in found)
    with open(os.path.join(monitoring, "mil_board.dashboard.json")) as file:
        # Each variable as Grafana fills it in with every value chosen.
        panels = {panel["title"]: re.sub(r"\$(\w+)", ".*", panel["targets"][0]["expr"])
                  for panel in json.load(file)["panels"]}
    answers = {
        "Rollout progress": lambda r: {(s["metric"]["job"], s["metric"]["item"]): float(s["value"][1]) for s in r}
        == {key: on / of for key, (on, of) in progress.items()},
        "Boards off their approved versions": lambda r: sorted(
            tuple(s["metric"][label] for label in ("job", "item", "instance", "version", "approved")) for s in r)
        == lagging,
    }
    for title, answer in answers.items():
        fleet.wait_for(f"dashboard panel {title!r} ({panels[title]})",
                       lambda: answer(query(server_port, panels[title])))
    print("ok: the dashboard's panels show the rollout's progress and the boards off their approved versions")

    page = Tables()
    document = headless_browser(f"{url}/consoles/mil_board.html", work)
    page.feed(document)
    shown = [tuple(row) for row in page.tables.get("approved", [])[1:]]
    want = [(job, item, f"{100 * on / of:.4g}%") for (job, item), (on, of) in sorted(progress.items())]
    if shown != want:
        fail(f"the console page shows the progress {shown}, expected {want}")
    shown = sorted(tuple(row) for row in page.tables.get("unapproved", [])[1:])
    if shown != lagging:
        fail(f"the console page shows the boards off their approved versions {shown}, expected {lagging}")
    print("ok: chromium shows the progress and the boards that lag on the fleet page")

    # The board of team lab is brought to the versions the example approves.
    board = os.path.join(work, "other-firmware")
    job, labels, _ = BOARDS["other firmware"]
    fleet.write_report(config, env, board, "other firmware", approved_scenario(example, job, labels, 41000))
    mended = [name_item for name_item in unapproved if name_item[0] == "other firmware"]
    sent([alert(name, item, "resolved" if (name, item) in mended else "firing") for name, item in unapproved])
    print("ok: the board brought to approved versions has its alert sent resolved")


if __name__ == "__main__":
    main()
