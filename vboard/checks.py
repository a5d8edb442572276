# SPDX-License-Identifier: MIT
"""The checks on the booted board. Each prints one line, "ok: WHAT" or
"FAIL: WHAT: why", and counts its failure in FAILED."""
import base64
import os
import re
import subprocess
import time

from board import end, guest, keep, note, value
from build import SOURCE
from rbv_support import http, waiting
from rbv_support.needs import need_module
from rbv_support.ports import free_port
from rbv_support.servers import start_prometheus

FAILED = []
TIMER = "read-board-versions-export.timer"
SERVICE = "read-board-versions-export.service"
PACKAGE = "read-board-versions"
REPORT = "/var/lib/prometheus/node-exporter/mil_board.prom"
PAYLOAD = "/mnt/vboard"
DROP_INS = f"/etc/systemd/system/{SERVICE}.d"
EXAMPLES = "/usr/share/doc/read-board-versions/examples"
EXPORTER = "/usr/bin/read_board_versions_export --format=prometheus --output=" + REPORT
DATA = os.path.join(SOURCE, "tests", "data")
RULES = os.path.join(SOURCE, "monitoring", "mil_board.rules.yml")
FAILING_FOR = "20s"
MONITORING_README = os.path.join(SOURCE, "monitoring", "README.md")
BOARD_JOB_MARK = "<!-- prometheus-yml -->\n```yaml\n"
# What monitoring/README.md's board job keeps, and what Prometheus adds to every
# target's series whatever a relabelling keeps.
README_KEEP = r"mil_board_.*|node_textfile_.*|node_time_seconds"
SCRAPE_SERIES = {"up", "scrape_duration_seconds", "scrape_samples_scraped", "scrape_samples_post_metric_relabeling",
                 "scrape_series_added"}
# The board's clock under systemd, behind this machine's by more than the age
# at which a report is stale, so that only the board's clock keeps it fresh.
BOARD_CLOCK_BEHIND = 7200
STALE_AFTER = 3600
# The lines of MilBoardReportFailing's expression, folded YAML.
FAILING_EXPR = re.compile(r"(- alert: MilBoardReportFailing\n +expr: >-\n)((?: {10,}\S.*\n)+)")


def check(what, problem, detail=""):
    if problem:
        FAILED.append(what)
        print(f"FAIL: {what}: {problem}", flush=True)
    else:
        print(f"ok: {what}{detail}", flush=True)


def fixture(name):
    with open(os.path.join(DATA, name)) as file:
        return file.read()


def state(board, command):
    """What a systemctl query prints, whatever its exit status."""
    return (guest(board, command)[1] or "").strip()


def show(board, unit, *properties):
    output = state(board, f"systemctl show {unit} " + " ".join(f"-p {p}" for p in properties))
    return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)


def until(seconds, probe, pause=2):
    """PROBE's first true result within SECONDS, looking every PAUSE s; else its last."""
    return waiting.until(seconds, probe, pause)


def report(board):
    status, output = guest(board, f"cat {REPORT}")
    return output if status == 0 else None


def dpkg(board, action, what):
    """dpkg on the board: None, or why it failed; the seconds it took are noted."""
    began = time.monotonic()
    status, output = guest(board, f"dpkg {action} {what} 2>&1", 600)
    note(f"dpkg {action} {what}: {time.monotonic() - began:.0f} s")
    return None if status == 0 else f"dpkg {action} {what}: {status}: {output.strip()}"


def drop_in(board, name, text):
    """A drop-in for the service, or its removal with TEXT None; systemd reloaded."""
    path = f"{DROP_INS}/{name}.conf"
    if text is None:
        command = f"rm -f {path} && systemctl daemon-reload"
    else:
        # The channel takes one line a command.
        encoded = base64.b64encode(text.encode()).decode()
        command = f"mkdir -p {DROP_INS} && echo {encoded} | base64 -d >{path} && systemctl daemon-reload"
    status, output = guest(board, command)
    return None if status == 0 else f"drop-in {name}: {output.strip()}"


