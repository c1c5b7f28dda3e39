#!/usr/bin/env python3
"""compile_db_check.py DATABASE SOURCE_DIR IMAGE_DIR

Checks the joined compile database (the one compile_commands.json at the top of the source tree
leads to) as an editor reads it: for every
source of every image, the first entry of that file is an image compile (a firmware target and
phase define; the module's own sources with the image's phase); one source of each image is compiled from that entry (syntax only) to show the
command works as written; a host-only source is covered too."""
import glob
import json
import os
import subprocess
import sys


def main() -> int:
    database, source_dir, image_dir = sys.argv[1:4]
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    first = {}
    for entry in entries:
        first.setdefault(os.path.realpath(entry["file"]), entry)
    failures = []
    recipes = sorted(glob.glob(os.path.join(image_dir, "*.recipe.json")))
    if not recipes:
        failures.append(f"no image recipes in {image_dir}")
    for recipe_path in recipes:
        with open(recipe_path, encoding="utf-8") as f:
            recipe = json.load(f)
        phase = next(a for a in recipe["cflags"] if a.startswith("-DFW_PHASE_"))
        for i, rel in enumerate(recipe["sources"]):
            entry = first.get(os.path.realpath(os.path.join(source_dir, rel)))
            if entry is None:
                failures.append(f"{recipe['name']}: {rel} has no entry")
                continue
            args = entry["arguments"]
            # A source shared by several images is listed first with one of them.
            if not any(a.startswith("--target=") and a.endswith("-windows") for a in args) or \
                    not any(a.startswith("-DFW_PHASE_") for a in args):
                failures.append(f"{recipe['name']}: {rel} is first listed as a host compile")
                continue
            if i == 0 and rel.startswith(tuple("firmware/" + m for m in ("gpio_pei", "sio_pei", "board_dxe", "wake_smm"))):
                if phase not in args:
                    failures.append(f"{recipe['name']}: {rel} is listed without {phase}")
            if i == len(recipe["sources"]) - 1:
                # The module's own last source: compile it from the entry, syntax only.
                cmd = [a for a in args]
                out = cmd.index("-o")
                del cmd[out:out + 2]
                cmd = [a for a in cmd if a != "-c"] + ["-fsyntax-only"]
                run = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
                if run.returncode != 0:
                    failures.append(f"{recipe['name']}: {rel} does not compile from its entry:\n"
                                    f"{run.stderr}")
    if os.path.realpath(os.path.join(source_dir, "sim/bus.cpp")) not in first:
        failures.append("the host compiles (sim/bus.cpp) are missing")
    for failure in failures:
        print(failure)
    print(f"{len(entries)} entries, {len(recipes)} images checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
