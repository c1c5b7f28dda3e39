"""Four-level x86-64 paging, walked the way the processor does for one address: the leaf entry
that maps it, its size and the page's effective rights (writable only if every level allows
writes, not executable if any level forbids execution). `read64(physical address)` reads one
entry; shared by sleep_resume.py (QEMU's monitor, DXE) and smm_entry_gdb.py (gdb, SMM)."""

PRESENT, WRITABLE, LARGE, NX = 1, 1 << 1, 1 << 7, 1 << 63
ADDRESS_BITS = 0x000FFFFFFFFFF000
CR4_LA57 = 1 << 12


def walk(read64, cr3, address):
    """{"present": False} or {"present": True, "writable", "nx", "size"} for `address`."""
    table, writable, nx = cr3 & ADDRESS_BITS, True, False
    for level, shift in enumerate((39, 30, 21, 12)):
        entry = read64(table + ((address >> shift) & 0x1FF) * 8)
        if not entry & PRESENT:
            return {"present": False}
        writable, nx = writable and bool(entry & WRITABLE), nx or bool(entry & NX)
        if shift == 12 or (level in (1, 2) and entry & LARGE):
            return {"present": True, "writable": writable, "nx": nx, "size": 1 << shift}
        table = entry & ADDRESS_BITS
    return {"present": False}


def walk_image(read64, cr3, cr4, base, size):
    """One walk per page of [base, base + size), each with its address; None under five-level
    paging, which is not walked here."""
    if cr4 & CR4_LA57:
        return None
    return [dict(walk(read64, cr3, page), address=page)
            for page in range(base & ~0xFFF, base + size, 0x1000)]
