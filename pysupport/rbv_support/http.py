# SPDX-License-Identifier: MIT
"""HTTP to the servers a script runs on loopback."""
import http.server
import json
import threading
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


def serve_metrics(body_of):
    """A server on a free loopback port that answers each GET of a path with
    the metrics text (bytes) BODY_OF(path) gives, from threads of its own:
    (server, port). End it with server.shutdown() and server.server_close()."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = body_of(self.path)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; version=0.0.4")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]