def report_and_time(board):
    """The report's bytes and its inode and modification time, or (None, None)."""
    return report(board), value(board, f"stat -c '%i %Y' {REPORT}")


def kept_problem(before, after):
    """None when the report after is the one before, the same bytes in the same
    file; or how it changed."""
    if after[0] is None:
        return f"{REPORT} is gone"
    if after != before:
        return (f"{REPORT} was rewritten (inode and time {before[1]}, now {after[1]}):\n"
                f"{before[0]}\nnow:\n{after[0]}")
    return None


def units_are(board, enabled, active):
    got = (state(board, f"systemctl is-enabled {TIMER}"), state(board, f"systemctl is-active {TIMER}"))
    return None if got == (enabled, active) else f"the timer is {got[0]} and {got[1]}, expected {enabled} and {active}"


def installed_version(board):
    return state(board, f"dpkg-query -W -f '${{Version}}' {PACKAGE}")


# The package's life under the board's systemd.

def package_life(board, debs):
    versions = list(debs)
    problem = dpkg(board, "-i", f"{PAYLOAD}/{os.path.basename(debs[versions[0]])}") or units_are(
        board, "enabled", "active")
    check("install: dpkg -i enables and starts the timer", problem)

    def ran():
        service = show(board, SERVICE, "ActiveState", "Result", "ExecMainStatus", "ExecMainExitTimestampMonotonic")
        return service if service.get("ExecMainExitTimestampMonotonic", "0") != "0" and \
            service.get("ActiveState") != "activating" else None
    service = until(180, ran)
    trigger = show(board, TIMER, "LastTriggerUSecMonotonic").get("LastTriggerUSecMonotonic", "0")
    if not service:
        problem = "the service did not run within 180 s of the install"
    elif trigger in ("0", ""):
        problem = "the service ran, but not from its timer"
    elif (service["Result"], service["ExecMainStatus"]) != ("success", "0"):
        problem = f"the service ended with {service['Result']}, status {service['ExecMainStatus']}"
    elif report(board) != fixture("default.prom"):
        problem = f"{REPORT} is not the default board's report:\n{report(board)}"
    else:
        problem = None
    check("first run: the timer starts the service, which writes the default board's report", problem)
    return versions


def upgrades(board, debs, versions):
    before = show(board, TIMER, "ActiveEnterTimestampMonotonic")["ActiveEnterTimestampMonotonic"]
    problem = dpkg(board, "-i", f"{PAYLOAD}/{os.path.basename(debs[versions[1]])}") or units_are(
        board, "enabled", "active")
    after = show(board, TIMER, "ActiveEnterTimestampMonotonic")["ActiveEnterTimestampMonotonic"]
    if not problem and installed_version(board) != versions[1]:
        problem = f"version {installed_version(board)} after the upgrade to {versions[1]}"
    if not problem and int(after) <= int(before):
        problem = f"the timer was not restarted (active since {before} µs, still)"
    check(f"upgrade to {versions[1]}: the timer is restarted, still enabled", problem)

    problem = None if guest(board, f"systemctl disable --now {TIMER}")[0] == 0 else "systemctl disable failed"
    problem = problem or dpkg(board, "-i", f"{PAYLOAD}/{os.path.basename(debs[versions[2]])}") or units_are(
        board, "disabled", "inactive")
    if not problem and installed_version(board) != versions[2]:
        problem = f"version {installed_version(board)} after the upgrade to {versions[2]}"
    check(f"upgrade to {versions[2]} after systemctl disable --now: the timer stays disabled and stopped", problem)


