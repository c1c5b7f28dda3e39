// The simulated DXE and SMM cores and the boot-script recorder, called through their tables
// exactly as firmware code calls them.
#include <gtest/gtest.h>

#include <vector>

#include "sim/dxe/boot_script.h"
#include "sim/dxe/dxe_core.h"
#include "sim/dxe/smm_core.h"
#include "tests/support/access_list.h"
#include "uefi/guids.h"

namespace {

using Codes = sim::DxeCodes;
using uefi::UINTN;

// Arbitrary GUID used as a protocol, an event group and a PUSH operand below; signalling it as a
// group is expected to notify zero events, so nothing in the models may register under it.
constexpr uefi::EFI_GUID kSomeGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

// Each service is called through the system table a driver gets, then checked against the model's
// own records (locateLog, board.CallsTo) as well as its return codes.
TEST(DxeCoreModel, ProtocolsStallEventsAndVariables) {
  sim::Board board;
  sim::VariableStore variables;
  sim::DxeCore dxe(board, variables);
  uefi::EFI_SYSTEM_TABLE* st = dxe.SystemTable();
  uefi::EFI_BOOT_SERVICES* bs = st->BootServices;

  // Only the address of marker matters: it is the interface pointer, compared by identity and
  // never read.
  int marker = 0;
  dxe.InstallProtocol(kSomeGuid, &marker);
  void* found = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kSomeGuid, nullptr, &found), Codes::Success);
  EXPECT_EQ(found, &marker);
  dxe.RemoveProtocol(kSomeGuid);
  // After RemoveProtocol a miss returns NotFound and also writes nullptr into the out pointer, so
  // the interface from the earlier hit does not survive in found.
  EXPECT_EQ(bs->LocateProtocol(&kSomeGuid, nullptr, &found), Codes::NotFound);
  EXPECT_EQ(found, nullptr);
  // locateLog gets one entry per LocateProtocol call, hit or miss, in call order, so index 0 is
  // the hit and index 1 the miss.
  ASSERT_EQ(dxe.locateLog.size(), 2u);
  EXPECT_TRUE(dxe.locateLog[0].found);
  EXPECT_FALSE(dxe.locateLog[1].found);

  // Stall advances the simulated clock and is recorded as a core call: 1500 microseconds is 1500 ×
  // 1000000 = 1.5e9 picoseconds, and the record keeps the 1500.
  EXPECT_EQ(bs->Stall(1500), Codes::Success);
  EXPECT_EQ(board.clock.Picoseconds(), 1500u * 1000000u);
  const std::vector<sim::CoreCall> stalls = board.CallsTo("DXE", "Stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].microseconds, 1500u);

  // Seen gathers what the notify function received, so the test can check that it ran once and was
  // given the created event.
  struct Seen {
    int calls = 0;
    uefi::EFI_EVENT event = nullptr;
  } seen;
  // The core calls the notify function as an EFIAPI pointer, so the captureless lambda is declared
  // ms_abi to match that calling convention.
  auto notify = [](uefi::EFI_EVENT event, void* context) __attribute__((ms_abi)) {
    auto* s = static_cast<Seen*>(context);
    ++s->calls;
    s->event = event;
  };
  uefi::EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEventEx(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, notify, &seen,
                              &uefi::kEfiEventReadyToBootGuid, &event),
            Codes::Success);
  // SignalEventGroup returns how many events it notified: 0 for a group nobody joined, 1 for
  // ReadyToBoot here, and 0 again once CloseEvent has taken the event out.
  EXPECT_EQ(dxe.SignalEventGroup(kSomeGuid), 0u);
  EXPECT_EQ(dxe.SignalEventGroup(uefi::kEfiEventReadyToBootGuid), 1u);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.event, event);
  EXPECT_EQ(bs->CloseEvent(event), Codes::Success);
  EXPECT_EQ(dxe.SignalEventGroup(uefi::kEfiEventReadyToBootGuid), 0u);

  const uint8_t data[3] = {1, 2, 3};
  // Three bytes are stored under the name and vendor GUID; the attribute value is passed through
  // and not checked here.
  EXPECT_EQ(st->RuntimeServices->SetVariable(u"Setup", &uefi::kSetupVariableGuid, 7, 3, data),
            Codes::Success);
  uint8_t buffer[8] = {};
  // A size of 2 is below the 3 stored bytes, so GetVariable answers BufferTooSmall and writes the
  // needed size 3 back through the pointer; the retry with 8 then succeeds and copies the data.
  UINTN size = 2;
  EXPECT_EQ(
      st->RuntimeServices->GetVariable(u"Setup", &uefi::kSetupVariableGuid, nullptr, &size, buffer),
      Codes::BufferTooSmall);
  EXPECT_EQ(size, 3u);
  size = sizeof buffer;
  EXPECT_EQ(
      st->RuntimeServices->GetVariable(u"Setup", &uefi::kSetupVariableGuid, nullptr, &size, buffer),
      Codes::Success);
  EXPECT_EQ(buffer[2], 3);

  // A member no module calls.
  auto setTimer =
      reinterpret_cast<uefi::DxeStatus(EFIAPI*)(uefi::EFI_EVENT, uint32_t, uint64_t)>(bs->SetTimer);
  // The table member's declared type differs from this signature, hence the cast; the model
  // answers Unsupported without needing a valid timer setup.
  EXPECT_EQ(setTimer(event, 0, 0), Codes::Unsupported);
}

