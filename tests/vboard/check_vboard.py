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
import tempfile
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need, need_module  # noqa: E402

VBOARD = os.path.join(HERE, "..", "..", "vboard")
sys.path.insert(0, VBOARD)
import checks  # noqa: E402

yaml = need_module("yaml", "python3-yaml")

for script in ("guest/agent", "guest/rcS", "guest/cron", "guest/customize", "checks/escape-tool", "checks/slow-tool"):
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

# The fleet's board job: monitoring/README.md's, as printed, but for its targets.
README_BLOCK = """Some prose.

<!-- prometheus-yml -->
```yaml
rule_files:
  - /usr/share/read-board-versions/prometheus/mil_board.rules.yml
scrape_configs:
  - job_name: other
    static_configs:
      - targets: ['host:9100']
  - job_name: mil_boards
    params:
      collect[]: [textfile, time]
    metric_relabel_configs:
      - source_labels: [__name__]
        regex: 'mil_board_.*|node_time_seconds'
        action: keep
    static_configs:
      - targets: ['board-1:9100', 'board-2:9100']
        labels:
          mil_board: expected
          team: lab
```
"""
job, problem = checks.readme_board_job(README_BLOCK, "127.0.0.1:4242")
expected_job = {"job_name": "mil_boards", "params": {"collect[]": ["textfile", "time"]},
                "metric_relabel_configs": [{"source_labels": ["__name__"], "regex": "mil_board_.*|node_time_seconds",
                                            "action": "keep"}],
                "static_configs": [{"targets": ["127.0.0.1:4242"], "labels": {"mil_board": "expected", "team": "lab"}}]}
if problem or job != expected_job:
    fail(f"the board job taken from a known monitoring/README.md is {job} ({problem}), expected {expected_job}")
for broken in (README_BLOCK.replace("<!-- prometheus-yml -->", ""),
               README_BLOCK.replace("job_name: mil_boards", "job_name: x")):
    if checks.readme_board_job(broken, "127.0.0.1:4242")[1] is None:
        fail(f"a monitoring/README.md without the board job gave one:\n{broken}")
config = yaml.safe_load(checks.prometheus_config(expected_job, "/tmp/rules.yml"))
if config.get("scrape_configs") != [expected_job] or config.get("rule_files") != ["/tmp/rules.yml"] or \
        "alerting" in config:
    fail(f"the virtual board's prometheus.yml is not the board job with the rules: {config}")
with open(os.path.join(HERE, "..", "..", "monitoring", "README.md")) as file:
    readme_job, problem = checks.readme_board_job(file.read(), "127.0.0.1:4242")
if problem or readme_job["params"] != {"collect[]": ["textfile", "time"]} or \
        readme_job["metric_relabel_configs"][0]["regex"] != checks.README_KEEP:
    fail(f"monitoring/README.md's board job is not where the virtual board reads it, or not as it checks it: "
         f"{readme_job} ({problem})")
with tempfile.TemporaryDirectory() as work:
    with open(os.path.join(work, "rules.yml"), "w") as file:
        file.write(fast)
    with open(os.path.join(work, "prometheus.yml"), "w") as file:
        file.write(checks.prometheus_config(readme_job, os.path.join(work, "rules.yml")))
    checked = subprocess.run([need("promtool", "prometheus"), "check", "config", os.path.join(work, "prometheus.yml")],
                             capture_output=True, text=True, timeout=60)
    if checked.returncode != 0:
        fail(f"promtool check config on the virtual board's prometheus.yml: {checked.stdout}{checked.stderr}")
print("ok: the fleet scrapes the board with monitoring/README.md's board job, its targets the board alone, "
      "and promtool takes its prometheus.yml")

# The board's clock check's judgement, on a board whose clock runs 7200 s behind:
# the report written 40 s ago by it, scraped 3 s ago.
HOST_NOW = 1700010000.0
BOARD_NOW = HOST_NOW - 7200
NAMES = ["ALERTS", "mil_board:report_age:seconds", "mil_board_info", "mil_board_report_success",
         "node_textfile_mtime_seconds", "node_textfile_scrape_error", "node_time_seconds", "scrape_duration_seconds",
         "scrape_samples_post_metric_relabeling", "scrape_samples_scraped", "scrape_series_added", "up"]
