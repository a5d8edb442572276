#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The shipped Alertmanager configuration: amtool check-config passes; every
alert of the rules (a site's and the global ones) is routed by its severity (warning and info apart) and
nothing else reaches their receivers; every label that the README's site
configuration puts on the alerts it sends names a board in the inhibitions
and splits the groups; and, in a real Alertmanager on 127.0.0.1 fed alerts
through its API, a board's missing report inhibits its failing and stale
reports, a stale report its failing one, nothing inhibits an alert of
another board, job or site (sites reuse instance names), and each alert,
site and job is a group of its own.

  check_alertmanager.py BUILD/tests/test_config.sh
"""
import datetime
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from check_lib import load_config, readme_block  # noqa: E402
from rbv_support import http  # noqa: E402
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need, need_module  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.processes import Started  # noqa: E402
from rbv_support.servers import start_alertmanager  # noqa: E402
from rbv_support.waiting import wait_for  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

RECEIVERS = {"warning": "mil-board-warning", "info": "mil-board-info"}


def amtool(*arguments):
    run = subprocess.run([need("amtool", "prometheus-alertmanager")] + list(arguments),
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        fail(f"amtool {' '.join(arguments)}: {run.stdout}{run.stderr}")
    return run.stdout.strip()


def api(port, path, body=None):
    return http.get_json(http.url(port, path), body=body)


def main():
    config = load_config(sys.argv[1])
    monitoring = os.path.join(config["source"], "monitoring")
    shipped = os.path.join(monitoring, "alertmanager.yml")
    amtool("check-config", shipped)
    print("ok: amtool check-config")

    alerts = {}
    for rules in ("mil_board.rules.yml", "mil_board.global.rules.yml"):
        with open(os.path.join(monitoring, rules)) as file:
            alerts.update({rule["alert"]: rule["labels"]["severity"] for group in yaml.safe_load(file)["groups"]
                           for rule in group["rules"] if "alert" in rule})
    routes = [(f"alertname={name}", f"severity={severity}", RECEIVERS[severity]) for name, severity in alerts.items()]
    routes += [("alertname=NodeDown", "severity=warning", "default"), ("alertname=Other", "severity=info", "default")]
    for name, severity, receiver in routes:
        got = amtool("config", "routes", "test", f"--config.file={shipped}", name, severity)
        if got != receiver:
            fail(f"{name} {severity} goes to {got!r}, expected {receiver!r}")
    print(f"ok: {len(routes)} alerts routed by their severity")

    # The labels a site's servers put on every alert they send: their
    # external labels, less those their alert relabelling drops.
    with open(os.path.join(config["source"], "monitoring", "README.md")) as file:
        site = yaml.safe_load(readme_block(file.read(), "site-prometheus-yml", "yaml"))
    labels = set(site["global"]["external_labels"])
    for step in site.get("alerting", {}).get("alert_relabel_configs", []):
        if step.get("action") != "labeldrop":
            fail(f"monitoring/README.md's site configuration relabels its alerts by {step}, which this check cannot follow")
        labels = {label for label in labels if not re.fullmatch(step["regex"], label)}
    if "site" not in labels:
        fail(f"monitoring/README.md's site configuration sends alerts without their site: {labels}")
    with open(shipped) as file:
        shipped_config = yaml.safe_load(file)
    route = next(r for r in shipped_config["route"]["routes"] if r["matchers"] == ['alertname=~"MilBoard.+"'])
    equals = [(f"the inhibition of {rule['target_matchers']}", rule["equal"])
              for rule in shipped_config["inhibit_rules"]]
    for where, names in [("group_by", route["group_by"])] + equals:
        if not labels <= set(names):
            fail(f"{where} is {names}, without {sorted(labels - set(names))}, which the sites of monitoring/README.md add")
    for rule in shipped_config["inhibit_rules"]:
        if not {"instance", "job"} <= set(rule["equal"]):
            fail(f"the inhibition of {rule['target_matchers']} is for {rule['equal']}, not one board")
    print(f"ok: {sorted(labels)}, which the sites of monitoring/README.md put on their alerts, name a board and split the groups")

    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        log = os.path.join(work, "alertmanager.log")
        started = Started()
        started.add("alertmanager", start_alertmanager(port, shipped, os.path.join(work, "data"), log), log)
        try:
            inhibitions(port, started)
        finally:
            started.end()


def inhibitions(port, started):
    wait_for("alertmanager ready", lambda: api(port, "/api/v2/status"), 10, started.check_alive, pause=0.2)
    now = datetime.datetime.now(datetime.timezone.utc)
    until = (now + datetime.timedelta(hours=1)).isoformat()

    def alert(name, instance, job="boards", site="east"):
        return {"labels": {"alertname": name, "instance": instance, "job": job, "team": "lab", "site": site,
                           "severity": "info" if name in ("MilBoardVersionDrift", "MilBoardSerialChanged") else "warning"},
                "startsAt": now.isoformat(), "endsAt": until}
    # East's board a is missing, stale and failing; b fails and is stale
    # elsewhere; c is stale and failing; d of job other shares a's instance
    # and fails. West's a, another board of the same instance name, is
    # stale and failing; west's b fails.
    sent = [alert("MilBoardReportMissing", "a:9100"), alert("MilBoardReportStale", "a:9100"),
            alert("MilBoardReportFailing", "a:9100"), alert("MilBoardSerialChanged", "a:9100"),
            alert("MilBoardReportFailing", "b:9100"), alert("MilBoardReportStale", "c:9100"),
            alert("MilBoardReportFailing", "c:9100"), alert("MilBoardReportFailing", "a:9100", job="other"),
            alert("MilBoardReportStale", "a:9100", site="west"), alert("MilBoardReportFailing", "a:9100", site="west"),
            alert("MilBoardReportFailing", "b:9100", site="west")]
    api(port, "/api/v2/alerts", sent)

    def key(labels):
        return labels["alertname"], labels["instance"], labels["job"], labels["site"]
    inhibited = {("MilBoardReportStale", "a:9100", "boards", "east"),
                 ("MilBoardReportFailing", "a:9100", "boards", "east"),
                 ("MilBoardReportFailing", "c:9100", "boards", "east"),
                 ("MilBoardReportFailing", "a:9100", "boards", "west")}
    want = {key(a["labels"]) for a in sent}
    groups = {(a["labels"]["alertname"], a["labels"]["site"], a["labels"]["job"]) for a in sent}
    got, grouped = {}, []

    def muted():
        got.clear()
        got.update({key(a["labels"]): bool(a["status"]["inhibitedBy"]) for a in api(port, "/api/v2/alerts")})
        grouped[:] = [(tuple(group["labels"].get(label) for label in ("alertname", "site", "job")),
                       {key(a["labels"]) for a in group["alerts"]}) for group in api(port, "/api/v2/alerts/groups")]
        return (set(got) == want and {key for key, muted in got.items() if muted} == inhibited
                and sorted(group for group, _ in grouped) == sorted(groups))
    wait_for(f"the alerts {sorted(want)}, those inhibited {sorted(inhibited)}, in the groups {sorted(groups)}", muted,
             10, started.check_alive,
             shown=lambda: f"inhibited {sorted(key for key, muted in got.items() if muted)} of {sorted(got)}; "
                           f"groups {sorted(grouped)}",
             pause=0.2)
    for group, alerts in grouped:
        if {(name, site, job) for name, _, job, site in alerts} != {group}:
            fail(f"group {group} holds {sorted(alerts)}")
    print("ok: a missing report inhibits the board's failing and stale ones, a stale report its failing one, "
          "within one site; each alert, site and job is a group")


if __name__ == "__main__":
    main()
