// The SMM side of the firmware core: EFI_SMM_BASE2_PROTOCOL (installed in the DXE core's
// protocol database), EFI_SMM_SYSTEM_TABLE2 with its own protocol database, the Sx and
// power-button dispatch2 protocols recording registrations, the S3 SMM save-state protocol of a
// BootScript, and the protocol 441FFA18-8714-421E-8C95-587080796FEE as a mere presence.
//
//   sim::SmmCore smm(board, dxe, script);        // or with an SmmCoreConfig
//   BoardWakeSmmEntryPoint(dxe.NewHandle(), dxe.SystemTable());
//   smm.EnterSx(uefi::SxS3);                     // calls the {SxS3, SxEntry} handlers
//   smm.PressPowerButton();
#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/dxe/boot_script.h"
#include "sim/dxe/dxe_core.h"
#include "uefi/smm.h"

namespace sim {

struct SmmCoreConfig {
  bool base2Present = true;                // EFI_SMM_BASE2_PROTOCOL in the DXE database
  bool inSmm = true;                       // InSmm answer; false also fails GetSmstLocation
  bool getSmstFails = false;               // GetSmstLocation returns EFI_UNSUPPORTED
  bool sxDispatchPresent = true;           // EFI_SMM_SX_DISPATCH2_PROTOCOL
  bool powerButtonDispatchPresent = true;  // EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL
  bool s3SmmSaveStatePresent = true;       // EFI_S3_SMM_SAVE_STATE_PROTOCOL
  bool requiredProtocolPresent = true;     // 441FFA18-8714-421E-8C95-587080796FEE
  bool registerFails = false;              // both dispatchers' Register return EFI_OUT_OF_RESOURCES
};

class SmmCore {
 public:
  SmmCore(Board& board, DxeCore& dxe, BootScript& bootScript, SmmCoreConfig config = {});
  ~SmmCore();
  SmmCore(const SmmCore&) = delete;
  SmmCore& operator=(const SmmCore&) = delete;

  static SmmCore& Active();

  uefi::EFI_SMM_SYSTEM_TABLE2* Smst() { return smst_; }

  // The memory the table and protocols live in, their service pointers turned into what the
  // firmware served is to call, and how registered handlers are called (directly, or in the
  // emulator for image runs).
  const CoreArena& arena() const { return arena_; }
  void BindServices(const ServiceBinder& bind);
  std::function<uefi::DxeStatus(uefi::EFI_SMM_HANDLER_ENTRY_POINT2, uefi::EFI_HANDLE, const void*)>
      callHandler;

  // SMM protocol database.
  void InstallProtocol(const uefi::EFI_GUID& guid, void* interface);
  void RemoveProtocol(const uefi::EFI_GUID& guid);
  void* FindProtocol(const uefi::EFI_GUID& guid) const;
  bool HasProtocol(const uefi::EFI_GUID& guid) const;

  // Dispatch by the PI rules, as the DXE core's, but a protocol is found in the SMM database or
  // the DXE one, and a driver without a depex section is never dispatched.
  DispatchDecision Decide(const std::vector<uint8_t>* depex, const uefi::EFI_GUID* file) const;
  void Schedule(const uefi::EFI_GUID& file) { scheduled_.push_back(file); }
  void Dispatched(const uefi::EFI_GUID& file) { dispatched_.push_back(file); }

  // Calls the handlers registered for {type, SxEntry}, in registration order; returns how
  // many ran.
  size_t EnterSx(uint32_t type);
  // Calls the handlers registered for EfiPowerButtonEntry.
  size_t PressPowerButton();

  Board& board;
  DxeCore& dxe;
  BootScript& bootScript;
  SmmCoreConfig config;

  // Logs.
  struct SxRegistration {
    uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler;
    uefi::EFI_SMM_SX_REGISTER_CONTEXT context;
    uefi::EFI_HANDLE handle;
    std::string module = {};  // the module that registered it, which the handler runs as
  };
  struct PowerButtonRegistration {
    uefi::EFI_SMM_HANDLER_ENTRY_POINT2 handler;
    uefi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT context;
    uefi::EFI_HANDLE handle;
    std::string module = {};
  };
  std::vector<SxRegistration> sxRegistrations;
  std::vector<PowerButtonRegistration> powerButtonRegistrations;
  uint32_t registerCalls = 0;             // both dispatchers, failed calls included
  std::vector<ProtocolLookup> locateLog;  // every SmmLocateProtocol
  struct Dispatch {
    std::string event;  // "S3 entry", "power button"
    uefi::DxeStatus status;
  };
  std::vector<Dispatch> dispatchLog;  // every handler call and what it returned

 private:
  std::vector<uefi::EFI_GUID> scheduled_, dispatched_;
  struct SxBlock {
    uefi::EFI_SMM_SX_DISPATCH2_PROTOCOL protocol;
    SmmCore* owner;
  };
  struct PowerButtonBlock {
    uefi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL protocol;
    SmmCore* owner;
  };
  struct Base2Block {
    uefi::EFI_SMM_BASE2_PROTOCOL protocol;
    SmmCore* owner;
  };
  struct ProtocolEntry {
    uefi::EFI_GUID guid;
    void* interface;
  };
  friend struct SmmServices;

  std::vector<ProtocolEntry> protocols_;
  CoreArena arena_{0x2000};
  uefi::EFI_SMM_SYSTEM_TABLE2* smst_;
  Base2Block* base2_;
  SxBlock* sx_;
  PowerButtonBlock* powerButton_;
  uint64_t* requiredProtocol_;
  // The context each handler is given: the dispatcher's own copy, in SMRAM like the rest of
  // what the core hands SMM code.
  uefi::EFI_SMM_SX_REGISTER_CONTEXT* sxContext_;
  uefi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT* powerButtonContext_;
  uintptr_t nextHandle_ = 0x50000;
  char16_t* vendor_;
  SmmCore* previous_;
};

}  // namespace sim
