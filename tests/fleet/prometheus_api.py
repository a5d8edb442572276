# SPDX-License-Identifier: MIT
"""Shared by the fleet checks: a Prometheus server's HTTP API, waiting for what
it should come to show, the servers started and their short rules, and a
webhook receiver. Imported, never run."""
import json
import os
import re
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler

from check_lib import fail, need_module, stop


def get(port, path, **params):
    url = f"http://127.0.0.1:{port}{path}"
    if params:
        url += "?" + urllib.parse.urlencode(params)
    with urllib.request.urlopen(url, timeout=10) as response:
        document = json.load(response)
    if document.get("status") != "success":
        fail(f"{path} {params}: {document}")
    return document["data"]


def query(port, expr):
    return get(port, "/api/v1/query", query=expr)["result"]


def wait_for(what, probe, deadline, check_alive, shown=None):
    """PROBE's first true result within DEADLINE seconds, CHECK_ALIVE failing
    at once for a server that ended; or a failure naming WHAT, with what
    SHOWN gives."""
    end = time.monotonic() + deadline
    while True:
        check_alive()
        try:
            result = probe()
            if result:
                return result
        except OSError:
            pass
        if time.monotonic() > end:
            fail(f"{what}: not seen within {deadline:g} s" + (f"; last seen: {shown()}" if shown else ""))
        time.sleep(0.25)


class Servers:
    """Every process started here, each with its log, ended by its PID."""

    def __init__(self, work):
        self.work, self.processes = work, []

    def start(self, name, command):
        log = os.path.join(self.work, name + ".log")
        with open(log, "w") as file:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=file, stderr=subprocess.STDOUT)
        self.processes.append((name, process, log))
        return process

    def check_alive(self):
        for name, process, log in self.processes:
            if process.poll() is not None and not getattr(process, "stopped", False):
                with open(log) as file:
                    fail(f"{name} ended with status {process.returncode}:\n{file.read()[-2000:]}")

    def stop(self, process):
        process.stopped = True
        process.terminate()
        process.wait(timeout=10)

    def end(self):
        # One by one, in the order they started: a site ends while the server
        # it writes to still receives, rather than retrying until its flush
        # deadline.
        for _, process, _ in self.processes:
            stop([process])


def scaled_rules(text, scale):
    """The rules with every group at the global interval and every duration
    divided by SCALE, in milliseconds."""
    unit = {"ms": 1, "s": 1000, "m": 60000, "h": 3600000, "d": 86400000}

    def shorten(match):
        return f"{int(match.group(1)) * unit[match.group(2)] // scale}ms"
    text = re.sub(r"(?m)^ +interval: .*\n", "", text)
    return re.sub(r"(?<![\w.])(\d+)(ms|s|m|h|d)(?!\w)", shorten, text)


def fast_alertmanager(source, webhook):
    """The shipped Alertmanager configuration, sending to WEBHOOK, at once."""
    yaml = need_module("yaml", "python3-yaml")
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
