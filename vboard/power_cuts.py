# SPDX-License-Identifier: MIT
"""Power cuts: the board's power cut (SIGKILL to qemu) at random moments
while the exporter writes one report after another, and some seconds after a
last run, while the kernel may still hold its writes; then a boot from the
same disk. After each boot the report must be the last finished run's, or
that of the run in progress at the cut, whole, and served by the node
exporter with node_textfile_scrape_error 0; the next run removes what a cut
run left of its temporary file. First with the report's folder on the root's
ext4, then on a vfat partition mounted over it.

Each run has a report of its own (the simulator's scenario names the run in
the first item's version), and the board says on the command channel when a
run has finished, so what reached the host before the cut is what finished.
"""
import base64
import os
import random
import re
import signal
import socket
import subprocess
import time

import board
import checks
from board import note, stop
from rbv_support import http

FOLDER = os.path.dirname(checks.REPORT)
SCENARIO = "/run/vboard-power-cut.scenario"
FINISHED = re.compile(rb"@@vboard-run (\d+) (\d+)@@")
LEFTOVER = re.compile(r"\.mil_board\.prom\..+")
UNUSED_CLUSTERS = re.compile(r"Reclaimed \d+ unused clusters? \(\d+ bytes\)\.")
DATA_DEVICE = "/dev/vdc"
# vfat keeps no modes: the mount's umask lets the node exporter read.
FSTAB = f"{DATA_DEVICE} {FOLDER} vfat umask=022 0 0"
# How long after a last run a cut may come: the kernel writes dirty data back
# after 30 s, and a file system may leave a finished report at risk that long.
AFTER_SECONDS = 35
DURING_SECONDS = 8


def report_of(run):
    """The report of run RUN: the default board's, its first version the run's."""
    default = checks.fixture("default.prom")
    return default.replace('version="24.3.1"', f'version="run{run}"', 1)


def runs_command(first, last=None):
    """The board's shell line that runs the exporter from run FIRST to LAST
    (without end if None), one line on the channel after each."""
    bound = f"[ $i -le {last} ]" if last is not None else "true"
    return (f"i={first}; while {bound}; do printf 'item.2.version run%s\\n' $i >{SCENARIO} && "
            f"QEN_MIL_SIM_SCENARIO={SCENARIO} /usr/bin/read_board_versions_export --format=prometheus "
            f"--output={checks.REPORT} >/dev/null 2>&1; echo \"@@vboard-run $i $?@@\"; i=$((i+1)); done")


def cut(vboard):
    """The power cut: SIGKILL to qemu, then what the board had sent on the
    channel before it; the runs that finished, {run: exit status}."""
    process = vboard["process"]
    os.kill(process.pid, signal.SIGKILL)
    process.wait()
    board.STARTED.remove(process)
    data = vboard["buffer"]
    vboard["socket"].settimeout(2)
    try:
        while True:
            chunk = vboard["socket"].recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, OSError):
        pass
    vboard["socket"].close()
    return {int(run): int(status) for run, status in FINISHED.findall(data)}


def come_up(kernel, disk, payload, work, port, name, data):
    vboard = board.boot(kernel, disk, payload, work, name, port, drives=[data])
    status, output = board.guest(vboard, "systemctl is-system-running --wait", 300)
    note(f"boot {name}: systemd {output.strip()} after {time.monotonic() - vboard['began']:.0f} s")
    ready = checks.until(120, lambda: checks.state(vboard, "systemctl is-active prometheus-node-exporter")
                         == "active", 2)
    if not ready:
        stop(f"{name}: the node exporter is not running after the boot: {output.strip()} (see {vboard['console']})")
    return vboard


def textfile_scrape(port):
    """node_textfile_scrape_error and the mil_board series the node exporter serves."""
    try:
        text = http.get(f"http://127.0.0.1:{port}/metrics?collect[]=textfile", timeout=60)
    except OSError as error:
        return None, str(error)
    error = re.search(r"(?m)^node_textfile_scrape_error (\S+)$", text)
    return error and error.group(1), checks.series(text)


def folder_state(vboard):
    """The report's bytes (None when missing) and the leftovers in its folder."""
    status, output = board.guest(vboard, f"base64 -w 0 {checks.REPORT}")
    content = base64.b64decode(output.strip()).decode(errors="replace") if status == 0 else None
    names = (checks.state(vboard, f"ls -A {FOLDER}") or "").split()
    return content, [name for name in names if LEFTOVER.fullmatch(name)]


