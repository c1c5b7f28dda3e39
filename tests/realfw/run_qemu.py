#!/usr/bin/python3
"""Starts BoardDxe.efi and BoardWakeSmm.efi under a real UEFI firmware core: Debian's OVMF in
QEMU (q35), headless. The boot program RealFwBoot.efi is \\EFI\\BOOT\\BOOTX64.EFI of a FAT drive
that also holds the two drivers; it prints "realfw:" lines on the serial console and powers the
machine off. This script builds the drive, runs QEMU and checks those lines.

The default OVMF build is the SMM-capable one (OVMF_CODE_4M.secboot.fd with smm=on and a
variable store without enrolled keys, so Secure Boot stays off): the SMM base protocol is
installed, and BoardWakeSmm, started as an ordinary driver, learns from InSmm that it is not in
SMM and returns EFI_SUCCESS with nothing registered. That exercises more of its entry than the
build without SMM (--ovmf plain), where the protocol is absent and the entry returns
EFI_NOT_FOUND.

Exit status 0: pass; 1: fail; 77: skipped (QEMU, OVMF or mtools missing)."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
QEMU = "/usr/bin/qemu-system-x86_64"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# Per OVMF build: firmware code, extra QEMU options, what BoardWakeSmm's entry returns there.
VARIANTS = {
    "smm": ("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
            ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"],
            "EFI_SUCCESS"),  # SMM base protocol present, InSmm: not in SMM
    "plain": ("/usr/share/OVMF/OVMF_CODE_4M.fd", ["-machine", "q35"],
              "EFI_NOT_FOUND"),  # no SMM base protocol
}
MTOOLS = ("mformat", "mmd", "mcopy")
# Process limit for the emulator (software emulation, no KVM); a run normally ends far sooner.
QEMU_TIMEOUT_S = 900
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]")


def make_drive(path, files):
    with open(path, "wb") as drive:
        drive.truncate(16 * 1024 * 1024)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    subprocess.run(["mformat", "-i", path, "-T", "32768", "-h", "64", "-s", "32", "::"],
                   check=True, env=env)
    subprocess.run(["mmd", "-i", path, "::/EFI", "::/EFI/BOOT"], check=True, env=env)
    for source, target in files:
        subprocess.run(["mcopy", "-i", path, source, "::" + target], check=True, env=env)


def run_qemu(workdir, drive, variant, code=None, variables=OVMF_VARS, extra=(), qemu=QEMU):
    """Boots the OVMF build of `variant` (or the firmware `code` with its options) from the
    drive; returns QEMU's exit status, the console output and the time it took."""
    default_code, options, _ = VARIANTS[variant]
    code = code or default_code
    vars_copy = os.path.join(workdir, "vars.fd")
    shutil.copyfile(variables, vars_copy)
    command = [
        qemu, *options, *extra, "-m", "256", "-nodefaults", "-display", "none", "-vga", "none",
        "-no-reboot", "-serial", "stdio", "-monitor", "none",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
        "-drive", f"if=none,id=boot,format=raw,file={drive}",
        "-device", "virtio-blk-pci,drive=boot",
    ]
    started = time.monotonic()
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=QEMU_TIMEOUT_S, check=False)
    elapsed = time.monotonic() - started
    return result.returncode, result.stdout.decode("latin-1"), elapsed


def keep_files(folder, paths, console):
    """Copies the run's files and its console output into folder (made when missing)."""
    os.makedirs(folder, exist_ok=True)
    for path in paths:
        shutil.copy(path, folder)
    with open(os.path.join(folder, "console.log"), "w", encoding="latin-1") as log:
        log.write(console)


def console_lines(console):
    """The console output as plain text, and the boot program's own lines (after "realfw: "),
    each printed indented."""
    text = ANSI.sub("", console).replace("\r", "\n")
    lines = [line.split("realfw: ", 1)[1].strip() for line in text.split("\n")
             if "realfw: " in line]
    for line in lines:
        print("  " + line)
    return text, lines


def expected_record(handle):
    return ([0xF0, 0x06, handle & 0xFF, handle >> 8, 0x01, 0x02] + list(b"T4W18202\0") +
            list(b"N/A\0") + [0x00])


