# SPDX-License-Identifier: MIT
"""Loopback ports for the servers a script starts."""
import random
import socket

# Where /proc cannot tell, the kernel's default start of the range.
DEFAULT_LOW = 32768
# The ports this process handed out, each marked by an abstract socket named
# after it for as long as the process lives: free_port() in any script skips
# a marked port, which its server may not have bound yet.
MARKS = []


def mark(port):
    """Whether PORT was marked now, and not already, by this or another process."""
    marker = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        marker.bind(f"\0rbv-port-{port}")
    except OSError:
        marker.close()
        return False
    MARKS.append(marker)
    return True


def outgoing_range():
    """The kernel's range for the local ports of outgoing connections: (low, high)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low, high = (int(field) for field in ports.read().split())
        return low, high
    except (OSError, ValueError):
        return DEFAULT_LOW, 60999


def free_port():
    """A loopback port that nothing holds now, drawn at random below the kernel's
    range for the local ports of outgoing connections: a port the kernel hands
    out (bind to port 0) lies in that range, where any client connecting, as
    the scrapes of the suites that run side by side do, may take it before the
    server it was meant for binds it. Where that range leaves no room below
    it, the kernel's choice. No port is handed out twice while the process
    that had it lives, by any script."""
    low = outgoing_range()[0]
    for _ in range(100 if low > 2048 else 0):
        port = random.randrange(max(1024, low // 2), low)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        if mark(port):
            return port
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
