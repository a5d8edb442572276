#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""free_port() hands out loopback ports that bind, and never one in the
kernel's range for the local ports of outgoing connections, where a client of
a suite running beside could take it before the server it is meant for binds.
  check_free_port.py"""
import os
import socket
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_lib import fail, free_port  # noqa: E402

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
