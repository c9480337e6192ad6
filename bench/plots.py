#!/usr/bin/env python3
"""Draws the plots of doc/performance.md from the JSON that bench/ratios.sh
wrote, as SVG written by hand (python3 alone, no plotting library; the same
JSON gives the same bytes):

  first-lookup.svg  the first lookup of a new process against the number of
                    entries (bench_first, First/<kind>/<entries>): medians,
                    bars from the 10th to the 90th percentile
  threads.svg       lookups per second through the system's call against
                    the number of threads (bench_nss, nss/threads/<source>):
                    medians of the repetitions

usage: plots.py OUT_DIR   (writes the SVGs beside the JSON)
"""

import json
import math
import os
import re
import sys

WIDTH, HEIGHT = 720, 450
LEFT, RIGHT, TOP, BOTTOM = 80, 190, 40, 60
SERIES = {  # kind: (legend, colour, dash)
    "Servdb": ("servdb module", "#c0392b", ""),
    "Static": ("servdb, static", "#c0392b", "6,4"),
    "Files": ("files", "#2471a3", ""),
    "Db": ("db (Berkeley DB)", "#229954", ""),
}


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def fmt_ns(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return "%g %s" % (round(ns / scale, 3), unit)
    return "%g ns" % ns


def fmt_rate(r):
    for unit, scale in (("M", 1e6), ("k", 1e3)):
        if r >= scale:
            return "%g%s/s" % (round(r / scale, 3), unit)
    return "%g/s" % r


def fmt_count(n):
    return format(int(n), ",")


def decades(lo, hi):
    """Powers of ten that span [lo, hi]."""
    a, b = math.floor(math.log10(lo)), math.ceil(math.log10(hi))
    if a == b:
        b += 1
    return [10.0 ** k for k in range(a, b + 1)]


class Plot:
    def __init__(self, title, xlabel, ylabel, xs, xlog, ylo, yhi, xfmt, yfmt):
        self.out = []
        self.xs, self.xlog = xs, xlog
        self.ticks_y = decades(ylo, yhi)
        self.ylo, self.yhi = self.ticks_y[0], self.ticks_y[-1]
        self.xlo, self.xhi = min(xs), max(xs)
        if self.xlo == self.xhi:
            self.xhi = self.xlo + 1
        self.w = WIDTH - LEFT - RIGHT
        self.h = HEIGHT - TOP - BOTTOM
        o = self.out
        o.append('<svg xmlns="http://www.w3.org/2000/svg" width="%d" '
                 'height="%d" viewBox="0 0 %d %d" font-family="sans-serif" '
                 'font-size="12">' % (WIDTH, HEIGHT, WIDTH, HEIGHT))
        o.append('<rect width="100%" height="100%" fill="#ffffff"/>')
        o.append('<text x="%d" y="22" font-size="14" font-weight="bold">%s'
                 '</text>' % (LEFT, esc(title)))
        for y in self.ticks_y:
            py = self.py(y)
            o.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" '
                     'stroke="#dddddd"/>' % (LEFT, LEFT + self.w, py, py))
            o.append('<text x="%d" y="%.1f" text-anchor="end" '
                     'dominant-baseline="middle">%s</text>' %
                     (LEFT - 6, py, esc(yfmt(y))))
        for x in xs:
            px = self.px(x)
            o.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" '
                     'stroke="#eeeeee"/>' % (px, px, TOP, TOP + self.h))
            o.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' %
                     (px, TOP + self.h + 18, esc(xfmt(x))))
        o.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" '
                 'stroke="#333333"/>' % (LEFT, TOP, self.w, self.h))
        o.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' %
                 (LEFT + self.w / 2, HEIGHT - 15, esc(xlabel)))
        o.append('<text transform="translate(18 %.1f) rotate(-90)" '
                 'text-anchor="middle">%s</text>' %
                 (TOP + self.h / 2, esc(ylabel)))
        self.legend = 0

    def px(self, x):
        if self.xlog:
            t = (math.log(x) - math.log(self.xlo)) / (
                math.log(self.xhi) - math.log(self.xlo))
        else:
            t = (x - self.xlo) / (self.xhi - self.xlo)
        return LEFT + 10 + t * (self.w - 20)

    def py(self, y):
        t = (math.log(y) - math.log(self.ylo)) / (
            math.log(self.yhi) - math.log(self.ylo))
        return TOP + self.h - t * self.h

    def series(self, label, colour, dash, points, bars=()):
        o = self.out
        dash_attr = ' stroke-dasharray="%s"' % dash if dash else ""
        for x, lo, hi in bars:
            px = self.px(x)
            o.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" '
                     'stroke="%s" stroke-opacity="0.5"/>' %
                     (px, px, self.py(lo), self.py(hi), colour))
        o.append('<polyline fill="none" stroke="%s" stroke-width="2"%s '
                 'points="%s"/>' % (colour, dash_attr, " ".join(
                     "%.1f,%.1f" % (self.px(x), self.py(y))
                     for x, y in points)))
        for x, y in points:
            o.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' %
                     (self.px(x), self.py(y), colour))
        ly = TOP + 10 + 20 * self.legend
        lx = LEFT + self.w + 12
        o.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" '
                 'stroke-width="2"%s/>' % (lx, lx + 24, ly, ly, colour,
                                          dash_attr))
        o.append('<text x="%d" y="%d" dominant-baseline="middle">%s</text>' %
                 (lx + 30, ly, esc(label)))
        self.legend += 1

    def note(self, *lines):
        """Lines of small print under the legend."""
        y = TOP + 20 + 20 * self.legend
        for i, text in enumerate(lines):
            self.out.append('<text x="%d" y="%d" font-size="11" '
                            'fill="#555555">%s</text>' %
                            (LEFT + self.w + 12, y + 15 * i, esc(text)))

    def svg(self):
        return "\n".join(self.out + ["</svg>", ""])


