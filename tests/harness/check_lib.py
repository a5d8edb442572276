# SPDX-License-Identifier: MIT
"""What only the Python checks share (the build's test configuration, a real
browser); what the benchmarks and the virtual board share with them is in
pysupport/rbv_support. Imported, never run."""
import os
import shlex
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need  # noqa: E402

# This build's test configuration, once load_config has read it.
SETTINGS = {}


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
