# SPDX-License-Identifier: MIT
"""Prometheus, Alertmanager and node exporters on 127.0.0.1, and what a
Prometheus server's HTTP API answers. PROMETHEUS, ALERTMANAGER and
NODE_EXPORTER name other programs to run in their place."""
import os

from rbv_support import http
from rbv_support.failure import fail
from rbv_support.needs import need
from rbv_support.processes import start


def program(variable, default, package):
    return need(os.environ.get(variable, default), package)


def start_prometheus(port, config, tsdb, *flags, log=None, **options):
    """A Prometheus server with CONFIG, its data in TSDB, listening on PORT."""
    return start([program("PROMETHEUS", "prometheus", "prometheus"), f"--config.file={config}",
                  f"--storage.tsdb.path={tsdb}", f"--web.listen-address=127.0.0.1:{port}", *flags], log, **options)


def start_alertmanager(port, config, storage, log=None, **options):
    """An Alertmanager with CONFIG, its data in STORAGE, listening on PORT, in
    no cluster."""
    return start([program("ALERTMANAGER", "prometheus-alertmanager", "prometheus-alertmanager"),
                  f"--config.file={config}", f"--storage.path={storage}", f"--web.listen-address=127.0.0.1:{port}",
                  "--cluster.listen-address="], log, **options)


def start_node_exporter(port, textfile_dir=None, collectors=(), defaults=False, log=None, **options):
    """A node exporter listening on PORT with its textfile collector, reading
    TEXTFILE_DIR, or none, as on a server without a board, and COLLECTORS;
    its default collectors too with DEFAULTS, as Debian's package runs it."""
    command = [program("NODE_EXPORTER", "prometheus-node-exporter", "prometheus-node-exporter"),
               f"--web.listen-address=127.0.0.1:{port}"]
    if not defaults:
        command += ["--collector.disable-defaults", "--collector.textfile"]
    command += [f"--collector.{name}" for name in collectors]
    if textfile_dir:
        command.append(f"--collector.textfile.directory={textfile_dir}")
    return start(command, log, **options)


def api(port, path, **params):
    """The data of the answer of a Prometheus server's API at PATH; a failure
    for an answer that is not a success."""
    document = http.get_json(http.url(port, path, **params))
    if document.get("status") != "success":
        fail(f"{path} {params}: {document}")
    return document["data"]


def query(port, expr):
    """The result of an instant query of EXPR."""
    return api(port, "/api/v1/query", query=expr)["result"]