// The configuration removes Stall and makes CreateEventEx fail: Stall returns Unsupported and
// leaves the clock at zero, while the failed CreateEventEx is still counted in createEventCalls
// and leaves no event behind.
TEST(DxeCoreModel, FailingServices) {
  sim::Board board;
  sim::VariableStore variables;
  sim::DxeCore dxe(board, variables, {.stallPresent = false, .createEventFails = true});
  uefi::EFI_BOOT_SERVICES* bs = dxe.BootServices();
  EXPECT_EQ(bs->Stall(100), Codes::Unsupported);
  EXPECT_EQ(board.clock.Picoseconds(), 0u);
  uefi::EFI_EVENT event = nullptr;
  auto notify = [](uefi::EFI_EVENT, void*) __attribute__((ms_abi)){};
  EXPECT_EQ(bs->CreateEventEx(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, notify, nullptr,
                              &uefi::kEfiEventReadyToBootGuid, &event),
            Codes::OutOfResources);
  EXPECT_EQ(dxe.createEventCalls, 1u);
  EXPECT_TRUE(dxe.events.empty());
}

// A device with one 32-bit register, to watch the replay.
class Register : public sim::Device {
 public:
  // Reads return the one stored value whatever the offset, and writes replace it, so a
  // read-modify-write shows up as one read and one write of the same register.
  uint64_t Read(sim::Space, uint64_t, unsigned) override { return value; }
  void Write(sim::Space, uint64_t, unsigned, uint64_t v) override { value = v; }
  // Every offset is named REG, which is how the replay's trace lines below read "R32 REG" and "W32
  // REG".
  std::string RegisterName(sim::Space, uint64_t, unsigned) const override { return "REG"; }
  // The start value feeds the MEM_READ_WRITE replay: (0xFFFF00FF & mask 0xFFFF00FF) | data 0x1200
  // = 0xFFFF12FF.
  uint64_t value = 0xFFFF00FF;
};

