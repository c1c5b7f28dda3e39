/*
 * Brings up the board's Super I/O in PEI. The entry point starts the SPI peripheral when one is
 * present, then programs the rows of BoardIoDecodeTable, each as either a tracked generic range or
 * a fixed decode. Only after that does it probe the controller under each entry key and replay
 * SioRegisterScript, so the decode windows are set before the configuration ports are touched.
 */
#include "sio_pei/sio_pei.h"

#include "chipset/platform_io.h"
#include "chipset/spi_peripheral.h"

namespace fw::inline FW_PHASE {

void SioProbe() {
  // Every key is tried, even after one has matched; a key whose vendor id does not match gets no
  // exit byte.
  for (uint8_t key : SioEntryKeys) {
    PortWrite8(SioIndexPort, key);
    PortWrite8(SioIndexPort, key);
    PortWrite8(SioIndexPort, SioVendorIdHigh);
    uint8_t high = PortRead8(SioDataPort);
    PortWrite8(SioIndexPort, SioVendorIdLow);
    uint8_t low = PortRead8(SioDataPort);
    if ((uint16_t(high << 8) | low) != SioVendorId) continue;
    PortWrite8(SioIndexPort, SioProbeRegister);
    uint8_t value = PortRead8(SioDataPort);
    PortWrite8(SioIndexPort, SioProbeRegister);
    PortWrite8(SioDataPort, uint8_t(value | 0x03));
    PortWrite8(SioIndexPort, SioExitConfig);
  }
}

void SioRunScript(const IoScriptEntry* script, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const IoScriptEntry& step = script[i];
    if (step.AndMask == 0) {
      PortWrite8(step.Port, step.OrValue);
    } else {
      // Read-modify-write: with AndMask 0xFC and OrValue 0x03, a port reading 0x5A is written back
      // as (0x5A & 0xFC) | 0x03 = 0x5B.
      PortWrite8(step.Port, uint8_t((PortRead8(step.Port) & step.AndMask) | step.OrValue));
    }
  }
}

EfiStatus BoardSioPeiEntryPoint(uefi::EFI_PEI_FILE_HANDLE, const uefi::EFI_PEI_SERVICES**) {
  if (SpiPeripheralPresent()) SpiPeripheralStartup();

  for (const IoDecodeEntry& row : BoardIoDecodeTable) {
    if (LpcNeedsGenericRange(row.Base, row.Kind)) {
      EfiStatus status = LpcOpenTrackedRange(row.Base, row.UnitOrLength, row.Kind);
      // Only a missing LpcRangeHob stops the module; a row without a window is skipped.
      if (EfiIsError(status) && status != EFI_OUT_OF_RESOURCES && status != EFI_INVALID_PARAMETER) {
        return status;
      }
    } else {
      LpcSetFixedDecode(row.Base, row.UnitOrLength, row.Kind);
    }
  }

  SioProbe();
  SioRunScript(SioRegisterScript, sizeof SioRegisterScript / sizeof SioRegisterScript[0]);
  return EFI_SUCCESS;
}

}  // namespace fw::inline FW_PHASE
