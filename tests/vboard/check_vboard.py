#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What of the virtual board can be checked without booting it: its scripts
parse, the kernel fragment is well formed and keeps the old ABI off, and what
vboard/run reads from the tree (the README's exposures, the fleet rules'
MilBoardReportFailing) is where it looks for it.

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
