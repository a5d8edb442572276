#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The configurations of a site and of the server above in monitoring/README.md,
each a whole prometheus.yml that passes promtool check config as printed and
sends its alerts somewhere. Two sites and the server above them, on loopback
only. Each site is a real
Prometheus server with the shipped rules and the site configuration of
monitoring/README.md, scraping its own simulated boards through real node
exporters (the built exporter writes their textfiles); both sites name their
boards board-1:9100, board-2:9100, ... East: two boards of the default board
as tests/data holds it and one whose open fails; west: two boards of another
Board Software, with other serial numbers. Above them, two real servers with
the global rules and the fleet README's configuration: one gathers the sites by federation, the other receives them
by remote write. Through each upper server's HTTP API: the fleet-wide counts
are the sums of the sites' own, the ratios are the summed counts' quotients,
no board's own series arrives, the drift between east and west is pending
and names both sites, and no MilBoardSerialChanged arises for the shared
instance names; once west's board-2 stops, its missing report arrives with
its site, and east's board-2 does not hide it.

  check_sites.py BUILD/tests/test_config.sh
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_lib  # noqa: E402
from check_lib import load_config  # noqa: E402
from fleet_lib import run_exporter  # noqa: E402
from rbv_support import waiting  # noqa: E402
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need, need_module  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.processes import Started  # noqa: E402
from rbv_support.servers import api, query, start_node_exporter, start_prometheus  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

INTERVAL = "250ms"
DEADLINE = 30  # seconds for any one thing to be seen
SITE_RULES = "/usr/share/read-board-versions/prometheus/mil_board.rules.yml"
GLOBAL_RULES = "/usr/share/read-board-versions/prometheus/mil_board.global.rules.yml"
RAW = 'mil_board_report_success|mil_board_report_error_info|mil_board_version_info|mil_board_info'


def sites(software, serial):
    """Each site's boards by instance, with their scenarios: east, the default
    board (its Board Software SOFTWARE, serial number SERIAL), once more with
    another serial number, and one whose open fails; west, two boards of
    another Board Software and serial numbers of their own. And west's
    version."""
    other = next(version for version in ("25.0.0", "26.0.0") if version != software)
    # Serial numbers are 32 bits.
    east, west_1, west_2 = ((serial + step) % 2**32 for step in (1, 2, 3))
    return {
        "east": {"board-1:9100": b"",
                 "board-2:9100": f"serial {east}\n".encode(),
                 "board-3:9100": b"open.status 0x1002\n"},
        "west": {"board-1:9100": f"item.2.version {other}\nserial {west_1}\n".encode(),
                 "board-2:9100": f"item.2.version {other}\nserial {west_2}\n".encode()},
    }, other


def readme_block(text, marker):
    return yaml.safe_load(check_lib.readme_block(text, marker, "yaml"))


def check_whole(readme, source, work):
    """The configurations of monitoring/README.md, each a whole prometheus.yml
    as printed, with the rules where this tree has them: the site's, the
    site's with its remote write added (a key it does not have yet), the
    server above's, and the server above's without its scrape job, as by
    remote write."""
    rules = {SITE_RULES: os.path.join(source, "monitoring", "mil_board.rules.yml"),
             GLOBAL_RULES: os.path.join(source, "monitoring", "mil_board.global.rules.yml")}

    def text(marker):
        block = check_lib.readme_block(readme, marker, "yaml")
        for installed, here in rules.items():
            block = block.replace(installed, here)
        return block
    site, remote, above = text("site-prometheus-yml"), text("site-remote-write-yml"), text("global-prometheus-yml")
    shared = set(yaml.safe_load(site)) & set(yaml.safe_load(remote))
    if shared:
        fail(f"monitoring/README.md's remote write block adds {sorted(shared)}, which the site's prometheus.yml "
             "has already")
    without_scrapes = dict(yaml.safe_load(above))
    del without_scrapes["scrape_configs"]
    for name, whole in (("site", site), ("site-remote-write", site + remote), ("global", above),
                        ("global-remote-write", yaml.safe_dump(without_scrapes))):
        path = os.path.join(work, f"readme-{name}.yml")
        with open(path, "w") as file:
            file.write(whole)
        checked = subprocess.run([need("promtool", "prometheus"), "check", "config", path],
                                 capture_output=True, text=True, timeout=60)
        if checked.returncode != 0:
            fail(f"promtool check config on monitoring/README.md's {name} prometheus.yml: "
                 f"{checked.stdout}{checked.stderr}")
        if "alertmanagers" not in yaml.safe_load(whole).get("alerting", {}):
            fail(f"monitoring/README.md's {name} prometheus.yml sends its alerts nowhere")
    print("ok: monitoring/README.md's configurations are whole, pass promtool check config and send their alerts")


