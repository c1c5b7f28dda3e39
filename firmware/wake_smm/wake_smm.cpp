/*
 * Carries out the board's SMM wake policy. At load, BoardWakeSmmEntryPoint first runs library
 * start-up, which stores the system table, the SMST and the S3 SMM save-state protocol in
 * gWakeSmm. It then runs driver entry, which reads four wake options from the Setup variable and,
 * when in SMM with the required protocol present, registers the Sx and power-button handlers. At
 * each S3, S4 or S5 entry, ApplyWakeEnables rewrites the GPE enable port from those options. The
 * first S3 entry after load also records three PCI config values of device 0:29.6 in the S3 boot
 * script.
 */
#include "wake_smm/wake_smm.h"

#include "chipset/base_lib.h"
#include "chipset/spi_peripheral.h"
#include "uefi/guids.h"

namespace fw::inline FW_PHASE {

WakeSmmGlobals gWakeSmm;

namespace {

// State of function 0:29.6 that the resume path must restore, in recording order.
struct DeviceStateRow {
  uint32_t Register;  // PciRegAddress
  uefi::EFI_BOOT_SCRIPT_WIDTH Width;
};
// Rows are recorded in this order, and the boot script is replayed in recording order, so the
// base-address registers at 0x14 and 0x10 are rewritten before the command byte at 0x04.
constexpr DeviceStateRow DeviceStateRows[] = {
    {PciRegAddress(0, 29, 6, 0x14), uefi::EfiBootScriptWidthUint32},
    {PciRegAddress(0, 29, 6, 0x10), uefi::EfiBootScriptWidthUint32},
    {PciRegAddress(0, 29, 6, 0x04), uefi::EfiBootScriptWidthUint8},
};

struct SxHandlerRow {
  uefi::EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
  uefi::EFI_SMM_SX_REGISTER_CONTEXT Context;
};
// Each row registers one handler for the entry phase of one sleep type; the contexts are static,
// so the pointers given to Register stay valid after it returns.
constexpr SxHandlerRow SxHandlers[] = {
    {OnS3Entry, {uefi::SxS3, uefi::SxEntry}},
    {OnS4Entry, {uefi::SxS4, uefi::SxEntry}},
    {OnS5Entry, {uefi::SxS5, uefi::SxEntry}},
};
constexpr uefi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT PowerButtonContext = {
    uefi::EfiPowerButtonEntry};

// A nonzero option sets the bits and zero clears them: value 0x0200 with bits 0x2800 gives 0x2A00
// for option 1, and stays 0x0200 for option 0.
uint32_t SetOrClear(uint32_t value, uint32_t bits, uint8_t option) {
  return option != 0 ? value | bits : value & ~bits;
}

// A service that fails leaves no interface behind.
void* LocateOrNull(uefi::EFI_BOOT_SERVICES* bootServices, const uefi::EFI_GUID& guid) {
  void* interface = nullptr;
  if (EfiIsError(bootServices->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return interface;
}

void* SmmLocateOrNull(uefi::EFI_SMM_SYSTEM_TABLE2* smst, const uefi::EFI_GUID& guid) {
  void* interface = nullptr;
  if (EfiIsError(smst->SmmLocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return interface;
}

void ReadWakeOptions(uefi::EFI_SYSTEM_TABLE* systemTable) {
  uint8_t setup[SetupVariableSize];
  // A shorter "Setup" leaves the bytes past its end zero: those options count as not set.
  ZeroMem(setup, sizeof setup);
  uefi::UINTN size = sizeof setup;
  EfiStatus status = systemTable->RuntimeServices->GetVariable(
      SetupVariableName, &uefi::kSetupVariableGuid, nullptr, &size, setup);
  // On any error, including a Setup larger than the buffer, the options keep their previous
  // values, which are zero after load or reset.
  if (EfiIsError(status)) return;
  gWakeSmm.Options.WakeOptionBits11And13 = setup[WakeOptionsOffset + 0];
  gWakeSmm.Options.WakeOptionBit9 = setup[WakeOptionsOffset + 1];
  gWakeSmm.Options.WakeOptionBit16 = setup[WakeOptionsOffset + 2];
  gWakeSmm.Options.WakeOptionBit15 = setup[WakeOptionsOffset + 3];
}

}  // namespace

void ApplyWakeEnables(bool handleBits11And13) {
  const WakeOptions& options = gWakeSmm.Options;
  // Under ACPI's write-one-to-clear rule for GPE status, writing ones drops any latched status
  // before the enables change.
  PortWrite32(Gpe0Status96Port, 0xFFFFFFFF);
  uint32_t enables = PortRead32(Gpe0Enable96Port);
  // S5 entry passes false, so bits 11 and 13 keep whatever the enable port already holds.
  if (handleBits11And13) {
    enables = SetOrClear(enables, WakeEnableBits11And13, options.WakeOptionBits11And13);
  }
  enables = SetOrClear(enables, WakeEnableBit9, options.WakeOptionBit9);
  enables = SetOrClear(enables, WakeEnableBit16, options.WakeOptionBit16);
  enables = SetOrClear(enables, WakeEnableBit15, options.WakeOptionBit15);
  PortWrite32(Gpe0Enable96Port, enables);
}

void SaveDeviceBootScript(uefi::EFI_S3_SMM_SAVE_STATE_PROTOCOL* saveState) {
  for (const DeviceStateRow& row : DeviceStateRows) {
    uint32_t address = PciEcamAddress(row.Register);
    // x86 is little-endian: an 8-bit entry takes the low byte the buffer starts with.
    uint32_t value =
        row.Width == uefi::EfiBootScriptWidthUint8 ? MmioRead8(address) : MmioRead32(address);
    // Each row becomes one PCI config write of count 1; for bus 0, device 29, function 6, register
    // 0x14, the boot-script address is 0x001D0614.
    saveState->Write(saveState, uefi::EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE,
                     uefi::UINTN(row.Width), BootScriptPciAddress(row.Register), uefi::UINTN(1),
                     &value);
  }
}

EfiStatus EFIAPI OnS3Entry(uefi::EFI_HANDLE, const void*, void*, uefi::UINTN*) {
  ApplyWakeEnables(true);
  // The script is recorded only on the first S3 entry after load. Without a save-state protocol it
  // is never recorded, and the flag stays false.
  if (!gWakeSmm.BootScriptSaved && gWakeSmm.S3SmmSaveState != nullptr) {
    SaveDeviceBootScript(gWakeSmm.S3SmmSaveState);
    gWakeSmm.BootScriptSaved = true;
  }
  return EFI_SUCCESS;
}

EfiStatus EFIAPI OnS4Entry(uefi::EFI_HANDLE, const void*, void*, uefi::UINTN*) {
  ApplyWakeEnables(true);
  return EFI_SUCCESS;
}

EfiStatus EFIAPI OnS5Entry(uefi::EFI_HANDLE, const void*, void*, uefi::UINTN*) {
  ApplyWakeEnables(false);
  return EFI_SUCCESS;
}

EfiStatus EFIAPI OnPowerButton(uefi::EFI_HANDLE, const void*, void*, uefi::UINTN*) {
  return EFI_SUCCESS;
}

void RegisterWakeHandlers(uefi::EFI_SMM_SYSTEM_TABLE2* smst) {
  auto* sx = static_cast<uefi::EFI_SMM_SX_DISPATCH2_PROTOCOL*>(
      SmmLocateOrNull(smst, uefi::kEfiSmmSxDispatch2ProtocolGuid));
  // Without the Sx dispatch protocol no sleep handler is registered, but the power-button handler
  // is still tried.
  if (sx != nullptr) {
    for (const SxHandlerRow& row : SxHandlers) {
      uefi::EFI_HANDLE handle = nullptr;
      sx->Register(sx, row.Handler, &row.Context, &handle);
    }
  }
  auto* powerButton = static_cast<uefi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*>(
      SmmLocateOrNull(smst, uefi::kEfiSmmPowerButtonDispatch2ProtocolGuid));
  if (powerButton != nullptr) {
    uefi::EFI_HANDLE handle = nullptr;
    powerButton->Register(powerButton, OnPowerButton, &PowerButtonContext, &handle);
  }
}

void BoardWakeSmmLibraryStartup(uefi::EFI_SYSTEM_TABLE* systemTable) {
  PciEcamInit();
  gWakeSmm.SystemTable = systemTable;
  gWakeSmm.BootServices = systemTable->BootServices;
  gWakeSmm.Smst = nullptr;
  auto* base2 = static_cast<uefi::EFI_SMM_BASE2_PROTOCOL*>(
      LocateOrNull(gWakeSmm.BootServices, uefi::kEfiSmmBase2ProtocolGuid));
  // GetSmstLocation may have written the pointer before failing, so an error result clears it
  // again.
  if (base2 != nullptr && EfiIsError(base2->GetSmstLocation(base2, &gWakeSmm.Smst))) {
    gWakeSmm.Smst = nullptr;
  }

  if (SpiPeripheralPresent()) {
    SpiPeripheralStartup();
  }

  gWakeSmm.S3SmmSaveState = nullptr;
  if (gWakeSmm.Smst != nullptr) {
    gWakeSmm.S3SmmSaveState = static_cast<uefi::EFI_S3_SMM_SAVE_STATE_PROTOCOL*>(
        SmmLocateOrNull(gWakeSmm.Smst, uefi::kEfiS3SmmSaveStateProtocolGuid));
  }
}

EfiStatus BoardWakeSmmDriverEntry(uefi::EFI_HANDLE, uefi::EFI_SYSTEM_TABLE* systemTable) {
  // Options are read before any handler is registered, so the first sleep entry already sees them.
  ReadWakeOptions(systemTable);
  gWakeSmm.BootScriptSaved = false;

  uefi::EFI_SMM_BASE2_PROTOCOL* base2 = nullptr;
  EfiStatus status = systemTable->BootServices->LocateProtocol(
      &uefi::kEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<void**>(&base2));
  if (EfiIsError(status)) return status;
  if (base2 == nullptr) return EFI_NOT_FOUND;

  uefi::BOOLEAN inSmm = 0;
  base2->InSmm(base2, &inSmm);
  // Outside SMM, or if InSmm leaves the flag 0, the entry succeeds with nothing registered.
  if (!inSmm) return EFI_SUCCESS;
  uefi::EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  status = base2->GetSmstLocation(base2, &smst);
  if (EfiIsError(status)) return status;
  if (smst == nullptr) return EFI_NOT_FOUND;

  // The handlers may only be registered once this protocol is installed.
  void* required = nullptr;
  status = smst->SmmLocateProtocol(&uefi::kSmmRequiredProtocolGuid, nullptr, &required);
  // Only the protocol's presence is used: its error status is returned and no handler is
  // registered.
  if (EfiIsError(status)) return status;

  RegisterWakeHandlers(smst);
  return EFI_SUCCESS;
}

EfiStatus BoardWakeSmmEntryPoint(uefi::EFI_HANDLE imageHandle,
                                 uefi::EFI_SYSTEM_TABLE* systemTable) {
  BoardWakeSmmLibraryStartup(systemTable);
  return BoardWakeSmmDriverEntry(imageHandle, systemTable);
}

// Value-initialising the aggregate zeroes every field, matching the state at load.
void BoardWakeSmmResetGlobals() { gWakeSmm = WakeSmmGlobals{}; }

}  // namespace fw::inline FW_PHASE
