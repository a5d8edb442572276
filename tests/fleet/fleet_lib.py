# SPDX-License-Identifier: MIT
"""What the fleet's end-to-end checks share and no other check needs: the
shipped rules and Alertmanager routes made fast, and a webhook receiver that
keeps every notification. Imported, never run."""
import json
import re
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
