#!/usr/bin/env python3
"""Joins compile databases: compile_db.py OUT FIRST.json [MORE.json...]

Entries keep their order, so the first database's entry of a file is the one an editor picks.
A database that is missing or not yet written counts as empty."""
import json
import os
import sys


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
            entries.extend(json.load(f))
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(entries, f, indent=1)
        f.write("\n")
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
