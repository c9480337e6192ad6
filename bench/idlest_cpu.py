#!/usr/bin/env python3
"""Prints the number of the processor that was idlest over the last second,
for the benchmark scripts to pin their runs to."""

import time


def idle():
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0].startswith("cpu") and fields[0] != "cpu":
                out[int(fields[0][3:])] = int(fields[4]) + int(fields[5])
    return out


a = idle()
time.sleep(1)
b = idle()
print(max(b, key=lambda c: b[c] - a[c]))
