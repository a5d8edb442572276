# SPDX-License-Identifier: MIT
"""HTTP to the servers a script runs on loopback."""
import json
import urllib.parse
import urllib.request


def url(port, path, **params):
    """The URL of PATH on 127.0.0.1:PORT, with PARAMS as its query."""
    return f"http://127.0.0.1:{port}{path}" + ("?" + urllib.parse.urlencode(params) if params else "")


def get(address, timeout=10):
    """The body of a GET of ADDRESS, as text; an OSError if it cannot be had."""
    with urllib.request.urlopen(address, timeout=timeout) as response:
        return response.read().decode()


def get_json(address, timeout=10, body=None):
    """The JSON document ADDRESS answers, to a GET, or to a POST of BODY as JSON."""
    request = urllib.request.Request(address, method="GET" if body is None else "POST",
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return json.loads(response.read() or b"null")


def answers(address, timeout=2):
    """Whether ADDRESS answers 200 now."""
    with urllib.request.urlopen(address, timeout=timeout) as response:
        return response.status == 200
