#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The exporter's output as its real consumers read it: JSON through a strict
parser, Prometheus text scraped by a real node exporter's textfile collector.
Each scenario's expected content comes from the tool's own report, split at the
first comma and decoded with Python's UTF-8 decoder, which replaces each maximal
invalid subsequence with U+FFFD as Unicode recommends.

  check_export_consumers.py BUILD/tests/test_config.sh

It runs the binaries as the C++ tests do: this environment without the
simulator's variables, LD_LIBRARY_PATH naming the simulator, the scenario in a
scratch folder, and the scenarios they share from the tests' data folder.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from check_lib import SETTINGS, load_config  # noqa: E402
from rbv_support import http  # noqa: E402
from rbv_support.failure import fail  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402
from rbv_support.processes import Started  # noqa: E402
from rbv_support.servers import start_node_exporter  # noqa: E402
from rbv_support.waiting import wait_for  # noqa: E402

# Each class of invalid UTF-8, in names and versions alike.
INVALID_UTF8 = (b"item.2.name surrogate\xed\xa0\x80\n"
                b"item.2.version above\xf4\x90\x80\x80max\n"
                b"item.4.name overlong2\xc0\x80\n"
                b"item.4.version overlong3\xe0\x80\x80\n"
                b"item.5.name overlong4\xf0\x80\x80\x80\n"
                b"item.5.version high\xf5\xf8\xfe\xff\n"
                b"item.6.name lone\x80continuation\n"
                b"item.6.version cut\xe2\x82\n"
                b"item.13.name cut4\xf0\x9f\x98\n")
SCENARIOS = {
    "default board": b"",
    "failing item": b"item.5.status -1\n",
    "failing open": b"open.status 0x1002\n",
    "failing close": b"close.status 0x1001\n",
    "quotes, backslashes, commas, empty name, invalid UTF-8, twins": None,  # the shared data file
    "every class of invalid UTF-8": INVALID_UTF8,
}

# Stand-in tools for what the simulated board cannot say: the body of a shell
# script and what the tool itself reports.
FAKE_TOOLS = {
    "a failure message with line feeds": (
        "printf 'Board Software,1\\n'\nprintf 'first line\\nsecond line\\r\\nthird' >&2\nexit 255",
        ([("Board Software", "1")], None, "first line\nsecond line\r\nthird", 255)),
}


def run(words, env):
    return subprocess.run(words, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=int(SETTINGS["child_timeout"]))


def expected_report(tool_words, env):
    """What the tool itself says: (versions, serial or None, failure message or None)."""
    result = run(tool_words, env)
    lines = result.stdout.split(b"\n")[:-1]
    serial = None
    if lines and lines[-1].startswith(b"Serial Number,"):
        serial = int(lines.pop()[len(b"Serial Number,"):])
    versions = []
    for line in lines:
        name, _, value = line.partition(b",")
        versions.append((name.decode("utf-8", "replace"), value.decode("utf-8", "replace")))
    message = result.stderr.decode("utf-8", "replace") if result.returncode != 0 else None
    return versions, serial, message, result.returncode


def strict_json(data):
    def refuse(constant):
        raise ValueError("non-standard constant " + constant)
    text = data.decode("utf-8")  # strict: any invalid UTF-8 fails here
    if not text.endswith("}\n") or text.count("\n") != 1:
        raise ValueError("not one object on one line")
    return json.loads(text, parse_constant=refuse)


def check_json(name, exporter_words, env, expected):
    versions, serial, message, status = expected
    result = run(exporter_words + ["--format=json"], env)
    try:
        document = strict_json(result.stdout)
    except ValueError as error:
        fail(f"{name}: JSON does not parse strictly: {error}: {result.stdout!r}")
    got = [(entry["name"], entry["version"]) for entry in document["versions"]]
    if got != versions:
        fail(f"{name}: JSON versions {got!r}, expected {versions!r}")
    if document.get("serial_number") != serial:
        fail(f"{name}: JSON serial_number {document.get('serial_number')!r}, expected {serial!r}")
    if message is None:
        if "error" in document or result.returncode != 0:
            fail(f"{name}: a good report came out as {document!r}, exit {result.returncode}")
    elif document.get("error") != message or document.get("exit_status") != status or result.returncode != 1:
        fail(f"{name}: JSON failure {document!r}, exit {result.returncode}; expected {message!r}, {status}")


LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def unescape(value):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def series(text, metric):
    """The label sets and values of METRIC in a scrape."""
    found = []
    for line in text.split("\n"):
        if line.startswith(metric + "{") or line.startswith(metric + " "):
            labels_text, _, value = line.rpartition(" ")
            labels = {key: unescape(raw) for key, raw in LABEL.findall(labels_text)}
            found.append((labels, value))
    return found


def scrape(port):
    return http.get(http.url(port, "/metrics"))


def check_prometheus(name, exporter_words, env, expected, textfile_dir, port):
    versions, serial, message, _ = expected
    target = os.path.join(textfile_dir, "mil_board.prom")
    result = run(exporter_words + ["--format=prometheus", "--output=" + target], env)
    if result.returncode != (0 if message is None else 1):
        fail(f"{name}: exporter exit {result.returncode}: {result.stderr!r}")
    text = scrape(port)
    if series(text, "node_textfile_scrape_error") != [({}, "0")]:
        fail(f"{name}: the node exporter did not take the file:\n{text}")
    success = series(text, "mil_board_report_success")
    if success != [({}, "0" if message else "1")]:
        fail(f"{name}: mil_board_report_success is {success!r}")
    got = sorted((int(labels["position"]), labels["item"], labels["version"])
                 for labels, _ in series(text, "mil_board_version_info"))
    want = [(position, item, version) for position, (item, version) in enumerate(versions, 1)]
    if got != want:
        fail(f"{name}: scraped versions {got!r}, expected {want!r}")
    board = [labels.get("serial_number") for labels, _ in series(text, "mil_board_info")]
    if board != ([str(serial)] if serial is not None else []):
        fail(f"{name}: scraped serial {board!r}, expected {serial!r}")
    errors = [labels.get("message") for labels, _ in series(text, "mil_board_report_error_info")]
    if errors != ([message] if message else []):
        fail(f"{name}: scraped error {errors!r}, expected {message!r}")


def main():
    config = load_config(sys.argv[1])
    exporter, tool_for_exporter, tool = config["exporter"], config["tool_for_exporter"], config["tool"]
    simulator_dir = config["simulator_dir"]
    emulator = config["emulator"].split()
    with open(os.path.join(config["data_dir"], "awkward_texts.scenario"), "rb") as file:
        SCENARIOS["quotes, backslashes, commas, empty name, invalid UTF-8, twins"] = file.read()
    with tempfile.TemporaryDirectory() as work:
        textfile_dir = os.path.join(work, "textfile")
        os.mkdir(textfile_dir)
        port = free_port()
        started = Started()
        started.add("the node exporter", start_node_exporter(port, textfile_dir))
        try:
            wait_for("the node exporter serving /metrics", lambda: scrape(port), 10, started.check_alive, pause=0.1)
            for name, scenario in SCENARIOS.items():
                env = {key: value for key, value in os.environ.items()
                       if not key.startswith("QEN_MIL_SIM_") and key != "LD_LIBRARY_PATH"}
                env["LD_LIBRARY_PATH"] = simulator_dir
                if scenario:
                    path = os.path.join(work, "scenario")
                    with open(path, "wb") as file:
                        file.write(scenario)
                    env["QEN_MIL_SIM_SCENARIO"] = path
                expected = expected_report(emulator + [tool], env)
                exporter_words = emulator + [exporter, "--tool=" + tool_for_exporter]
                check_json(name, exporter_words, env, expected)
                check_prometheus(name, exporter_words, env, expected, textfile_dir, port)
                print(f"ok: {name}")
            for name, (body, expected) in FAKE_TOOLS.items():
                fake = os.path.join(work, "fake_tool")
                with open(fake, "w") as file:
                    file.write("#!/bin/sh\n" + body + "\n")
                os.chmod(fake, 0o755)
                exporter_words = emulator + [exporter, "--tool=" + fake]
                check_json(name, exporter_words, env, expected)
                check_prometheus(name, exporter_words, env, expected, textfile_dir, port)
                print(f"ok: {name}")
        finally:
            started.end()


if __name__ == "__main__":
    main()
