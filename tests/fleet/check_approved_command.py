#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The approved configuration's command, as built.

  check_approved_command.py rules BUILD/tests/test_config.sh
      monitoring/README.md's example file, turned into rules by the command, passes
      promtool check rules, and with mil_board.rules.yml passes the rows of
      monitoring/mil_board.approved.test.yml; names that need escaping, and
      a version YAML would read as a number, are recorded as written.
  check_approved_command.py refusals BUILD/tests/test_config.sh
      each malformed file is refused with exit status 1 and its one message,
      naming the line, with nothing on standard output and an existing
      --output file left as it was; --output replaces its file whole, with
      mode 0644, with what standard output gets.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pysupport"))
from check_lib import load_config  # noqa: E402
from rbv_support.failure import fail  # noqa: E402
from rbv_support.needs import need  # noqa: E402

PROGRAM = "read_board_versions_approved"


def command(config):
    """The built command."""
    return os.path.join(config["build"], "monitoring", PROGRAM)


def readme_block(readme, marker, language):
    """The text of monitoring/README.md's block of LANGUAGE after <!-- MARKER -->."""
    with open(readme) as file:
        text = file.read()
    start = f"<!-- {marker} -->\n```{language}\n"
    if start not in text:
        fail(f"{readme} has no {language} block after <!-- {marker} -->")
    return text.split(start, 1)[1].split("```", 1)[0]


def approve(config, path, *options):
    return subprocess.run([command(config), *options, path], capture_output=True, text=True, timeout=60)


def promtool(*arguments, cwd=None):
    run = subprocess.run([need("promtool", "prometheus"), *arguments], capture_output=True, text=True, timeout=120,
                         cwd=cwd)
    if run.returncode != 0:
        fail(f"promtool {' '.join(arguments)}: {run.stdout}{run.stderr}")


def write_rules(config, work, source, name="approved.rules.yml"):
    """The rules the command writes from SOURCE, checked by promtool, in WORK/NAME."""
    path = os.path.join(work, name)
    run = approve(config, source, f"--output={path}")
    if run.returncode != 0 or run.stdout or run.stderr:
        fail(f"{PROGRAM} {source}: exit status {run.returncode}, {run.stdout!r} {run.stderr!r}")
    promtool("check", "rules", path)
    return path


# Names a PromQL string must escape, a version YAML would take for a number,
# and one outside ASCII: each series is recorded as approved (1) or not (0).
ODD_FILE = """approved:
  - match: {job: 'odd "job"'}
    items:
      'Host "Interface" \\ FPGA': [3.10, 3.1]
      Prüfsoftware: 1.0-ä
"""
JOB, ITEM = r'job="odd \"job\""', r'item="Host \"Interface\" \\ FPGA"'
ODD_SERIES = [('x', JOB, "1", ITEM, "3.10"), ("y", JOB, "1", ITEM, "3.100"),
              ("x", JOB, "2", 'item="Prüfsoftware"', "1.0-ä"), ("x", 'job="odd"', "2", 'item="Prüfsoftware"', "1.0-ä")]
# Of them, what is recorded: (instance, job, item, version, approved, value).
ODD_RECORDED = [("x", JOB, ITEM, "3.10", "3.10, 3.1", 1), ("y", JOB, ITEM, "3.100", "3.10, 3.1", 0),
                ("x", JOB, 'item="Prüfsoftware"', "1.0-ä", "1.0-ä", 1)]
ODD_TEST = """rule_files:
  - odd.rules.yml
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
""" + "".join(f"""      - series: 'mil_board_version_info{{instance="{i}:9100",{job},position="{p}",{item},version="{v}"}}'
        values: '1x5'
""" for i, job, p, item, v in ODD_SERIES) + """    promql_expr_test:
      - expr: mil_board:version:approved
        eval_time: 2m
        exp_samples:
""" + "".join(f"""          - labels: 'mil_board:version:approved{{instance="{i}:9100",{job},{item},version="{v}",approved="{a}"}}'
            value: {value}
""" for i, job, item, v, a, value in ODD_RECORDED)


