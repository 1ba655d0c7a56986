#!/usr/bin/env python3
"""The side-by-side table of scripts/bench-compare.sh.

Reads <folder>/<program>.<side>.<round>.txt (side A or B) and prints, per
program and figure, the median over the rounds with [lowest..highest round]
for each side and the ratio B/A taken per round.

A figure is a number the benchmark prints as a median: one followed by a
spread "[low..high]", or one after the word "median". Its name is the line's
text before it, with the earlier figures of the line replaced by "#", and
the same name seen again in one output counted ("(2)", ...): the programs
print the same lines in the same order each run, so a name picks out the
same measurement in every round and on both sides. A figure only one side
prints is shown with "-" on the other.
"""
import os
import re
import statistics
import sys

NUMBER = r"-?\d+(?:\.\d+)?"
FIGURE = re.compile(
    r"(?P<median_word>\bmedian\s+)?(?P<value>" + NUMBER + r")(?P<spread>\s*\[" + NUMBER + r"\.\." + NUMBER + r"\])?")


def figures_of_line(line):
    """[(name, value)] of one output line, in order."""
    found = []
    consumed = 0
    prefix = ""
    for match in FIGURE.finditer(line):
        if not (match.group("median_word") or match.group("spread")):
            continue
        start = match.start("value")
        prefix += line[consumed:start]
        name = " ".join(prefix.split()).rstrip(":").strip()
        found.append((name, float(match.group("value"))))
        prefix += "#"
        consumed = match.end()
    return found


def figures_of_output(text):
    """{name: value} of one program's output; repeated names are counted."""
    out = {}
    seen = {}
    order = []
    for line in text.splitlines():
        for name, value in figures_of_line(line):
            seen[name] = seen.get(name, 0) + 1
            key = name if seen[name] == 1 else "%s (%d)" % (name, seen[name])
            out[key] = value
            order.append(key)
    return out, order


def spread(values):
    """'median [lowest..highest]' of the values, or '-' without any."""
    if not values:
        return "-"
    return "%s [%s..%s]" % (show(statistics.median(values)), show(min(values)), show(max(values)))


def show(value):
    magnitude = abs(value)
    if magnitude >= 1000:
        return "%.0f" % value
    if magnitude >= 100:
        return "%.1f" % value
    if magnitude >= 1:
        return "%.3f" % value
    return "%.4f" % value


def ratios(a, b):
    """B/A per round, for the rounds where both have the figure and A is not 0."""
    return [b[r] / a[r] for r in a if r in b and a[r] != 0]


def table(folder, rounds, program):
    """The rows [name, A, B, B/A] of one program."""
    per_side = {"A": {}, "B": {}}  # side -> name -> {round: value}
    order = []
    for side in ("A", "B"):
        for r in range(1, rounds + 1):
            path = os.path.join(folder, "%s.%s.%d.txt" % (program, side, r))
            if not os.path.exists(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                values, names = figures_of_output(f.read())
            for name in names:
                if name not in order:
                    order.append(name)
            for name, value in values.items():
                per_side[side].setdefault(name, {})[r] = value
    rows = []
    for name in order:
        a = per_side["A"].get(name, {})
        b = per_side["B"].get(name, {})
        rows.append([name, spread(list(a.values())), spread(list(b.values())), spread(ratios(a, b))])
    return rows


def main(argv):
    folder, rounds, programs = argv[1], int(argv[2]), argv[3:]
    for program in programs:
        rows = table(folder, rounds, program)
        print()
        print("## %s" % program)
        if not rows:
            print("(no figures: see its output in %s)" % folder)
            continue
        header = ["figure", "A", "B", "B/A per round"]
        widths = [max(len(row[i]) for row in rows + [header]) for i in range(4)]
        widths[0] = min(widths[0], 90)
        for row in [header] + rows:
            name = row[0] if len(row[0]) <= widths[0] else row[0][: widths[0] - 1] + "~"
            print("  ".join([name.ljust(widths[0])] + [row[i].ljust(widths[i]) for i in range(1, 4)]).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
