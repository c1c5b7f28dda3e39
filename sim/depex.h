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

// The dispatch rules of a PI core of each phase, over its database and its schedule.
enum class DispatchPhase : uint8_t { Pei, Dxe, Smm };
struct DispatchContext {
  DispatchPhase phase = DispatchPhase::Pei;
  // Whether a PPI or protocol is installed now (what a PUSH asks).
  std::function<bool(const uefi::EFI_GUID&)> installed;
  // DXE and SMM: whether the core's Schedule() was called for the module's file (SOR).
  bool scheduled = false;
  // DXE and SMM: whether the file a BEFORE or AFTER names has been dispatched.
  std::function<bool(const uefi::EFI_GUID&)> fileDispatched;
  // DXE: whether every architectural protocol is installed (a driver without a depex section).
  std::function<bool()> architecturalProtocolsInstalled;
};
struct DispatchDecision {
  bool dispatch = false;
  DepexVerdict verdict;  // the expression's evaluation, where one was made
  std::string reason;    // why the module waits, or how it was scheduled: "its depex needs ..."
};
// The decision a core of the phase makes for a module whose dependency section is depex (null:
// the file has none):
//   no section: a PEIM is dispatched, a DXE driver once every architectural protocol is
//   installed, an SMM driver never;
//   BEFORE or AFTER GUID, END (DXE and SMM): the whole expression; the module is scheduled right
//   before or after that file, so it runs with it: AFTER once the file has been dispatched,
//   BEFORE while it has not;
//   SOR first (DXE and SMM): the module waits on request until scheduled, then the rest is
//   evaluated;
//   anything else malformed (an unknown opcode, a stack underflow, no END, BEFORE/AFTER/SOR
//   misplaced or in a PEI expression) leaves the module undispatched, with the reason.
DispatchDecision DecideDispatch(const std::vector<uint8_t>* depex, const DispatchContext& context);

// "EFI_SMBIOS_PROTOCOL AND EFI_S3_SAVE_STATE_PROTOCOL", "TRUE": the expression in infix form,
// GUIDs by their names.
std::string DepexText(std::span<const uint8_t> code);

// Why a core does not dispatch a module: "its depex needs EFI_SMBIOS_PROTOCOL, which is absent".
std::string NotDispatchedReason(const DepexVerdict& verdict);

// The code of the dependency section of an FFS file (PEI_DEPEX, DXE_DEPEX or SMM_DEPEX); empty
// when the file has none. Throws std::runtime_error for a file whose sections overrun it.
std::vector<uint8_t> FfsDepexSection(std::span<const uint8_t> file);

}  // namespace sim
