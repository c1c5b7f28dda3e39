# Compiler and linker flags of the 64-bit DXE and SMM images (PE32+, x86-64).
set(EFI_X64_TARGET x86_64-unknown-windows)
set(EFI_X64_CFLAGS --target=x86_64-unknown-windows -mno-red-zone -mno-sse -mno-mmx)
set(EFI_X64_LDFLAGS /machine:x64)
set(EFI_X64_ENTRY_PREFIX "")
