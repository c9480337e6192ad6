#!/usr/bin/env python3
"""Fails when the project's own files include each other in a cycle.

  .ci/include_cycles.py [ROOT]

Reads every #include "..." line of the C and C++ files of the tree at
ROOT (default: the current folder). A name is looked up beside the
including file first, then as a path below any folder of the tree; a name
that matches no file of the tree (a system header spelled with quotes) is
skipped, and one that matches several counts as an edge to each. Prints
each cycle as a chain of files and exits 1, or prints the count of files
and edges and exits 0.
"""
import os
import re
import subprocess
import sys

SOURCE = re.compile(r"\.(c|cc|cpp|cxx|h|hh|hpp|inc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def tracked(root):
    """The tree's C and C++ files: those git tracks, or outside a checkout
    every one but those of build folders."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"],
                             check=True, capture_output=True,
                             text=True).stdout.split("\0")
    except (OSError, subprocess.CalledProcessError):
        out = []
        for d, subs, names in os.walk(root):
            subs[:] = [s for s in subs
                       if not s.startswith((".", "build"))]
            out += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return sorted(f for f in out if SOURCE.search(f))


def resolve(name, includer, files):
    beside = os.path.normpath(os.path.join(os.path.dirname(includer), name))
    if beside in files:
        return [beside]
    return sorted(f for f in files if f == name or f.endswith("/" + name))


def graph(root):
    files = set(tracked(root))
    edges = {f: [] for f in files}
    for f in sorted(files):
        with open(os.path.join(root, f), encoding="utf-8",
                  errors="replace") as text:
            for line in text:
                m = INCLUDE.match(line)
                if m:
                    edges[f].extend(resolve(m.group(1), f, files))
    return edges


def cycles(edges):
    """The strongly connected components of more than one file, or of one
    file that includes itself (Tarjan's algorithm, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(edges[start]))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(edges[nxt])))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    comp.append(n)
                    if n == node:
                        break
                if len(comp) > 1 or node in edges[node]:
                    found.append(sorted(comp))
    return found


def chain(comp, edges):
    """One cycle through the component's first file, as a path."""
    members, start = set(comp), comp[0]
    prev, queue = {start: None}, [start]
    while queue:
        node = queue.pop(0)
        for nxt in edges[node]:
            if nxt == start:
                path = [node]
                while prev[path[-1]] is not None:
                    path.append(prev[path[-1]])
                return list(reversed(path)) + [start]
            if nxt in members and nxt not in prev:
                prev[nxt] = node
                queue.append(nxt)
    return comp


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    edges = graph(root)
    found = cycles(edges)
    for comp in found:
        print("include cycle: " + " -> ".join(chain(comp, edges)),
              file=sys.stderr)
    if found:
        return 1
    print(f"no include cycle: {len(edges)} files, "
          f"{sum(len(v) for v in edges.values())} includes of the tree's own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
