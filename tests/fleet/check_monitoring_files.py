#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the monitoring files promise and no server run shows: each rule
group's interval is the one monitoring/README.md states, and each alert's the
one its promtool rows assume (promtool runs every
group at one interval and the end-to-end check drops them); every alert has
its severity and a runbook_url at its own section of the shipped runbook page,
which has a section for each alert of a site's rules and of the global ones
and no other, and a row of its own with that severity in one of monitoring/README.md's
alert tables; the Grafana dashboard is provisionable (every panel on the
dashboard's data source variable), picks its boards by job, site and
instance, and its queries, but for those variables, are the console page's,
one for one.

  check_monitoring_files.py BUILD/tests/test_config.sh
"""
import json
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from check_lib import load_config  # noqa: E402
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need_module  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

# As monitoring/README.md says: the recordings and the alerts every minute,
# the recordings that remember a day, and the alert that reads a day of one
# of them, every 5 minutes.
INTERVALS = {"mil_board_recording": "1m", "mil_board_items": "1m", "mil_board_drift": "1m",
             "mil_board_alerts": "1m", "mil_board_age": "1m", "mil_board_missing": "5m", "mil_board_swaps": "5m",
             "mil_board_site": "1m",
             # The server above's: the day's memory of the sites every 5 minutes.
             "mil_board_fleet_recording": "1m", "mil_board_fleet_drift": "1m", "mil_board_fleet_sites": "5m",
             "mil_board_fleet_silence": "1m", "mil_board_approved": "1m", "mil_board_fleet_approved": "1m"}
# The interval each alert is evaluated at, as its promtool rows assume:
# MilBoardReportMissing every minute on the 5-minute recordings, so that it
# fires 30 minutes into an outage, whatever the outage's phase against them.
ALERT_INTERVALS = {"MilBoardReportFailing": "1m", "MilBoardReportStale": "1m", "MilBoardReportMissing": "1m",
                   "MilBoardVersionDrift": "1m", "MilBoardSerialChanged": "5m", "MilBoardFleetVersionDrift": "1m",
                   "MilBoardSiteSilent": "1m", "MilBoardVersionUnapproved": "1m"}
SEVERITIES = {"MilBoardReportFailing": "warning", "MilBoardReportStale": "warning",
              "MilBoardReportMissing": "warning", "MilBoardVersionDrift": "info", "MilBoardSerialChanged": "info",
              "MilBoardFleetVersionDrift": "info", "MilBoardSiteSilent": "warning",
              "MilBoardVersionUnapproved": "warning"}
# The dashboard's variables, each matched as a regular expression, every
# value by default.
VARIABLES = {"job": "label_values(mil_board:boards:count, job)",
             "site": 'label_values(mil_board:boards:count{job=~"$job"}, site)',
             "instance": 'label_values(mil_board_report_success{job=~"$job",site=~"$site"}, instance)'}
RUNBOOK = "{{ $externalURL }}/consoles/mil_board_runbook.html#"


def main():
    config = load_config(sys.argv[1])
    monitoring = os.path.join(config["source"], "monitoring")
    groups = []
    for rules in ("mil_board.rules.yml", "mil_board.global.rules.yml"):
        with open(os.path.join(monitoring, rules)) as file:
            groups += yaml.safe_load(file)["groups"]
    intervals = {group["name"]: group.get("interval") for group in groups}
    if intervals != INTERVALS:
        fail(f"the rule groups' intervals are {intervals}, monitoring/README.md's {INTERVALS}")
    print("ok: every rule group's interval is the one monitoring/README.md states")
    evaluated = {rule["alert"]: group.get("interval") for group in groups for rule in group["rules"] if "alert" in rule}
    if evaluated != ALERT_INTERVALS:
        fail(f"the alerts are evaluated at {evaluated}, their tests assume {ALERT_INTERVALS}")
    print("ok: every alert is evaluated at the interval its tests assume")

    alerts = {rule["alert"]: rule for group in groups for rule in group["rules"] if "alert" in rule}
    with open(os.path.join(monitoring, "consoles", "mil_board_runbook.html")) as file:
        sections = re.findall(r'<section id="([^"]*)">', file.read())
    if sorted(sections) != sorted(SEVERITIES) or sorted(alerts) != sorted(SEVERITIES):
        fail(f"alerts {sorted(alerts)}, runbook sections {sections}, expected one of each of {sorted(SEVERITIES)}")
    for name, rule in alerts.items():
        if rule["labels"] != {"severity": SEVERITIES[name]} or rule["annotations"].get("runbook_url") != RUNBOOK + name:
            fail(f"{name}: labels {rule['labels']}, runbook_url {rule['annotations'].get('runbook_url')!r}")
    print(f"ok: the {len(alerts)} alerts carry their severity and point at their own runbook section")

    # The alert tables, the site's and the server above's, each row
    # "| `NAME` (SEVERITY) | fires when | what to do |".
    with open(os.path.join(monitoring, "README.md")) as file:
        text = file.read()
    rows = [row for table in text.split("\n| alert | fires when | what to do |\n")[1:]
            for row in re.findall(r"(?m)^\| `(\w+)` \((\w+)\) \|", table.split("\n\n", 1)[0])]
    documented = {name: rule["labels"].get("severity") for name, rule in alerts.items()}
    if len(rows) != len(dict(rows)) or dict(rows) != documented:
        fail(f"monitoring/README.md's alert tables have {rows}, the rules {sorted(documented.items())}: a row each")
    print(f"ok: monitoring/README.md's alert tables have a row for each of the {len(rows)} alerts, with its severity")

    with open(os.path.join(monitoring, "mil_board.dashboard.json")) as file:
        dashboard = json.load(file)
    variables = [v for v in dashboard["templating"]["list"] if v["type"] == "datasource"]
    if [(v["name"], v["query"]) for v in variables] != [("datasource", "prometheus")] or "id" in dashboard:
        fail(f"the dashboard's data source variables are {variables}, and it must carry no id to be provisioned")
    picks = {v["name"]: v for v in dashboard["templating"]["list"] if v["type"] == "query"}
    for name, query in VARIABLES.items():
        v = picks.get(name, {})
        if (v.get("query", {}).get("query"), v.get("includeAll"), v.get("allValue"), v.get("datasource")) != \
                (query, True, ".*", {"type": "prometheus", "uid": "${datasource}"}):
            fail(f"the dashboard's variable {name} is {v}, expected {query} with every value by default")
    if set(picks) != set(VARIABLES):
        fail(f"the dashboard's variables are {sorted(picks)}, expected {sorted(VARIABLES)}")
    source = {"type": "prometheus", "uid": "${datasource}"}
    exprs = []
    for panel in dashboard["panels"]:
        if panel["datasource"] != source or any(t["datasource"] != source for t in panel["targets"]):
            fail(f"panel {panel['title']!r} is not on the data source variable")
        for target in panel["targets"]:
            # Every selector of a board's series or a group's narrowed by
            # the variables its labels allow.
            picked = re.findall(r'(\w+)=~"\$(\w+)"', target["expr"])
            if any(label != variable for label, variable in picked) or not picked:
                fail(f"panel {panel['title']!r} picks by {picked}: {target['expr']}")
            exprs.append(re.sub(r"\{\}", "", re.sub(r',?\w+=~"\$\w+"', "", target["expr"]).replace("{,", "{")))
    with open(os.path.join(monitoring, "consoles", "mil_board.html")) as file:
        queries = re.findall(r'\bquery "([^"]*)"', file.read())
    if sorted(exprs) != sorted(queries) or len(set(exprs)) != len(exprs):
        fail(f"the dashboard's queries {sorted(exprs)} are not the console page's {sorted(queries)}, one for one")
    print(f"ok: the dashboard is provisionable, picks by {', '.join(VARIABLES)}, and its {len(exprs)} queries "
          "are the console page's")


if __name__ == "__main__":
    main()
