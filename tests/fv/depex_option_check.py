#!/usr/bin/python3
"""The build option an integrator sets for another dependency expression: a small CMake project
that defines one module the way the module folders do, configured with and without
BOARD_DEPEX_<module>. The volume's manifest (what fwpack packs the FFS file from) and the table
the simulated cores dispatch by must both carry the expression in force, encoded as fwpack
encodes the FFS file's dependency section.

Exit status 0: pass; 1: fail."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(depex_option NONE)
set(EFI_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)
set(EFI_PYTHON /usr/bin/python3)
set(PROJECT_SOURCE_DIR @SOURCE@)
include(@SOURCE@/cmake/BoardFv.cmake)
board_fv_module(BoardDxe DRIVER FC49CD76-AFD2-4A45-BD1C-DF51D774D473 ${EFI_IMAGE_DIR}/BoardDxe.efi
                kEfiSmbiosProtocolGuid kEfiS3SaveStateProtocolGuid)
board_volume()
board_depex()
"""


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print(" ".join(command))
        print(result.stdout + result.stderr)
        raise SystemExit(f"FAIL: command exited with {result.returncode}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source, "tools", "fwpack"))
    from fv_formats import depex, read_guid_names
    names = read_guid_names(os.path.join(args.source, "firmware", "uefi", "guids.json"))

    errors = []
    cases = [(None, ["kEfiSmbiosProtocolGuid", "kEfiS3SaveStateProtocolGuid"]),
             ("kEfiVariableArchProtocolGuid", ["kEfiVariableArchProtocolGuid"]),
             ("TRUE", ["TRUE"])]
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.makedirs(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(PROJECT.replace("@SOURCE@", os.path.abspath(args.source)))
        for option, terms in cases:
            build = os.path.join(tmp, "build-" + (option or "default").replace(" ", "_"))
            command = ["cmake", "-S", src, "-B", build, "-G", "Ninja"]
            if option is not None:
                command.append(f"-DBOARD_DEPEX_BoardDxe={option}")
            run(command)
            run(["cmake", "--build", build, "--target", "board_depex_inc"])
            with open(os.path.join(build, "images", "Board.fv.modules.json"), encoding="utf-8") as f:
                manifest = json.load(f)
            packed = [m["depex"] for m in manifest["modules"] if m["name"] == "BoardDxe"]
            if packed != [" ".join(terms)]:
                errors.append(f"{option}: the volume would pack {packed}, not {terms}")
            with open(os.path.join(build, "generated", "board_depex.inc"), encoding="utf-8") as f:
                table = f.read()
            row = re.search(r'\{"BoardDxe", "DRIVER", \{([^}]*)\}\}', table)
            code = bytes(int(b, 16) for b in row[1].split(",")) if row else None
            if code != depex(terms, names):
                errors.append(f"{option}: the simulated cores would dispatch by {code}, not "
                              f"{depex(terms, names)}")
    for error in errors:
        print("FAIL:", error)
    if not errors:
        print(f"depex option: {len(cases)} expressions carried by the volume and the cores alike")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
