// Test-only DXE driver of the real-firmware sleep test, the companion of sx_dispatch_smm.cpp.
// Its dependency expression holds it until OVMF's variable architectural protocol and
// EFI_S3_SAVE_STATE_PROTOCOL are in; it is placed before BoardDxe in the volume, so it runs
// first. It then
// - puts a recorder in front of OVMF's EFI_S3_SAVE_STATE_PROTOCOL.Write: each call goes on to
//   OVMF's own Write unchanged, and a MEM_READ_WRITE entry is reported with its width, address,
//   data and mask (QEMU's log of the replay at resume has addresses and widths, no values);
// - raises the software SMI that makes the test SMM driver install the protocols BoardWakeSmm
//   waits for. OVMF's SMM dispatcher then starts BoardWakeSmm at its next pass, when GetVariable
//   through the runtime services works.
// Reports go to QEMU's debug console (port 0x402) as "sxdxe:" lines.
#include <stdint.h>

#include "board_dxe/format.h"
#include "chipset/io_backend.h"
#include "uefi/dxe.h"
#include "uefi/guids.h"
#include "uefi/phase.h"
#include "wake_test_smi.h"

namespace {

using uefi::EFI_STATUS;
using uefi::UINTN;

using namespace realfw;
// The most argument slots a boot-script opcode takes after OpCode (the poll opcodes take six).
constexpr unsigned kForwardedSlots = 8;

void Report(const char* format, ...) {
  fw::FormatArgs args;
  __builtin_va_start(args, format);
  realfw::DebugConsoleLine("sxdxe: ", format, args);
  __builtin_va_end(args);
}

using WriteFunction = EFI_STATUS(EFIAPI*)(const uefi::EFI_S3_SAVE_STATE_PROTOCOL* This,
                                          UINTN OpCode, ...);
WriteFunction gOvmfWrite;
uint32_t gWrites;

uint64_t ReadWidth(const void* data, uint64_t width) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t value = 0;
  for (uint64_t i = 0; i < (uint64_t(1) << width); ++i) value |= uint64_t(bytes[i]) << (8 * i);
  return value;
}

// Every variadic argument of the Microsoft x64 convention takes one 8-byte slot (a floating value
// is in the integer slot too), so the slots are passed on as they came, whatever the opcode.
EFI_STATUS EFIAPI RecordingWrite(const uefi::EFI_S3_SAVE_STATE_PROTOCOL* self, UINTN opCode, ...) {
  uint64_t slots[kForwardedSlots];
  __builtin_va_list args;
  __builtin_va_start(args, opCode);
  for (uint64_t& slot : slots) slot = __builtin_va_arg(args, uint64_t);
  __builtin_va_end(args);
  EFI_STATUS status = gOvmfWrite(self, opCode, slots[0], slots[1], slots[2], slots[3], slots[4],
                                 slots[5], slots[6], slots[7]);
  uint32_t entry = gWrites++;
  const void* data = reinterpret_cast<const void*>(slots[2]);
  const void* mask = reinterpret_cast<const void*>(slots[3]);
  if ((opCode & 0xFFFF) == uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE &&
      slots[0] <= uefi::EfiBootScriptWidthUint64 && data != nullptr && mask != nullptr) {
    Report("bootscript %d mem_read_write width %ld address 0x%lx data 0x%lx mask 0x%lx %r", entry,
           slots[0], slots[1], ReadWidth(data, slots[0]), ReadWidth(mask, slots[0]), status);
  }
  return status;
}

}  // namespace

extern "C" fw::EfiStatus EFIAPI SxPublishEntry(uefi::EFI_HANDLE,
                                               uefi::EFI_SYSTEM_TABLE* systemTable) {
  void* interface = nullptr;
  EFI_STATUS status = systemTable->BootServices->LocateProtocol(&uefi::kEfiS3SaveStateProtocolGuid,
                                                                nullptr, &interface);
  if (!fw::EfiIsError(status) && interface != nullptr) {
    auto* saveState = static_cast<uefi::EFI_S3_SAVE_STATE_PROTOCOL*>(interface);
    gOvmfWrite = saveState->Write;
    saveState->Write = RecordingWrite;
  }
  Report("s3 save state %r, recorder %a", status, gOvmfWrite != nullptr ? "in" : "not in");
  Report("publish");
  fw::PortWrite8(kApmStatusPort, kEventPublish);
  fw::PortWrite8(kApmControlPort, kWakeTestCommand);  // the software SMI
  return fw::EFI_SUCCESS;
}
