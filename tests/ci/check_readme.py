#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every command block (```sh) of README.md, HACKING.md and
monitoring/README.md, in that order, from the top of the source tree, as a
reader would type it; a block that fails fails the run. No block may change
the machine outside the tree and the temporary folder: /usr/local, /etc and
/usr/lib/systemd are listed before and after (a block that installs packages
with apt-get changes them as its reader asks, so the listing is taken again
after it).

A block that does not run in its place in the main run says so on a line of
its own just before its fence (only other comment lines may stand between):

  <!-- ci: KIND — REASON -->

KIND is "skip" (cannot run here); "after-install" (runs in the main run right
after the install line, which a block above it in the documents needs);
"last" (needs what a later block or a lane makes: runs after all the others);
"beside LANE" (runs in lane LANE beside the main run, started once the install
line has run, so that CI's processors are not idle while one block waits or
works alone; a lane's blocks run one after another in their order, at a lower
priority, nice 10, than the main run, which is the longest chain of blocks
that wait on each other, and every lane is awaited before the "last" blocks);
"timed LANE" (the same, for a block that works for a set time rather than a
set amount, a fuzzer: at the normal priority, so that the lanes do not take
its processors); or "old-root" (needs a board's SDK: runs in a lane of that
name with the SDK's toolchain file replaced by one for an older root that
tests/ci/old_root.sh makes in build/old-root). A marker with another kind, no
reason, or no command block after it fails the check. Rewording prose or a
block's lines therefore never moves a block in CI.

  python3 tests/ci/check_readme.py [TREE]          (default: this source tree)
  python3 tests/ci/check_readme.py --list [TREE]   each block and its place, run nothing
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402
from rbv_support.processes import end_group  # noqa: E402

# A tree of the check's own test, or this one.
ARGS = sys.argv[1:]
LIST = ARGS[:1] == ["--list"]
ARGS = ARGS[1:] if LIST else ARGS
ROOT = os.path.abspath(ARGS[0]) if ARGS else \
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCUMENTS = ["README.md", "HACKING.md", "monitoring/README.md"]
WATCHED = ["/usr/local", "/etc", "/usr/lib/systemd"]
SDK_TOOLCHAIN = "/path/to/sdk/toolchainfile.cmake"
OLD_ROOT = "build/old-root"


MARKER = re.compile(r"<!-- ci: (?P<how>[a-z-]+)(?: (?P<lane>[a-z0-9-]+))? — (?P<reason>\S.*) -->")
LANED = ("beside", "timed")
KINDS = ("skip", "after-install", "last", "old-root") + LANED


def command_blocks(path):
    """(where, block, (how, lane)) of each command block of PATH, how and lane
    from the marker before it (None, None: in its place in the main run)."""
    blocks, block, marker = [], None, None
    name = os.path.relpath(path, ROOT)
    with open(path) as file:
        for number, line in enumerate(file, 1):
            line = line.rstrip("\n")
            if block is None and line.startswith("<!-- ci:"):
                found = MARKER.fullmatch(line)
                if marker:
                    fail(f"{name}:{marker[0]}: a CI marker without its command block")
                if not found or found["how"] not in KINDS or bool(found["lane"]) != (found["how"] in LANED):
                    fail(f"{name}:{number}: not a CI marker of a kind it knows ({', '.join(KINDS)}), "
                         f"with its reason: {line!r}")
                marker = (number, found["how"], found["lane"] or found["how"])
            elif block is None and line == "```sh":
                block = (number, [], marker[1:] if marker else (None, None))
                marker = None
            elif block is not None and line == "```":
                blocks.append((f"{name}:{block[0]}", "\n".join(block[1]), block[2]))
                block = None
            elif block is not None:
                block[1].append(line)
            elif marker and not (line.startswith("<!--") and line.endswith("-->")):
                fail(f"{name}:{marker[0]}: a CI marker without its command block")
    if block is not None:
        fail(f"{path}:{block[0]}: a command block without its end")
    if marker:
        fail(f"{name}:{marker[0]}: a CI marker without its command block")
    return blocks


# The lanes' running blocks, by lane, ended by their own process group if the
# run fails first, and the message of each lane that failed.
RUNNING = {}
FAILED = []
# What each block's ctest runs said, in the order the blocks ended: (where,
# passed, failed, skipped, total), so that the log shows what ran.
SUITES = []
CTEST_TOTALS = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)$", re.M)
CTEST_SKIPPED = re.compile(r"^\s*\d+ - .* \(Skipped\)$", re.M)


def ctest_counts(number, block, text):
    """The counts of each ctest run in a block's output, printed and kept
    under the block's place and its first words."""
    # A run's skipped tests are listed after its totals, before the next run's.
    runs = list(CTEST_TOTALS.finditer(text))
    for at, totals in enumerate(runs):
        end = runs[at + 1].start() if at + 1 < len(runs) else len(text)
        failed, total = int(totals.group(1)), int(totals.group(2))
        skipped = len(CTEST_SKIPPED.findall(text, totals.end(), end))
        SUITES.append((f"{number} ({' '.join(block.split()[:4])})", total - failed - skipped, failed, skipped, total))
        print(f"== block at {number}: ctest: {total - failed - skipped} passed, {failed} failed, "
              f"{skipped} skipped, of {total}", flush=True)