def check(lines, wake_smm_status):
    """Returns the list of failures found in the realfw: lines."""
    errors = []

    def value(prefix):
        hits = [line[len(prefix):].strip() for line in lines if line.startswith(prefix)]
        return hits[-1] if hits else None

    want = {
        "set PchSetup": "EFI_SUCCESS",
        "BoardDxe load": "EFI_SUCCESS",
        "BoardDxe start": "EFI_SUCCESS",
        "BoardWakeSmm load": "EFI_SUCCESS",
        "BoardWakeSmm start": wake_smm_status,
    }
    for prefix, expected in want.items():
        got = value(prefix)
        if got != expected:
            errors.append(f"{prefix}: {got}, expected {expected}")
    if not (value("ready to boot signalled") or "").startswith("EFI_SUCCESS"):
        errors.append("ready to boot was not signalled")
    before, after = value("t240 before"), value("t240 after")
    if before is None or after is None or int(after) - int(before) != 1:
        errors.append(f"type-240 structures before {before}, after {after}: expected one new")
    handles = [int(line.split()[2], 16) for line in lines if line.startswith("t240 handle")]
    dumps = [[int(b, 16) for b in line.split()[2:]] for line in lines
             if line.startswith("t240 bytes")]
    if not handles or len(handles) != len(dumps):
        errors.append("no type-240 structure reported")
    elif not any(dump == expected_record(h) for h, dump in zip(handles, dumps)):
        errors.append("no type-240 structure with the expected bytes: " +
                      "; ".join(" ".join(f"{b:02X}" for b in d) for d in dumps))
    if "done" not in lines:
        errors.append("the boot program did not finish")
    return errors


def verdict(errors, status, console_text, passed):
    """Prints the outcome of one QEMU run; returns the test's exit status."""
    if status != 0:
        errors.append(f"QEMU exit status {status} (the program powers the machine off)")
    if errors:
        print(console_text[-4000:])
        for error in errors:
            print("FAIL: " + error)
        return 1
    print(passed)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--images", required=True, help="folder with the built .efi images")
    parser.add_argument("--ovmf", choices=VARIANTS, default="smm", help="OVMF build to run")
    parser.add_argument("--keep", help="copy the console log here")
    args = parser.parse_args()

    missing = [p for p in (QEMU, VARIANTS[args.ovmf][0], OVMF_VARS) if not os.path.exists(p)]
    missing += [tool for tool in MTOOLS if shutil.which(tool) is None]
    if missing:
        print("SKIP: real-firmware test needs " + ", ".join(missing))
        return SKIP
    images = {name: os.path.join(args.images, name)
              for name in ("RealFwBoot.efi", "BoardDxe.efi", "BoardWakeSmm.efi")}
    absent = [path for path in images.values() if not os.path.exists(path)]
    if absent:
        print("FAIL: images not built: " + ", ".join(absent))
        return 1

    with tempfile.TemporaryDirectory(prefix="realfw-") as workdir:
        drive = os.path.join(workdir, "drive.img")
        make_drive(drive, [(images["RealFwBoot.efi"], "/EFI/BOOT/BOOTX64.EFI"),
                           (images["BoardDxe.efi"], "/BoardDxe.efi"),
                           (images["BoardWakeSmm.efi"], "/BoardWakeSmm.efi")])
        try:
            status, console, elapsed = run_qemu(workdir, drive, args.ovmf)
        except subprocess.TimeoutExpired as timeout:
            output = (timeout.output or b"").decode("latin-1")
            print(output[-4000:])
            print(f"FAIL: QEMU still running after {QEMU_TIMEOUT_S} s")
            return 1
    if args.keep:
        with open(args.keep, "w", encoding="latin-1") as log:
            log.write(console)
    text, lines = console_lines(console)
    print(f"QEMU exited with {status} after {elapsed:.1f} s")
    return verdict(check(lines, VARIANTS[args.ovmf][2]), status, text, "PASS")


if __name__ == "__main__":
    sys.exit(main())
