#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The shipped Alertmanager configuration: amtool check-config passes; every
alert of the rules is routed by its severity (warning and info apart) and
nothing else reaches their receivers; and, in a real Alertmanager on
127.0.0.1 fed alerts through its API, a board's missing report inhibits its
failing and stale reports, a stale report its failing one, and nothing
inhibits an alert of another board or job.

  check_alertmanager.py BUILD/tests/test_config.sh
"""
import datetime
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from check_lib import load_config  # noqa: E402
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

    with open(os.path.join(monitoring, "mil_board.rules.yml")) as file:
        alerts = {rule["alert"]: rule["labels"]["severity"] for group in yaml.safe_load(file)["groups"]
                  for rule in group["rules"] if "alert" in rule}
    routes = [(f"alertname={name}", f"severity={severity}", RECEIVERS[severity]) for name, severity in alerts.items()]
    routes += [("alertname=NodeDown", "severity=warning", "default"), ("alertname=Other", "severity=info", "default")]
    for name, severity, receiver in routes:
        got = amtool("config", "routes", "test", f"--config.file={shipped}", name, severity)
        if got != receiver:
            fail(f"{name} {severity} goes to {got!r}, expected {receiver!r}")
    print(f"ok: {len(routes)} alerts routed by their severity")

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

    def alert(name, instance, job="boards"):
        return {"labels": {"alertname": name, "instance": instance, "job": job, "team": "lab",
                           "severity": "info" if name in ("MilBoardVersionDrift", "MilBoardSerialChanged") else "warning"},
                "startsAt": now.isoformat(), "endsAt": until}
    # Board a is missing, stale and failing; b fails and is stale elsewhere;
    # c is stale and failing; d of job other shares a's instance and fails.
    sent = [alert("MilBoardReportMissing", "a:9100"), alert("MilBoardReportStale", "a:9100"),
            alert("MilBoardReportFailing", "a:9100"), alert("MilBoardSerialChanged", "a:9100"),
            alert("MilBoardReportFailing", "b:9100"), alert("MilBoardReportStale", "c:9100"),
            alert("MilBoardReportFailing", "c:9100"), alert("MilBoardReportFailing", "a:9100", job="other")]
    api(port, "/api/v2/alerts", sent)
    inhibited = {("MilBoardReportStale", "a:9100", "boards"), ("MilBoardReportFailing", "a:9100", "boards"),
                 ("MilBoardReportFailing", "c:9100", "boards")}
    want = {(a["labels"]["alertname"], a["labels"]["instance"], a["labels"]["job"]) for a in sent}
    got = {}

    def muted():
        got.clear()
        got.update({(a["labels"]["alertname"], a["labels"]["instance"], a["labels"]["job"]):
                    bool(a["status"]["inhibitedBy"]) for a in api(port, "/api/v2/alerts")})
        return set(got) == want and {key for key, muted in got.items() if muted} == inhibited
    wait_for(f"the alerts {sorted(want)}, those inhibited {sorted(inhibited)}", muted, 10, started.check_alive,
             shown=lambda: f"inhibited {sorted(key for key, muted in got.items() if muted)} of {sorted(got)}",
             pause=0.2)
    print("ok: a missing report inhibits the board's failing and stale ones, a stale report its failing one")


if __name__ == "__main__":
    main()
