#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""rbv_support's free_port() hands out loopback ports that bind, and never one
in the kernel's range for the local ports of outgoing connections, where a
client of a suite running beside could take it before the server it is meant
for binds; where that range leaves no room below it (told so through
outgoing_range), the kernel's own choice, which binds too.
  check_ports.py"""
import os
import socket
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402
from rbv_support import ports as support_ports  # noqa: E402
from rbv_support.ports import free_port  # noqa: E402

# Read here, not through the package: the oracle is the kernel's file.
with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
    low, high = (int(field) for field in ports.read().split())
if low <= 2048:
    print(f"skip: the range for outgoing connections starts at {low}, leaving no room below it")
    sys.exit(77)
for _ in range(200):
    port = free_port()
    if not 1024 <= port < low:
        fail(f"free_port() gave {port}, in the range {low}-{high} that outgoing connections take from")
    with socket.socket() as server:
        try:
            server.bind(("127.0.0.1", port))
        except OSError as error:
            fail(f"free_port() gave {port}, which does not bind: {error}")
print(f"ok: 200 free ports, each binding and below {low}")


def binds(port):
    with socket.socket() as server:
        try:
            server.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


# The room below the range: none from 2048 down, some from 2049 up.
real_range = support_ports.outgoing_range
for told, below in ((1500, False), (2048, False), (2049, True)):
    support_ports.outgoing_range = lambda told=told: (told, high)
    port = free_port()
    where = 1024 <= port < told if below else low <= port <= high
    if not isinstance(port, int) or not where or not binds(port):
        fail(f"free_port() with the range said to start at {told} gave {port!r}, expected "
             + (f"one from 1024 below {told}" if below else f"the kernel's choice, in {low}-{high}") + ", binding")
support_ports.outgoing_range = real_range
print("ok: with no room below the range (from 2048 down), the kernel's choice, binding; from 2049, one below it")

# In a narrow range, where draws at random meet: what another process holds,
# and what this one had, are never handed out again.
NARROW = 2100
other = subprocess.Popen([sys.executable, "-c", f"""
import sys
sys.path.insert(0, {os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport")!r})
from rbv_support import ports
ports.outgoing_range = lambda: ({NARROW}, 60999)
print(" ".join(str(ports.free_port()) for _ in range(100)), flush=True)
sys.stdin.read()
"""], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
try:
    held = {int(port) for port in other.stdout.readline().split()}
    support_ports.outgoing_range = lambda: (NARROW, high)
    mine = [free_port() for _ in range(300)]
    support_ports.outgoing_range = real_range
finally:
    other.stdin.close()
    other.wait()
if len(held) != 100 or len(set(mine)) != len(mine) or held & set(mine):
    fail(f"free_port() in {NARROW // 2}-{NARROW}: another process held {len(held)} distinct ports, this one "
         f"drew {len(mine) - len(set(mine))} twice and {sorted(held & set(mine))} of the other's")
print(f"ok: in {NARROW // 2}-{NARROW}, no port handed out twice, by one process or two")
