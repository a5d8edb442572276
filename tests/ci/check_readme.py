#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every command block (```sh) of README.md, then of HACKING.md, in order,
from the top of the source tree, as a reader would type it; a block that
fails fails the run. No block may change the machine outside the tree and
the temporary folder: /usr/local, /etc and /usr/lib/systemd are listed before
and after (a block that installs packages with apt-get changes them as its
reader asks, so the listing is taken again after it).
A block that cannot run here is listed in tests/ci/readme_not_run.txt with the
reason, as "skip"; one that needs what a later block or a lane makes, as
"last", runs after all the others. One listed as "beside LANE" runs in a lane
of its own beside the main run, started once the install line has run, so that
CI's processors are not idle while one block waits or works alone; a lane's
blocks run one after another in their order, and every lane is awaited before
the "last" blocks. A lane's blocks run at a lower priority (nice 10) than the
main run, which is the longest chain of blocks that wait on each other. One
listed as "timed LANE" runs in a lane too, but works for a set time rather
than a set amount (a fuzzer): it runs at the normal priority, so that the
lanes do not take its processors.
One that needs a board's SDK, as "old-root", runs in a lane of that name with
the SDK's toolchain file replaced by one for an older root that
tests/ci/old_root.sh makes in build/old-root. A listed block that the README no
longer has fails too.

  python3 tests/ci/check_readme.py [TREE]     (default: this source tree)
"""
import os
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
ROOT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else \
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCUMENTS = ["README.md", "HACKING.md"]
WATCHED = ["/usr/local", "/etc", "/usr/lib/systemd"]
SDK_TOOLCHAIN = "/path/to/sdk/toolchainfile.cmake"
OLD_ROOT = "build/old-root"


def command_blocks(path):
    blocks, block = [], None
    with open(path) as file:
        for number, line in enumerate(file, 1):
            line = line.rstrip("\n")
            if block is None and line == "```sh":
                block = (number, [])
            elif block is not None and line == "```":
                blocks.append((f"{os.path.basename(path)}:{block[0]}", "\n".join(block[1])))
                block = None
            elif block is not None:
                block[1].append(line)
    if block is not None:
        fail(f"{path}:{block[0]}: a command block without its end")
    return blocks


def listed(path):
    """{first line: (how, lane)} of the blocks not run as they stand."""
    entries = {}
    with open(path) as file:
        for line in file:
            if line.strip() and not line.startswith("#"):
                first, how, reason = line.rstrip("\n").split("\t")
                how, _, lane = how.partition(" ")
                if how not in ("skip", "last", "beside", "timed", "old-root") or not reason or \
                        bool(lane) != (how in ("beside", "timed")):
                    fail(f"{path}: bad entry {line!r}")
                entries[first] = (how, lane or how)
    return entries


# The lanes' running blocks, by lane, ended by their own process group if the
# run fails first, and the message of each lane that failed.
RUNNING = {}
FAILED = []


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
        return f"the block at {number} exits {process.returncode}:\n{block}"
    print("\n".join(text.splitlines()[-5:]), flush=True)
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
    blocks = [block for document in DOCUMENTS for block in command_blocks(os.path.join(ROOT, document))]
    entries = listed(os.path.join(ROOT, "tests", "ci", "readme_not_run.txt"))
    firsts = {block.splitlines()[0] for _, block in blocks}
    stale = set(entries) - firsts
    if stale:
        fail(f"tests/ci/readme_not_run.txt lists blocks that {' and '.join(DOCUMENTS)} do not have: {sorted(stale)}")
    main_run, lanes, later = [], {}, []
    for number, block in blocks:
        how, lane = entries.get(block.splitlines()[0], (None, None))
        if how == "skip":
            print(f"== block at {number}, not run here: {block.splitlines()[0]}")
        elif how == "last":
            later.append((number, block))
        elif how in ("beside", "timed"):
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
    # The lanes need what the install line installs; without one they start at once.
    install = next((number for number, block in main_run if block.startswith("apt-get ")), None)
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
    print(f"ok: {len(blocks) - sum(1 for how, _ in entries.values() if how == 'skip')} of {len(blocks)} command "
          f"blocks of {' and '.join(DOCUMENTS)} run, leaving {', '.join(WATCHED)} as they were")


if __name__ == "__main__":
    try:
        main()
    finally:
        for process in list(RUNNING.values()):
            end_group(process)