def check_rules(config):
    monitoring = os.path.join(config["source"], "monitoring")
    with tempfile.TemporaryDirectory() as work:
        example = os.path.join(work, "mil_board.approved.yml")
        with open(example, "w") as file:
            file.write(readme_block(os.path.join(config["source"], "monitoring", "README.md"), "approved-yml", "yaml"))
        write_rules(config, work, example)
        for name in ("mil_board.rules.yml", "mil_board.approved.test.yml"):
            shutil.copy(os.path.join(monitoring, name), work)
        promtool("test", "rules", "mil_board.approved.test.yml", cwd=work)
        print("ok: the README's example, as rules, passes promtool check rules and the rows of "
              "mil_board.approved.test.yml")

        odd = os.path.join(work, "odd.yml")
        with open(odd, "w") as file:
            file.write(ODD_FILE)
        write_rules(config, work, odd, "odd.rules.yml")
        with open(os.path.join(work, "odd.test.yml"), "w") as file:
            file.write(ODD_TEST)
        promtool("test", "rules", "odd.test.yml", cwd=work)
        print("ok: quotes, backslashes, text outside ASCII and versions like numbers are recorded as written")


# A malformed file, and the message that refuses it after "FILE:".
ITEMS = "approved:\n  - match: {job: j}\n    items:\n"
REFUSED = [
    ("approved: [\n", "2: not YAML: expected the node content, but found '<stream end>'"),
    ("", " the file is empty: it must hold approved, a list of entries"),
    ("# nothing approved yet\n", " the file is empty: it must hold approved, a list of entries"),
    ("approve:\n  - match: {job: j}\n    items: {A: 1}\n", "1: the file holds 'approve'; it may hold only approved"),
    ("approved: {job: j}\n", "1: approved must be a list of entries, each with match and items"),
    ("approved: []\n", "1: approved must be a list of entries, each with match and items"),
    ("approved:\n  - job: j\n", "2: an entry holds 'job'; it may hold only match, items"),
    ("approved:\n  - items: {A: 1}\n", "2: the entry has no match"),
    ("approved:\n  - match: {job: j}\n", "2: the entry has no items"),
    ("approved:\n  - match: [job, j]\n    items: {A: 1}\n", "2: match must be a mapping, not a list"),
    ("approved:\n  - match: {site: east}\n    items: {A: 1}\n", "2: match must name the job"),
    # The line of the key, where the value begins on the next.
    ("approved:\n  - items: {A: 1}\n    match:\n      site: east\n", "3: match must name the job"),
    ("approved:\n  - match: {job: j}\n    items:\n      {}\n", "3: items is empty: name at least one item and its versions"),
    ("approved:\n  - match:\n      job: j\n      item: A\n    items: {A: 1}\n",
     "4: 'item' is not a target label: match selects boards, items go under items"),
    ("approved:\n  - match: {job: j, bad-name: x}\n    items: {A: 1}\n", "2: 'bad-name' is not a target label's name"),
    ("approved:\n  - match: {job: j, __name__: x}\n    items: {A: 1}\n", "2: '__name__' is not a target label's name"),
    ("approved:\n  - match: {job: ''}\n    items: {A: 1}\n", "2: the value of job is empty"),
    ("approved:\n  - match:\n      job:\n    items: {A: 1}\n", "3: the value of job is empty"),
    ("approved:\n  - match: {job: j, job: k}\n    items: {A: 1}\n", "2: match names 'job' twice (first at line 2)"),
    ("approved:\n  - match: {job: j}\n    items: {}\n", "3: items is empty: name at least one item and its versions"),
    (ITEMS + "      A: 1\n      A: 2\n", "5: items names 'A' twice (first at line 4)"),
    (ITEMS + "      A: []\n", "4: A has no approved version"),
    (ITEMS + "      A: [1, 2, 1]\n", "4: A approves 1 twice"),
    (ITEMS + "      A: [[1]]\n", "4: a version of A must be a single value, not a list"),
    (ITEMS + "      A: {v: 1}\n", "4: a version of A must be a single value, not a mapping"),
    (ITEMS + "      A: \"1\\t2\"\n",
     "4: a version of A holds a control character: '1\\t2'"),
    (ITEMS + "      A:\n", "4: a version of A is empty"),
    # An entry that a wider one before it hides, on an item both name.
    ("approved:\n  - match: {job: j}\n    items: {A: 1}\n  - match: {job: j, team: t}\n    items: {B: 1, A: 2}\n",
     "4: A here is never judged: the entry at line 2 judges it on every board this one matches; "
     "put the narrower entry first"),
    ("approved:\n  - match: {job: j, team: t}\n    items: {A: 1}\n  - match: {team: t, job: j}\n    items: {A: 2}\n",
     "4: A here is never judged: the entry at line 2 judges it on every board this one matches; "
     "put the narrower entry first"),
]
# Files that look alike to those above and are taken.
TAKEN = [
    "approved:\n  - match: {job: j, team: t}\n    items: {A: 1}\n  - match: {job: j}\n    items: {A: 2}\n",
    "approved:\n  - match: {job: j}\n    items: {A: 1}\n  - match: {job: j, team: t}\n    items: {B: 1}\n",
    "approved:\n  - match: {job: j, team: t}\n    items: {A: 1}\n  - match: {job: j, site: s}\n    items: {A: 2}\n",
    "approved:\n  - match: {job: j}\n    items:\n      A: 'null'\n",
]


