# SPDX-License-Identifier: MIT
"""Shared by the Python checks: imported, never run."""
import os
import shlex
import shutil
import socket
import subprocess
import sys

# This build's test configuration, once load_config has read it.
SETTINGS = {}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def need(tool, package):
    """The path of TOOL on PATH, or a failure naming the package that brings it."""
    return shutil.which(tool) or fail(f"{tool} is needed for this check (apt-get install {package})")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def load_config(path):
    """The build's settings, as the check scripts source them."""
    with open(path) as file:
        for line in file:
            key, equals, value = line.strip().partition("=")
            if equals and not key.startswith("#"):
                SETTINGS[key] = shlex.split(value)[0] if value else ""
    return SETTINGS


def start_node_exporter(port, textfile_dir=None):
    """A node exporter on loopback with only its textfile collector: reading
    TEXTFILE_DIR, or none, as on a server without a board."""
    node_exporter = need(os.environ.get("NODE_EXPORTER", "prometheus-node-exporter"), "prometheus-node-exporter")
    command = [node_exporter, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
               "--collector.textfile"]
    if textfile_dir:
        command.append(f"--collector.textfile.directory={textfile_dir}")
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
