// Messages on the PCH sideband network, carried through the mailbox in the configuration space
// of the sideband bridge (bus 0, device 31, function 1).
#pragma once
#include <stdint.h>

#include "chipset/platform_io.h"
#include "uefi/phase.h"

namespace fw::inline FW_PHASE {

// Any int32_t may reach SbiExecute; only the seven named values are carried.
enum SbiOpcode : int32_t {
  SbiMemoryRead = 0x00,
  SbiMemoryWrite = 0x01,
  SbiConfigRead = 0x04,
  SbiConfigWrite = 0x05,
  SbiPrivateRead = 0x06,
  SbiPrivateWrite = 0x07,
  SbiGpioLockUnlock = 0x13,
};

// Target response: 0-3 as the bridge reports it, 4 while no response has been obtained.
using SbiResponse = uint8_t;
constexpr SbiResponse SbiResponseSuccess = 0;
constexpr SbiResponse SbiResponseNoResponse = 2;
constexpr SbiResponse SbiResponsePending = 4;
// What a completed message's response (0-3) means to the sender. The one mapping: SbiExecute
// returns it, and the simulator's summary names a failed message's status with it.
inline constexpr EfiStatus SbiResponseStatus[4] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_NO_RESPONSE,
                                                   EFI_DEVICE_ERROR};

// What SbiExecute returns when the bridge is absent (its vendor id reads all ones): the message
// is not sent.
inline constexpr EfiStatus SbiBridgeAbsentStatus = EFI_DEVICE_ERROR;

// Status reads allowed in each of the two busy-waits of one message.
constexpr uint32_t SbiPollLimit = 0x0FFFFFFF;

constexpr uint32_t SbiBridge = PciRegAddress(0, 31, 1, 0);
constexpr uint32_t SbiVendorIdRegister = 0x00;
constexpr uint32_t SbiAddressRegister = 0xD0;
constexpr uint32_t SbiDataRegister = 0xD4;
constexpr uint32_t SbiStatusRegister = 0xD8;
constexpr uint32_t SbiRoutingRegister = 0xDA;
constexpr uint32_t SbiExtAddressRegister = 0xDC;

constexpr uint16_t SbiStatusBusy = 0x0001;
constexpr uint16_t SbiRoutingAllSources = 0xF000;

bool SbiIsValidOpcode(SbiOpcode opcode);

// Sends one message to a sideband endpoint. data is sent by the write opcodes and receives the
// result of the read opcodes on success; response receives the target's answer once the
// message has been loaded.
EfiStatus SbiExecute(uint8_t portId, uint64_t offset, SbiOpcode opcode, uint32_t& data,
                     SbiResponse& response);

}  // namespace fw::inline FW_PHASE