def load(path):
    with open(path) as f:
        return json.load(f)["benchmarks"]


def first_lookup(out):
    runs = load(os.path.join(out, "first.json"))
    data = {}  # kind -> [(entries, median, p10, p90)]
    for b in runs:
        m = re.fullmatch(r"First/(\w+)/(\d+)/iterations:1(/manual_time)?",
                         b["name"])
        if m and m.group(1) in SERIES and not b.get("error_occurred"):
            data.setdefault(m.group(1), []).append(
                (int(m.group(2)), b["first_ns"], b["p10_ns"], b["p90_ns"]))
    if not data:
        return None
    xs = sorted({p[0] for pts in data.values() for p in pts})
    ys = [v for pts in data.values() for p in pts for v in p[1:]]
    rounds = max(int(b.get("processes", 0)) for b in runs)
    plot = Plot("First lookup of a new process", "entries in the services "
                "file (the entry in the middle looked up)",
                "time of the first lookup", xs, True, min(ys), max(ys),
                fmt_count, fmt_ns)
    for kind in SERIES:
        if kind in data:
            pts = sorted(data[kind])
            label, colour, dash = SERIES[kind]
            plot.series(label, colour, dash, [(p[0], p[1]) for p in pts],
                        [(p[0], p[2], p[3]) for p in pts])
    plot.note("medians of %d new" % rounds, "processes each; bars:",
              "10th to 90th percentile")
    return plot.svg()


def threads(out):
    path = os.path.join(out, "nss-threads.json")
    if not os.path.exists(path):
        return None
    data = {}  # source -> [(threads, lookups per second)]
    for b in load(path):
        m = re.fullmatch(r"nss/threads/(\w+)/real_time/threads:(\d+)",
                         b["run_name"])
        if not m or b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate" and b["aggregate_name"] != "median":
            continue
        data.setdefault(m.group(1), {})[int(m.group(2))] = b["items_per_second"]
    if not data:
        return None
    xs = sorted({n for pts in data.values() for n in pts})
    ys = [r for pts in data.values() for r in pts.values()]
    plot = Plot("Lookups per second through the system's getservbyname_r",
                "threads", "lookups per second, all threads together", xs, False,
                min(ys), max(ys), str, fmt_rate)
    for source, kind in (("servdb", "Servdb"), ("files", "Files"),
                         ("db", "Db")):
        if source in data:
            label, colour, dash = SERIES[kind]
            plot.series(label, colour, dash, sorted(data[source].items()))
    plot.note("every entry of", "/etc/services in turn;",
              "median of the repetitions")
    return plot.svg()


def trial(out):
    """Whether the run had fewer processes or repetitions than
    bench/ratios.sh's defaults: its plots then say so."""
    counts = []
    for name, key, full in (("first.json", "processes", 101),
                            ("nss-threads.json", "repetitions", 3)):
        path = os.path.join(out, name)
        if os.path.exists(path):
            counts += [int(b.get(key, 0)) < full for b in load(path)
                       if key in b]
    return any(counts)


def main():
    out = sys.argv[1]
    for name, draw in (("first-lookup.svg", first_lookup),
                       ("threads.svg", threads)):
        svg = draw(out)
        if svg is not None and trial(out):
            svg = svg.replace(
                "</svg>", '<text x="%d" y="%d" font-size="14" fill="#c0392b">'
                'A trial run: rough figures</text>\n</svg>' %
                (LEFT + 10, TOP + 20))
        if svg is None:
            print("plots.py: no data for %s" % name, file=sys.stderr)
            continue
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(svg)
        print(os.path.join(out, name))


if __name__ == "__main__":
    main()
