# Compiler and linker flags of the 32-bit PEI images (PE32, IA32, run in place from flash).
set(EFI_IA32_TARGET i686-unknown-windows)
set(EFI_IA32_CFLAGS --target=i686-unknown-windows -mno-sse -mno-mmx)
set(EFI_IA32_LDFLAGS /machine:x86 /safeseh:no)
set(EFI_IA32_ENTRY_PREFIX "")  # lld-link adds the cdecl underscore itself
