/*
 * Board start-up driver. The entry point fills gBoardDxe with the core tables, starts the SPI
 * peripheral when it is present and looks up the S3 save-state protocol. It then runs
 * BoardDxeInit, which programs the watchdog from the PchSetup variable, parks the board's output
 * pads low with a boot-script write for each, stalls, registers the ready-to-boot callback and
 * adds the OEM SMBIOS record. Every later step reads gBoardDxe, so it must be filled first.
 */
#include "board_dxe/board_dxe.h"

#include "chipset/base_lib.h"
#include "chipset/gpio.h"
#include "chipset/platform_io.h"
#include "chipset/spi_peripheral.h"
#include "uefi/guids.h"

namespace fw::inline FW_PHASE {

BoardDxeServices gBoardDxe;

namespace {

constexpr uint32_t kParkedOutputDataMask = 0xFFFFFFFE;  // pad config dword 0 bit 0: output level

void ProgramWatchdog() {
  uint8_t setup[PchSetupSize];
  ZeroMem(setup, sizeof setup);
  // GetVariable takes size as the buffer's capacity and writes back the variable's real length,
  // which the length check below relies on.
  uefi::UINTN size = PchSetupSize;
  if (EfiIsError(gBoardDxe.RuntimeServices->GetVariable(
          PchSetupVariableName, &uefi::kPchSetupVariableGuid, nullptr, &size, setup))) {
    return;
  }
  // A variable that ends before the timeout field holds no watchdog settings.
  if (size < PchSetupWatchdogTimeout + 2) return;
  if (setup[PchSetupWatchdogEnable] != 1) return;
  // The timeout is stored low byte first: bytes 0x2C, 0x01 give 300.
  const uint16_t timeout = static_cast<uint16_t>(setup[PchSetupWatchdogTimeout] |
                                                 setup[PchSetupWatchdogTimeout + 1] << 8);
  PortWrite16(WatchdogTimerValuePort, timeout);
  PortWrite16(WatchdogReloadPort, 1);
  const uint8_t halt = setup[PchSetupWatchdogHalt];
  // Halt 1 sets bit 11 of the control word and 0 clears it; any other value leaves the bit as
  // found.
  if (halt == 1) {
    const uint16_t control = PortRead16(WatchdogControlPort);
    PortWrite16(WatchdogControlPort, static_cast<uint16_t>(control | WatchdogControlHalt));
  } else if (halt == 0) {
    const uint16_t control = PortRead16(WatchdogControlPort);
    PortWrite16(WatchdogControlPort, static_cast<uint16_t>(control & ~WatchdogControlHalt));
  }
}

void ParkPads() {
  for (const GpioPad pad : BoardParkedPads) {
    if (GpioIsPadValid(pad)) {
      uint32_t ownership = 0xFFFFFFFF;
      if (!EfiIsError(GpioGetPadOwnership(pad, ownership)) && ownership == 0) {
        GpioParkOutputLow(pad);
      }
    }
    // The resume path does not run this driver: the script parks the pad again.
    uefi::EFI_S3_SAVE_STATE_PROTOCOL* script = gBoardDxe.S3SaveState;
    if (script == nullptr) continue;
    uint32_t data = 0;
    // The script rereads the dword, ANDs it with this mask and ORs in data 0, so on resume only
    // bit 0 is cleared and the rest of the pad setup stays as it is.
    uint32_t dataMask = kParkedOutputDataMask;
    script->Write(script, uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE,
                  static_cast<uefi::UINTN>(uefi::EfiBootScriptWidthUint32),
                  static_cast<uint64_t>(GpioPadConfigAddress(pad, 0)), &data, &dataMask);
  }
}

}  // namespace

void EFIAPI OnReadyToBoot(uefi::EFI_EVENT, void*) {
  // With the constant ECAM base the byte goes to 0xC00EE004 (device 29 << 15 is 0xE8000, function
  // 6 << 12 is 0x6000, plus offset 4); 0x06 sets bits 1 and 2.
  MmioWrite8(PciEcamAddress(OnboardDeviceCommandRegister), OnboardDeviceCommandEnable);
}

EfiStatus BoardDxeInit() {
  ProgramWatchdog();
  ParkPads();
  gBoardDxe.BootServices->Stall(BoardDxeStallMicroseconds);
  uefi::EFI_EVENT readyToBoot = nullptr;
  gBoardDxe.BootServices->CreateEventEx(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, &OnReadyToBoot,
                                        nullptr, &uefi::kEfiEventReadyToBootGuid, &readyToBoot);
  AddSmbiosOemVersionRecord();
  return EFI_SUCCESS;
}

EfiStatus BoardDxeEntryPoint(uefi::EFI_HANDLE, uefi::EFI_SYSTEM_TABLE* SystemTable) {
  gBoardDxe.SystemTable = SystemTable;
  gBoardDxe.BootServices = SystemTable->BootServices;
  gBoardDxe.RuntimeServices = SystemTable->RuntimeServices;
  // Both start null, so ParkPads adds no script entries unless the lookup below succeeds.
  gBoardDxe.S3SaveState = nullptr;
  gBoardDxe.Smbios = nullptr;
  if (SpiPeripheralPresent()) SpiPeripheralStartup();
  void* saveState = nullptr;
  if (!EfiIsError(gBoardDxe.BootServices->LocateProtocol(&uefi::kEfiS3SaveStateProtocolGuid,
                                                         nullptr, &saveState))) {
    gBoardDxe.S3SaveState = static_cast<uefi::EFI_S3_SAVE_STATE_PROTOCOL*>(saveState);
  }
  // The save-state lookup has to come first because ParkPads reads gBoardDxe.S3SaveState inside
  // BoardDxeInit.
  return BoardDxeInit();
}

}  // namespace fw::inline FW_PHASE
