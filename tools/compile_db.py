#!/usr/bin/env python3
"""Joins compile databases: compile_db.py OUT FIRST.json [MORE.json...]

Entries keep their order, so the first database's entry of a file is the one an editor picks.
A database that is missing or not yet written counts as empty. A unity source (CMake's
Unity/unity_N_cxx.cxx, which only includes the real sources) is replaced by one entry per source
it includes, with the same command, so an editor finds each of them."""
import json
import os
import re
import sys

UNITY_INCLUDE = re.compile(r'^#include "(.+)"$')


def expand_unity(entry):
    path = entry["file"]
    if not os.path.isabs(path):
        path = os.path.join(entry["directory"], path)
    if "/Unity/unity_" not in path or not os.path.exists(path):
        return [entry]
    with open(path, encoding="utf-8") as f:
        sources = [m.group(1) for m in map(UNITY_INCLUDE.match, f.read().splitlines()) if m]
    expanded = []
    for source in sources:
        copy = dict(entry, file=source)
        if "command" in copy:
            copy["command"] = copy["command"].replace(entry["file"], source)
        if "arguments" in copy:
            copy["arguments"] = [source if a == entry["file"] else a for a in copy["arguments"]]
        expanded.append(copy)
    return expanded


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out, sources = sys.argv[1], sys.argv[2:]
    entries = []
    for path in sources:
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            for entry in json.load(f):
                entries.extend(expand_unity(entry))
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(entries, f, indent=1)
        f.write("\n")
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
