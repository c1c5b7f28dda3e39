#include "chipset/sideband.h"

namespace fw::inline FW_PHASE {

namespace {

bool SbiIsReadOpcode(SbiOpcode opcode) {
  return opcode == SbiMemoryRead || opcode == SbiConfigRead || opcode == SbiPrivateRead;
}

// Polls the busy bit with no delay. Returns false when it stayed set for SbiPollLimit reads;
// otherwise lastStatus holds the read that found it clear.
bool SbiWaitIdle(uint32_t statusAddress, uint16_t& lastStatus) {
  uint32_t remaining = SbiPollLimit;
  do {
    lastStatus = MmioRead16(statusAddress);
    if ((lastStatus & SbiStatusBusy) == 0) return true;
    --remaining;
  } while (remaining > 0);
  return false;
}

}  // namespace

bool SbiIsValidOpcode(SbiOpcode opcode) {
  switch (opcode) {
    case SbiMemoryRead:
    case SbiMemoryWrite:
    case SbiConfigRead:
    case SbiConfigWrite:
    case SbiPrivateRead:
    case SbiPrivateWrite:
    case SbiGpioLockUnlock:
      return true;
  }
  return false;
}

EfiStatus SbiExecute(uint8_t portId, uint64_t offset, SbiOpcode opcode, uint32_t& data,
                     SbiResponse& response) {
  if (!SbiIsValidOpcode(opcode)) return EFI_INVALID_PARAMETER;

  const uint32_t base = PciEcamAddress(SbiBridge);
  const uint32_t status = base + SbiStatusRegister;
  if (MmioRead16(base + SbiVendorIdRegister) == 0xFFFF) return SbiBridgeAbsentStatus;

  // A message abandoned by an earlier completion time-out may still occupy the mailbox.
  uint16_t lastStatus;
  if (!SbiWaitIdle(status, lastStatus)) return EFI_TIMEOUT;

  response = SbiResponsePending;
  MmioWrite32(base + SbiAddressRegister, uint32_t(portId) << 24 | uint32_t(offset & 0xFFFF));
  MmioWrite32(base + SbiExtAddressRegister, uint32_t(offset >> 16));
  const uint16_t loaded = MmioRead16(status);
  MmioWrite16(status, uint16_t((loaded & 0x007F) | (uint32_t(opcode) & 0xFF) << 8));
  MmioWrite16(base + SbiRoutingRegister, SbiRoutingAllSources);
  MmioWrite32(base + SbiDataRegister, SbiIsReadOpcode(opcode) ? 0 : data);
  const uint16_t ready = MmioRead16(status);
  MmioWrite16(status, uint16_t(ready | SbiStatusBusy));

  if (!SbiWaitIdle(status, lastStatus)) return EFI_TIMEOUT;
  response = SbiResponse((lastStatus >> 1) & 3);
  if (response != SbiResponseSuccess) return SbiResponseStatus[response];

  if (SbiIsReadOpcode(opcode)) data = MmioRead32(base + SbiDataRegister);
  return EFI_SUCCESS;
}

}  // namespace fw::inline FW_PHASE
