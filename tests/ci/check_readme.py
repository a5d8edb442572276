#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every command block (```sh) of README.md, then of HACKING.md, in order,
from the top of the source tree, as a reader would type it; a block that
fails fails the run. No block may change the machine outside the tree and
the temporary folder: /usr/local, /etc and /usr/lib/systemd are listed before
and after (a block that installs packages with apt-get changes them as its
reader asks, so the listing is taken again after it).
A block that cannot run here is listed in tests/ci/readme_not_run.txt with the
reason, as "skip"; one that needs what a later block makes, as "last", runs
after all the others. One listed as "beside" starts at once and runs beside
the blocks after it, so that CI's machine is not left idle while they wait;
it is awaited before the "last" ones. One that needs a board's SDK, as
"old-root", runs with
the SDK's toolchain file replaced by one for an older root that
tests/ci/old_root.sh makes in build/old-root. A listed block that the README no
longer has fails too.

  python3 tests/ci/check_readme.py
"""
import os
import subprocess
import signal
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCUMENTS = ["README.md", "HACKING.md"]
WATCHED = ["/usr/local", "/etc", "/usr/lib/systemd"]
SDK_TOOLCHAIN = "/path/to/sdk/toolchainfile.cmake"
OLD_ROOT = "build/old-root"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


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
    entries = {}
    with open(path) as file:
        for line in file:
            if line.strip() and not line.startswith("#"):
                first, how, reason = line.rstrip("\n").split("\t")
                if how not in ("skip", "last", "beside", "old-root") or not reason:
                    fail(f"{path}: bad entry {line!r}")
                entries[first] = how
    return entries


# The blocks started beside the others, each (number, block, process, output
# file, start time), ended by their own process group if the run fails first.
BESIDE = []


def start(number, block, output):
    print(f"== block at {number}: {block.splitlines()[0]}", flush=True)
    env = {key: value for key, value in os.environ.items() if not key.startswith("QEN_MIL_SIM_")}
    return subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", block], cwd=ROOT, env=env,
                            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, start_new_session=True)


def finish(number, block, process, output, started):
    process.wait()
    output.seek(0)
    text = output.read().decode("utf-8", "replace")
    output.close()
    if process.returncode != 0:
        print(text[-20000:], file=sys.stderr)
        fail(f"the block at {number} exits {process.returncode}:\n{block}")
    print("\n".join(text.splitlines()[-5:]), flush=True)
    # Where CI's time goes.
    print(f"== block at {number}: {time.monotonic() - started:.0f} s", flush=True)


def run(number, block):
    output = tempfile.TemporaryFile()
    started = time.monotonic()
    finish(number, block, start(number, block, output), output, started)


def run_beside(number, block):
    output = tempfile.TemporaryFile()
    started = time.monotonic()
    BESIDE.append((number, block, start(number, block, output), output, started))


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
    later = []
    before = listing()
    for number, block in blocks:
        how = entries.get(block.splitlines()[0])
        if how == "skip":
            print(f"== block at {number}, not run here: {block.splitlines()[0]}")
        elif how == "last":
            later.append((number, block))
        elif how == "beside":
            run_beside(number, block)
        elif how == "old-root":
            if SDK_TOOLCHAIN not in block:
                fail(f"the block at {number} names no {SDK_TOOLCHAIN}")
            run(number, f"sh tests/ci/old_root.sh {OLD_ROOT}")
            run(number, block.replace(SDK_TOOLCHAIN, os.path.join(ROOT, OLD_ROOT, "toolchain.cmake")))
        else:
            run(number, block)
            if block.startswith("apt-get "):
                before = listing()
    while BESIDE:
        finish(*BESIDE.pop(0))
    for number, block in later:
        run(number, block)
    changed = sorted(before ^ listing())
    if changed:
        fail("the blocks changed the machine outside the tree:\n" + "\n".join(path for path, *_ in changed[:40]))
    print(f"ok: {len(blocks) - sum(1 for how in entries.values() if how == 'skip')} of {len(blocks)} command "
          f"blocks of {' and '.join(DOCUMENTS)} run, leaving {', '.join(WATCHED)} as they were")


if __name__ == "__main__":
    try:
        main()
    finally:
        for _, _, process, _, _ in BESIDE:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait()
