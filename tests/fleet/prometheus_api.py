# SPDX-License-Identifier: MIT
"""Shared by the fleet checks: a Prometheus server's HTTP API, and waiting for
what it should come to show. Imported, never run."""
import json
import time
import urllib.parse
import urllib.request

from check_lib import fail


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