def judge(content, finished, in_progress):
    """What the report after a boot is: (kind, problem or None)."""
    if content is None:
        return "missing", "no file"
    if content == report_of(finished):
        return "finished", None
    if in_progress is not None and content == report_of(in_progress):
        return "in progress", None
    other = re.search(r'version="run(\d+)"', content)
    if other and content == report_of(int(other.group(1))) and int(other.group(1)) < finished:
        return "lost", f"run {other.group(1)}'s, older than run {finished}, which finished"
    if other and content == report_of(int(other.group(1))):
        return "another run's", f"run {other.group(1)}'s, neither the last finished ({finished}) nor the one cut ({in_progress})"
    return "torn", f"{len(content)} bytes: {content[:200]!r}"


def fsck_findings(image):
    """What fsck.vfat -n finds on the partition but the dirty bit every cut leaves."""
    checked = subprocess.run(["fsck.vfat", "-n", image], capture_output=True, text=True)
    usual = re.compile(r"fsck\.fat .*|Dirty bit is set.*|.*removing dirty bit\.|Leaving filesystem unchanged\.|"
                       r".*: \d+ files, \d+/\d+ clusters|")
    return [line.strip() for line in (checked.stdout + checked.stderr).splitlines() if not usual.fullmatch(line.strip())]


def finished_in(output):
    return {int(run): int(status) for run, status in FINISHED.findall(output.encode())}


def one_file_system(kernel, disk, payload, work, port, data, what, cuts, run, rng):
    """CUTS power cuts with the report's folder on WHAT; RUN is the number of
    the last finished run. Returns (problems, tallies, the last finished run)."""
    problems = []
    tally = {"during": 0, "after": 0, "finished": 0, "in progress": 0, "runs": 0, "leftovers": 0, "fsck": 0,
             "unused clusters": 0}
    vboard = come_up(kernel, disk, payload, work, port, f"cuts-{what}", data)
    for number in range(1, cuts + 1):
        name = f"cut {number} on {what}"
        # The first run of each boot finishes before the cut, and takes away
        # what the last cut left of a temporary file.
        run += 1
        status, output = board.guest(vboard, runs_command(run, run), 120)
        _, left = folder_state(vboard)
        if status != 0 or f"@@vboard-run {run} 0@@" not in output:
            problems.append(f"{name}: run {run} failed: {output.strip()[-300:]}")
        if left:
            problems.append(f"{name}: after a run, the folder still holds {left}")
        tally["runs"] += 1
        first = run + 1
        if number % 2:
            # During runs: the cut comes while the exporter writes one report
            # after another.
            mode = "during"
            vboard["next"] += 1
            vboard["socket"].sendall(f"c{vboard['next']} {runs_command(first)}\n".encode())
            time.sleep(rng.uniform(0.5, DURING_SECONDS))
            finished = cut(vboard)
        else:
            # After runs: one to three runs, then the cut, some seconds later.
            mode = "after"
            count = rng.randint(1, 3)
            status, output = board.guest(vboard, runs_command(first, first + count - 1), 300)
            finished = finished_in(output)
            if status != 0 or len(finished) != count:
                problems.append(f"{name}: the runs failed: {output.strip()[-300:]}")
            time.sleep(rng.uniform(0, AFTER_SECONDS))
            finished.update(cut(vboard))
        tally[mode] += 1
        failed = {r: s for r, s in finished.items() if s != 0}
        if failed:
            problems.append(f"{name}: runs that exited with a failure: {failed}")
        if finished:
            run = max(finished)
        tally["runs"] += len(finished)
        # A run the cut stopped may have put its report in place already.
        in_progress = run + 1 if mode == "during" else None
        fsck = ""
        if what == "vfat":
            found = fsck_findings(data)
            # Clusters no file holds are space lost, not a report lost.
            tally["fsck"] += any(not UNUSED_CLUSTERS.fullmatch(line) for line in found)
            tally["unused clusters"] += any(UNUSED_CLUSTERS.fullmatch(line) for line in found)
            fsck = f"; fsck.vfat -n: {' / '.join(found) or 'nothing but the dirty bit'}"
        vboard = come_up(kernel, disk, payload, work, port, f"cuts-{what}-{number}", data)
        content, left = folder_state(vboard)
        kind, problem = judge(content, run, in_progress)
        if kind == "in progress":
            run = in_progress
        if problem is None:
            error, served = textfile_scrape(port)
            if error != "0" or served != checks.series(content):
                kind, problem = "not served", f"node_textfile_scrape_error {error}, series {served}"
        tally["leftovers"] += bool(left)
        if kind in tally:
            tally[kind] += 1
        note(f"{name} ({mode}, {len(finished)} runs finished in the boot): the report is {kind}"
             f"{' (' + problem + ')' if problem else ''}; leftovers: {' '.join(left) or 'none'}{fsck}")
        if problem:
            problems.append(f"{name} ({mode}): the report is {kind}: {problem}")
    # The last cut's leftovers go with the next run too.
    run += 1
    status, output = board.guest(vboard, runs_command(run, run), 120)
    _, left = folder_state(vboard)
    if status != 0 or left:
        problems.append(f"after the last cut on {what}: run {run}: {output.strip()[-300:]}, leftovers {left}")
    if not board.power_off(vboard, "systemctl poweroff"):
        stop(f"the board did not power off (see {vboard['console']})")
    return problems, tally, run