def removal(board, debs, versions):
    cgroup = f"/sys/fs/cgroup/system.slice/{SERVICE}/cgroup.procs"
    problem = None if guest(board, f"systemctl enable --now {TIMER}")[0] == 0 else "systemctl enable --now failed"
    problem = problem or drop_in(board, "vboard-slow", f"[Service]\nExecStart=\nExecStart={EXPORTER} "
                                 f"--tool={PAYLOAD}/slow-tool --timeout=600\n")
    if not problem:
        guest(board, f"systemctl start --no-block {SERVICE}")
        # The exporter and the stand-in tool it started.
        if not until(60, lambda: len(state(board, f"cat {cgroup}").split()) >= 2, 1):
            problem = "the slow run did not start"
    kept = None if problem else report_and_time(board)
    if not problem and kept[0] is None:
        problem = f"no report to keep before dpkg -r: {REPORT} is missing"
    problem = problem or dpkg(board, "-r", PACKAGE)
    if not problem:
        timer = show(board, TIMER, "ActiveState")["ActiveState"]
        service = show(board, SERVICE, "ActiveState")["ActiveState"]
        left = state(board, f"cat {cgroup} 2>/dev/null")
        if timer != "inactive" or service in ("active", "activating", "deactivating") or left:
            problem = f"after dpkg -r the timer is {timer}, the service {service}, processes left: {left or 'none'}"
        else:
            problem = kept_problem(kept, report_and_time(board))
    drop_in(board, "vboard-slow", None)
    check("remove: dpkg -r stops the timer and a run in progress, and keeps the report", problem)

    problem = dpkg(board, "-P", PACKAGE)
    if not problem:
        listed = state(board, "systemctl list-unit-files --no-legend 'read-board-versions-export.*'")
        loads = [show(board, unit, "LoadState")["LoadState"] for unit in (TIMER, SERVICE)]
        files = state(board, f"ls {REPORT} 2>/dev/null; find /etc /var/lib/systemd /usr /run/systemd "
                      "-name 'read-board-versions-export*' -print 2>/dev/null")
        status = state(board, f"dpkg-query -W -f '${{db:Status-Status}}' {PACKAGE} 2>/dev/null")
        if listed or loads != ["not-found", "not-found"] or files or status not in ("", "not-installed"):
            problem = (f"after dpkg -P: unit files {listed or 'none'}, load states {loads}, files left "
                       f"{files or 'none'}, package state {status or 'none'}")
    check("purge: dpkg -P leaves no unit, link, mask, state or report", problem)

    problem = dpkg(board, "-i", f"{PAYLOAD}/{os.path.basename(debs[versions[0]])}") or units_are(
        board, "enabled", "active")
    check("install after a purge: enabled and started again", problem)


# The unit as systemd enforces it.

def sandbox(board):
    problem = drop_in(board, "vboard-escape", f"[Service]\nExecStart=\nExecStart={EXPORTER} "
                      f"--tool={PAYLOAD}/escape-tool\n")
    places = {}
    if not problem:
        status = guest(board, f"systemctl start {SERVICE}")[0]
        places = dict(re.findall(r'item="([^"]*)",version="([^"]*)"', report(board) or ""))
        if status != 0 or not places:
            problem = f"the service with the stand-in tool failed ({status}): {state(board, f'systemctl status {SERVICE}')}"
    drop_in(board, "vboard-escape", None)
    if not problem:
        written = sorted(place for place, result in places.items() if result != "refused")
        leaked = state(board, "ls -d " + " ".join(f"{place}/vboard-escape" for place in places) + " 2>/dev/null")
        # The same tool outside the service writes everywhere: the sandbox
        # is what stopped it.
        control = dict(line.split(",", 1) for line in state(board, f"{PAYLOAD}/escape-tool").splitlines())
        guest(board, "rm -f " + " ".join(f"{place}/vboard-escape" for place in places))
        if written or leaked:
            problem = f"the service wrote to {written or leaked.split()}"
        elif sorted(place for place, result in control.items() if result == "written") != sorted(places):
            problem = f"outside the service the stand-in could not write everywhere either: {control}"
    check("sandbox: the service writes its report and nothing else", problem,
          f" (refused: {' '.join(sorted(places))})")


# systemd-analyze prints an exposure with one decimal, as README.md states it;
# each pattern takes the whole number up to what follows it, so that "3.6" is
# never read as 3.
README_PLAIN = re.compile(r"`systemd-analyze security` exposure (\d+\.\d)\)")
README_TIGHT = re.compile(r"drop-in that closes the rest \(exposure (\d+\.\d)\)")
ANALYZED = re.compile(r"Overall exposure level for \S+: (\d+\.\d)(?!\S)")