// The cores decide dispatch over their own databases and schedules: the DXE core's
// architectural protocols, Schedule() for SOR, the files it dispatched for AFTER; the SMM core
// finds a protocol in the DXE database too and never starts a driver without a depex section.
TEST(DxeCoreModel, DispatchDecisionsOverItsDatabaseAndSchedule) {
  sim::Board board;
  sim::VariableStore variables;
  sim::DxeCore dxe(board, variables);
  sim::BootScript script;
  sim::SmmCore smm(board, dxe, script);
  int marker = 0;
  constexpr uefi::EFI_GUID kFile = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Depex byte codes: 0x02 PUSH and 0x01 AFTER are each followed by a 16-byte GUID, 0x09 is SOR,
  // 0x06 TRUE, 0x08 END; so pushSome is PUSH kSomeGuid END, sor is SOR TRUE END, and after is
  // AFTER kFile END.
  std::vector<uint8_t> pushSome = {0x02}, sor = {0x09, 0x06, 0x08}, after = {0x01};
  // The GUIDs are copied in memory byte order, which is how they sit inside a dependency
  // expression.
  const auto* some = reinterpret_cast<const uint8_t*>(&kSomeGuid);
  const auto* file = reinterpret_cast<const uint8_t*>(&kFile);
  pushSome.insert(pushSome.end(), some, some + 16);
  pushSome.push_back(0x08);
  after.insert(after.end(), file, file + 16);
  after.push_back(0x08);

  // No section: every architectural protocol, one by one.
  for (const uefi::EFI_GUID& arch : sim::DxeCore::ArchitecturalProtocols()) {
    // A null depex is the no-section case; checking before each install shows the DXE core refuses
    // while any architectural protocol is still missing, including the last one.
    EXPECT_FALSE(dxe.Decide(nullptr, nullptr).dispatch);
    dxe.InstallProtocol(arch, &marker);
  }
  EXPECT_TRUE(dxe.Decide(nullptr, nullptr).dispatch);
  // With every architectural protocol installed, the SMM core still declines a driver that has no
  // depex section.
  EXPECT_FALSE(smm.Decide(nullptr, nullptr).dispatch);

  EXPECT_FALSE(smm.Decide(&pushSome, nullptr).dispatch);
  dxe.InstallProtocol(kSomeGuid, &marker);  // in the DXE database only
  // The SMM core resolves PUSH against the DXE database too, so a protocol installed only there
  // satisfies it.
  EXPECT_TRUE(smm.Decide(&pushSome, nullptr).dispatch);

  // SOR holds the file until Schedule is called for its GUID; TRUE then decides the rest.
  EXPECT_FALSE(dxe.Decide(&sor, &kFile).dispatch);
  dxe.Schedule(kFile);
  EXPECT_TRUE(dxe.Decide(&sor, &kFile).dispatch);
  EXPECT_FALSE(smm.Decide(&sor, &kFile).dispatch);  // each core keeps its own schedule

  // AFTER kFile waits until Dispatched records that the DXE core has run that file.
  EXPECT_FALSE(dxe.Decide(&after, nullptr).dispatch);
  dxe.Dispatched(kFile);
  EXPECT_TRUE(dxe.Decide(&after, nullptr).dispatch);
}

// One write goes through the DXE save-state protocol and two through the SMM one; entries keep
// call order across both, and Replay performs them on the board's devices.
TEST(BootScriptModel, RecordsBothProtocolsAndReplaysOntoTheBoard) {
  sim::Board board;
  Register reg;
  // Only 4 bytes are mapped, so the script's address hits the single 32-bit register.
  board.bus.Map(sim::Space::Mem, 0xFE000000, 4, &reg, "dev");
  sim::PciFunction function(0x8086, 0x0001);
  // The function sits at device 29 (0x1D), function 6, which is what the script's PCI addresses
  // 0x001D0614 and 0x001D0604 name, with registers 0x14 and 0x04.
  board.AddPciFunction(29, 6, function, "pci");
  sim::BootScript script;

  uint32_t data = 0x00001200, mask = 0xFFFF00FF;
  // MEM_READ_WRITE takes width, address, then pointers to the data and the mask.
  EXPECT_EQ(script.DxeProtocol()->Write(
                script.DxeProtocol(), uefi::EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE,
                UINTN(uefi::EfiBootScriptWidthUint32), uint64_t(0xFE000000), &data, &mask),
            Codes::Success);
  uint32_t bar = 0xFE011000;
  uint8_t command = 0x06;
  uefi::EFI_S3_SMM_SAVE_STATE_PROTOCOL* smm = script.SmmProtocol();
  // PCI_CONFIG_WRITE takes width, address, a count of 1, then a pointer to the value.
  EXPECT_EQ(smm->Write(smm, uefi::EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE,
                       UINTN(uefi::EfiBootScriptWidthUint32), uint64_t(0x001D0614), UINTN(1), &bar),
            Codes::Success);
  EXPECT_EQ(
      smm->Write(smm, uefi::EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE,
                 UINTN(uefi::EfiBootScriptWidthUint8), uint64_t(0x001D0604), UINTN(1), &command),
      Codes::Success);
  // Describe renders each entry with width, address and values, and ends it with the protocol it
  // came through.
  ASSERT_EQ(script.entries.size(), 3u);
  EXPECT_EQ(sim::BootScript::Describe(script.entries[0]),
            "MEM_READ_WRITE Uint32 0xFE000000 data 0x1200 mask 0xFFFF00FF (DXE)");
  EXPECT_EQ(sim::BootScript::Describe(script.entries[1]),
            "PCI_CONFIG_WRITE Uint32 0x001D0614 <- 0xFE011000 (SMM)");
  EXPECT_EQ(sim::BootScript::Describe(script.entries[2]),
            "PCI_CONFIG_WRITE Uint8 0x001D0604 <- 0x06 (SMM)");

  // The trace is cleared so it holds only the replay's accesses.
  board.trace.Clear();
  script.Replay(board);
  // MEM_READ_WRITE replays as a read, then a write of 0xFFFF12FF; the PCI writes are named by
  // register, offset 0x14 as BAR1 and 0x04 as CMD.
  const std::vector<std::string> expected = {"R32 REG -> 0xFFFF00FF", "W32 REG <- 0xFFFF12FF",
                                             "W32 BAR1 <- 0xFE011000", "W8 CMD <- 0x06"};
  EXPECT_EQ(testing_support::AccessList(board.trace), expected);
  // The replay changed the function's configuration space itself, not only the trace.
  EXPECT_EQ(function.Get(0x14, 4), 0xFE011000u);
}