def check(kernel, disk, payload, work, port, debs, cuts, seed=None, file_systems=("ext4", "vfat")):
    """CUTS power cuts on each of FILE_SYSTEMS; one check line for each."""
    seed = seed if seed is not None else random.randrange(1 << 32)
    note(f"power cuts: seed {seed}")
    rng = random.Random(seed)
    data = os.path.join(work, "data-vfat.img")
    if os.path.exists(data):
        os.remove(data)
    board.run(["mkfs.vfat", "-C", "-n", "DATA", data, "65536"], os.path.join(work, "packages.log"), "mkfs.vfat")

    vboard = come_up(kernel, disk, payload, work, port, "power-cuts-setup", data)
    package = os.path.basename(debs[list(debs)[0]])
    status, output = board.guest(vboard, f"mount -o ro /dev/vdb {checks.PAYLOAD} && "
                                 f"install -m 644 {checks.PAYLOAD}/libqen_mil.so.24 /usr/lib/arm-linux-gnueabi/ && "
                                 f"ldconfig && dpkg -i {checks.PAYLOAD}/{package} >/dev/null && "
                                 f"systemctl disable --now {checks.TIMER} && sync", 600)
    if status != 0:
        stop(f"power cuts: the package did not install: {output.strip()}")
    # Run 0 is the report each file system starts from.
    run = 0
    board.guest(vboard, runs_command(run, run) + " && sync", 120)
    if not board.power_off(vboard, "systemctl poweroff"):
        stop(f"the board did not power off (see {vboard['console']})")

    for what in file_systems:
        if what == "vfat":
            vboard = come_up(kernel, disk, payload, work, port, "power-cuts-vfat", data)
            run += 1
            status, output = board.guest(vboard, f"echo '{FSTAB}' >>/etc/fstab && systemctl daemon-reload && "
                                         f"mount {FOLDER} && {runs_command(run, run)} && sync && "
                                         f"findmnt -n -o FSTYPE {FOLDER}", 120)
            if status != 0 or not output.strip().endswith("vfat"):
                stop(f"power cuts: the vfat partition is not over {FOLDER}: {output.strip()}")
            if not board.power_off(vboard, "systemctl poweroff"):
                stop(f"the board did not power off (see {vboard['console']})")
        began = time.monotonic()
        problems, tally, run = one_file_system(kernel, disk, payload, work, port, data, what, cuts, run, rng)
        note(f"power cuts on {what}: {time.monotonic() - began:.0f} s")
        checks.check(f"power cuts on {what}: {cuts} cuts ({tally['during']} during runs, {tally['after']} "
                     f"up to {AFTER_SECONDS} s after), {tally['runs']} runs finished; after each boot the "
                     "report was whole and served with node_textfile_scrape_error 0",
                     "; ".join(problems) if problems else None,
                     f": the last finished run's {tally['finished']} times, the cut run's "
                     f"{tally['in progress']} times; {tally['leftovers']} cuts left a temporary file, "
                     "each removed by the next run" +
                     (f"; fsck.vfat -n found files at fault after {tally['fsck']} cuts, clusters no file "
                      f"holds after {tally['unused clusters']}" if what == "vfat" else ""))
