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

Every QEMU run of the real-firmware tests has a limit of its own, QEMU_LIMIT_S (300 s; the
environment variable REALFW_QEMU_LIMIT_S sets another), that also covers the waits on QMP, the
console and gdb: a boot normally ends in 10-40 s, so a run still going at the limit is hung
(an endless loop in SMM looks like that: the machine runs on and says nothing). A run whose
console shows a CPU exception dump (OVMF prints "!!!! X64 Exception Type ..." with the registers
on the serial console and then stops the processor, in SMM as outside it) is ended at once. In
both cases the test kills QEMU (and gdb), prints the tail of the console and what it found, fails
and removes its temporary folder; SIGTERM and SIGINT end it the same way.

Exit status 0: pass; 1: fail; 77: skipped (QEMU, OVMF or mtools missing)."""
import argparse
import os
import re
import shutil
import signal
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
# Limit of one QEMU run (software emulation, no KVM), waits on QMP, console and gdb included.
QEMU_LIMIT_S = float(os.environ.get("REALFW_QEMU_LIMIT_S", "300"))
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]")
# OVMF's exception handler (SMM's too) prints this and the registers, then halts for good.
CPU_FAULT = re.compile(r"!!!! (?:X64|IA32) Exception Type")
FAULT_DUMP_S = 1.0  # time left for the rest of the dump once its first line is there
TAIL_LINES = 40


class Stopped(Exception):
    """A QEMU run ended by the test: the limit passed or the console shows a CPU fault."""

    def __init__(self, reason, console):
        super().__init__(reason)
        self.reason, self.console = reason, console


def end_on_signals():
    """SIGTERM and SIGINT raise SystemExit, so that the kill of QEMU in `finally` clauses and
    the removal of the temporary folder still run."""
    def leave(number, _):
        raise SystemExit(f"FAIL: ended by signal {number}")
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, leave)


def read_text(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def console_tail(console, lines=TAIL_LINES):
    """The last lines of a console, control sequences removed."""
    text = ANSI.sub("", console).replace("\r", "\n")
    kept = [line for line in text.split("\n") if line.strip()]
    return "\n".join(kept[-lines:])


def print_tail(console, title="console"):
    print(f"--- last lines of the {title} ---")
    print(console_tail(console))
    print(f"--- end of the {title} ---")


def kill(process, pidfile=None):
    """Kills the process group started for a run (QEMU, or gdb and the QEMU it started) and, to
    be sure, the QEMU whose id is in pidfile."""
    pids = []
    if pidfile:
        try:
            pids.append(int(read_text(pidfile).strip()))
        except ValueError:
            pass
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


class Deadline:
    """The limit of one run, started now, and the console files it watches for a CPU fault (the
    first is the serial console the Stopped exception carries)."""

    def __init__(self, console_paths, limit=None):
        self.limit = QEMU_LIMIT_S if limit is None else limit
        self.end = time.monotonic() + self.limit
        self.paths = [console_paths] if isinstance(console_paths, str) else list(console_paths)
        self.fault_seen = None

    def left(self):
        return self.end - time.monotonic()

    def check(self):
        """Raises Stopped when the limit has passed or a fault dump has had its time."""
        if self.fault_seen is None and any(CPU_FAULT.search(read_text(p)) for p in self.paths):
            self.fault_seen = time.monotonic()
        if self.fault_seen is not None and time.monotonic() - self.fault_seen >= FAULT_DUMP_S:
            raise Stopped("stopped on a CPU exception (OVMF's dump is on the console; the "
                          "processor is halted)", read_text(self.paths[0]))
        if self.left() <= 0:
            raise Stopped(f"still running at its limit of {self.limit:.0f} s",
                          read_text(self.paths[0]))

    def wait(self, process, poll=0.2):
        """Waits for the process to end under the limit; returns its exit status."""
        while True:
            try:
                return process.wait(timeout=poll)
            except subprocess.TimeoutExpired:
                self.check()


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
    drive; returns QEMU's exit status, the console output and the time it took. Raises Stopped
    (QEMU killed) at the limit or on a CPU fault."""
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
    console = os.path.join(workdir, "console.log")
    pidfile = os.path.join(workdir, "qemu.pid")
    command += ["-pidfile", pidfile]
    started = time.monotonic()
    deadline = Deadline(console)
    with open(console, "wb") as out:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    try:
        status = deadline.wait(process)
    finally:
        kill(process, pidfile)
    elapsed = time.monotonic() - started
    return status, read_text(console), elapsed


def keep_files(folder, paths, console):
    """Copies the run's files and its console output into folder (made when missing)."""
    os.makedirs(folder, exist_ok=True)
    for path in paths:
        shutil.copy(path, folder)
    with open(os.path.join(folder, "console.log"), "w", encoding="latin-1") as log:
        log.write(console)


def console_lines(console, echo=True):
    """The console output as plain text, and the boot program's own lines (after "realfw: "),
    each printed indented (with echo)."""
    text = ANSI.sub("", console).replace("\r", "\n")
    lines = [line.split("realfw: ", 1)[1].strip() for line in text.split("\n")
             if "realfw: " in line]
    for line in lines if echo else ():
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
        print_tail(console_text)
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
    end_on_signals()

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
        except Stopped as stop:
            print_tail(stop.console)
            print(f"FAIL: QEMU {stop.reason}; killed")
            return 1
    if args.keep:
        with open(args.keep, "w", encoding="latin-1") as log:
            log.write(console)
    text, lines = console_lines(console)
    print(f"QEMU exited with {status} after {elapsed:.1f} s")
    return verdict(check(lines, VARIANTS[args.ovmf][2]), status, text, "PASS")


if __name__ == "__main__":
    sys.exit(main())