def readme_exposures(text=None):
    """The exposures README.md (or TEXT) states, without and with the drop-in, as
    written: ("3.6", "1.5"), None for one it does not state."""
    if text is None:
        with open(os.path.join(SOURCE, "README.md")) as file:
            text = file.read()
    text = " ".join(text.split())
    plain, tight = README_PLAIN.search(text), README_TIGHT.search(text)
    return plain and plain.group(1), tight and tight.group(1)


def analyzed_exposure(output):
    """The overall exposure in systemd-analyze security's OUTPUT, as printed, or None."""
    found = ANALYZED.search(output)
    return found.group(1) if found else None


def exposure(board):
    output = state(board, f"systemd-analyze security --no-pager {SERVICE}")
    return analyzed_exposure(output) or output[-300:]


def security(board):
    plain, tight = readme_exposures()
    got = exposure(board)
    check(f"systemd-analyze security on the board: exposure {plain}, as README.md states",
          None if plain and got == plain else f"exposure {got}, README.md states {plain}")
    board_node = "/dev/ttyAMA2"
    problem = None
    status, text = guest(board, f"sed 's|/dev/BOARD|{board_node}|' {EXAMPLES}/board-device.conf")
    problem = None if status == 0 else f"no drop-in example: {text}"
    problem = problem or drop_in(board, "board-device", text)
    if not problem:
        got = exposure(board)
        ran = guest(board, f"systemctl start {SERVICE}")[0]
        if got != tight:
            problem = f"exposure {got}, README.md states {tight}"
        elif ran != 0 or report(board) != fixture("default.prom"):
            problem = f"the service fails with the drop-in: {state(board, f'systemctl status {SERVICE}')}"
    drop_in(board, "board-device", None)
    check(f"with the board-device.conf drop-in: exposure {tight}, as README.md states, and the report written",
          problem)


def failing_board(board):
    """A board whose item fails, through a drop-in; left in place for the fleet."""
    problem = drop_in(board, "vboard-scenario",
                      f"[Service]\nEnvironment=QEN_MIL_SIM_SCENARIO={PAYLOAD}/item-fails.scenario\n")
    if not problem:
        guest(board, f"systemctl start {SERVICE}")
        unit = show(board, SERVICE, "ActiveState", "Result", "ExecMainStatus")
        message = fixture("item-fails.err")
        journal = state(board, f"journalctl -b -u {SERVICE} --no-pager -o cat")
        if (unit["ActiveState"], unit["Result"], unit["ExecMainStatus"]) != ("failed", "exit-code", "1"):
            problem = f"the unit is {unit}, expected failed with exit-code 1"
        elif message not in journal:
            problem = f"the journal lacks {message!r}:\n{journal[-500:]}"
        elif report(board) != fixture("item-fails.prom"):
            problem = f"{REPORT} is not the failing board's report:\n{report(board)}"
    check("a failing board: the unit fails with exit status 1, its message in the journal, the report written",
          problem)


# The fleet.

def prometheus(work, board_port):
    """A Prometheus with the shipped rules, every group at a short interval and
    MilBoardReportFailing's 30 minutes cut short, scraping the board with
    monitoring/README.md's board job."""
    with open(RULES) as file:
        text, problem = fast_rules(file.read())
    if problem:
        return None, None, problem
    fast = os.path.join(work, "rules.yml")
    with open(fast, "w") as file:
        file.write(text)
    with open(MONITORING_README) as file:
        job, problem = readme_board_job(file.read(), f"127.0.0.1:{board_port}")
    if problem:
        return None, None, problem
    port = free_port()
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as file:
        file.write(prometheus_config(job, fast))
    tsdb = os.path.join(work, "tsdb")
    subprocess.run(["rm", "-rf", tsdb], check=True)
    process = keep(start_prometheus(port, config, tsdb, log=os.path.join(work, "prometheus.log"), session=True))
    return process, port, None


