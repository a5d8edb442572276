# SPDX-License-Identifier: MIT
"""Shared by the Python checks: imported, never run."""
import importlib
import os
import random
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

# This build's test configuration, once load_config has read it.
SETTINGS = {}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def need(tool, package):
    """The path of TOOL on PATH, or a failure naming the package that brings it."""
    return shutil.which(tool) or fail(f"{tool} is needed for this check (apt-get install {package})")


def need_module(module, package):
    """The Python module MODULE, or a failure naming the package that brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        fail(f"the Python module {module} is needed for this check (apt-get install {package})")


def free_port():
    """A loopback port that nothing holds now, drawn at random below the kernel's
    range for the local ports of outgoing connections: a port the kernel handed
    out (bind to port 0) lies in that range, where any client connecting, as
    the scrapes of the suites that run side by side do, may take it before the
    server it was meant for binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low = int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(100 if low > 2048 else 0):
        port = random.randrange(max(1024, low // 2), low)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def readme_block(text, marker, language):
    """The text of the LANGUAGE block after TEXT's <!-- MARKER --> line, as
    the documents mark the blocks the checks run; or a failure naming it."""
    start = f"<!-- {marker} -->\n```{language}\n"
    if start not in text:
        fail(f"the README has no {language} block {marker}")
    return text.split(start, 1)[1].split("\n```", 1)[0] + "\n"


def load_config(path):
    """The build's settings, as the check scripts source them."""
    with open(path) as file:
        for line in file:
            key, equals, value = line.strip().partition("=")
            if equals and not key.startswith("#"):
                SETTINGS[key] = shlex.split(value)[0] if value else ""
    return SETTINGS


def start_node_exporter(port, textfile_dir=None, collectors=()):
    """A node exporter on loopback with only its textfile collector, reading
    TEXTFILE_DIR, or none, as on a server without a board, and COLLECTORS."""
    node_exporter = need(os.environ.get("NODE_EXPORTER", "prometheus-node-exporter"), "prometheus-node-exporter")
    command = [node_exporter, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
               "--collector.textfile"] + [f"--collector.{name}" for name in collectors]
    if textfile_dir:
        command.append(f"--collector.textfile.directory={textfile_dir}")
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(processes):
    """Ends each process started, by its PID: SIGTERM, then SIGKILL after 10 s."""
    for process in processes:
        if process.poll() is None:
            process.terminate()
    for process in processes:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def headless_browser(url, work, timeout=60):
    """The document a real browser (Debian's chromium, headless) makes of URL,
    as HTML. It runs in a session of its own, which is ended whole after it."""
    chromium = need("chromium", "chromium")
    command = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", f"--user-data-dir={tempfile.mkdtemp(dir=work)}"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    browser = subprocess.Popen(command + ["--dump-dom", url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        document, errors = browser.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # Its helpers are in its session, whose group is its PID: not yet
        # reaped, so the group is still its own.
        os.killpg(browser.pid, signal.SIGKILL)
        browser.communicate()
        document, errors = b"", b"no document within %d s" % timeout
    if browser.returncode != 0 or not document:
        fail(f"chromium on {url}: status {browser.returncode}: {errors.decode(errors='replace')[-2000:]}")
    return document.decode()
