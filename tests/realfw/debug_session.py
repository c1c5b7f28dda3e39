#!/usr/bin/python3
"""The gdb session of the README in one command: BoardDxe in a copy of Debian's OVMF under QEMU,
gdb stopped at BoardDxe's entry point with its symbols loaded.

  ./board debug            (builds what it needs, then runs this)
  tests/realfw/debug_session.py --images build/images [--dir build/debug-session] [--check]

Steps:
1. A copy of Debian's OVMF (the plain build) with BoardDxe.ffs in its DXE volume
   (fwpack add-to-dxe-volume), a variable store that already holds "PchSetup", and a drive with
   the boot program, all in --dir.
2. One boot of that firmware with QEMU's log of translated code: where BoardDxe's entry code ran
   is its load address (the DXE core loads it at the same address on every boot of the same
   firmware with the same memory size).
3. A gdb script in --dir: connect to QEMU's stub, load BoardDxe.debug at that address
   (tools/fwpack/symbols.py), a hardware breakpoint at the entry point (the code is not in
   memory yet when gdb attaches), continue.
4. QEMU started with the stub waiting for gdb; the gdb command to run is printed first.

With --check (the test): QEMU and gdb are run here, and gdb must stop at the breakpoint at the
entry point. The boot of step 2 and the gdb run each have the limit of run_qemu.py; at the limit
or on a CPU fault QEMU and gdb are killed and the console's tail is printed.
Exit status 0: pass; 1: fail; 77: skipped (QEMU, OVMF, gdb or mtools missing)."""
import argparse
import os
import shutil
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fwpack"))
import flash_dispatch  # noqa: E402
import fwpack  # noqa: E402
import pefile  # noqa: E402
import run_qemu  # noqa: E402
import symbols  # noqa: E402

GDB = "/usr/bin/gdb"


def prepare(images, folder):
    """The firmware copy, the variable store and the drive; returns their paths."""
    os.makedirs(folder, exist_ok=True)
    firmware = os.path.join(folder, "OVMF_CODE_BOARD.fd")
    code = run_qemu.VARIANTS["plain"][0]
    with open(os.path.join(images, "BoardDxe.ffs"), "rb") as f:
        ffs = f.read()
    with open(code, "rb") as f:
        image = fwpack.add_to_dxe_volume(f.read(), [ffs])
    with open(firmware, "wb") as f:
        f.write(image)
    variables = os.path.join(folder, "vars-pchsetup.fd")
    flash_dispatch.variable_store_with_pch_setup(run_qemu.OVMF_VARS, variables)
    drive = os.path.join(folder, "drive.img")
    run_qemu.make_drive(drive, [(os.path.join(images, "RealFwBoot.efi"), "/EFI/BOOT/BOOTX64.EFI")])
    return firmware, variables, drive


def entry_address(images, folder, firmware, variables, drive):
    """Where BoardDxe's entry point runs, from one boot with QEMU's log of translated code."""
    log = os.path.join(folder, "in_asm.log")
    run_qemu.run_qemu(folder, drive, "plain", code=firmware, variables=variables,
                      extra=["-d", "in_asm", "-D", log])
    image = os.path.join(images, "BoardDxe.efi")
    found = flash_dispatch.entries_run(log, {"BoardDxe": flash_dispatch.entry_signature(image)})
    os.remove(log)
    return found["BoardDxe"][0] if found["BoardDxe"] else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def qemu_command(firmware, variables, drive, port):
    return [run_qemu.QEMU, "-machine", "q35", "-m", "256", "-nodefaults", "-display", "none",
            "-vga", "none", "-no-reboot", "-serial", "stdio", "-monitor", "none",
            "-gdb", f"tcp:127.0.0.1:{port}", "-S",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={firmware}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
            "-drive", f"if=none,id=boot,format=raw,file={drive}",
            "-device", "virtio-blk-pci,drive=boot"]