def readme_board_job(text, target):
    """The board job of TEXT, monitoring/README.md, as printed but for its
    targets, which become TARGET alone with the labels they carry: (job, None)
    or (None, why)."""
    yaml = need_module("yaml", "python3-yaml")
    if BOARD_JOB_MARK not in text:
        return None, f"monitoring/README.md has no {BOARD_JOB_MARK.splitlines()[0]} block"
    config = yaml.safe_load(text.split(BOARD_JOB_MARK, 1)[1].split("```", 1)[0])
    jobs = [job for job in config.get("scrape_configs") or [] if job.get("job_name") == "mil_boards"]
    if len(jobs) != 1 or len(jobs[0].get("static_configs") or []) != 1:
        return None, "monitoring/README.md's prometheus.yml has not one job mil_boards with one group of targets"
    jobs[0]["static_configs"][0]["targets"] = [target]
    return jobs[0], None


def prometheus_config(job, rules):
    """The server's prometheus.yml: JOB, the RULES, short intervals, no Alertmanager."""
    yaml = need_module("yaml", "python3-yaml")
    return yaml.safe_dump({"global": {"scrape_interval": "5s", "scrape_timeout": "5s", "evaluation_interval": "2s"},
                           "rule_files": [rules], "scrape_configs": [job]}, sort_keys=False)


def fast_rules(text):
    """The rules with every group at the global interval, and MilBoardReportFailing
    judging FAILING_FOR instead of its 30 minutes: (rules, None) or (None, why)."""
    text = re.sub(r"(?m)^ +interval: .*\n", "", text)
    match = FAILING_EXPR.search(text)
    if not match or "30m" not in match.group(2):
        return None, "the rules' MilBoardReportFailing does not judge 30m"
    return text[:match.start(2)] + match.group(2).replace("30m", FAILING_FOR) + text[match.end(2):], None


def api(port, path, **params):
    """The data of a Prometheus answer, or None while the server cannot be reached."""
    try:
        return http.get_json(http.url(port, path, **params))["data"]
    except OSError:
        return None


def alerts(port, instance):
    data = api(port, "/api/v1/alerts") or {"alerts": []}
    return [a for a in data["alerts"] if a["labels"].get("instance") == instance]


def fleet_healthy(port, instance):
    def seen():
        result = (api(port, "/api/v1/query", query=f'mil_board_report_success{{instance="{instance}"}}') or
                  {"result": []})["result"]
        return result and result[0]["value"][1] == "1"
    # Until its first scrape, the expected board is missing.
    if not until(180, lambda: seen() and not alerts(port, instance)):
        return (f"Prometheus saw no successful report of {instance} without alerts within 180 s: "
                f"{alerts(port, instance)}")
    return None


def fleet_failing(port, instance, message):
    def firing():
        return [a for a in alerts(port, instance)
                if a["labels"]["alertname"] == "MilBoardReportFailing" and a["state"] == "firing"]
    raised = until(180, firing)
    if not raised:
        return f"no MilBoardReportFailing firing for {instance} within 180 s: {alerts(port, instance)}"
    if message not in raised[0]["annotations"]["description"]:
        return f"the alert does not carry the board's message: {raised[0]['annotations']}"
    return None


def query(port, expression):
    """The first sample's value of an instant query, a float, or None."""
    result = (api(port, "/api/v1/query", query=expression) or {"result": []})["result"]
    return float(result[0]["value"][1]) if result else None


def fleet_board_clock(port, instance, board):
    """The board job brings the board's clock, which judges the report's age:
    the board's clock runs BOARD_CLOCK_BEHIND s behind this machine's, so that
    the report it has just written is not stale by it, though it would be by
    the server's."""
    selector = f'instance="{instance}"'

    def scraped():
        names = (api(port, "/api/v1/label/__name__/values", **{"match[]": f"{{{selector}}}"}) or [])
        age = query(port, f"mil_board:report_age:seconds{{{selector}}}")
        return names if "node_time_seconds" in names and age is not None else None
    names = until(120, scraped, 2)
    if not names:
        return (f"Prometheus recorded no mil_board:report_age:seconds from the board's node_time_seconds "
                f"for {instance} within 120 s: it scraped {names}")
    # Both clocks read as close together as the queries allow.
    age = query(port, f"mil_board:report_age:seconds{{{selector}}}")
    node_time = query(port, f"node_time_seconds{{{selector}}}")
    scraped_at = query(port, f"timestamp(node_time_seconds{{{selector}}})")
    board_now, host_now = guest_clock(board), time.time()
    mtime = int(value(board, f"stat -c %Y {REPORT}") or 0)
    return board_clock_problem(names, age, node_time, scraped_at, board_now, host_now, mtime)


