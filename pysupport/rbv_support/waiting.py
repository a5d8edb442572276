# SPDX-License-Identifier: MIT
"""Waiting, with a bound, for what a server should come to show."""
import time

from rbv_support.failure import fail


def until(seconds, probe, pause=0.25, check_alive=None):
    """PROBE's first true result within SECONDS, an OSError (a server not yet
    listening) counting as none; else its last result. CHECK_ALIVE is called
    before each probe, to fail at once for a server that ended."""
    end = time.monotonic() + seconds
    while True:
        if check_alive:
            check_alive()
        try:
            result = probe()
        except OSError:
            result = None
        if result or time.monotonic() > end:
            return result
        time.sleep(pause)


def wait_for(what, probe, seconds, check_alive=None, shown=None, pause=0.25):
    """PROBE's first true result within SECONDS; or a failure naming WHAT,
    which never came, with what SHOWN gives of the last look."""
    result = until(seconds, probe, pause, check_alive)
    if not result:
        fail(f"{what}: not seen within {seconds:g} s" + (f"; last seen: {shown()}" if shown else ""))
    return result
