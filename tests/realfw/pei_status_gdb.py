# Runs inside gdb (gdb -batch -nx -x pei_status_gdb.py), for pei_dispatch.py: starts QEMU through
# its gdb stub on a pipe and catches each PEI module's entry and return, so the status it returned
# is read from EAX. PEI_STATUS_CONFIG names a JSON file: {"command": QEMU command line,
# "modules": [{"name", "in_place_entry", "entry_rva"}], "result": output JSON path}.
#
# Where a module runs is found as it happens. Run in place, its entry is the address in the
# volume. Loaded into memory (as a PEI core does with modules dispatched once permanent memory
# exists), the core copies the image from the volume: a read watchpoint on the entry code's
# first byte in the volume stops the copy, and where that byte goes is the entry point
# (destination register minus how far the source register has moved past the watched byte). The
# entry's return address, read from the stack, is where the status comes back in EAX.
#
# At each entry the PEI services pointer the core passed is compared with the one it keeps in the
# four bytes below the interrupt descriptor table, where the modules look it up (the IDT base
# comes from QEMU's monitor: gdb's register set has no IDTR).
import json
import os

import gdb

PAGE = 0x1000
config = json.load(open(os.environ["PEI_STATUS_CONFIG"], encoding="utf-8"))
result = {m["name"]: {"entry": None, "return_address": None, "status": None, "entries": 0,
                      "services_argument": None, "services_below_idt": None}
          for m in config["modules"]}


def register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFF


def read32(address):
    return int.from_bytes(bytes(gdb.selected_inferior().read_memory(address, 4)), "little")


def idt_base():
    for line in gdb.execute("monitor info registers", to_string=True).splitlines():
        if line.startswith("IDT="):
            return int(line.split()[1], 16)
    return None


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set architecture i386")
gdb.execute("target remote | exec " + config["command"])

entries = {}  # entry address -> module name
watchpoints = {}  # module name -> gdb watchpoint
returns = set()
waiting = []  # modules entered and not yet returned, innermost last
for module in config["modules"]:
    name, in_place = module["name"], module["in_place_entry"]
    gdb.execute(f"hbreak *{in_place:#x}", to_string=True)
    entries[in_place] = name
    watchpoints[name] = gdb.Breakpoint(f"*(unsigned char*){in_place:#x}", gdb.BP_WATCHPOINT,
                                       gdb.WP_READ, internal=True)

while True:
    try:
        gdb.execute("continue", to_string=True)
        pc = register("pc")
    except gdb.error:
        break  # the machine powered off
    if pc in entries:
        name = entries[pc]
        result[name]["entry"] = pc
        result[name]["entries"] += 1
        esp = register("esp")
        back = read32(esp)
        result[name]["return_address"] = back
        # Entry(FileHandle, PeiServices): the second argument, above the return address.
        result[name]["services_argument"] = read32(esp + 8)
        idt = idt_base()
        if idt is not None:
            result[name]["services_below_idt"] = read32(idt - 4)
        waiting.append(name)
        if back not in returns:
            returns.add(back)
            gdb.execute(f"hbreak *{back:#x}", to_string=True)
        continue
    if pc in returns:
        if waiting:
            result[waiting.pop()]["status"] = register("eax")
        continue
    # A watchpoint: some code read the first byte of a module's entry code in the volume.
    for module in config["modules"]:
        name, source = module["name"], module["in_place_entry"]
        moved = register("esi") - source
        if name not in watchpoints or not 0 < moved <= 16:
            continue
        target = register("edi") - moved
        if target % PAGE == module["entry_rva"] % PAGE and target not in entries:
            watchpoints.pop(name).delete()
            entries[target] = name
            gdb.execute(f"hbreak *{target:#x}", to_string=True)

with open(config["result"], "w", encoding="utf-8") as out:
    json.dump(result, out)
