#!/usr/bin/env python3
"""Reads what bench/ratios.sh wrote and prints the targets' table: each
ratio this build gives and, when a base build ran beside it, the base's.
Writes first.md beside the JSON: the medians of every kind of first lookup.

usage: ratios.py OUT_DIR
"""

import glob
import json
import os
import sys

PAGE = 4096  # bytes per minor page fault


def fmt(ns):
    if ns < 1e3:
        return "%.0f ns" % ns
    if ns < 1e6:
        return "%.1f µs" % (ns / 1e3)
    if ns < 1e9:
        return "%.1f ms" % (ns / 1e6)
    return "%.2f s" % (ns / 1e9)


def times(paths, stat="min"):
    """run name -> the fastest of the `stat` aggregates (or of the runs,
    where there are no aggregates) in ns, with that run's counters."""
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
            # Threads are compared by their medians of three, builds by
            # their medians, the others by their fastest repetitions.
            t = times([p for p in paths
                       if "-threads-" not in p and "-build-" not in p])
            t.update(times([p for p in paths if "-threads-" in p or
                            "-build-" in p], "median"))
            sides[side] = t

    def f(side, label):
        k = "First/%s%s/iterations:1" % ("Base/" if side == "base" else "",
                                         label)
        return first[k]

    def fig(side, name):
        return sides[side][name]["ns"]

    rows = []  # (target, wanted, {side: (figure, ratio[, shown])}, ok(ratio))

    def row(what, wanted, ok, compute):
        cells = {}
        for side in ("ours", "base"):
            try:
                cells[side] = compute(side)
            except (KeyError, TypeError, ZeroDivisionError):
                pass
        rows.append((what, wanted, cells, ok))

    def quotient(num, den):
        """A row's cell: num ÷ den of two benchmarks of a side."""
        return lambda side: ("%s ÷ %s" % (fmt(fig(side, num)),
                                          fmt(fig(side, den))),
                             fig(side, num) / fig(side, den))

    # The first lookup of a new process (bench_first).
    def nss_first(side):
        fi, em, sv = (f(side, x)["first_ns"] for x in ("Files", "Empty",
                                                         "Servdb"))
        return ("(%s − %s) ÷ %s" % (fmt(sv), fmt(em), fmt(fi)),
                (sv - em) / fi)

    row("First lookup of a new process through the system's call: "
        "(servdb − an empty module) ÷ `files`", "≤ 1.25", lambda r: r <= 1.25,
        nss_first)

    def static(side, label, of):
        a, b = f(side, label), f(side, of[0])[of[1]]
        return ("%s ÷ %s" % (fmt(a["first_ns"]), fmt(b)), a["first_ns"] / b)

    row("Statically linked: first lookup of a new process ÷ its second",
        "≤ 4", lambda r: r <= 4,
        lambda side: static(side, "Static", ("Static", "second_ns")))
    row("Statically linked: first lookup at 1,000,000 entries ÷ at "
        "`/etc/services`", "≤ 1.5", lambda r: r <= 1.5,
        lambda side: static(side, "Static/1M", ("Static", "first_ns")))
    row("Statically linked: first lookup ÷ its floor (a `stat`, an open, "
        "three block reads)", "≤ 1.5", lambda r: r <= 1.5,
        lambda side: static(side, "Static", ("Floor", "first_ns")))

    def memory(side):
        big, stock = f(side, "Static/1M")["minflt"], f(side, "Static")["minflt"]
        kib = (big - stock) * PAGE / 1024
        return ("(%d − %d) minor faults × 4 KiB" % (big, stock), kib,
                "%.0f KiB" % kib)

    row("Statically linked: memory the first lookup adds at 1,000,000 "
        "entries over `/etc/services`", "≤ 1 MiB", lambda r: r <= 1024,
        memory)

    # Kept open.
    for names, label in (("Hit", "1,024 names"), ("HitHot", "16 names")):
        row("Kept open, compiled hit ÷ `unordered_map` hit, 12,000 entries, "
            + label, "≤ 3", lambda r: r <= 3,
            quotient("Cdb/%s/12000" % names, "Map/%s/12000" % names))
    for names, label in (("Hit", "1,024 names"), ("HitHot", "16 names")):
        row("Kept open, compiled hit at 1,000,000 entries ÷ at 300, " + label,
            "≤ 2", lambda r: r <= 2,
            quotient("Cdb/%s/1000000" % names, "Cdb/%s/300" % names))
    row("Host's hit ÷ compiled hit kept open (`/etc/services`)", "≥ 100",
        lambda r: r >= 100, quotient("Host/Hit/etc", "Cdb/Hit/etc"))
    row("Compiled port hit ÷ name hit, kept open", "≤ 1.5",
        lambda r: r <= 1.5, quotient("Cdb/PortHit/etc", "Cdb/NameHit/etc"))
    row("Host's `getservbyport_r` ÷ compiled port hit kept open", "≥ 100",
        lambda r: r >= 100, quotient("Host/PortHit/etc", "Cdb/PortHit/etc"))

    # A fresh state per call.
    row("Fresh-state compiled call ÷ (a `stat` of the services file + a "
        "kept-open probe, made together)", "≤ 1.2", lambda r: r <= 1.2,
        quotient("Fresh/Hit/etc", "Floor/StatThenProbe/etc"))
    row("Fresh state by `servent_open(path)` ÷ at the default locations",
        "≤ 1.2", lambda r: r <= 1.2,
        quotient("FreshPath/Hit/etc", "Fresh/Hit/etc"))
    for label, host, ours, want in (
            ("first entry", "Host/EarlyHit/etc", "FreshText/EarlyHit/etc", 3),
            ("average hit", "Host/Hit/etc", "FreshText/Hit/etc", 5),
            ("miss", "Host/Miss/etc", "FreshText/Miss/etc", 5)):
        row("Text form, fresh state: host's ÷ servdb, %s" % label,
            "≥ %d" % want, lambda r, w=want: r >= w, quotient(host, ours))
    for label in ("first", "average", "miss"):
        row("Stale database: `servdb files` ÷ `files`, %s" % label,
            "≤ 1.2", lambda r: r <= 1.2,
            quotient("nss/%s/servdb files" % label, "nss/%s/files" % label))

    def scaling(side, kind):
        one = fig(side, "Threads/%s/etc/real_time/threads:1" % kind)
        many = fig(side, "Threads/%s/etc/real_time/threads:15" % kind)
        return one / many

    def threads(side):
        a, b = scaling(side, "Fresh"), scaling(side, "StatServices")
        return ("%.2f× ÷ %.2f×" % (a, b), a / b)

    row("Fresh-state call, 15 threads ÷ 1, ÷ the same of a `stat` alone",
        "≥ 0.9", lambda r: r >= 0.9, threads)

    # The writer.
    def build(side):
        b = sides[side]["Build/1000000"]
        return ("%s, peak %.1f MiB of a %.1f MiB source" % (
            fmt(b["ns"]), b["peak_rss"] / 2**20, b["source"] / 2**20),
            b["peak_rss"] / b["source"])

    row("`servdb build`, 1,000,000 entries: peak memory ÷ the source's size",
        "≤ 2", lambda r: r <= 2, build)
    row("`servdb build` of 40,000 colliding names ÷ of 40,000 plain ones",
        "≤ 2", lambda r: r <= 2,
        quotient("Build/Colliding/40000", "Build/Plain/40000"))
    row("Compiled hit among colliding names ÷ among plain ones", "≤ 2",
        lambda r: r <= 2,
        quotient("Cdb/CollidingHit/40000", "Cdb/PlainHit/40000"))

    if "base" in sides:
        # The before column holds the earlier figure, the after column the
        # ratio of the two.
        def against_base(n):
            return lambda side: (
                "%s ÷ %s" % (fmt(fig("ours", n)), fmt(fig("base", n))),
                fig("ours", n) / fig("base", n)) if side == "ours" else (
                fmt(fig("base", n)), None)

        for name in ("Cdb/Hit/etc", "Cdb/HitHot/etc", "Cdb/Miss/etc",
                     "Text/EarlyHit/etc", "Text/Miss/etc"):
            row("Kept open, %s: after ÷ before" % name, "≤ 1.05",
                lambda r: r <= 1.05, against_base(name))
        row("`servdb build`, 1,000,000 entries: after ÷ before", "≤ 1",
            lambda r: r <= 1, against_base("Build/1000000"))

    # A run with fewer processes or repetitions than ratios.sh's defaults
    # (5 repetitions, 3 of the long benchmarks) says so at its head.
    processes = min((int(v.get("processes", 0)) for v in first.values()),
                    default=0)
    reps = min((int(v["repetitions"]) for t in sides.values()
                for v in t.values() if "repetitions" in v), default=0)
    if processes < 101 or reps < 3:
        print("**A trial run** (new processes per kind of first lookup: "
              "%d; repetitions of each other benchmark a round: %d): rough "
              "figures, to be replaced by those of a full run." %
              (processes, reps))
        print()
    try:
        with open(os.path.join(out, "load.txt")) as fh:
            loads = [line.split()[:3] for line in fh if line.strip()]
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
            if c[1] is None:
                return c[0]
            return "%s = %s" % (c[0], c[2] if len(c) > 2 else "%.2f" % c[1])
        mine = cells.get("ours")
        met = ("yes" if ok(mine[1]) else "**no**") if mine else "not measured"
        if have_base:
            print("| %s | %s | %s | %s | %s |" % (what, wanted, cell("base"),
                                                  cell("ours"), met))
        else:
            print("| %s | %s | %s | %s |" % (what, wanted, cell("ours"), met))

    # Beside the table: every kind of first lookup, medians.
    with open(os.path.join(out, "first.md"), "w", encoding="utf-8") as fh:
        fh.write("| first lookup | first | second | minor faults | "
                 "10th–90th percentile |\n|---|---|---|---|---|\n")
        def order(k):
            parts = k.split("/")
            size = int(parts[2]) if len(parts) > 2 and parts[2].isdigit() \
                else -1
            return (parts[1], size, k)

        for k, v in sorted(first.items(), key=lambda kv: order(kv[0])):
            fh.write("| %s | %s | %s | %d | %s–%s |\n" % (
                k.replace("First/", "").replace("/iterations:1", ""),
                fmt(v["first_ns"]), fmt(v["second_ns"]), v["minflt"],
                fmt(v["p10_ns"]), fmt(v["p90_ns"])))


if __name__ == "__main__":
    main()