def board_clock_problem(names, age, node_time, scraped_at, board_now, host_now, mtime):
    """Why the server's view of a board does not follow the board's clock, or
    None: NAMES, the names of the board's series; AGE, the recorded report age;
    NODE_TIME, the board's node_time_seconds, scraped at SCRAPED_AT (this
    machine's clock); BOARD_NOW and HOST_NOW, the two clocks read just after;
    MTIME, the report's time on the board."""
    stray = sorted(name for name in names if name not in SCRAPE_SERIES and ":" not in name
                   and not name.startswith("ALERTS") and not re.fullmatch(README_KEEP, name))
    if stray:
        return f"the board job keeps series that monitoring/README.md's keeps drop: {stray}"
    if "node_time_seconds" not in names or None in (node_time, scraped_at, age):
        return f"the board's clock (node_time_seconds) or the report's age is not there: {names}"
    behind = host_now - board_now
    if abs(behind - BOARD_CLOCK_BEHIND) > 60:
        return f"the board's clock is {behind:.0f} s behind this machine's, not {BOARD_CLOCK_BEHIND} s"
    if abs(node_time - (scraped_at - behind)) > 10:
        return (f"node_time_seconds is {node_time:.0f}, not the board's clock at its scrape "
                f"({scraped_at - behind:.0f})")
    on_board, on_host = board_now - mtime, host_now - mtime
    if not on_board - 20 <= age <= on_board + 2:
        return (f"mil_board:report_age:seconds is {age:.0f} s, while by the board's clock the report is "
                f"{on_board:.0f} s old (by this machine's, {on_host:.0f} s)")
    if age > STALE_AFTER or on_host <= STALE_AFTER:
        return f"the report is {age:.0f} s old by the board's clock and {on_host:.0f} s by this machine's"
    return None


def scrape(port):
    """The board's node exporter, through the forward: its mil_board series."""
    try:
        text = http.get(http.url(port, "/metrics"), timeout=30)
    except OSError as error:
        return str(error)
    return series(text)


