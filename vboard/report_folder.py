# SPDX-License-Identifier: MIT
"""The report's folder as a symbolic link to another partition's folder, a
usual way to keep data off the root: under the board's systemd the service
writes the report where the link leads, the link stays, and the node exporter
serves the report."""
import os

import checks
from board import guest

FOLDER = os.path.dirname(checks.REPORT)
TARGET = "/data/textfile"


def linked_folder(board, port):
    saved = checks.state(board, f"stat -c '%U:%G %a' {FOLDER}")
    status, output = guest(board, f"mkdir -p {TARGET} && chown {saved.split()[0]} {TARGET} && "
                           f"chmod {saved.split()[1]} {TARGET} && rm -rf {FOLDER} && ln -s {TARGET} {FOLDER}")
    problem = None if status == 0 else f"making the link: {output.strip()}"
    if not problem:
        guest(board, f"systemctl start {checks.SERVICE}")
        unit = checks.show(board, checks.SERVICE, "Result", "ExecMainStatus")
        link = checks.state(board, f"readlink {FOLDER}")
        written = checks.state(board, f"cat {TARGET}/mil_board.prom")
        if (unit.get("Result"), unit.get("ExecMainStatus")) != ("success", "0"):
            problem = (f"the service ended with {unit}: "
                       f"{checks.state(board, f'journalctl -b -u {checks.SERVICE} --no-pager -o cat -n 5')}")
        elif link != TARGET:
            problem = f"{FOLDER} is no longer the link to {TARGET}: readlink gives {link or 'nothing'}"
        elif written + "\n" != checks.fixture("default.prom"):
            problem = f"{TARGET}/mil_board.prom is not the default board's report:\n{written}"
        elif not checks.until(60, lambda: checks.scrape(port) == checks.series(checks.fixture("default.prom")), 5):
            problem = f"the node exporter does not serve it: {checks.scrape(port)}"
    # The folder as it was, for the checks after.
    guest(board, f"rm -f {FOLDER} && mkdir {FOLDER} && chown {saved.split()[0]} {FOLDER} && "
          f"chmod {saved.split()[1]} {FOLDER} && mv {TARGET}/* {FOLDER}/ 2>/dev/null; rm -rf /data")
    checks.check(f"a report folder that is a symbolic link ({FOLDER} -> {TARGET}): the service writes the report "
                 "where it leads, and the node exporter serves it", problem)
