// BoardSioPei: opens the board's LPC/eSPI decode windows, probes the Super I/O controller at
// the configuration ports 0x4E/0x4F and runs its register script.
#pragma once
#include <stdint.h>

#include "platform/memory_map.h"
#include "sio_pei/lpc_decode.h"
#include "uefi/pei.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {

inline constexpr uint16_t SioVendorId = 0x1934;
inline constexpr uint8_t SioVendorIdHigh = 0x23;
inline constexpr uint8_t SioVendorIdLow = 0x24;
inline constexpr uint8_t SioProbeRegister = 0x27;
inline constexpr uint8_t SioExitConfig = 0xAA;
// Configuration entry bytes in the order tried; each is written twice to the index port.
inline constexpr uint8_t SioEntryKeys[4] = {0x77, 0xA0, 0x87, 0x67};

inline constexpr IoDecodeEntry BoardIoDecodeTable[4] = {
    {SioIndexPort, 2, 0x000000FF},  // configuration port 0x4E, fixed decode
    {0x0A00, 0x20, 0x000000FF},     // 0x0A00-0x0A1F
    {0x0200, 0xFF, 0x000000FF},     // 0x0200-0x02FE
    {0x0300, 0xFF, 0x000000FF},     // 0x0300-0x03FE
};

struct IoScriptEntry {
  uint16_t Port;
  uint8_t AndMask;  // 0: write OrValue without reading the port
  uint8_t OrValue;
};
static_assert(sizeof(IoScriptEntry) == 4);

// clang-format off
inline constexpr IoScriptEntry SioRegisterScript[45] = {
    {SioIndexPort, 0x00, 0x67}, {SioIndexPort, 0x00, 0x67},  // enter configuration mode
    {SioIndexPort, 0x00, 0x25}, {SioDataPort, 0xFC, 0x00},  // register 0x25 bits 0-1 := 0
    {SioIndexPort, 0x00, 0x28}, {SioDataPort, 0xFC, 0x03},  // register 0x28 bits 0-1 := 3
    {SioIndexPort, 0x00, 0x28}, {SioDataPort, 0xF3, 0x0C},  // register 0x28 bits 2-3 := 3
    {SioIndexPort, 0x00, 0x28}, {SioDataPort, 0xCF, 0x00},  // register 0x28 bits 4-5 := 0
    {SioIndexPort, 0x00, 0x28}, {SioDataPort, 0x3F, 0x00},  // register 0x28 bits 6-7 := 0
    {SioIndexPort, 0x00, 0x07}, {SioDataPort, 0x00, 0x02},  // logical device 2
    {SioIndexPort, 0x00, 0x30}, {SioDataPort, 0x00, 0x00},  //   inactive
    {SioIndexPort, 0x00, 0x61}, {SioDataPort, 0x00, 0x00},  //   I/O base low byte
    {SioIndexPort, 0x00, 0x60}, {SioDataPort, 0x00, 0x00},  //   I/O base high byte
    {SioIndexPort, 0x00, 0x70}, {SioDataPort, 0x00, 0x00},  //   interrupt
    {SioIndexPort, 0x00, 0x07}, {SioDataPort, 0x00, 0x03},  // logical device 3
    {SioIndexPort, 0x00, 0x30}, {SioDataPort, 0x00, 0x00},  //   inactive
    {SioIndexPort, 0x00, 0x61}, {SioDataPort, 0x00, 0x00},  //   I/O base low byte
    {SioIndexPort, 0x00, 0x60}, {SioDataPort, 0x00, 0x00},  //   I/O base high byte
    {SioIndexPort, 0x00, 0x70}, {SioDataPort, 0x00, 0x00},  //   interrupt
    {SioIndexPort, 0x00, 0x07}, {SioDataPort, 0x00, 0x09},  // logical device 9, controller-specific registers
    {SioIndexPort, 0x00, 0xF0}, {SioDataPort, 0x00, 0xDB},
    {SioIndexPort, 0x00, 0xF3}, {SioDataPort, 0x00, 0xDB},
    {SioIndexPort, 0x00, 0xF1}, {SioDataPort, 0x00, 0x09},
    {SioIndexPort, 0x00, 0xE0}, {SioDataPort, 0x00, 0x03},
    {SioIndexPort, 0x00, 0xE3}, {SioDataPort, 0x00, 0x03},
    {SioIndexPort, 0x00, 0xAA},                      // leave configuration mode
};
// clang-format on

// Looks for the controller under each entry byte and, where vendor id 0x1934 answers, sets
// bits 0 and 1 of its register 0x27.
void SioProbe();
// Runs a port script: a step with an AND mask reads the port first.
void SioRunScript(const IoScriptEntry* script, uint32_t count);

EfiStatus BoardSioPeiEntryPoint(uefi::EFI_PEI_FILE_HANDLE fileHandle,
                                const uefi::EFI_PEI_SERVICES** peiServices);

}  // namespace fw::inline FW_PHASE