def values(result, *labels):
    return {tuple(s["metric"].get(label, "") for label in labels): s["value"][1] for s in result}


def started(servers, work, name, start, *arguments, **options):
    """A server started by START, its log in WORK, kept in SERVERS."""
    log = os.path.join(work, name + ".log")
    return servers.add(name, start(*arguments, log=log, **options), log)


def wait_for(servers, what, probe, shown=None):
    return waiting.wait_for(what, probe, DEADLINE, servers.check_alive, shown)


def fast(rules, work):
    """The rules with every group at the server's short interval."""
    path = os.path.join(work, os.path.basename(rules))
    with open(rules) as source, open(path, "w") as file:
        file.write(re.sub(r"(?m)^ +interval: .*\n", "", source.read()))
    return path


def write_config(path, config):
    with open(path, "w") as file:
        yaml.safe_dump(config, file)
    checked = subprocess.run([need("promtool", "prometheus"), "check", "config", path],
                             capture_output=True, text=True, timeout=60)
    if checked.returncode != 0:
        fail(f"promtool check config {os.path.basename(path)}: {checked.stdout}{checked.stderr}")


def main():
    config = load_config(sys.argv[1])
    source = config["source"]
    with open(os.path.join(source, "monitoring", "README.md")) as file:
        readme = file.read()
    site_block = readme_block(readme, "site-prometheus-yml")
    global_block = readme_block(readme, "global-prometheus-yml")
    remote_block = readme_block(readme, "site-remote-write-yml")
    if site_block["rule_files"] != [SITE_RULES] or global_block["rule_files"] != [GLOBAL_RULES]:
        fail(f"monitoring/README.md's configurations load {site_block['rule_files']} and {global_block['rule_files']}")
    if "site" not in site_block.get("global", {}).get("external_labels", {}):
        fail(f"monitoring/README.md's site configuration names no site in external_labels: {site_block}")
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("QEN_MIL_SIM_") and key != "LD_LIBRARY_PATH"}
    env["LD_LIBRARY_PATH"] = config["simulator_dir"]

    # The default board as its fixture holds it: item 2 is Board Software.
    with open(os.path.join(config["data_dir"], "default.report")) as file:
        lines = file.read().splitlines()
    items = [tuple(line.split(",", 1)) for line in lines[:-1]]
    software, serial = dict(items).get("Board Software"), int(lines[-1].split(",", 1)[1])
    if software is None:
        fail(f"tests/data/default.report has no Board Software line: {lines}")
    site_boards, other = sites(software, serial)

    with tempfile.TemporaryDirectory() as work:
        check_whole(readme, source, work)
        servers = Started()
        try:
            site_rules = fast(os.path.join(source, "monitoring", "mil_board.rules.yml"), work)
            global_rules = fast(os.path.join(source, "monitoring", "mil_board.global.rules.yml"), work)
            global_ports = {"federation": free_port(), "remote write": free_port()}
            site_ports, node_exporters = {}, {}
            for site, boards in site_boards.items():
                targets = []
                for instance, scenario in boards.items():
                    board = os.path.join(work, site, instance.split(":")[0])
                    os.makedirs(os.path.join(board, "textfile"))
                    _, report = run_exporter(config, env, board, scenario)
                    if not os.path.exists(report):
                        fail(f"the exporter wrote no report for {site}'s {instance}")
                    port = free_port()
                    node_exporters[site, instance] = started(
                        servers, work, f"node-exporter-{site}-{instance}", start_node_exporter, port,
                        os.path.join(board, "textfile"), collectors=("time",))
                    # Distinct loopback ports, the same instance names in both sites.
                    targets.append({"targets": [f"127.0.0.1:{port}"], "labels": {"__instance": instance}})
                # monitoring/README.md's site configuration, at this site, with its boards
                # on loopback and the short intervals, sending up by remote write.
                # Its alerts are check_ha.py's.
                site_config = json.loads(json.dumps(site_block))
                del site_config["alerting"]
                site_config["global"]["external_labels"]["site"] = site
                site_config["global"].update(scrape_interval=INTERVAL, evaluation_interval=INTERVAL)
                site_config["rule_files"] = [site_rules]
                job = site_config["scrape_configs"][0]
                job["static_configs"] = targets
                job["relabel_configs"] = [{"source_labels": ["__instance"], "target_label": "instance"}]
                site_config["remote_write"] = json.loads(json.dumps(remote_block["remote_write"]))
                site_config["remote_write"][0]["url"] = f"http://127.0.0.1:{global_ports['remote write']}/api/v1/write"
                site_config["remote_write"][0]["queue_config"] = {"batch_send_deadline": INTERVAL}
                path = os.path.join(work, f"prometheus-{site}.yml")
                write_config(path, site_config)
                site_ports[site] = free_port()
                started(servers, work, f"prometheus-{site}", start_prometheus, site_ports[site], path,
                        os.path.join(work, "tsdb-" + site))

            federation = json.loads(json.dumps(global_block))
            del federation["alerting"]
            federation["global"] = {"scrape_interval": INTERVAL, "evaluation_interval": INTERVAL}
            federation["rule_files"] = [global_rules]
            federation["scrape_configs"][0]["scrape_interval"] = INTERVAL
            federation["scrape_configs"][0]["static_configs"] = [
                {"targets": [f"127.0.0.1:{port}" for port in site_ports.values()]}]
            remote = {key: value for key, value in federation.items() if key != "scrape_configs"}
            for way, global_config, flags in (("federation", federation, []),
                                              ("remote write", remote, ["--web.enable-remote-write-receiver"])):
                name = way.replace(" ", "-")
                path = os.path.join(work, f"prometheus-global-{name}.yml")
                write_config(path, global_config)
                started(servers, work, f"prometheus-global-{name}", start_prometheus, global_ports[way], path,
                        os.path.join(work, "tsdb-" + name), *flags)
            print("ok: monitoring/README.md's site and global configurations pass promtool check config")

            # East's two good boards of the default firmware, west's two of the
            # other Board Software.
            want = {("mil_boards",) + pair: 4 for pair in items}
            want[("mil_boards", "Board Software", software)] = 2
            want[("mil_boards", "Board Software", other)] = 2

            # The sites' own answers, the oracle for the sums above them. The
            # counts are recorded in groups of their own beat: wait until
            # every site's show all its boards.
            def site_counts():
                summed = {}
                for site, port in site_ports.items():
                    if values(query(port, "mil_board:boards:count")) != {(): str(len(site_boards[site]))}:
                        return None
                    for key, value in values(query(port, "mil_board:boards:count_by_version"),
                                             "job", "item", "version").items():
                        summed[key] = summed.get(key, 0) + int(value)
                return summed if summed == want else None
            summed = wait_for(servers, "every site's recordings of all its boards", site_counts)
            serials = {site: values(query(port, 'mil_board_info{instance="board-1:9100"}'), "serial_number")
                       for site, port in site_ports.items()}
            if set(serials["east"]) & set(serials["west"]) or not serials["east"] or not serials["west"]:
                fail(f"board-1:9100 must carry other serial numbers in east and west: {serials}")
            print("ok: the sites record their boards, and board-1:9100 has a serial number of its own in each")

            # Its versions in the order of their names.
            drift = ("Board Software on the boards of mil_boards differs between sites: "
                     + "".join(f"{version} in 1 site(s): {site} (2 board(s)); "
                               for version, site in sorted([(software, "east"), (other, "west")]))
                     + "bring the sites to one version, or accept the mix.")
            for way, port in global_ports.items():
                def fleet():
                    by_version = values(query(port, "mil_board_fleet:boards:count_by_version"),
                                        "job", "item", "version")
                    seen = values(query(port, "mil_board_site:boards:count"), "site")
                    ratio = values(query(port, "mil_board_site:report_success:ratio"), "site")
                    total = query(port, "mil_board_fleet:report_success:ratio")
                    if ({key: int(value) for key, value in by_version.items()} != summed
                            or seen != {("east",): "3", ("west",): "2"} or len(ratio) != 2 or not total):
                        return None
                    return ratio, float(total[0]["value"][1]), values(query(port, "mil_board_fleet:boards:count"))
                ratio, total, fleet_seen = wait_for(servers, f"the fleet's counts, summed, by {way}", fleet)
                # East: 2 of its 3 boards succeeded, west 2 of 2; in all 4 of 5,
                # where the sites' ratios would average 5/6.
                if (abs(float(ratio[("east",)]) - 2 / 3) > 1e-9 or float(ratio[("west",)]) != 1
                        or abs(total - 4 / 5) > 1e-9 or fleet_seen != {(): "5"}):
                    fail(f"by {way}: site ratios {ratio}, total {total}, boards {fleet_seen}")
                raw = query(port, f'{{__name__=~"{RAW}|mil_board:(report|serial_number|report_age):.*"}}')
                if raw:
                    fail(f"by {way}, a board's own series arrived: {raw[:3]}")

                # Its description is written at each evaluation: wait for one
                # that has seen every board.
                def drifting():
                    alerts = api(port, "/api/v1/alerts")["alerts"]
                    return [(a["labels"]["item"], a["labels"]["job"], a["state"], a["annotations"]["description"])
                            for a in alerts if a["labels"]["alertname"] == "MilBoardFleetVersionDrift"]
                # A site's two counts are recorded in groups of their own, so
                # at the start one may arrive a minute before the other: an
                # item may then be pending for a window, never firing.
                def board_software_alone():
                    seen = drifting()
                    return ("Board Software", "mil_boards", "pending", drift) in seen and \
                        all(state == "pending" for item, _, state, _ in seen)
                wait_for(servers, f"MilBoardFleetVersionDrift by {way}, for Board Software alone",
                         board_software_alone, drifting)
                print(f"ok: by {way}, the fleet's counts are the sites' sums, the ratios the summed counts' "
                      "quotients, and the drift between east and west is pending, naming both")

            # The sites' alerts arrive with their site.
            def site_alerts(port):
                return values(query(port, '{__name__="ALERTS",alertname=~"MilBoard.*"}'),
                              "site", "alertname", "instance")

            servers.stop(node_exporters["west", "board-2:9100"])
            for way, port in global_ports.items():
                wait_for(servers, f"west's missing board-2 by {way}",
                         lambda: ("west", "MilBoardReportMissing", "board-2:9100") in site_alerts(port))
                wait_for(servers, f"west's one board left, by {way}",
                         lambda: values(query(port, "mil_board_site:boards:count"), "site")
                         == {("east",): "3", ("west",): "1"})
                missing = [key for key in site_alerts(port) if key[1] == "MilBoardReportMissing"]
                if missing != [("west", "MilBoardReportMissing", "board-2:9100")]:
                    fail(f"by {way}, the missing reports are {missing}")
            print("ok: west's missing board-2 arrives with its site, both ways, and east's board-2 does not hide it")

            # The alerts flow, and nothing took the instance names both sites
            # use for one board.
            time.sleep(1)
            for where, port in list(global_ports.items()) + list(site_ports.items()):
                changed = query(port, 'ALERTS{alertname="MilBoardSerialChanged"}')
                if changed:
                    fail(f"a false MilBoardSerialChanged at {where}: {changed}")
            print("ok: no MilBoardSerialChanged for the instance names both sites use")
        finally:
            # One by one, in the order they started: a site ends while the
            # server it writes to still receives, rather than retrying until
            # its flush deadline.
            servers.end(one_by_one=True)


if __name__ == "__main__":
    main()
