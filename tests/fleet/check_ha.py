#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""High availability end to end, on loopback only: two sites, each with two
real Prometheus servers alike (monitoring/README.md's site configuration, replica a
and b) scraping the same simulated boards through real node exporters; one
Alertmanager cluster of two real peers, started with monitoring/README.md's cluster
flags and sending to a webhook this script runs; and the server above the
sites twice, by federation and by remote write, with monitoring/README.md's
configurations. Both sites name their boards board-1:9100 and board-2:9100;
one board of each fails, east's board-2 and west's board-1. The site rules
run with their durations shortened 1200 times, the global ones and the servers
above's 5 minutes of a series' last value 160 times (a site silent for 5
minutes: 1.9 s).

Shown, in this order: both replicas of both sites arrive above, and the
fleet counts each site's boards once; each failing board's alert reaches the
webhook once, not once per replica or peer. Then one replica of east and one
Alertmanager peer stop: the counts above do not change. Then, at once, a
board of east goes missing, which is still notified, once, and both
replicas of west stop: both servers above name west in MilBoardSiteSilent,
notified once, and the
page for the server above, loaded by a headless chromium, shows the sites,
the silent one and the sites' alerts. At the end, no alert was notified
twice. The times each failure took to reach the webhook are printed.

  check_ha.py BUILD/tests/test_config.sh
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile
import threading
import time
from http.server import ThreadingHTTPServer

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_lib import headless_browser, load_config, readme_block  # noqa: E402
from fleet_lib import Tables, Webhook, fast_alertmanager, run_exporter, scaled_rules  # noqa: E402
from rbv_support import http, waiting  # noqa: E402
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need, need_module  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.processes import Started  # noqa: E402
from rbv_support.servers import api, query, start_node_exporter  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

FAILING = b"open.status 0x1002\n"
SITES = {"east": {"board-1:9100": b"", "board-2:9100": FAILING},
         "west": {"board-1:9100": FAILING, "board-2:9100": b""}}
REPLICAS = ("a", "b")
INTERVAL = "250ms"
SITE_SCALE, GLOBAL_SCALE = 1200, 160
# Seconds for any one thing to be seen: the longest, a site's silence,
# takes about 5 s.
DEADLINE = 20
SITE_RULES = "/usr/share/read-board-versions/prometheus/mil_board.rules.yml"
GLOBAL_RULES = "/usr/share/read-board-versions/prometheus/mil_board.global.rules.yml"
PEERS = ("alertmanager-1", "alertmanager-2")
# A new group of alerts waits this long: four evaluations.
GROUP_WAIT = "1s"


def firing():
    """Each firing alert notified, (alertname, site, instance), with the
    notifications that held it and the time the first arrived."""
    seen = {}
    with TimedWebhook.lock:
        received = list(TimedWebhook.received)
    for arrived, (path, body) in received:
        for alert in body["alerts"]:
            if alert["status"] == "firing":
                labels = alert["labels"]
                key = (labels["alertname"], labels.get("site"), labels.get("instance"))
                seen.setdefault(key, []).append((arrived, path, body["externalURL"]))
    return seen


class Servers(Started):
    """What the check started, each with its log in WORK under its name."""

    def __init__(self, work):
        super().__init__()
        self.work = work

    def start(self, name, command, log=None, **options):
        return super().start(name, command, log or os.path.join(self.work, name + ".log"), **options)


class TimedWebhook(Webhook):
    """The shared receiver, with each notification's time of arrival."""
    received = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with self.lock:
            self.received.append((time.monotonic(), (self.path, body)))
        self.send_response(200)
        self.end_headers()


def cluster_args(readme, ports):
    """The README's Alertmanager flags, as Debian's unit passes $ARGS from
    /etc/default/prometheus-alertmanager, on loopback ports."""
    block = readme_block(readme, "alertmanager-cluster", "ini")
    sourced = subprocess.run(["sh", "-c", '. "$1" && printf %s "$ARGS"', "sh", "/dev/stdin"], input=block,
                             capture_output=True, text=True, timeout=10)
    if sourced.returncode != 0:
        fail(f"monitoring/README.md's Alertmanager defaults do not source: {sourced.stderr}")
    args = shlex.split(sourced.stdout)
    listen = [arg for arg in args if arg.startswith("--cluster.listen-address=")]
    peers = [arg.split("=", 1)[1] for arg in args if arg.startswith("--cluster.peer=")]
    if len(listen) != 1 or sorted(peers) != sorted(f"{peer}:9094" for peer in PEERS):
        fail(f"monitoring/README.md's Alertmanager flags {args} must listen once and name each of {PEERS} on 9094")
    port = listen[0].rsplit(":", 1)[1]
    result = []
    for own in range(len(PEERS)):
        flags = []
        for arg in args:
            if arg in listen:
                arg = f"--cluster.listen-address=127.0.0.1:{ports[own]}"
            for index, peer in enumerate(PEERS):
                arg = arg.replace(f"{peer}:{port}", f"127.0.0.1:{ports[index]}")
            flags.append(arg)
        result.append(flags)
    return result


