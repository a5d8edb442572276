# SPDX-License-Identifier: MIT
"""Starting processes and ending them: each by its PID, or a process started
in a session of its own by its process group, never by a name. A script
signals only what it started."""
import os
import signal
import subprocess
import sys

from rbv_support.failure import fail


def start(command, log=None, session=False, **options):
    """COMMAND started with its standard output and error appended to LOG, or
    thrown away; standard input empty unless OPTIONS say otherwise. SESSION
    puts it into a session, and so a process group, of its own."""
    output = open(log, "ab") if log else subprocess.DEVNULL
    try:
        return subprocess.Popen(command, stdin=options.pop("stdin", subprocess.DEVNULL), stdout=output,
                                stderr=subprocess.STDOUT, start_new_session=session, **options)
    finally:
        if log:
            output.close()


def stop(processes, grace=10):
    """Ends each process by its PID: SIGTERM to all that still run, then
    SIGKILL to each still running after GRACE s."""
    for process in processes:
        if process.poll() is None:
            process.terminate()
    for process in processes:
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def end_group(process, grace=10):
    """Ends a process started with SESSION and all its group: SIGTERM to the
    group while the process runs (not yet reaped, its PID still names the
    group), SIGKILL after GRACE s."""
    if process.poll() is not None:
        return
    for number in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            break
        try:
            process.wait(grace)
            break
        except subprocess.TimeoutExpired:
            continue


def exit_on_stop_signals():
    """SIGTERM, SIGINT and SIGHUP end the script as sys.exit does, so that its
    finally blocks end what it started and remove what it made."""
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda received, _frame: sys.exit(128 + received))


def resident_mib(pid):
    """The memory process PID holds, in MiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Started:
    """The processes a script started, each with a name and its log: a check
    fails at once, naming the one and showing its log, when one ends that was
    not asked to, and everything started is ended by its PID at the end."""

    def __init__(self):
        self.entries = []
        self.let_go = set()

    @property
    def processes(self):
        return [process for _, process, _ in self.entries]

    def add(self, name, process, log=None):
        self.entries.append((name, process, log))
        return process

    def start(self, name, command, log=None, **options):
        return self.add(name, start(command, log, **options), log)

    def let_end(self, process):
        """PROCESS may end from now on without failing the script."""
        self.let_go.add(process)

    def stop(self, process, grace=10):
        self.let_end(process)
        stop([process], grace)

    def check_alive(self):
        for name, process, log in self.entries:
            if process not in self.let_go and process.poll() is not None:
                tail = ""
                if log:
                    with open(log, errors="replace") as file:
                        tail = ":\n" + file.read()[-2000:]
                fail(f"{name} exited with status {process.returncode}{tail}")

    def end(self, one_by_one=False):
        """Ends every process started: all at once, or ONE_BY_ONE in the
        order they started."""
        self.let_go.update(self.processes)
        if one_by_one:
            for process in self.processes:
                stop([process])
        else:
            stop(self.processes)
