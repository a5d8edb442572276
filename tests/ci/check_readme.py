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
after all the others. One that needs a board's SDK, as "old-root", runs with
the SDK's toolchain file replaced by one for an older root that
tests/ci/old_root.sh makes in build/old-root. A listed block that the README no
longer has fails too.

  python3 tests/ci/check_readme.py
"""
import os
import subprocess
import sys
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
                if how not in ("skip", "last", "old-root") or not reason:
                    fail(f"{path}: bad entry {line!r}")
                entries[first] = how
    return entries


def run(number, block):
    print(f"== block at {number}: {block.splitlines()[0]}", flush=True)
    env = {key: value for key, value in os.environ.items() if not key.startswith("QEN_MIL_SIM_")}
    started = time.monotonic()
    result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=ROOT, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0:
        print(output[-20000:], file=sys.stderr)
        fail(f"the block at {number} exits {result.returncode}:\n{block}")
    print("\n".join(output.splitlines()[-5:]), flush=True)
    # Where CI's time goes.
    print(f"== block at {number}: {time.monotonic() - started:.0f} s", flush=True)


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
        elif how == "old-root":
            if SDK_TOOLCHAIN not in block:
                fail(f"the block at {number} names no {SDK_TOOLCHAIN}")
            run(number, f"sh tests/ci/old_root.sh {OLD_ROOT}")
            run(number, block.replace(SDK_TOOLCHAIN, os.path.join(ROOT, OLD_ROOT, "toolchain.cmake")))
        else:
            run(number, block)
            if block.startswith("apt-get "):
                before = listing()
    for number, block in later:
        run(number, block)
    changed = sorted(before ^ listing())
    if changed:
        fail("the blocks changed the machine outside the tree:\n" + "\n".join(path for path, *_ in changed[:40]))
    print(f"ok: {len(blocks) - sum(1 for how in entries.values() if how == 'skip')} of {len(blocks)} command "
          f"blocks of {' and '.join(DOCUMENTS)} run, leaving {', '.join(WATCHED)} as they were")


if __name__ == "__main__":
    main()
