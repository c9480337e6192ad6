#!/usr/bin/env python3
"""Reads the JSON that bench/measure.sh wrote and prints the Performance
table: each figure, the ratios the targets name, and whether each is met.
Also writes scale.dat, the plot's data, beside the JSON.

usage: report.py OUT_DIR
"""

import glob
import json
import os
import platform
import re
import sys


def load(path, stat):
    """Benchmark name -> real time in ns (the `stat` aggregate)."""
    with open(path) as f:
        doc = json.load(f)
    times = {}
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            continue
        if b.get("aggregate_name", stat) != stat:
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        name = b["run_name"].replace("/manual_time", "")
        times[name] = dict(b, ns=b["real_time"] * scale)
    return doc["context"], times


def fmt_ns(ns):
    if ns < 1e3:
        return "%.0f ns" % ns
    if ns < 1e6:
        return "%.1f µs" % (ns / 1e3)
    return "%.1f ms" % (ns / 1e6)


def processor():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    out = sys.argv[1]
    ctx, t = load(os.path.join(out, "lookup.json"), "min")
    if os.path.exists(os.path.join(out, "text.json")):
        t.update(load(os.path.join(out, "text.json"), "min")[1])
    host_at = {}
    for path in glob.glob(os.path.join(out, "host-*.json")):
        n = int(re.search(r"host-(\d+)\.json$", path).group(1))
        host_at[n] = load(path, "min")[1]
    _, build = load(os.path.join(out, "build.json"), "min")
    threads = {}
    if os.path.exists(os.path.join(out, "threads.json")):
        threads = load(os.path.join(out, "threads.json"), "min")[1]
    # The figures measured over this library and the earlier one in turn:
    # the fastest of the rounds, each side.
    side = {"ours": {}, "base": {}}
    for name in side:
        for path in sorted(glob.glob(os.path.join(out, name + "-*.json"))):
            for k, v in load(path, "min")[1].items():
                if k not in side[name] or v["ns"] < side[name][k]["ns"]:
                    side[name][k] = v

    def ns(name):
        return t[name]["ns"]

    rows = []  # (what, figure, target, met)

    def ratio(what, num, den, target, ok):
        if num not in t or den not in t:
            rows.append((what, "not measured", target, False))
            return
        r = ns(num) / ns(den)
        rows.append((what, "%s / %s = %.2f×" % (fmt_ns(ns(num)), fmt_ns(ns(den)), r),
                     target, ok(r)))

    ratio("Compiled hit ÷ unordered_map hit, 1,024 names (12,000)", "Cdb/Hit/12000",
          "Map/Hit/12000", "≤ 3× (aim 2×)", lambda r: r <= 3)
    ratio("Compiled hit ÷ unordered_map hit, 16 names (12,000)",
          "Cdb/HitHot/12000", "Map/HitHot/12000", "≤ 3× (aim 2×)",
          lambda r: r <= 3)
    ratio("Host hit ÷ compiled hit (/etc/services)", "Host/Hit/etc",
          "Cdb/Hit/etc", "≥ 100×", lambda r: r >= 100)
    ratio("Host miss ÷ text miss (/etc/services)", "Host/Miss/etc",
          "Text/Miss/etc", "≥ 3× (aim 5×)", lambda r: r >= 3)
    ratio("Host first-entry hit ÷ compiled open-per-call hit",
          "Host/EarlyHit/etc", "CdbPerCall/Hit/etc", "≥ 2×",
          lambda r: r >= 2)
    ratio("Host first-entry hit ÷ fresh-state compiled hit, 317 names "
          "(/etc/services)", "Host/EarlyHit/etc", "Fresh/Hit/etc",
          "≥ 4× (aim 5×)", lambda r: r >= 4)
    ratio("Host hit ÷ fresh-state compiled hit, the same 317 names",
          "Host/Hit/etc", "Fresh/Hit/etc", "≥ 10×", lambda r: r >= 10)
    for n in (12000, 1000000):
        h = host_at.get(n, {})
        if "Host/EarlyHit/etc" in h and "Fresh/Hit/etc" in h:
            a, b = h["Host/EarlyHit/etc"]["ns"], h["Fresh/Hit/etc"]["ns"]
            rows.append(("Host first-entry hit ÷ fresh-state compiled hit, "
                         "1,024 names (%s entries)" % format(n, ","),
                         "%s / %s = %.2f×" % (fmt_ns(a), fmt_ns(b), a / b),
                         "≥ 4×", a / b >= 4))
    ratio("Fresh state by servent_open(path) ÷ at the default path",
          "FreshPath/Hit/etc", "Fresh/Hit/etc", "≤ 1.2×", lambda r: r <= 1.2)
    base = "Threads/Fresh/etc/real_time/threads:1"
    if base in threads:
        for kind, label in (("Fresh", "fresh-state compiled hits"),
                            ("FreshPath", "fresh states by path"),
                            ("StatServices", "stat of /etc/services alone"),
                            ("HostEarlyHit", "host first-entry hits"),
                            ("HostHit", "host hits")):
            one = threads.get("Threads/%s/etc/real_time/threads:1" % kind)
            if one is None:
                continue
            figs = []
            for n in (4, 15):
                tn = threads.get("Threads/%s/etc/real_time/threads:%d" %
                                 (kind, n))
                if tn is not None:
                    figs.append((n, one["ns"] / tn["ns"]))
            fig = "%.2f M/s at 1; " % (1e3 / one["ns"]) + ", ".join(
                "%.2f× at %d" % (r, n) for n, r in figs)
            if kind == "Fresh":
                rows.append(("Throughput of %s, 4 and 15 threads ÷ 1" % label,
                             fig, "≥ 6× at 15",
                             bool(figs) and figs[-1][1] >= 6))
            else:
                rows.append(("Throughput of %s, 4 and 15 threads ÷ 1 "
                             "(reference)" % label, fig, "", True))
    for name, what, limit in (
            ("Cdb/Hit/etc", "compiled hit, kept open", 1.05),
            ("Cdb/HitHot/etc", "compiled hit, kept open, 16 names", 1.05),
            ("Text/EarlyHit/etc", "text first-entry hit, kept open", 1.05),
            ("FreshText/EarlyHit/etc",
             "fresh-state text first-entry hit (no database)", 1.05),
            ("TextPerCall/EarlyHit/etc",
             "text first-entry hit, path opened per call", 1.05),
            ("Fresh/Hit/etc", "fresh-state compiled hit", None)):
        a, b = side["ours"].get(name), side["base"].get(name)
        if a is None or b is None:
            continue
        r = a["ns"] / b["ns"]
        rows.append(("This library ÷ the earlier one: %s" % what,
                     "%s / %s = %.2f×" % (fmt_ns(a["ns"]), fmt_ns(b["ns"]), r),
                     "≤ %.2f× (no slower)" % limit if limit else "faster",
                     r <= limit if limit else r < 1))
    ratio("Compiled hit, 1,000,000 ÷ 300 entries (1,024 names)",
          "Cdb/Hit/1000000", "Cdb/Hit/300", "≤ 2×", lambda r: r <= 2)
    ratio("Compiled hit, 1,000,000 ÷ 300 entries (16 names)",
          "Cdb/HitHot/1000000", "Cdb/HitHot/300", "≤ 2×", lambda r: r <= 2)

    # The text form against the entries before the match: the time per
    # entry scanned, between successive depths of one file and over whole
    # files of each size (a miss reads every entry), should stay put.
    depths = sorted((int(re.search(r"HitAt:(\d+)/", k).group(1)), v["ns"])
                    for k, v in t.items() if k.startswith("Text/HitAt:"))
    per = [(b[1] - a[1]) / (b[0] - a[0]) for a, b in zip(depths, depths[1:])
           if a[0] >= 10]
    whole = [ns("Text/Miss/%d" % n) / n for n in (300, 12000, 1000000)
             if "Text/Miss/%d" % n in t]
    if per and whole:
        rows.append(("Text form, ns per entry before the match: hits at "
                     "depth 10→100→1,000→10,000 (12,000); misses at 300, "
                     "12,000, 1,000,000",
                     " / ".join("%.0f" % x for x in per) + "; " +
                     " / ".join("%.0f" % x for x in whole) + " ns",
                     "linear (each within 2× of the others)",
                     max(per + whole) <= 2 * min(per + whole)))

    def build_row(n, limit_ms, limit_ratio):
        b = build.get("Build/%d" % n)
        if b is None:
            return
        ms = b["ns"] / 1e6
        peak = b["peak_rss"]
        src = b["source"]
        fig = "%.0f ms, peak %.0f MiB = %.2f× the %.1f MiB source" % (
            ms, peak / 2**20, peak / src, src / 2**20)
        target = "≤ %d ms" % limit_ms
        ok = ms <= limit_ms
        if limit_ratio:
            target += ", peak ≤ %d× source" % limit_ratio
            ok = ok and peak / src <= limit_ratio
        rows.append(("servdb build, %s entries" % format(n, ","), fig, target,
                     ok))

    build_row(1000000, 2000, 3)
    build_row(12000, 30, None)

    print("Processor: %s, %d CPUs listed; lookups pinned to one, threads "
          "unpinned. Library build type: the project's default "
          "(RelWithDebInfo)." % (processor(), ctx.get("num_cpus", 0)))
    try:
        with open(os.path.join(out, "load.txt")) as f:
            loads = [line.split()[:3] for line in f if line.strip()]
        print("Load average (1, 5, 15 min) at the start and the end: %s." %
              "; ".join(" ".join(x) for x in loads))
    except OSError:
        pass
    print()
    print("| target | measured | wanted | met |")
    print("|---|---|---|---|")
    for what, fig, target, ok in rows:
        print("| %s | %s | %s | %s |" % (what, fig, target,
                                         "yes" if ok else "**no**"))
    print()

    # Every lookup figure, by database.
    sizes = sorted({k.rsplit("/", 1)[1] for k in t
                    if re.fullmatch(r"etc|\d+", k.rsplit("/", 1)[1])},
                   key=lambda s:
                   (s != "etc", int(s) if s.isdigit() else 0))
    kinds = ["Map/Hit", "Map/HitHot", "Cdb/Hit", "Cdb/HitHot", "Cdb/HitShort", "Cdb/HitLong", "Cdb/Miss",
             "Cdb/MissShort", "Cdb/MissLong", "Text/EarlyHit", "Text/LateHit",
             "Text/Miss", "CdbPerCall/Hit", "CdbPerCall/Miss",
             "TextPerCall/EarlyHit", "TextPerCall/Miss", "Fresh/Hit",
             "Fresh/EarlyHit", "Fresh/Miss", "FreshPath/Hit",
             "FreshPath/EarlyHit", "FreshPath/Miss", "FreshText/EarlyHit",
             "Host/EarlyHit",
             "Host/Hit", "Host/LateHit", "Host/Miss", "Floor/StatServices",
             "Floor/StatThenProbe",
             "Floor/OpenFstatClose", "Floor/ReadWhole", "Floor/MapTouchUnmap",
             "Floor/OpenFstatMmapTouchMunmap"]
    print("| lookup | " + " | ".join(
        "/etc/services" if s == "etc" else format(int(s), ",") for s in sizes)
        + " |")
    print("|---|" + "---|" * len(sizes))
    for k in kinds:
        cells = []
        for s in sizes:
            v = t.get("%s/%s" % (k, s))
            if v is None and (k.startswith("Host/") or
                              k.startswith("Fresh")) and s.isdigit():
                v = host_at.get(int(s), {}).get(k + "/etc")
            cells.append(fmt_ns(v["ns"]) if v else "")
        if any(cells):
            print("| %s | %s |" % (k, " | ".join(cells)))
    print()

    # The plot's data: entries, then each series in ns (or "?" if absent).
    with open(os.path.join(out, "scale.dat"), "w") as f:
        f.write("# entries cdb_hit cdb_per_call text_late_hit host_late_hit "
                "map_hit fresh_hit host_early_hit\n")
        for s in sizes:
            if not s.isdigit():
                continue
            n = int(s)
            h = host_at.get(n, {}).get("Host/LateHit/etc")
            vals = [t.get("Cdb/Hit/" + s), t.get("CdbPerCall/Hit/" + s),
                    t.get("Text/LateHit/" + s), h, t.get("Map/Hit/" + s),
                    host_at.get(n, {}).get("Fresh/Hit/etc"),
                    host_at.get(n, {}).get("Host/EarlyHit/etc")]
            f.write("%d %s\n" % (n, " ".join(
                "%.1f" % v["ns"] if v else "?" for v in vals)))


if __name__ == "__main__":
    main()