def main():
    config = load_config(sys.argv[1])
    prometheus = need(os.environ.get("PROMETHEUS", "prometheus"), "prometheus")
    alertmanager = need(os.environ.get("ALERTMANAGER", "prometheus-alertmanager"), "prometheus-alertmanager")
    source = config["source"]
    with open(os.path.join(source, "monitoring", "README.md")) as file:
        readme = file.read()
    blocks = {marker: yaml.safe_load(readme_block(readme, marker, "yaml"))
              for marker in ("site-prometheus-yml", "site-remote-write-yml", "global-prometheus-yml")}
    if blocks["site-prometheus-yml"]["rule_files"] != [SITE_RULES] or \
            blocks["global-prometheus-yml"]["rule_files"] != [GLOBAL_RULES]:
        fail("monitoring/README.md's site and global configurations load other rules")
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("QEN_MIL_SIM_") and key != "LD_LIBRARY_PATH"}
    env["LD_LIBRARY_PATH"] = config["simulator_dir"]

    webhook = ThreadingHTTPServer(("127.0.0.1", 0), TimedWebhook)
    threading.Thread(target=webhook.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as work:
        servers = Servers(work)
        try:
            run(config, readme, blocks, env, servers, prometheus, alertmanager, work,
                f"http://127.0.0.1:{webhook.server_port}")
        finally:
            # One by one, in the order they started: a site ends while the
            # server it writes to still receives, rather than retrying until
            # its flush deadline.
            servers.end(one_by_one=True)
            webhook.shutdown()
            webhook.server_close()


def run(config, readme, blocks, env, servers, prometheus, alertmanager, work, webhook):
    def wait_for(what, probe, shown=None):
        return waiting.wait_for(what, probe, DEADLINE, servers.check_alive, shown)

    def short(rules, scale):
        path = os.path.join(work, os.path.basename(rules))
        with open(os.path.join(config["source"], "monitoring", rules)) as file, open(path, "w") as out:
            out.write(scaled_rules(file.read(), scale))
        return path

    def write_config(name, document):
        path = os.path.join(work, name + ".yml")
        with open(path, "w") as file:
            yaml.safe_dump(document, file)
        return path

    site_rules = short("mil_board.rules.yml", SITE_SCALE)
    global_rules = short("mil_board.global.rules.yml", GLOBAL_SCALE)

    # The Alertmanager cluster, with monitoring/README.md's flags and gossip short
    # enough for a test.
    am_ports = [free_port() for _ in PEERS]
    cluster_ports = [free_port() for _ in PEERS]
    am_config = os.path.join(work, "alertmanager.yml")
    with open(am_config, "w") as file:
        file.write(fast_alertmanager(os.path.join(config["source"], "monitoring", "alertmanager.yml"), webhook, GROUP_WAIT))
    peers = []
    for index, flags in enumerate(cluster_args(readme, cluster_ports)):
        peers.append(servers.start(PEERS[index], [
            alertmanager, f"--config.file={am_config}", f"--storage.path={os.path.join(work, PEERS[index])}",
            f"--web.listen-address=127.0.0.1:{am_ports[index]}", "--cluster.gossip-interval=50ms",
            "--cluster.pushpull-interval=1s", "--cluster.peer-timeout=2s"] + flags))
    am_targets = [f"127.0.0.1:{port}" for port in am_ports]

    # The boards' node exporters' ports: the servers start first, as they
    # take their targets some seconds after they start.
    ports = {(site, instance): free_port() for site, boards in SITES.items() for instance in boards}
    targets = {site: [{"targets": [f"127.0.0.1:{ports[site, instance]}"], "labels": {"__instance": instance}}
                      for instance in boards] for site, boards in SITES.items()}
    # The servers above: by federation and by remote write.
    above = {"federation": free_port(), "remote write": free_port()}
    replica_ports = {(site, replica): free_port() for site in SITES for replica in REPLICAS}
    replicas = {}
    for (site, replica), port in replica_ports.items():
        document = json.loads(json.dumps(blocks["site-prometheus-yml"]))
        document["global"]["external_labels"].update(site=site, replica=replica)
        document["global"].update(scrape_interval=INTERVAL, evaluation_interval=INTERVAL)
        document["rule_files"] = [site_rules]
        document["alerting"]["alertmanagers"][0]["static_configs"] = [{"targets": am_targets}]
        job = document["scrape_configs"][0]
        job["static_configs"] = targets[site]
        job["relabel_configs"] = [{"source_labels": ["__instance"], "target_label": "instance"}]
        document.update(json.loads(json.dumps(blocks["site-remote-write-yml"])))
        document["remote_write"][0]["url"] = f"http://127.0.0.1:{above['remote write']}/api/v1/write"
        document["remote_write"][0]["queue_config"] = {"batch_send_deadline": INTERVAL}
        name = f"prometheus-{site}-{replica}"
        replicas[site, replica] = servers.start(name, [
            prometheus, f"--config.file={write_config(name, document)}",
            f"--storage.tsdb.path={os.path.join(work, 'tsdb-' + name)}", f"--web.listen-address=127.0.0.1:{port}"])
    for way, port in above.items():
        document = json.loads(json.dumps(blocks["global-prometheus-yml"]))
        document["global"] = {"scrape_interval": INTERVAL, "evaluation_interval": INTERVAL}
        document["rule_files"] = [global_rules]
        document["alerting"]["alertmanagers"][0]["static_configs"] = [{"targets": am_targets}]
        flags = []
        if way == "federation":
            document["scrape_configs"][0]["scrape_interval"] = INTERVAL
            document["scrape_configs"][0]["static_configs"] = [
                {"targets": [f"127.0.0.1:{port}" for port in replica_ports.values()]}]
        else:
            del document["scrape_configs"]
            flags = ["--web.enable-remote-write-receiver"]
        name = "prometheus-global-" + way.replace(" ", "-")
        consoles = os.path.join(config["source"], "monitoring", "consoles")
        servers.start(name, [
            prometheus, f"--config.file={write_config(name, document)}",
            f"--storage.tsdb.path={os.path.join(work, 'tsdb-' + name)}", f"--web.listen-address=127.0.0.1:{port}",
            f"--web.console.templates={consoles}", f"--web.console.libraries={consoles}",
            # Their 5 minutes of a series' last value, shortened as the rules are.
            f"--query.lookback-delta={300000 // GLOBAL_SCALE}ms"] + flags)

    # The boards, each behind its node exporter.
    exporters = {}
    for site, boards in SITES.items():
        for instance, scenario in boards.items():
            board = os.path.join(work, site, instance.split(":")[0])
            os.makedirs(os.path.join(board, "textfile"))
            _, report = run_exporter(config, env, board, scenario)
            if not os.path.exists(report):
                fail(f"the exporter wrote no report for {site}'s {instance}")
            process = start_node_exporter(ports[site, instance], os.path.dirname(report), collectors=("time",))
            servers.add(f"node exporter of {site}'s {instance}", process)
            exporters[site, instance] = process


    def cluster():
        status = [get_status(port) for port in am_ports]
        return all(s["cluster"]["status"] == "ready" and len(s["cluster"]["peers"]) == 2 for s in status)
    wait_for("an Alertmanager cluster of two peers", cluster)
    print("ok: the Alertmanager peers, started with monitoring/README.md's flags, form one cluster")

    def counts(port):
        return {s["metric"]["site"]: s["value"][1] for s in query(port, "mil_board_site:boards:count")}

    def gathered(port):
        return sorted((s["metric"]["site"], s["metric"]["replica"])
                      for s in query(port, "group by (site, replica) (mil_board:boards:count)"))
    every = sorted(replica_ports)
    for way, port in above.items():
        wait_for(f"both replicas of both sites, by {way}", lambda: gathered(port) == every, lambda: gathered(port))
        wait_for(f"each site's boards once, by {way}",
                 lambda: counts(port) == {"east": "2", "west": "2"}
                 and query(port, "mil_board_fleet:boards:count")[0]["value"][1] == "4"
                 and query(port, "mil_board_fleet:report_success:ratio")[0]["value"][1] == "0.5",
                 lambda: (counts(port), query(port, "mil_board_fleet:boards:count")))
    print("ok: both servers above gather both replicas of each site, and count each site's boards once")

    start = time.monotonic()
    failing = {("MilBoardReportFailing", "east", "board-2:9100"), ("MilBoardReportFailing", "west", "board-1:9100")}
    wait_for("each failing board's alert at the webhook", lambda: failing <= set(firing()), firing)
    print(f"ok: the failing boards' alerts arrived, {max(firing()[key][0][0] for key in failing) - start:.1f} s "
          "after the servers were up")
    # Each site's good board carries every item once.
    url = check_page(above["federation"], work, {
        "sites": [["east", "2", "50%"], ["west", "2", "50%"]], "silent": [],
        "alerts": [["east", "MilBoardReportFailing", "mil_boards", "board-2:9100"],
                   ["west", "MilBoardReportFailing", "mil_boards", "board-1:9100"]],
        "versions": [("east", "1"), ("west", "1")], "fleet": [["4", "50%"]]})
    print(f"ok: chromium shows each site, its versions and its alerts at {url}")

    # One replica of east stops, and the peer that sent the notifications.
    senders = {sent[0][2] for key, sent in firing().items()}
    sender = [index for index, port in enumerate(am_ports) if any(url.endswith(f":{port}") for url in senders)]
    if len(sender) != 1:
        fail(f"the notifications came from {senders}, not from one of the peers on {am_ports}")
    servers.stop(replicas["east", "a"])
    servers.stop(peers[sender[0]])
    stopped = time.monotonic()
    for way, port in above.items():
        wait_for(f"east's replica a out of what the server above holds, by {way}",
                 lambda: ("east", "a") not in gathered(port), lambda: gathered(port))
        if counts(port) != {"east": "2", "west": "2"} or \
                query(port, "mil_board_fleet:boards:count")[0]["value"][1] != "4":
            fail(f"by {way}, with one replica of east left, the counts are {counts(port)}")
    print("ok: with one replica of east and one Alertmanager peer stopped, the counts above do not change")

    # A board of east goes missing, and both replicas of west stop, at
    # once: east's replica b notifies the one, the servers above name the
    # other.
    servers.stop(exporters["east", "board-1:9100"])
    missing_from = time.monotonic()
    servers.stop(replicas["west", "a"])
    servers.stop(replicas["west", "b"])
    silent_from = time.monotonic()
    missing = ("MilBoardReportMissing", "east", "board-1:9100")
    wait_for("east's missing board-1 at the webhook", lambda: missing in firing(), firing)
    print(f"ok: east's missing board-1 arrived, {firing()[missing][0][0] - missing_from:.1f} s after its node "
          f"exporter stopped, {missing_from - stopped:.1f} s after the replica and the peer")

    def silent(port):
        return sorted(a["labels"].get("site") for a in api(port, "/api/v1/alerts")["alerts"]
                      if a["labels"]["alertname"] == "MilBoardSiteSilent" and a["state"] == "firing")
    for way, port in above.items():
        wait_for(f"MilBoardSiteSilent naming west, by {way}", lambda: silent(port) == ["west"], lambda: silent(port))
    named = time.monotonic() - silent_from
    quiet = ("MilBoardSiteSilent", "west", None)
    wait_for("MilBoardSiteSilent at the webhook", lambda: quiet in firing(), firing)
    print(f"ok: both servers above name west, {named:.1f} s after its replicas stopped; notified "
          f"{firing()[quiet][0][0] - silent_from:.1f} s after")

    check_page(above["federation"], work, {
        "sites": [["east", "1", "0%"]], "silent": [["west", "sends no counts"]],
        "alerts": [["east", "MilBoardReportFailing", "mil_boards", "board-2:9100"],
                   ["east", "MilBoardReportMissing", "mil_boards", "board-1:9100"]],
        "versions": [], "fleet": [["1", "0%"]]})
    print("ok: chromium shows the silent site, and the site left with its alerts")

    # Every firing alert notified once, by one peer, whichever replica or
    # server above sent it.
    for key, sent in sorted(firing().items(), key=str):
        print(f"notification: {key[0]} site={key[1]}" + (f" instance={key[2]}" if key[2] else "")
              + f" to {sent[0][1]} from {sent[0][2]}")
    twice = {key: sent for key, sent in firing().items() if len(sent) > 1}
    if twice or set(firing()) != failing | {missing, quiet}:
        fail(f"notified twice: {twice}; notified: {sorted(firing(), key=str)}")
    print("ok: each alert reached the webhook once")


def get_status(port):
    return http.get_json(http.url(port, "/api/v2/status"), timeout=5)


def check_page(port, work, want):
    """The page of the server above in chromium: its tables as WANT has them,
    but for the versions, (site, boards) of each row."""
    url = f"http://127.0.0.1:{port}/consoles/mil_board_sites.html"
    document = headless_browser(url, work)
    tables = Tables()
    tables.feed(document)
    page = {name: rows[1:] for name, rows in tables.tables.items()}
    page["versions"] = sorted({(row[0], row[4]) for row in page.get("versions", [])})
    if page != want:
        fail(f"the page of the server above at {url} shows {page}, expected {want}")
    return url


if __name__ == "__main__":
    main()
