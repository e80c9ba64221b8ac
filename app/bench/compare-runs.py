#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Whether two runs of scripts/bench.sh agree.

    app/bench/compare-runs.py FIRST SECOND

FIRST and SECOND are the saved outputs of two runs (or their table of figures
alone). For every figure taken in rounds it prints both medians with their
interquartile ranges, and whether each median lies within the other run's
range; it exits 1 when a figure with a target disagrees.
"""
import re
import sys

ROW = re.compile(r"^\| (\d) \| (.*?) \| ([-\d.]+)\S* [^|]*\| ([-\d.]+)-([-\d.]+) \(IQR\)[^|]*\| ([^|]*) \|")


def figures(path):
    """Figure name (up to its figures in brackets or after a colon) -> (number, median, p25, p75, target).

    In a whole output only the last table counts, the run's table of figures (the comparison with an older
    commit before it has rows of the same names)."""
    found = {}
    with open(path, encoding="utf-8") as text:
        for line in text:
            if line.startswith("## Figures of this run"):
                found = {}
            match = ROW.match(line)
            if not match:
                continue
            number, figure, median, low, high, target = match.groups()
            name = re.split(r"[(:]", figure)[0].strip(" ,")
            found[name] = (number, float(median), float(low), float(high), target.strip())
    return found


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    first, second = figures(sys.argv[1]), figures(sys.argv[2])
    print("| # | figure | first run: median (IQR) | second run | agree |")
    print("|---|---|---|---|---|")
    status = 0
    for name, (number, m1, l1, h1, target) in first.items():
        if name not in second:
            continue
        _, m2, l2, h2, _ = second[name]
        agree = l2 <= m1 <= h2 and l1 <= m2 <= h1
        if not agree and target:
            status = 1
        print(f"| {number} | {name} | {m1:.2f} ({l1:.2f}-{h1:.2f}) | {m2:.2f} ({l2:.2f}-{h2:.2f}) | "
              f"{'yes' if agree else 'no'} |")
    return status


if __name__ == "__main__":
    sys.exit(main())
