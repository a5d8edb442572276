#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What of the virtual board can be checked without booting it: its scripts
parse, the kernel fragment is well formed and keeps the old ABI off, what
vboard/run reads from the tree (the README's exposures, the fleet rules'
MilBoardReportFailing) is where it looks for it, and its readers of texts
take from known texts exactly what they hold.

  check_vboard.py
"""
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402

VBOARD = os.path.join(HERE, "..", "..", "vboard")
sys.path.insert(0, VBOARD)
import checks  # noqa: E402

for script in ("guest/agent", "guest/rcS", "guest/customize", "checks/escape-tool", "checks/slow-tool"):
    result = subprocess.run(["sh", "-n", os.path.join(VBOARD, script)], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"vboard/{script} does not parse: {result.stderr}")
with open(os.path.join(VBOARD, "run")) as file:
    compile(file.read(), "vboard/run", "exec")
print("ok: the scripts parse")

with open(os.path.join(VBOARD, "kernel.config")) as file:
    lines = [line for line in file.read().splitlines() if line and not line.startswith("# SPDX")]
options = []
for line in lines:
    option = re.fullmatch(r"(CONFIG_\w+)=y|# (CONFIG_\w+) is not set|# [^C].*", line)
    if not option:
        fail(f"kernel.config: not an option or a comment: {line!r}")
    options += [name for name in option.groups() if name]
if len(options) != len(set(options)):
    fail(f"kernel.config sets an option twice: {sorted(o for o in options if options.count(o) > 1)}")
if "# CONFIG_OABI_COMPAT is not set" not in lines or "CONFIG_SECCOMP_FILTER=y" not in lines:
    fail("kernel.config must turn OABI_COMPAT off, which seccomp filters need")
print(f"ok: kernel.config: {len(options)} options, the old ABI off")

plain, tight = checks.readme_exposures()
if not plain or not tight:
    fail(f"README.md's exposures are not where vboard/run reads them: {plain}, {tight}")
with open(checks.RULES) as file:
    shipped = file.read()
fast, problem = checks.fast_rules(shipped)
if problem:
    fail(problem)
shipped_failing = checks.FAILING_EXPR.search(shipped).group(2)
fast_failing = checks.FAILING_EXPR.search(fast).group(2)
outside = re.sub(r"(?m)^ +interval: .*\n", "", shipped).replace(shipped_failing, "")
if (re.search(r"(?m)^ +interval:", fast) or "30m" in fast_failing or checks.FAILING_FOR not in fast_failing
        or fast.replace(fast_failing, "") != outside):
    fail("the rules for the virtual board's Prometheus are not the shipped ones at a short interval")
print(f"ok: README.md states exposures {plain} and {tight}; the rules' MilBoardReportFailing is cut short")

# The exposures as the board's check reads them, from known texts: each whole,
# never a part of a longer number, and only from the sentence or line meant.
ANALYZE_OUTPUT = """  NAME                          DESCRIPTION                                   EXPOSURE
\u2717 PrivateNetwork=               Service has access to the host's network            0.5
\u2717 DeviceAllow=                  Service has a device ACL with some special devices  0.1
\u2713 NoNewPrivileges=              Service processes cannot acquire new privileges

\u2192 Overall exposure level for read-board-versions-export.service: {} OK \U0001f642
"""
for output, expected in ((ANALYZE_OUTPUT.format("3.6"), "3.6"), (ANALYZE_OUTPUT.format("10.0"), "10.0"),
                         (ANALYZE_OUTPUT.format("1.5").replace(" OK \U0001f642", ""), "1.5"),
                         (ANALYZE_OUTPUT.format("3.65"), None), (ANALYZE_OUTPUT.format("3"), None),
                         ("\u2717 PrivateNetwork=  Service has access to the host's network  0.5\n", None)):
    got = checks.analyzed_exposure(output)
    if got != expected:
        fail(f"systemd-analyze's overall exposure read as {got!r}, expected {expected!r}, from:\n{output}")
SENTENCES = ("The service is hardened as far as it can be without knowing which device node\n"
             "and sockets the board library uses (`systemd-analyze security` exposure {}).\n"
             "For a board whose device node is known, the package ships a drop-in that\n"
             "closes the rest (exposure {}): devices other than the board's, the network,\n")
for text, expected in ((SENTENCES.format("3.6", "1.5"), ("3.6", "1.5")),
                       (SENTENCES.format("12.0", "0.4"), ("12.0", "0.4")),
                       (SENTENCES.format("3", "1.5"), (None, "1.5")), (SENTENCES.format("3.6", "1.55"), ("3.6", None)),
                       (SENTENCES.format("3.6", "1.5").replace("closes the rest", "closes some"), ("3.6", None))):
    got = checks.readme_exposures(text)
    if got != expected:
        fail(f"README.md's exposures read as {got}, expected {expected}, from:\n{text}")
if not all(re.fullmatch(r"\d+\.\d", value) for value in (plain, tight)):
    fail(f"README.md's exposures are not numbers with one decimal, as systemd-analyze prints them: {plain}, {tight}")
print("ok: the exposures of systemd-analyze's output and README.md's sentences are read whole")

# The remove check's judgement: the report kept is the same file with the same bytes.
KEPT = ("mil_board_report_success 1\n", "1234 1700000000")
for after, kept in ((KEPT, True), ((None, None), False), (("mil_board_report_success 0\n", KEPT[1]), False),
                    ((KEPT[0], "1235 1700000000"), False), ((KEPT[0], "1234 1700000900"), False)):
    if (checks.kept_problem(KEPT, after) is None) != kept:
        fail(f"a report {after} after dpkg -r of {KEPT} judged {'not ' if kept else ''}kept")
print("ok: the remove check takes a report as kept only when its file and bytes are the same")