def gdb_script(images, entry, port):
    image = os.path.join(images, "BoardDxe.efi")
    load = entry - pefile.PE(image).OPTIONAL_HEADER.AddressOfEntryPoint
    return "\n".join([
        f"target remote 127.0.0.1:{port}",
        symbols.gdb_command(image, load),
        f"hbreak *0x{entry:X}",
        "continue",
    ]) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", required=True, help="folder with the built images")
    parser.add_argument("--dir", default="build/debug-session",
                        help="where the firmware copy, drive and gdb script go")
    parser.add_argument("--check", action="store_true",
                        help="run gdb here too and check that it stops at the entry point")
    args = parser.parse_args()
    run_qemu.end_on_signals()

    needed = [run_qemu.QEMU, run_qemu.VARIANTS["plain"][0], run_qemu.OVMF_VARS]
    if args.check:
        needed.append(GDB)
    missing = [p for p in needed if not os.path.exists(p)]
    missing += [tool for tool in run_qemu.MTOOLS if shutil.which(tool) is None]
    if missing:
        print("SKIP: the debug session needs " + ", ".join(missing))
        return run_qemu.SKIP
    absent = [n for n in ("BoardDxe.ffs", "BoardDxe.efi", "BoardDxe.debug", "RealFwBoot.efi")
              if not os.path.exists(os.path.join(args.images, n))]
    if absent:
        print("FAIL: not built: " + ", ".join(absent) +
              " (./board debug builds them: cmake --build --preset host --target board_fv "
              "RealFwBoot_image)")
        return 1

    firmware, variables, drive = prepare(args.images, args.dir)
    print(f"debug session: firmware copy, variables and drive in {args.dir}; finding where the "
          "DXE core loads BoardDxe (one boot)", flush=True)
    try:
        entry = entry_address(args.images, args.dir, firmware, variables, drive)
    except run_qemu.Stopped as stop:
        run_qemu.print_tail(stop.console)
        print(f"FAIL: the boot that finds BoardDxe's load address: QEMU {stop.reason}; killed")
        return 1
    if entry is None:
        print("FAIL: BoardDxe's entry point never ran in the firmware copy")
        return 1
    port = 1234 if not args.check else free_port()
    script = os.path.join(args.dir, "board-debug.gdb")
    with open(script, "w", encoding="utf-8") as f:
        f.write(gdb_script(args.images, entry, port))
    session = os.path.join(args.dir, "vars-session.fd")
    shutil.copyfile(variables, session)
    qemu = qemu_command(firmware, session, drive, port)
    print(f"BoardDxe's entry point runs at 0x{entry:X}")
    print(f"gdb command (from the repository root, in another terminal): gdb -nx -x {script}")

    if not args.check:
        print("QEMU: " + " ".join(qemu))
        print("QEMU waits for gdb; its serial console follows (Ctrl-C here ends it).", flush=True)
        os.execv(qemu[0], qemu)

    console = os.path.join(args.dir, "console-check.log")
    gdb_log = os.path.join(args.dir, "gdb-check.log")
    qemu = [part if part != "stdio" else f"file:{console}" for part in qemu]
    deadline = run_qemu.Deadline(console)
    emulator = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        with open(gdb_log, "wb") as out:
            gdb = subprocess.Popen([GDB, "-nx", "-batch", "-x", script, "-ex", "info symbol $pc",
                                    "-ex", "x/i $pc"], stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline.wait(gdb)
        finally:
            run_qemu.kill(gdb)
    except run_qemu.Stopped as stop:
        run_qemu.print_tail(stop.console)
        run_qemu.print_tail(run_qemu.read_text(gdb_log), "gdb output")
        print(f"FAIL: gdb {stop.reason}; gdb and QEMU killed")
        return 1
    finally:
        run_qemu.kill(emulator)
    output = run_qemu.read_text(gdb_log)
    print(output)
    stopped = f"0x{entry:x}" in output.lower() and "breakpoint 1," in output.lower()
    if not stopped:
        run_qemu.print_tail(run_qemu.read_text(console))
        print("FAIL: gdb did not stop at BoardDxe's entry point")
        return 1
    print(f"PASS: gdb stopped at BoardDxe's entry point (0x{entry:X}) with its symbols loaded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
