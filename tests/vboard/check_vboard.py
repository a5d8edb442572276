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
import tempfile
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from check_lib import fail  # noqa: E402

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

# The power cuts' kernel and their judgement of the report after a boot.
for option in ("CONFIG_FAT_FS", "CONFIG_VFAT_FS", "CONFIG_NLS_CODEPAGE_437", "CONFIG_NLS_ISO8859_1",
               "CONFIG_HW_RANDOM_VIRTIO"):
    if f"{option}=y" not in lines:
        fail(f"kernel.config must build in {option} for the power cuts' vfat partition and quick boots")
import power_cuts  # noqa: E402
whole = power_cuts.report_of(7)
if whole == power_cuts.report_of(8) or 'version="run7"' not in whole:
    fail(f"two runs' reports do not differ: {whole}")
# (report, last finished run, the run in progress or None): the kind.
for content, finished, in_progress, kind in (
        (whole, 7, None, "finished"),
        (whole, 7, 8, "finished"),
        (power_cuts.report_of(8), 7, 8, "in progress"),
        (power_cuts.report_of(8), 7, None, "another run's"),
        (power_cuts.report_of(9), 7, 8, "another run's"),
        (power_cuts.report_of(6), 7, 8, "lost"),
        (whole[:len(whole) // 2], 7, 8, "torn"),
        (whole.replace("run7", "run6")[:-1], 7, 8, "torn"),
        ("", 7, 8, "torn"),
        (None, 7, 8, "missing")):
    got, problem = power_cuts.judge(content, finished, in_progress)
    if got != kind or (problem is None) != (kind in ("finished", "in progress")):
        fail(f"a report {content!r:.60} after run {finished} finished, {in_progress} in progress: "
             f"judged {got} ({problem}), expected {kind}")
# The board's loop of runs, with a stand-in exporter that writes the
# scenario it was given: each run its own scenario and a line when it ends.
with tempfile.TemporaryDirectory() as scratch:
    stand_in = os.path.join(scratch, "exporter")
    with open(stand_in, "w") as file:
        file.write('#!/bin/sh\ncat "$QEN_MIL_SIM_SCENARIO" >>"%s/runs"\n[ "${2#--output=}" = "%s" ]\n'
                   % (scratch, checks.REPORT))
    os.chmod(stand_in, 0o755)
    command = power_cuts.runs_command(3, 5).replace("/usr/bin/read_board_versions_export", stand_in).replace(
        power_cuts.SCENARIO, os.path.join(scratch, "scenario"))
    if stand_in not in command:
        fail(f"the runs do not start /usr/bin/read_board_versions_export: {command}")
    output = subprocess.run(["sh", "-c", command], capture_output=True, check=True).stdout
    with open(os.path.join(scratch, "runs")) as file:
        scenarios = file.read()
    if power_cuts.finished_in(output.decode()) != {3: 0, 4: 0, 5: 0} or \
            scenarios != "item.2.version run3\nitem.2.version run4\nitem.2.version run5\n":
        fail(f"the runs 3 to 5 gave {output!r}, scenarios {scenarios!r}")
print("ok: the power cuts' kernel builds FAT in; each run has its own report, and a torn, older or missing "
      "report after a cut fails")
