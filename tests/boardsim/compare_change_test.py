#!/usr/bin/env python3
"""The worked example of docs/boardsim.md's "Reviewing a change", run as written.

  compare_change_test.py SOURCE_DIR WORKDIR

Copies the source tree (tracked and untracked files, no build output) into WORKDIR/tree, commits
it there, and runs the example's commands in it one by one: the pad value changed in the table,
`./board compare HEAD` on the host build and on the images, and the change undone. Each compare
must exit 1 and name exactly the changed pad's configuration dword, in the steps that program
it, with no access added or removed; after the change is undone, compare must say identical.
The copy lies under WORKDIR so the compiler cache serves the sources it shares with this tree.
"""
import re
import shutil
import subprocess
import sys
from pathlib import Path


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def example_commands(docs):
    text = docs.read_text()
    section = text.split("\n## Reviewing a change\n", 1)
    if len(section) != 2:
        fail("docs/boardsim.md has no section \"Reviewing a change\"")
    block = re.search(r"```sh\n(.*?)```", section[1], re.S)
    if not block:
        fail("the section has no sh block")
    return [line for line in block.group(1).splitlines() if line and not line.startswith("#")]


def copy_tree(source, tree):
    if tree.exists():
        shutil.rmtree(tree)
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=source, check=True, capture_output=True).stdout.split(b"\0")
    for name in filter(None, files):
        src = source / name.decode()
        if not src.is_file():
            continue  # deleted in the working tree
        dst = tree / name.decode()
        dst.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dst)
    git = ["git", "-c", "user.name=test", "-c", "user.email=test@localhost"]
    subprocess.run(["git", "init", "-q"], cwd=tree, check=True)
    subprocess.run(["git", "add", "-A"], cwd=tree, check=True)
    subprocess.run(git + ["commit", "-q", "-m", "copy"], cwd=tree, check=True)


def check_compare(output, images):
    # Every access line names the pad's DW0 and is a change (not an addition or removal).
    accesses = [l.strip() for l in output.splitlines()
                if re.match(r"\s+(added|removed|changed)\s", l)]
    if not accesses:
        fail("compare names no access:\n" + output)
    for line in accesses:
        if not line.startswith("changed") or "grp1 pad8 DW0" not in line:
            fail(f"an access other than grp1 pad8 DW0 changed: {line}\n" + output)
    steps = re.findall(r"^== (.*) ==$", output, re.M)
    expected = ["pei.gpio", "resume.pei.gpio", "resume.pei.gpio (2nd time)"]
    if steps != expected:
        fail(f"steps {steps}, expected {expected}:\n" + output)
    if "0x0B010008 grp1 pad8" not in output:
        fail("the summary's pad line is not among the details:\n" + output)
    if images and "(on the images)" not in output:
        fail("not run on the images:\n" + output)


def main():
    source, workdir = Path(sys.argv[1]), Path(sys.argv[2])
    commands = example_commands(source / "docs" / "boardsim.md")
    tree = workdir / "tree"
    copy_tree(source, tree)
    compares = 0
    for command in commands:
        print("$ " + command, flush=True)
        run = subprocess.run(["bash", "-c", command], cwd=tree, capture_output=True, text=True)
        print(run.stdout)
        if command.startswith("./board compare"):
            if run.returncode != 1:
                fail(f"exit status {run.returncode}, not 1:\n{run.stdout}{run.stderr}")
            check_compare(run.stdout, "--images" in command)
            compares += 1
        elif run.returncode != 0:
            fail(f"exit status {run.returncode}:\n{run.stderr}")
    if compares != 2:
        fail(f"the example runs {compares} compares, not the host build's and the images'")
    # The change undone, the tree compares identical with its commit.
    run = subprocess.run(["./board", "compare", "HEAD"], cwd=tree, capture_output=True, text=True)
    if run.returncode != 0 or "identical" not in run.stdout:
        fail(f"after the change was undone: status {run.returncode}\n{run.stdout}{run.stderr}")
    if list((tree / "build").glob("compare.*")):
        fail("./board compare left its worktree behind")
    shutil.rmtree(tree)
    print("ok")


if __name__ == "__main__":
    main()
