// Dependency expressions as a PI core evaluates them: the postfix byte code of a module's
// DEPEX section (PUSH of a GUID, AND, OR, NOT, TRUE, FALSE, END; BEFORE, AFTER and SOR only
// order DXE drivers), each PUSH true when that PPI or protocol is installed now.
#pragma once
#include <stdint.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim {

struct DepexVerdict {
  bool satisfied = false;
  // The GUIDs the expression pushes that are not installed, in the order it names them.
  std::vector<uefi::EFI_GUID> absent;
  std::string error;  // a malformed expression (never satisfied); empty when well formed
};

DepexVerdict EvaluateDepex(std::span<const uint8_t> code,
                           const std::function<bool(const uefi::EFI_GUID&)>& installed);

// "EFI_SMBIOS_PROTOCOL AND EFI_S3_SAVE_STATE_PROTOCOL", "TRUE": the expression in infix form,
// GUIDs by their names.
std::string DepexText(std::span<const uint8_t> code);

// Why a core does not dispatch a module: "its depex needs EFI_SMBIOS_PROTOCOL, which is absent".
std::string NotDispatchedReason(const DepexVerdict& verdict);

// The code of the dependency section of an FFS file (PEI_DEPEX, DXE_DEPEX or SMM_DEPEX); empty
// when the file has none. Throws std::runtime_error for a file whose sections overrun it.
std::vector<uint8_t> FfsDepexSection(std::span<const uint8_t> file);

}  // namespace sim