def start(number, block, output, lower):
    print(f"== block at {number}: {block.splitlines()[0]}", flush=True)
    env = {key: value for key, value in os.environ.items() if not key.startswith("QEN_MIL_SIM_")}
    command = ["bash", "-e", "-o", "pipefail", "-c", block]
    if lower:
        # Each block is a session of its own, which the kernel's autogroups
        # weigh alike whatever the processes' nice values, so the session's
        # own weight is lowered too.
        command = ["sh", "-c", 'echo 10 >/proc/self/autogroup 2>/dev/null; exec nice -n 10 "$@"', "sh"] + command
    return subprocess.Popen(command, cwd=ROOT, env=env,
                            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, start_new_session=True)


def run(number, block, lane=None, timed=False):
    """Runs BLOCK to its end; its failure's message, or None."""
    output = tempfile.TemporaryFile()
    started = time.monotonic()
    process = start(number, block, output, lower=lane is not None and not timed)
    if lane:
        RUNNING[lane] = process
    # wait4 gives the block's processor time, its own and its waited-for children's.
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    output.seek(0)
    text = output.read().decode("utf-8", "replace")
    output.close()
    if process.returncode != 0:
        print(text[-20000:], file=sys.stderr, flush=True)
        ctest_counts(number, block, text)
        return f"the block at {number} exits {process.returncode}:\n{block}"
    print("\n".join(text.splitlines()[-5:]), flush=True)
    ctest_counts(number, block, text)
    # Where CI's time goes.
    print(f"== block at {number}: {time.monotonic() - started:.0f} s, processor {usage.ru_utime + usage.ru_stime:.0f} s",
          flush=True)
    return None


def run_or_fail(number, block):
    message = run(number, block)
    if message:
        fail(message)
    if FAILED:
        fail(FAILED[0])


def run_lane(lane, blocks):
    for number, block, timed in blocks:
        message = run(number, block, lane, timed)
        if message:
            FAILED.append(f"lane {lane}: {message}")
            return


def listing():
    """Every file and folder below WATCHED, with its type, size and mtime."""
    entries = set()
    for top in WATCHED:
        for folder, folders, files in os.walk(top):
            for name in folders + files:
                path = os.path.join(folder, name)
                try:
                    info = os.lstat(path)
                except OSError:
                    continue
                entries.add((path, info.st_mode, info.st_size, info.st_mtime_ns))
    return entries


def main():
    blocks = [block for document in DOCUMENTS if os.path.exists(os.path.join(ROOT, document))
              for block in command_blocks(os.path.join(ROOT, document))]
    if LIST:
        for number, block, (how, lane) in blocks:
            place = "main" if how is None else how if how == lane else f"{how} {lane}"
            print(f"{number}\t{place}\t{block.splitlines()[0]}")
        return
    main_run, first, lanes, later = [], [], {}, []
    for number, block, (how, lane) in blocks:
        if how == "skip":
            print(f"== block at {number}, not run here: {block.splitlines()[0]}")
        elif how == "after-install":
            first.append((number, block))
        elif how == "last":
            later.append((number, block))
        elif how in LANED:
            lanes.setdefault(lane, []).append((number, block, how == "timed"))
        elif how == "old-root":
            if SDK_TOOLCHAIN not in block:
                fail(f"the block at {number} names no {SDK_TOOLCHAIN}")
            lanes.setdefault(lane, []).extend([
                (number, f"sh tests/ci/old_root.sh {OLD_ROOT}", False),
                (number, block.replace(SDK_TOOLCHAIN, os.path.join(ROOT, OLD_ROOT, "toolchain.cmake")), False)])
        else:
            main_run.append((number, block))
    threads = [threading.Thread(target=run_lane, args=lane, daemon=True) for lane in lanes.items()]
    # The lanes, and the blocks marked to follow it, need what the install
    # line installs; without one they start at once.
    install = next((number for number, block in main_run if block.startswith("apt-get ")), None)
    at = next((index + 1 for index, (number, _) in enumerate(main_run) if number == install), 0)
    main_run[at:at] = first
    before = listing()
    if install is None:
        for thread in threads:
            thread.start()
    for number, block in main_run:
        run_or_fail(number, block)
        if number == install:
            before = listing()
            for thread in threads:
                thread.start()
    for thread in threads:
        thread.join()
    if FAILED:
        fail(FAILED[0])
    for number, block in later:
        run_or_fail(number, block)
    changed = sorted(before ^ listing())
    if changed:
        fail("the blocks changed the machine outside the tree:\n" + "\n".join(path for path, *_ in changed[:40]))
    print(f"ok: {sum(1 for *_, (how, _) in blocks if how != 'skip')} of {len(blocks)} command "
          f"blocks of {', '.join(DOCUMENTS)} run, leaving {', '.join(WATCHED)} as they were")


def summary():
    """Every ctest run of the blocks, in one line."""
    if not SUITES:
        return "no tests run"
    return "; ".join(f"{where} {passed} passed, {failed} failed, {skipped} skipped, of {total}"
                     for where, passed, failed, skipped, total in SUITES)


if __name__ == "__main__":
    try:
        main()
    finally:
        for process in list(RUNNING.values()):
            end_group(process)
        # The last line, pass or fail: what the suites ran.
        if not LIST:
            print(f"== ctest, every suite: {summary()}", flush=True)