TEST(BootScriptModel, FailingWriteRecordsNothing) {
  sim::Board board;
  sim::BootScript script({.writeFails = true});
  uint8_t value = 1;
  auto* p = script.SmmProtocol();
  EXPECT_EQ(p->Write(p, uefi::EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE,
                     UINTN(uefi::EfiBootScriptWidthUint8), uint64_t(0x001D0604), UINTN(1), &value),
            Codes::OutOfResources);
  // A failed Write adds no entry, so a replay would skip it.
  EXPECT_TRUE(script.entries.empty());
  // Recorded all the same, as a call through the SMM protocol.
  const std::vector<sim::CoreCall> writes =
      board.CallsTo("SMM", "EFI_S3_SMM_SAVE_STATE_PROTOCOL.Write");
  // The failed call is logged once under SMM and marked Failed, and nothing is logged under the
  // DXE protocol's name.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].Failed());
  EXPECT_TRUE(board.CallsTo("DXE", "EFI_S3_SAVE_STATE_PROTOCOL.Write").empty());
}

// The handler returns Success only for an S3 context and DeviceError for any other, so the status
// in the dispatch log tells which context the core passed.
uefi::DxeStatus EFIAPI CountingHandler(uefi::EFI_HANDLE, const void* context, void*, UINTN*) {
  auto* sx = static_cast<const uefi::EFI_SMM_SX_REGISTER_CONTEXT*>(context);
  return sx->Type == uefi::SxS3 ? Codes::Success : Codes::DeviceError;
}

