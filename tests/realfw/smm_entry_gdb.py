# Runs inside gdb (gdb -batch -nx -x smm_entry_gdb.py), for sleep_resume.py: starts QEMU through
# its gdb stub on a pipe, stops where BoardWakeSmm's entry point lies in SMRAM (the address the
# previous boot of the same firmware reported: OVMF's SMM core loads the driver at the same place
# every time), reads the return address from the stack and, when the entry returns there, the
# status in RAX. With "inspect" (a handler's address), it stops there too, in the first SMI that
# runs it (after OVMF's SMM ready-to-lock, when the SMM core has set the attributes of the images'
# pages), and walks the SMM page tables from CR3 for the pages of "image" (base, size): per page,
# present, writable (all levels) and not executable (any level), with CR0 and EFER, and the same
# for the page of the SMM core's code the entry returned to.
# SMM_ENTRY_CONFIG names a JSON file: {"command": QEMU command line, "entry": address, "inspect":
# address or null, "image": [base, size], "result": output JSON path}.
import json
import os
import sys
import time

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_walk  # noqa: E402

config = json.load(open(os.environ["SMM_ENTRY_CONFIG"], encoding="utf-8"))
result = {"entries": 0, "return_address": None, "status": None, "system_table": None,
          "pages": None}


def register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFFFFFFFFFF


def read64(address):
    # SMM's page tables map SMRAM, their own pages included, one to one.
    return int.from_bytes(bytes(gdb.selected_inferior().read_memory(address, 8)), "little")


def inspect_pages():
    base, size = config["image"]
    cr3, cr4 = register("cr3"), register("cr4")
    result["cr0"], result["efer"], result["cr3"], result["cr4"] = (
        register("cr0"), register("efer"), cr3, cr4)
    result["pages"] = page_walk.walk_image(read64, cr3, cr4, base, size) or []
    # For comparison: the page of OVMF's SMM core code the entry returned to.
    if result["return_address"] is not None:
        result["core_page"] = (page_walk.walk_image(read64, cr3, cr4, result["return_address"], 1)
                               or [None])[0]


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set architecture i386:x86-64")
gdb.execute("target remote | exec " + config["command"])
gdb.execute(f"hbreak *{config['entry']:#x}", to_string=True)

back = None
inspect = config.get("inspect")
while True:
    try:
        gdb.execute("continue", to_string=True)
        pc = register("pc")
    except gdb.error:
        break  # the machine powered off
    if pc == inspect and result["pages"] is None:
        started = time.monotonic()
        try:
            inspect_pages()
        except gdb.error as error:
            result["pages_error"] = str(error)
            result["pages"] = []
        result["walk_seconds"] = time.monotonic() - started
        gdb.execute("delete", to_string=True)  # nothing more to catch: run on at full speed
    elif pc == config["entry"]:
        result["entries"] += 1
        # Entry(ImageHandle, SystemTable): RCX, RDX; the return address is on top of the stack.
        result["system_table"] = register("rdx")
        back = int.from_bytes(bytes(gdb.selected_inferior().read_memory(register("rsp"), 8)),
                              "little")
        result["return_address"] = back
        gdb.execute(f"hbreak *{back:#x}", to_string=True)
    elif pc == back:
        result["status"] = register("rax")
        gdb.execute("delete", to_string=True)
        if inspect is not None:
            gdb.execute(f"hbreak *{inspect:#x}", to_string=True)

with open(config["result"], "w", encoding="utf-8") as out:
    json.dump(result, out)
