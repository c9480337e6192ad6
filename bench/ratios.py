#!/usr/bin/env python3
"""Reads what bench/ratios.sh wrote and prints the targets' table: each
ratio this build gives and, when a base build ran beside it, the base's.

usage: ratios.py OUT_DIR
"""

import glob
import json
import os
import sys

from report import fmt_ns as fmt


def times(paths, stat="min"):
    """run name -> the fastest of the `stat` aggregates in ns, and the
    counters of that run."""
    best = {}
    for path in paths:
        with open(path) as f:
            doc = json.load(f)
        for b in doc["benchmarks"]:
            if b.get("error_occurred"):
                continue
            if b.get("run_type") == "aggregate" and b["aggregate_name"] != stat:
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            name = b["run_name"].replace("/manual_time", "")
            ns = b["real_time"] * scale
            if name not in best or ns < best[name]["ns"]:
                best[name] = dict(b, ns=ns)
    return best


def main():
    out = sys.argv[1]
    first = times([os.path.join(out, "first.json")])
    sides = {}
    for side in ("ours", "base"):
        paths = glob.glob(os.path.join(out, side + "-*.json"))
        if paths:
            # Threads are compared by their medians of three, the others by
            # their fastest repetitions.
            t = times([p for p in paths if "-threads-" not in p])
            t.update(times([p for p in paths if "-threads-" in p], "median"))
            sides[side] = t

    def f(side, label):
        k = "First/%s%s/iterations:1" % ("Base/" if side == "base" else "",
                                         label)
        return first.get(k)

    rows = []  # (target, wanted, {side: (figure, ratio)}, ok(ratio))

    def row(what, wanted, ok, compute):
        cells = {}
        for side in ("ours", "base"):
            try:
                cells[side] = compute(side)
            except (KeyError, TypeError, ZeroDivisionError):
                pass
        rows.append((what, wanted, cells, ok))

    def nss_first(side):
        fi, em, sv = (f(side, x)["first_ns"] for x in ("Files", "Empty",
                                                         "Servdb"))
        r = fi / (sv - em)
        return ("%s ÷ (%s − %s)" % (fmt(fi), fmt(sv), fmt(em)), r)

    row("First lookup of a process through the system's call: files ÷ "
        "(servdb − empty module)", "≥ 1.5", lambda r: r >= 1.5, nss_first)

    def static_first(side):
        s = f(side, "Static")
        return ("%s ÷ %s" % (fmt(s["first_ns"]), fmt(s["second_ns"])),
                s["first_ns"] / s["second_ns"])

    row("Statically linked: first lookup of a new process ÷ its second",
        "≤ 4", lambda r: r <= 4, static_first)

    def fig(side, name):
        return sides[side][name]["ns"]

    for label, host, ours, want in (
            ("first entry", "Host/EarlyHit/etc", "FreshText/EarlyHit/etc", 3),
            ("average hit (every name)", "Host/Hit/etc", "FreshText/Hit/etc",
             5),
            ("miss", "Host/Miss/etc", "FreshText/Miss/etc", 5)):
        row("Text form, fresh state per call: host ÷ servdb, %s" % label,
            "≥ %d" % want, lambda r, w=want: r >= w,
            lambda side, h=host, o=ours: (
                "%s ÷ %s" % (fmt(fig(side, h)), fmt(fig(side, o))),
                fig(side, h) / fig(side, o)))
    for label in ("first", "average", "miss"):
        row("Stale database: `servdb files` ÷ `files` per lookup, %s" % label,
            "≤ 1.2", lambda r: r <= 1.2,
            lambda side, l=label: (
                "%s ÷ %s" % (fmt(fig(side, "nss/%s/servdb files" % l)),
                             fmt(fig(side, "nss/%s/files" % l))),
                fig(side, "nss/%s/servdb files" % l) /
                fig(side, "nss/%s/files" % l)))

    def scaling(side, kind):
        one = fig(side, "Threads/%s/etc/real_time/threads:1" % kind)
        many = fig(side, "Threads/%s/etc/real_time/threads:15" % kind)
        return one / many

    def threads(side):
        a, b = scaling(side, "Fresh"), scaling(side, "StatServices")
        return ("%.2f× ÷ %.2f×" % (a, b), a / b)

    row("15 threads ÷ 1 of the fresh-state call, ÷ the same for stat alone",
        "≥ 0.9", lambda r: r >= 0.9, threads)

    def fresh(side):
        a = fig(side, "Fresh/Hit/etc")
        s, c = fig(side, "Floor/StatServices/etc"), fig(side, "Cdb/Hit/etc")
        return ("%s ÷ (%s + %s)" % (fmt(a), fmt(s), fmt(c)), a / (s + c))

    row("Fresh-state compiled call ÷ (stat of the services file + kept-open "
        "probe), each measured alone", "≤ 1.2", lambda r: r <= 1.2, fresh)

    def fresh_together(side):
        a, b = fig(side, "Fresh/Hit/etc"), fig(side, "Floor/StatThenProbe/etc")
        return ("%s ÷ %s" % (fmt(a), fmt(b)), a / b)

    # The probe after the system call, as the fresh call makes it, costs
    # more than the probe measured alone in a loop of its own.
    row("Fresh-state compiled call ÷ (stat of the services file + kept-open "
        "probe), made together", "≤ 1.2", lambda r: r <= 1.2, fresh_together)
    if "base" in sides:
        for name in ("Cdb/Hit/etc", "Cdb/HitHot/etc", "Cdb/Miss/etc",
                     "Text/EarlyHit/etc", "Text/Miss/etc"):
            # The before column holds the earlier figure, the after column
            # the ratio of the two.
            row("Kept open, %s: after ÷ before" % name, "≤ 1.05 (no slower)",
                lambda r: r <= 1.05,
                lambda side, n=name: (
                    "%s ÷ %s" % (fmt(fig("ours", n)), fmt(fig("base", n))),
                    fig("ours", n) / fig("base", n)) if side == "ours"
                else (fmt(fig("base", n)), None))

    try:
        with open(os.path.join(out, "load.txt")) as fh:
            loads = [l.split()[:3] for l in fh if l.strip()]
        print("Load average (1, 5, 15 min) at the start and the end: %s." %
              "; ".join(" ".join(x) for x in loads))
        print()
    except OSError:
        pass
    have_base = "base" in sides or any(k.startswith("First/Base/")
                                       for k in first)
    head = "| target | wanted | before | after | met |" if have_base else \
        "| target | wanted | measured | met |"
    print(head)
    print("|---" * (head.count("|") - 1) + "|")
    for what, wanted, cells, ok in rows:
        def cell(side):
            c = cells.get(side)
            if not c:
                return ""
            return c[0] if c[1] is None else "%s = %.2f" % c
        mine = cells.get("ours")
        met = ("yes" if ok(mine[1]) else "**no**") if mine else "not measured"
        if have_base:
            print("| %s | %s | %s | %s | %s |" % (what, wanted, cell("base"),
                                                  cell("ours"), met))
        else:
            print("| %s | %s | %s | %s |" % (what, wanted, cell("ours"), met))
    print()
    print("First lookups of new processes, medians (minor faults of the "
          "first call):")
    print()
    print("| variant | first | second | faults | 10th–90th percentile |")
    print("|---|---|---|---|---|")
    for k, v in sorted(first.items()):
        print("| %s | %s | %s | %d | %s–%s |" % (
            k.replace("First/", "").replace("/iterations:1", ""),
            fmt(v["first_ns"]), fmt(v["second_ns"]), v["minflt"],
            fmt(v["p10_ns"]), fmt(v["p90_ns"])))


if __name__ == "__main__":
    main()
