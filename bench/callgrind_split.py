#!/usr/bin/env python3
"""Sums a callgrind dump's own-instruction counts by shared object.

Usage: callgrind_split.py [--csv OUT] FILE...  Each dump is named "what
xCALLS" by the client request that wrote it. Prints, per dump, the
instructions per call in all and in each object (self cost: a call line's
inclusive cost is not counted again); with --csv, also writes them to OUT as
lines of figure,group,series,unit,value (cpu, the call, the object or "all",
instructions_per_call, the count)."""
import csv
import re
import sys


def split(path):
    names = {}
    by_object = {}
    current = None
    skip_next = False
    desc = ""
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("desc: Trigger:"):
            desc = line.split("Client Request:", 1)[-1].strip()
            continue
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, ident, name = m.groups()
            if name:
                names[ident] = name
            if kind == "ob":
                current = ident
            continue
        if line.startswith("calls="):
            skip_next = True
            continue
        if line and (line[0].isdigit() or line[0] in "+-*"):
            if skip_next:
                skip_next = False
                continue
            fields = line.split()
            if len(fields) >= 2 and current is not None:
                by_object[current] = by_object.get(current, 0) + int(fields[1])
    return desc, {names.get(k, k): v for k, v in by_object.items()}


def main():
    args = sys.argv[1:]
    rows = None
    if args[:1] == ["--csv"]:
        out = open(args[1], "w", newline="", encoding="utf-8")
        rows = csv.writer(out, lineterminator="\n")
        args = args[2:]
    for path in args:
        desc, by_object = split(path)
        desc, _, count = desc.rpartition(" x")
        calls = int(count)
        total = sum(by_object.values())
        parts = sorted(by_object.items(), key=lambda kv: -kv[1])
        print(f"  {desc}: {total / calls:.0f} instructions a call")
        if rows:
            rows.writerow(["cpu", desc, "all", "instructions_per_call", f"{total / calls:.1f}"])
        for name, cost in parts:
            if cost / calls >= 1:
                short = name.rsplit('/', 1)[-1]
                print(f"      {cost / calls:8.0f}  {short}")
                if rows:
                    rows.writerow(["cpu", desc, short, "instructions_per_call", f"{cost / calls:.1f}"])


main()