def check_refusals(config):
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "approved.yml")
        output = os.path.join(work, "approved.rules.yml")
        kept = "# the rules written before\n"
        with open(output, "w") as file:
            file.write(kept)
        for text, message in REFUSED:
            with open(source, "w") as file:
                file.write(text)
            run = approve(config, source, f"--output={output}")
            want = f"{PROGRAM}: {source}:{message}\n"
            if (run.returncode, run.stdout, run.stderr) != (1, "", want):
                fail(f"{PROGRAM} on {text!r}: exit status {run.returncode}, stdout {run.stdout!r}, "
                     f"stderr {run.stderr!r}; expected 1 and {want!r}")
            with open(output) as file:
                if file.read() != kept:
                    fail(f"{PROGRAM} on {text!r} changed {output}")
        if sorted(os.listdir(work)) != ["approved.rules.yml", "approved.yml"]:
            fail(f"refusals left {sorted(os.listdir(work))}")
        missing = approve(config, os.path.join(work, "none.yml"))
        if (missing.returncode, missing.stdout) != (1, "") or \
                missing.stderr != f"{PROGRAM}: {os.path.join(work, 'none.yml')}: No such file or directory\n":
            fail(f"{PROGRAM} on a missing file: {missing.returncode} {missing.stderr!r}")
        print(f"ok: {len(REFUSED) + 1} files refused, each with its message, and the output left as it was")

        for text in TAKEN:
            with open(source, "w") as file:
                file.write(text)
            printed = approve(config, source)
            os.chmod(work, 0o700)
            old_umask = os.umask(0o077)
            try:
                written = approve(config, source, f"--output={output}")
            finally:
                os.umask(old_umask)
            if printed.returncode != 0 or written.returncode != 0 or written.stdout or written.stderr:
                fail(f"{PROGRAM} on {text!r}: {printed.returncode} {printed.stderr!r}, {written.returncode} "
                     f"{written.stdout!r} {written.stderr!r}")
            with open(output) as file:
                if file.read() != printed.stdout:
                    fail(f"{PROGRAM} --output on {text!r} wrote other rules than it prints")
            mode = stat.S_IMODE(os.stat(output).st_mode)
            if mode != 0o644:
                fail(f"{PROGRAM} --output made {output} with mode {mode:o}, expected 644 whatever the umask")
            promtool("check", "rules", output)
        if sorted(os.listdir(work)) != ["approved.rules.yml", "approved.yml"]:
            fail(f"writes left {sorted(os.listdir(work))}")
        print(f"ok: {len(TAKEN)} files taken; --output replaces its file whole, mode 0644, with what is printed")


def main():
    mode, config = sys.argv[1], load_config(sys.argv[2])
    {"rules": check_rules, "refusals": check_refusals}[mode](config)


if __name__ == "__main__":
    main()