def series(text):
    """The samples of a Prometheus text, mil_board ones only, labels in order."""
    found = set()
    for line in text.splitlines():
        sample = re.fullmatch(r"(mil_board_\w+)(?:\{(.*)\})? (\S+)", line)
        if sample:
            labels = tuple(sorted(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', sample.group(2) or "")))
            found.add((sample.group(1), labels, sample.group(3)))
    return found


def end_prometheus(process):
    if process:
        end(process)


def memory(board, qemu_mb):
    meminfo = dict(line.split(":", 1) for line in state(board, "cat /proc/meminfo").splitlines() if ":" in line)
    total = int(meminfo["MemTotal"].split()[0]) // 1024
    available = int(meminfo["MemAvailable"].split()[0]) // 1024
    note(f"board memory: {total - available} MB of {total} MB in use, {available} MB available; "
         f"qemu holds {qemu_mb} MB on this machine")


def guest_clock(board):
    return int(value(board, "date +%s") or 0)


# A board without systemd: BusyBox as init, Debian's cron and the shipped crontab.

def busybox_init(board):
    pid1 = value(board, "readlink /proc/1/exe")
    return None if pid1 and pid1 == value(board, "readlink -f /bin/busybox") and state(board, "ls -d /run/systemd/system 2>/dev/null") == "" \
        else f"init is {pid1}, /run/systemd/system {state(board, 'ls -d /run/systemd/system 2>/dev/null') or 'absent'}"


def written_by_cron(board, after, before, seconds):
    """None once cron has written the default board's report, between the
    board's clock times AFTER and BEFORE; or why not."""
    mtime = until(seconds, lambda: value(board, f"stat -c %Y {REPORT} 2>/dev/null"), 2)
    if not mtime:
        return f"no report within {seconds} s"
    if not after <= int(mtime) < before:
        return f"the report was written at {mtime}, outside {after} to {before}"
    return None if report(board) == fixture("default.prom") else f"not the default board's report:\n{report(board)}"


def written_at_quarter(board, quarter, lead):
    """None when cron writes the report at QUARTER, which the board's clock
    must be at least LEAD seconds before; else what went wrong."""
    now = guest_clock(board)
    if now >= quarter - lead:
        return f"the board came up too late for the quarter hour ({quarter - now} s left)"
    return written_by_cron(board, quarter, quarter + 60, quarter - now + 90)


def cron_quarter(board, quarter):
    """The shipped crontab installed with crontab -u root, after cron started:
    only its 15-minute entry can write the report, at QUARTER."""
    problem = busybox_init(board)
    if not problem:
        status, output = guest(board, f"crontab -u root {EXAMPLES}/read-board-versions-export.crontab && "
                               f"rm -f {REPORT}")
        problem = None if status == 0 else f"crontab -u root: {output.strip()}"
    problem = problem or written_at_quarter(board, quarter, 10)
    check("BusyBox init and cron: the shipped crontab's 15-minute entry writes the report at the quarter hour",
          problem)


def cron_reboot(board, quarter):
    """After a reboot, before any quarter hour: the @reboot entry."""
    problem = busybox_init(board) or written_by_cron(board, guest_clock(board) - 120, quarter, 120)
    check("after a reboot: the crontab's @reboot entry writes the report", problem)


# BusyBox crond, as README.md has it: root's crontab in its folder, the
# 15-minute entry alone, the @reboot one left to the start-up scripts.

CRONTABS = "/var/spool/cron/crontabs"


def busybox_crontab(text):
    """The shipped crontab TEXT as BusyBox crond takes it: its entries but @reboot."""
    return "".join(line + "\n" for line in text.splitlines()
                   if line.strip() and not line.lstrip().startswith(("#", "@reboot")))


def crond_problem(listing, busybox):
    """None when the one cron among the processes of LISTING ("EXE ARGV...",
    a line each) is BusyBox crond, BUSYBOX run as crond; else which run."""
    crons = [words for words in (line.split() for line in listing.splitlines())
             if len(words) >= 2 and (os.path.basename(words[1]) in ("cron", "crond") or words[2:3] == ["crond"])]
    if [words[0] for words in crons] != [busybox]:
        return f"the board's cron processes are {[' '.join(words) for words in crons]}, not BusyBox crond alone"
    return None


def busybox_crond(board, quarter):
    """With the board's start-up scripts running BusyBox crond: the shipped
    crontab's entries but @reboot as root's crontab, written before QUARTER,
    which is when the report must be written."""
    listing = state(board, "for d in /proc/[0-9]*; do echo $(readlink $d/exe) $(tr '\\0' ' ' <$d/cmdline); done "
                    "2>/dev/null")
    problem = busybox_init(board) or crond_problem(listing, value(board, "readlink -f /bin/busybox"))
    if not problem:
        text = state(board, f"cat {EXAMPLES}/read-board-versions-export.crontab")
        encoded = base64.b64encode(busybox_crontab(text).encode()).decode()
        status, output = guest(board, f"mkdir -p {CRONTABS} && echo {encoded} | base64 -d >{CRONTABS}/root && "
                               f"rm -f {REPORT}")
        problem = None if status == 0 else f"{CRONTABS}/root: {output.strip()}"
    # crond reads a new crontab at the turn of a minute.
    problem = problem or written_at_quarter(board, quarter, 70)
    if problem:
        problem += "\ncrond's log:\n" + state(board, "tail -n 20 /run/vboard-crond.log 2>&1")
    check(f"BusyBox init and crond: the shipped crontab but @reboot as {CRONTABS}/root writes the report "
          "at the quarter hour", problem)
