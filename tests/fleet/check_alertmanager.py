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
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from check_lib import fail, free_port, load_config, need, need_module, stop  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

RECEIVERS = {"warning": "mil-board-warning", "info": "mil-board-info"}


def amtool(*arguments):
    run = subprocess.run([need("amtool", "prometheus-alertmanager")] + list(arguments),
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        fail(f"amtool {' '.join(arguments)}: {run.stdout}{run.stderr}")
    return run.stdout.strip()


def api(port, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method="POST" if body else "GET",
                                     data=json.dumps(body).encode() if body else None,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read() or b"null")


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
        server = subprocess.Popen(
            [need(os.environ.get("ALERTMANAGER", "prometheus-alertmanager"), "prometheus-alertmanager"),
             f"--config.file={shipped}", f"--storage.path={os.path.join(work, 'data')}",
             f"--web.listen-address=127.0.0.1:{port}", "--cluster.listen-address="],
            stdout=subprocess.DEVNULL, stderr=open(log, "w"))
        try:
            inhibitions(port, server, log)
        finally:
            stop([server])


def inhibitions(port, server, log):
    end = time.monotonic() + 10
    while True:
        try:
            api(port, "/api/v2/status")
            break
        except OSError:
            if server.poll() is not None or time.monotonic() > end:
                fail(f"alertmanager is not ready: {open(log).read()[-2000:]}")
            time.sleep(0.2)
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
    end = time.monotonic() + 10
    while True:
        got = {(a["labels"]["alertname"], a["labels"]["instance"], a["labels"]["job"]): bool(a["status"]["inhibitedBy"])
               for a in api(port, "/api/v2/alerts")}
        if set(got) == want and {key for key, muted in got.items() if muted} == inhibited:
            break
        if time.monotonic() > end:
            fail(f"inhibited: {sorted(key for key, muted in got.items() if muted)}, expected {sorted(inhibited)}")
        time.sleep(0.2)
    print("ok: a missing report inhibits the board's failing and stale ones, a stale report its failing one")


if __name__ == "__main__":
    main()
