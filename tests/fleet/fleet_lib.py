# SPDX-License-Identifier: MIT
"""What the fleet's end-to-end checks share and no other check needs: a
board's report written by the built exporter, the shipped rules and
Alertmanager routes made fast, a webhook receiver that keeps every
notification, and the tables of a page. Imported, never run."""
import html.parser
import json
import os
import re
import subprocess
import threading
from http.server import BaseHTTPRequestHandler

from rbv_support.needs import need_module


def scaled_rules(text, scale):
    """The rules with every group at the global interval and every duration
    divided by SCALE, in milliseconds."""
    unit = {"ms": 1, "s": 1000, "m": 60000, "h": 3600000, "d": 86400000}

    def shorten(match):
        return f"{int(match.group(1)) * unit[match.group(2)] // scale}ms"
    text = re.sub(r"(?m)^ +interval: .*\n", "", text)
    return re.sub(r"(?<![\w.])(\d+)(ms|s|m|h|d)(?!\w)", shorten, text)


def fast_alertmanager(source, webhook, group_wait="2s"):
    """The shipped Alertmanager configuration, sending to WEBHOOK, at once:
    a new group after GROUP_WAIT, longer than the rules' evaluation interval,
    so that alerts of one group that fire an evaluation apart go together."""
    yaml = need_module("yaml", "python3-yaml")
    with open(source) as file:
        config = yaml.safe_load(file)

    def shorten(route):
        for key, value in (("group_wait", group_wait), ("group_interval", "1s"), ("repeat_interval", "1h")):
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


def run_exporter(config, env, board, scenario):
    """The built exporter writing BOARD/textfile/mil_board.prom against the
    simulator, with SCENARIO (bytes, or none for the default board) in
    BOARD: (its run, the report's path)."""
    board_env = dict(env)
    if scenario:
        with open(os.path.join(board, "scenario"), "wb") as file:
            file.write(scenario)
        board_env["QEN_MIL_SIM_SCENARIO"] = os.path.join(board, "scenario")
    output = os.path.join(board, "textfile", "mil_board.prom")
    run = subprocess.run(config["emulator"].split() + [
        config["exporter"], "--format=prometheus", "--tool=" + config["tool_for_exporter"], "--output=" + output],
        env=board_env, stdin=subprocess.DEVNULL, capture_output=True, timeout=int(config["child_timeout"]))
    return run, output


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