TEST(SmmCoreModel, BaseProtocolSmstAndDispatchers) {
  sim::Board board;
  sim::VariableStore variables;
  sim::DxeCore dxe(board, variables);
  sim::BootScript script;
  sim::SmmCore smm(board, dxe, script);

  // The SMM core publishes its base protocol in the DXE database, where a DXE-phase driver would
  // look for it.
  auto* base2 =
      static_cast<uefi::EFI_SMM_BASE2_PROTOCOL*>(dxe.FindProtocol(uefi::kEfiSmmBase2ProtocolGuid));
  ASSERT_NE(base2, nullptr);
  uefi::BOOLEAN inSmm = 0;
  EXPECT_EQ(base2->InSmm(base2, &inSmm), Codes::Success);
  EXPECT_EQ(inSmm, 1);
  uefi::EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  ASSERT_EQ(base2->GetSmstLocation(base2, &smst), Codes::Success);
  // GetSmstLocation hands out the same table the model exposes through Smst().
  ASSERT_EQ(smst, smm.Smst());

  void* interface = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&uefi::kEfiS3SmmSaveStateProtocolGuid, nullptr, &interface),
            Codes::Success);
  // The S3 SMM save-state protocol found through the SMST is the boot script's own SMM protocol
  // object, so its writes land in that script.
  EXPECT_EQ(interface, script.SmmProtocol());
  EXPECT_EQ(smst->SmmLocateProtocol(&uefi::kSmmRequiredProtocolGuid, nullptr, &interface),
            Codes::Success);

  ASSERT_EQ(smst->SmmLocateProtocol(&uefi::kEfiSmmSxDispatch2ProtocolGuid, nullptr, &interface),
            Codes::Success);
  auto* sx = static_cast<uefi::EFI_SMM_SX_DISPATCH2_PROTOCOL*>(interface);
  // One entry-phase handler each for S3 and S4; every registration returns a non-null handle.
  for (uint32_t type : {uefi::SxS3, uefi::SxS4}) {
    uefi::EFI_SMM_SX_REGISTER_CONTEXT context{type, uefi::SxEntry};
    uefi::EFI_HANDLE handle = nullptr;
    EXPECT_EQ(sx->Register(sx, CountingHandler, &context, &handle), Codes::Success);
    EXPECT_NE(handle, nullptr);
  }
  uefi::EFI_SMM_SX_REGISTER_CONTEXT exitContext{uefi::SxS3, uefi::SxExit};
  uefi::EFI_HANDLE handle = nullptr;
  EXPECT_EQ(sx->Register(sx, CountingHandler, &exitContext, &handle), Codes::Success);

  // EnterSx returns how many handlers it ran.
  EXPECT_EQ(smm.EnterSx(uefi::SxS3), 1u);  // the exit handler does not run on entry
  // No handler is registered for S5, so nothing runs.
  EXPECT_EQ(smm.EnterSx(uefi::SxS5), 0u);
  // The S4 handler runs, but CountingHandler answers DeviceError because its context is not S3,
  // which the log's second entry shows.
  EXPECT_EQ(smm.EnterSx(uefi::SxS4), 1u);
  // dispatchLog has one entry per handler run, two in all across the three EnterSx calls.
  ASSERT_EQ(smm.dispatchLog.size(), 2u);
  EXPECT_EQ(smm.dispatchLog[0].event, "S3 entry");
  EXPECT_EQ(smm.dispatchLog[0].status, Codes::Success);
  EXPECT_EQ(smm.dispatchLog[1].status, Codes::DeviceError);  // saw the S4 context
}

TEST(SmmCoreModel, HandlersAreGivenTheirContextInSmram) {
  sim::Board board;
  sim::VariableStore variables;
  sim::DxeCore dxe(board, variables);
  sim::BootScript script;
  sim::SmmCore smm(board, dxe, script);
  std::vector<const void*> seen;
  // callHandler replaces the core's invocation of each handler, so the test records the context
  // pointer the core would pass and CountingHandler itself is not run.
  smm.callHandler = [&](uefi::EFI_SMM_HANDLER_ENTRY_POINT2, uefi::EFI_HANDLE, const void* context) {
    seen.push_back(context);
    return Codes::Success;
  };
  auto* sx = static_cast<uefi::EFI_SMM_SX_DISPATCH2_PROTOCOL*>(
      smm.FindProtocol(uefi::kEfiSmmSxDispatch2ProtocolGuid));
  auto* pb = static_cast<uefi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*>(
      smm.FindProtocol(uefi::kEfiSmmPowerButtonDispatch2ProtocolGuid));
  uefi::EFI_SMM_SX_REGISTER_CONTEXT sxContext{uefi::SxS3, uefi::SxEntry};
  uefi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT pbContext{uefi::EfiPowerButtonEntry};
  uefi::EFI_HANDLE handle = nullptr;
  // The same handle variable is reused; only the status of each registration is checked.
  ASSERT_EQ(sx->Register(sx, CountingHandler, &sxContext, &handle), Codes::Success);
  ASSERT_EQ(pb->Register(pb, CountingHandler, &pbContext, &handle), Codes::Success);
  EXPECT_EQ(smm.EnterSx(uefi::SxS3), 1u);
  EXPECT_EQ(smm.PressPowerButton(), 1u);
  ASSERT_EQ(seen.size(), 2u);
  // Each context pointer lies inside the SMM arena, and the fields read back below show the
  // registered values arrived there.
  for (const void* context : seen) EXPECT_TRUE(smm.arena().ContainsHost(context));
  const auto* given = static_cast<const uefi::EFI_SMM_SX_REGISTER_CONTEXT*>(seen[0]);
  EXPECT_EQ(given->Type, uefi::SxS3);
  EXPECT_EQ(given->Phase, uefi::SxEntry);
}

