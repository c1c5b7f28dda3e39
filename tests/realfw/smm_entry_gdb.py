# Runs inside gdb (gdb -batch -nx -x smm_entry_gdb.py), for sleep_resume.py: starts QEMU through
# its gdb stub on a pipe, stops where BoardWakeSmm's entry point lies in SMRAM (the address the
# previous boot of the same firmware reported: OVMF's SMM core loads the driver at the same place
# every time), reads the return address from the stack and, when the entry returns there, the
# status in RAX. SMM_ENTRY_CONFIG names a JSON file: {"command": QEMU command line, "entry":
# address, "result": output JSON path}.
import json
import os

import gdb

config = json.load(open(os.environ["SMM_ENTRY_CONFIG"], encoding="utf-8"))
result = {"entries": 0, "return_address": None, "status": None, "system_table": None}


def register(name):
    return int(gdb.parse_and_eval("$" + name)) & 0xFFFFFFFFFFFFFFFF


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set architecture i386:x86-64")
gdb.execute("target remote | exec " + config["command"])
gdb.execute(f"hbreak *{config['entry']:#x}", to_string=True)

back = None
while True:
    try:
        gdb.execute("continue", to_string=True)
        pc = register("pc")
    except gdb.error:
        break  # the machine powered off
    if pc == config["entry"]:
        result["entries"] += 1
        # Entry(ImageHandle, SystemTable): RCX, RDX; the return address is on top of the stack.
        result["system_table"] = register("rdx")
        back = int.from_bytes(bytes(gdb.selected_inferior().read_memory(register("rsp"), 8)),
                              "little")
        result["return_address"] = back
        gdb.execute(f"hbreak *{back:#x}", to_string=True)
    elif pc == back:
        result["status"] = register("rax")
        gdb.execute("delete", to_string=True)  # nothing more to catch: run on at full speed

with open(config["result"], "w", encoding="utf-8") as out:
    json.dump(result, out)
