/*
 * At entry, starts the SPI peripheral when its controller answers with the expected id, then looks
 * up the read-only variable and Stall PPIs, either of which may stay null. It programs every pad
 * of BoardGpioTable, a copy of BoardPadTable built at compile time with a Pad-0 row added to end
 * it. Last, it pulses two reset pads when the "Setup" option byte is nonzero.
 */
#include "gpio_pei/gpio_pei.h"

#include "chipset/base_lib.h"
#include "chipset/spi_peripheral.h"
#include "uefi/guids.h"

namespace fw::inline FW_PHASE {

namespace {
// Row i of the board's pad table as GpioConfigurePad takes it; past its end, the row that ends
// the table (Pad 0).
constexpr BoardGpioEntry BoardGpioRow(uint32_t i) {
  // Index 9 and beyond give the terminating row, because the board table has 9 pads.
  if (i >= BoardPadCount) return {0, {0, 0}};
  return {BoardPadTable[i].Pad, {BoardPadTable[i].ConfigWord0, BoardPadTable[i].ConfigWord1}};
}
}  // namespace

// 9 pads plus the terminator give 10 rows, so exactly one row ends the walk.
static_assert(BoardPadCount + 1 == sizeof BoardGpioTable / sizeof BoardGpioTable[0]);
constexpr BoardGpioEntry BoardGpioTable[10] = {
    BoardGpioRow(0), BoardGpioRow(1), BoardGpioRow(2), BoardGpioRow(3), BoardGpioRow(4),
    BoardGpioRow(5), BoardGpioRow(6), BoardGpioRow(7), BoardGpioRow(8), BoardGpioRow(9),
};

namespace {
constexpr uint32_t SpinIterationsPerMicrosecond = 1800;
}  // namespace

void BoardStall(const uefi::EFI_PEI_SERVICES** peiServices, const uefi::EFI_PEI_STALL_PPI* stall,
                uint32_t microseconds) {
  // Without the PPI, 100000 us spins 180,000,000 iterations, which still fits in 32 bits.
  if (stall != nullptr) {
    stall->Stall(peiServices, stall, microseconds);
    return;
  }
  // Uncalibrated: the count wraps at 32 bits, as the product always has.
  CpuSpin(microseconds * SpinIterationsPerMicrosecond);
}

void BoardConfigurePads(const BoardGpioEntry* table) {
  // The walk stops only at a row whose Pad is 0.
  for (const BoardGpioEntry* row = table; row->Pad != 0; ++row) {
    GpioConfigurePad(row->Pad, row->Config);
  }
}

void PulseBoardPads(const uefi::EFI_PEI_SERVICES** peiServices,
                    const uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables,
                    const uefi::EFI_PEI_STALL_PPI* stall) {
  if (variables == nullptr) return;
  uint8_t setup[SetupVariableSize];
  ZeroMem(setup, sizeof setup);
  uint32_t attributes = 0;
  // dataSize goes in as the buffer's capacity and comes back as the bytes actually read.
  uefi::UINTN dataSize = SetupVariableSize;
  if (EfiIsError(variables->GetVariable(variables, SetupVariableName, &uefi::kSetupVariableGuid,
                                        &attributes, &dataSize, setup))) {
    return;
  }
  // A shorter variable does not reach the option byte: it counts as not set.
  if (dataSize <= PadPulseEnableOffset || setup[PadPulseEnableOffset] == 0) return;

  // Pad A is held low for 100 ms, then pad B for 20 ms, and each is followed by a 100 ms settle.
  GpioSetOutput(BoardResetPadA, 0);
  BoardStall(peiServices, stall, 100000);
  GpioSetOutput(BoardResetPadA, 1);
  BoardStall(peiServices, stall, 100000);
  GpioSetOutput(BoardResetPadB, 0);
  BoardStall(peiServices, stall, 20000);
  GpioSetOutput(BoardResetPadB, 1);
  BoardStall(peiServices, stall, 100000);
}

EfiStatus BoardGpioPeiEntryPoint(uefi::EFI_PEI_FILE_HANDLE,
                                 const uefi::EFI_PEI_SERVICES** peiServices) {
  if (SpiPeripheralPresent()) SpiPeripheralStartup();

  void* ppi = nullptr;
  const uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables = nullptr;
  if (!EfiIsError(
          (*peiServices)
              ->LocatePpi(peiServices, &uefi::kEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &ppi))) {
    variables = static_cast<const uefi::EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
  }
  ppi = nullptr;
  const uefi::EFI_PEI_STALL_PPI* stall = nullptr;
  if (!EfiIsError(
          (*peiServices)->LocatePpi(peiServices, &uefi::kEfiPeiStallPpiGuid, 0, nullptr, &ppi))) {
    stall = static_cast<const uefi::EFI_PEI_STALL_PPI*>(ppi);
  }

  // Reset pad B (0x0B08000B) is the table's last row, so it is configured before it is pulsed.
  BoardConfigurePads(BoardGpioTable);
  PulseBoardPads(peiServices, variables, stall);
  return EFI_SUCCESS;
}

}  // namespace fw::inline FW_PHASE
