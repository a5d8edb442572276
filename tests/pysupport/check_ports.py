#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""rbv_support's free_port() hands out loopback ports that bind, and never one
in the kernel's range for the local ports of outgoing connections, where a
client of a suite running beside could take it before the server it is meant
for binds.
  check_ports.py"""
import os
import socket
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from rbv_support.failure import fail  # noqa: E402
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
