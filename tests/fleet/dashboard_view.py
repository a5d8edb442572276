# SPDX-License-Identifier: MIT
"""What a Grafana panel shows of the answers to its queries, for the few
things the fleet dashboard uses: an instant query as a table (one frame a
query, a row a series, a column a label), the organize and
grouping-to-matrix transformations, a value in its field's unit, and a
series' name as its legend format renders it. Written from Grafana's
documented behaviour, so that the checks need no Grafana server. Imported,
never run."""
import re

from rbv_support.failure import fail

# Seconds in one of each time unit a field may carry.
SECONDS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400}


def table(panel, answers):
    """The table PANEL shows for ANSWERS, the series each of its queries
    gives by refId: its column names and its rows, each a dict by column."""
    targets = panel["targets"]
    frames = []
    for target in targets:
        if target.get("format") != "table" or not target.get("instant") or target.get("range"):
            fail(f"panel {panel['title']!r}: query {target['refId']} is not shown as a table of its instant "
                 "answer alone")
        series = answers[target["refId"]]
        labels = sorted({name for s in series for name in s["metric"]})
        value = "Value" if len(targets) == 1 else f"Value #{target['refId']}"
        columns = ["Time"] + labels + [value]
        rows = [dict({name: s["metric"].get(name, "") for name in labels}, Time=s["value"][0],
                     **{value: float(s["value"][1])}) for s in series]
        frames.append((columns, rows))
    if len(frames) != 1:
        fail(f"panel {panel['title']!r}: {len(frames)} tables where the checks expect one")
    columns, rows = frames[0]
    for step in panel.get("transformations", []):
        options = step.get("options", {})
        if step["id"] == "organize":
            columns = [name for name in columns if not options.get("excludeByName", {}).get(name)]
            order = options.get("indexByName", {})
            columns.sort(key=lambda name: order.get(name, float("inf")))
            rename = options.get("renameByName", {})
            rows = [{rename.get(name, name): row[name] for name in columns} for row in rows]
            columns = [rename.get(name, name) for name in columns]
        elif step["id"] == "groupingToMatrix":
            row_field, column_field, value_field = (options[key] for key in ("rowField", "columnField", "valueField"))
            keys = list(dict.fromkeys(row[row_field] for row in rows))
            heads = list(dict.fromkeys(row[column_field] for row in rows))
            cells = {}
            for row in rows:
                # A later row of the same cell takes its place.
                cells[row[row_field], row[column_field]] = row[value_field]
            first = f"{row_field}\\{column_field}"
            columns = [first] + heads
            rows = [dict({first: key}, **{head: cells.get((key, head), "") for head in heads}) for key in keys]
        else:
            fail(f"panel {panel['title']!r}: the transformation {step['id']} is not one the checks know")
    return columns, rows


def unit(panel):
    return panel.get("fieldConfig", {}).get("defaults", {}).get("unit", "")


def seconds(panel, value):
    """VALUE in seconds, read in the time unit of PANEL's fields."""
    if unit(panel) not in SECONDS:
        fail(f"panel {panel['title']!r}: its unit {unit(panel)!r} is not a time unit")
    return value * SECONDS[unit(panel)]


def shown(panel, value):
    """VALUE as PANEL's unit writes it: a ratio (percentunit) or a percentage
    (percent) with a % sign, anything else as a plain number."""
    if unit(panel) == "percentunit":
        return f"{value * 100:g}%"
    if unit(panel) == "percent":
        return f"{value:g}%"
    return f"{value:g}"


def legend(target, labels):
    """The name a series of LABELS gets in a time series panel: TARGET's
    legend format, each {{label}} replaced by its value (or nothing); without
    one, the series' name and labels."""
    form = target.get("legendFormat", "")
    if form and form != "__auto":
        return re.sub(r"\{\{\s*(.+?)\s*\}\}", lambda m: labels.get(m.group(1), ""), form)
    rest = ", ".join(f'{k}="{v}"' for k, v in sorted(labels.items()) if k != "__name__")
    return labels.get("__name__", "") + "{" + rest + "}"