FRESH = dict(names=NAMES, age=37.0, node_time=BOARD_NOW - 3, scraped_at=HOST_NOW - 3, board_now=BOARD_NOW,
             host_now=HOST_NOW, mtime=int(BOARD_NOW) - 40)
CLOCK_CASES = (
    ("a fresh report by the board's clock", {}, None),
    ("the age by this machine's clock (the fallback)", {"age": 7237.0}, "mil_board:report_age:seconds is 7237 s"),
    ("node_time_seconds not scraped", {"names": [n for n in NAMES if n != "node_time_seconds"],
                                       "node_time": None, "scraped_at": None}, "(node_time_seconds)"),
    ("node_time_seconds by this machine's clock", {"node_time": HOST_NOW - 3}, "node_time_seconds is"),
    ("the whole node exporter scraped", {"names": NAMES + ["go_goroutines", "node_cpu_seconds_total"]},
     "['go_goroutines', 'node_cpu_seconds_total']"),
    ("the board's clock not behind", {"board_now": HOST_NOW}, "not 7200 s"),
    ("an age a scrape too old", {"age": 10.0}, "is 10 s"),
    ("a stale report by the board's clock", {"age": 3637.0, "mtime": int(BOARD_NOW) - 3640}, "3637 s old"),
    ("a report as old as the rule allows", {"age": 3600.0, "mtime": int(BOARD_NOW) - 3601}, None),
)
for what, change, expected in CLOCK_CASES:
    got = checks.board_clock_problem(**dict(FRESH, **change))
    if (got is None) != (expected is None) or (expected and expected not in got):
        fail(f"{what}: the board's clock check said {got!r}, expected {expected!r}")
print(f"ok: the board's clock check tells {len(CLOCK_CASES)} views of the board's clock apart")

# BusyBox crond's crontab: the shipped entries but @reboot, which crashes it.
SHIPPED = "# comment\n\n*/15 * * * * umask 022 && run\n  # indented comment\n@reboot umask 022 && run\n"
if checks.busybox_crontab(SHIPPED) != "*/15 * * * * umask 022 && run\n":
    fail(f"BusyBox crond's crontab from a known crontab: {checks.busybox_crontab(SHIPPED)!r}")
with open(os.path.join(HERE, "..", "..", "cron", "read-board-versions-export.crontab")) as file:
    entries = checks.busybox_crontab(file.read()).splitlines()
if len(entries) != 1 or not entries[0].startswith("*/15 * * * * "):
    fail(f"BusyBox crond's crontab from the shipped one is not its 15-minute entry alone: {entries}")
# The one cron among the board's processes ("EXE ARGV..."): BusyBox crond alone.
BUSYBOX = "/usr/bin/busybox"
# A kernel thread has neither, a process that has ended no command line.
PROCESSES = (f"{BUSYBOX} init\n/usr/bin/dash /bin/sh /usr/local/sbin/vboard-agent /dev/ttyAMA1\n"
             "/usr/bin/dash sh -c for d in /proc/[0-9]*; do echo\n\n/usr/sbin/cron\n")
for listing, alone in ((PROCESSES + f"{BUSYBOX} /bin/busybox crond -f -l 5\n", True), (PROCESSES, False),
                       (PROCESSES + "/usr/sbin/cron /usr/sbin/cron -f\n", False),
                       (PROCESSES + f"{BUSYBOX} /bin/busybox crond -f\n/usr/sbin/cron /usr/sbin/cron -f\n", False),
                       (PROCESSES + f"{BUSYBOX} crond -f\n", True),
                       (PROCESSES + f"{BUSYBOX} crond -f\n/usr/sbin/cron /usr/sbin/cron\n", False)):
    if (checks.crond_problem(listing, BUSYBOX) is None) != alone:
        fail(f"BusyBox crond judged {'not ' if alone else ''}the board's one cron among:\n{listing}")
print("ok: BusyBox crond gets the shipped crontab but @reboot, and is told from Debian's cron")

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
