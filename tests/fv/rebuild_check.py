#!/usr/bin/python3
"""Identical rebuilds: builds one image again from a copy of the sources in another directory,
with the same compiler and linker options, packs the volume again with it, and compares image,
FFS files, TE images, volume and layout with the build's own, byte for byte. Where the tree
lies, and when it was built, must not reach any of them.

Exit status 0: pass; 1: fail."""
import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile

# What a build of an image reads from the tree (uefi/ holds the GUID table fwpack reads).
SOURCE_FOLDERS = ("firmware", "tools/fwpack")
# ... and from the build tree: the headers the build writes from the GUID table.
GENERATED_FOLDER = "generated"


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print(" ".join(command))
        print(result.stdout + result.stderr)
        raise SystemExit(f"FAIL: command exited with {result.returncode}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--images", required=True, help="the build's images folder")
    parser.add_argument("--image", required=True, help="name of the image to build again")
    args = parser.parse_args()
    with open(os.path.join(args.images, args.image + ".recipe.json"), encoding="utf-8") as f:
        recipe = json.load(f)

    # A deeper, differently named place than the build's, so no length or name coincides.
    with tempfile.TemporaryDirectory(prefix="rebuild-elsewhere-") as workdir:
        source = os.path.join(workdir, "another", "checkout")
        build = os.path.join(workdir, "another", "tree")
        images = os.path.join(build, "images")
        for folder in SOURCE_FOLDERS:
            shutil.copytree(os.path.join(args.source, folder), os.path.join(source, folder))
        shutil.copytree(os.path.join(args.images, os.pardir, GENERATED_FOLDER),
                        os.path.join(build, GENERATED_FOLDER))
        os.makedirs(images)

        def place(flag):
            return flag.replace("@BUILD@", build).replace("@SOURCE@", source)

        objects = []
        for rel in recipe["sources"]:
            obj = os.path.join(build, rel.replace("/", "_") + ".obj")
            run([recipe["compiler"], *map(place, recipe["cflags"]), "-c",
                 os.path.join(source, rel), "-o", obj], cwd=build)
            objects.append(obj)
        image = os.path.join(images, args.image + ".efi")
        run([recipe["linker"], *recipe["ldflags"], "/out:" + image, *objects], cwd=build)

        # The volume again: this image rebuilt, the others as the build made them.
        with open(os.path.join(args.images, "Board.fv.modules.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        for module in manifest["modules"]:
            if module["name"] != args.image:
                shutil.copy(os.path.join(args.images, module["image"]), images)
        with open(os.path.join(images, "Board.fv.modules.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f)
        run([sys.executable, os.path.join(source, "tools", "fwpack", "fwpack.py"), "volume",
             "--manifest", os.path.join(images, "Board.fv.modules.json"), "--source", source,
             "--out-dir", images], cwd=build)

        outputs = [args.image + ".efi", "Board.fv", "Board.fv.json"]
        for module in manifest["modules"]:
            outputs.append(module["name"] + ".ffs")
            if module["type"] == "PEIM":
                outputs.append(module["name"] + ".te")
        differ = [name for name in outputs
                  if not filecmp.cmp(os.path.join(args.images, name),
                                     os.path.join(images, name), shallow=False)]
    for name in outputs:
        print(f"  {name}: {'DIFFERS' if name in differ else 'identical'}")
    if differ:
        print("FAIL: a build elsewhere gives other bytes: " + ", ".join(differ))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
