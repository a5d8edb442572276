# SPDX-License-Identifier: MIT
"""One way to fail a script: a single line naming what went wrong."""
import sys


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)