// Each case leaves out one piece through the configuration and states whether base2 is found,
// whether GetSmstLocation succeeds and which protocol, if any, must be missing from the SMST.
TEST(SmmCoreModel, EachPieceCanBeLeftOut) {
  struct Case {
    const char* name;
    sim::SmmCoreConfig config;
    bool base2, smst;
    const uefi::EFI_GUID* absent;
  };
  const Case cases[] = {
      {"base2 absent", {.base2Present = false}, false, false, nullptr},
      {"not in SMM", {.inSmm = false}, true, false, nullptr},
      {"GetSmstLocation fails", {.getSmstFails = true}, true, false, nullptr},
      {"Sx dispatch absent",
       {.sxDispatchPresent = false},
       true,
       true,
       &uefi::kEfiSmmSxDispatch2ProtocolGuid},
      {"power-button dispatch absent",
       {.powerButtonDispatchPresent = false},
       true,
       true,
       &uefi::kEfiSmmPowerButtonDispatch2ProtocolGuid},
      {"S3 SMM save state absent",
       {.s3SmmSaveStatePresent = false},
       true,
       true,
       &uefi::kEfiS3SmmSaveStateProtocolGuid},
      {"required protocol absent",
       {.requiredProtocolPresent = false},
       true,
       true,
       &uefi::kSmmRequiredProtocolGuid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board board;
    sim::VariableStore variables;
    sim::DxeCore dxe(board, variables);
    sim::BootScript script;
    sim::SmmCore smm(board, dxe, script, c.config);
    auto* base2 = static_cast<uefi::EFI_SMM_BASE2_PROTOCOL*>(
        dxe.FindProtocol(uefi::kEfiSmmBase2ProtocolGuid));
    EXPECT_EQ(base2 != nullptr, c.base2);
    // Without the base protocol nothing else in the case can be reached.
    if (base2 == nullptr) continue;
    uefi::EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
    EXPECT_EQ(base2->GetSmstLocation(base2, &smst) == Codes::Success, c.smst);
    // Only cases with a working SMST name an absent protocol, so smst is valid here.
    if (c.absent != nullptr) {
      // interface starts non-null so the check below proves that a NotFound answer clears it.
      void* interface = &smst;
      EXPECT_EQ(smst->SmmLocateProtocol(c.absent, nullptr, &interface), Codes::NotFound);
      EXPECT_EQ(interface, nullptr);
    }
  }
}

TEST(SmmCoreModel, FailingRegisterRecordsNothing) {
  sim::Board board;
  sim::VariableStore variables;
  sim::DxeCore dxe(board, variables);
  sim::BootScript script;
  // registerFails makes every Register call fail while still counting it.
  sim::SmmCore smm(board, dxe, script, {.registerFails = true});
  auto* pb = static_cast<uefi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*>(
      smm.FindProtocol(uefi::kEfiSmmPowerButtonDispatch2ProtocolGuid));
  uefi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT context{uefi::EfiPowerButtonEntry};
  uefi::EFI_HANDLE handle = nullptr;
  EXPECT_EQ(pb->Register(pb, CountingHandler, &context, &handle), Codes::OutOfResources);
  EXPECT_EQ(smm.registerCalls, 1u);
  // Nothing was registered, so a power-button press runs no handler.
  EXPECT_EQ(smm.PressPowerButton(), 0u);
}

}  // namespace
