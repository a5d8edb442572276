# SPDX-License-Identifier: MIT
"""The processes a run starts, the board's qemu and the command channel into
the booted board. Every process goes into a process group of its own and into
STARTED, so that end_all() can end each by its PID, whatever stops the run."""
import os
import re
import socket
import subprocess
import sys
import time

from rbv_support import processes

STARTED = []
GUEST_NODE_EXPORTER_PORT = 9100
MEMORY_MB = 256
# The console line of a finished poweroff: versatilepb cannot switch itself
# off, so its kernel halts instead, and qemu is ended once it says so.
POWERED_DOWN = re.compile(rb"reboot: (System halted|Power down)")


def note(message):
    print(f"-- {message}", file=sys.stderr, flush=True)


def stop(message):
    """Ends the run on a failure outside the checks (a build, a boot)."""
    print(f"FAIL: {message}", flush=True)
    sys.exit(1)


def start(command, log=None, **options):
    return keep(processes.start(command, log, session=True, **options))


def keep(process):
    """PROCESS, started in a session of its own, kept to be ended with the run."""
    STARTED.append(process)
    return process


def end(process, grace=10):
    """SIGTERM to the process's group while the process runs, SIGKILL after GRACE s."""
    processes.end_group(process, grace)
    if process in STARTED:
        STARTED.remove(process)


def end_all():
    for process in reversed(list(STARTED)):
        end(process)


def run(command, log, what, timeout=None, **options):
    """Runs COMMAND to its end, its output appended to LOG; stops the run on a failure."""
    process = start(command, log, **options)
    try:
        status = process.wait(timeout)
    except subprocess.TimeoutExpired:
        end(process)
        stop(f"{what}: not done within {timeout} s (see {log})")
    STARTED.remove(process)
    if status != 0:
        stop(f"{what}: exit status {status} (see {log})")


def boot(kernel, disk, payload, work, name, port, init=None, clock=None, options="", drives=()):
    """Starts qemu as the board; returns the board record once its command
    channel answers. CLOCK sets the board's real-time clock (UTC); OPTIONS go
    onto the kernel's command line, for the board's own scripts; DRIVES are
    further writable raw disks, /dev/vdc onwards."""
    console = os.path.join(work, f"console-{name}.log")
    channel = os.path.join(work, f"channel-{name}.sock")
    for path in (console, channel):
        if os.path.exists(path):
            os.remove(path)
    append = "console=ttyAMA0 root=/dev/vda rw rootwait panic=-1"
    if init:
        append += f" init={init}"
    if options:
        append += f" {options}"
    command = [
        "qemu-system-arm", "-M", "versatilepb", "-cpu", "arm926", "-m", str(MEMORY_MB),
        "-accel", "tcg,tb-size=64", "-display", "none", "-monitor", "none", "-no-reboot",
        "-kernel", os.path.join(kernel, "zImage"), "-dtb", os.path.join(kernel, "versatile-pb.dtb"),
        "-append", append,
        "-serial", f"file:{console}", "-serial", f"unix:{channel},server=on,wait=off",
        "-drive", f"file={disk},format=raw,if=none,id=root", "-device", "virtio-blk-pci,drive=root",
        "-drive", f"file={payload},format=raw,if=none,id=payload,readonly=on",
        "-device", "virtio-blk-pci,drive=payload",
        *[word for number, drive in enumerate(drives)
          for word in ("-drive", f"file={drive},format=raw,if=none,id=drive{number}",
                       "-device", f"virtio-blk-pci,drive=drive{number}")],
        "-device", "virtio-rng-pci",
        "-nic", f"user,model=smc91c111,hostfwd=tcp:127.0.0.1:{port}-:{GUEST_NODE_EXPORTER_PORT}",
        "-rtc", f"base={clock}" if clock else "base=utc",
    ]
    began = time.monotonic()
    process = start(command, os.path.join(work, f"qemu-{name}.log"))
    board = {"process": process, "console": console, "name": name, "began": began, "buffer": b"", "next": 0}
    while not os.path.exists(channel):
        if process.poll() is not None or time.monotonic() - began > 30:
            stop(f"boot {name}: qemu did not start (see {work}/qemu-{name}.log)")
        time.sleep(0.2)
    board["socket"] = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    board["socket"].connect(channel)
    # The channel answers once the board has started its agent; until then
    # each probe is echoed or lost.
    while True:
        board["next"] += 1
        probe = f"ready{board['next']}"
        board["socket"].sendall(f"{probe} true\n".encode())
        if read_until(board, re.compile(rb"@@vboard-done ready\d+ 0@@\n"), 3) is not None:
            break
        if process.poll() is not None:
            stop(f"boot {name}: qemu ended (see {console})")
        if time.monotonic() - began > 300:
            stop(f"boot {name}: no command channel within 300 s (see {console})")
    board["ready"] = time.monotonic() - began
    return board


def read_until(board, pattern, timeout):
    """The output before PATTERN, consumed with it, or None after TIMEOUT s."""
    end_time = time.monotonic() + timeout
    while True:
        match = pattern.search(board["buffer"])
        if match:
            before = board["buffer"][:match.start()]
            board["buffer"] = board["buffer"][match.end():]
            return before, match
        left = end_time - time.monotonic()
        if left <= 0:
            return None
        board["socket"].settimeout(left)
        try:
            data = board["socket"].recv(65536)
        except socket.timeout:
            return None
        if not data:
            stop(f"board {board['name']}: the command channel closed (see {board['console']})")
        board["buffer"] += data


def guest(board, command, timeout=120):
    """Runs one shell command line on the board: (exit status, output)."""
    board["next"] += 1
    name = f"c{board['next']}"
    board["socket"].sendall(f"{name} {command}\n".encode())
    got = read_until(board, re.compile(rb"@@vboard-done " + name.encode() + rb" (\d+)@@\n"), timeout)
    if got is None:
        return None, f"no answer within {timeout} s to: {command}"
    output, match = got
    return int(match.group(1)), output.decode(errors="replace")


def value(board, command, timeout=120):
    """The output of a command that must succeed, stripped; None on a failure."""
    status, output = guest(board, command, timeout)
    return output.strip() if status == 0 else None


def power_off(board, command):
    """Shuts the board down with COMMAND and ends its qemu once the kernel is done."""
    board["socket"].sendall(f"off {command}\n".encode())
    end_time = time.monotonic() + 120
    while time.monotonic() < end_time and board["process"].poll() is None:
        with open(board["console"], "rb") as file:
            if POWERED_DOWN.search(file.read()):
                break
        time.sleep(0.5)
    else:
        board["socket"].close()
        end(board["process"])
        return False
    board["socket"].close()
    end(board["process"])
    return True


def resident_mb(process):
    """The host memory qemu holds, in MB."""
    return int(processes.resident_mib(process.pid))
