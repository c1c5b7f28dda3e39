// Dependency expressions evaluated as a PI core does, and found in an FFS file's sections.
#include "sim/depex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "uefi/guids.h"

namespace {

using Code = std::vector<uint8_t>;

// PUSH is opcode 0x02 followed by the GUID's 16 bytes in memory order, 17 bytes in all.
Code Push(const uefi::EFI_GUID& guid) {
  Code code = {0x02};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
  code.insert(code.end(), bytes, bytes + sizeof guid);
  return code;
}

// Joins byte pieces in the given order into one expression.
Code Cat(std::initializer_list<Code> parts) {
  Code code;
  for (const Code& p : parts) code.insert(code.end(), p.begin(), p.end());
  return code;
}

// The two GUIDs whose presence each case sets; reasons print them as EFI_SMBIOS_PROTOCOL and
// EFI_S3_SAVE_STATE_PROTOCOL.
const uefi::EFI_GUID& kSmbios = uefi::kEfiSmbiosProtocolGuid;
const uefi::EFI_GUID& kS3 = uefi::kEfiS3SaveStateProtocolGuid;

// absent lists every PUSH operand found missing, in push order, even when the result is satisfied:
// NOT of an absent kS3 passes yet lists kS3, and OR with only kS3 present lists kSmbios.
TEST(Depex, EvaluatedOverWhatIsInstalled) {
  // Opcodes 0x03 to 0x08; expressions are postfix, so operands come before AND, OR and NOT.
  const Code kAnd = {0x03}, kOr = {0x04}, kNot = {0x05}, kTrue = {0x06}, kFalse = {0x07},
             kEnd = {0x08};
  struct Case {
    const char* name;
    Code code;
    bool smbios, s3;  // what is installed
    bool satisfied;
    std::vector<uefi::EFI_GUID> absent;
    std::string reason;  // when not satisfied
  };
  const Case cases[] = {
      {"TRUE", Cat({kTrue, kEnd}), false, false, true, {}, ""},
      {"FALSE", Cat({kFalse, kEnd}), true, true, false, {}, "its depex is not satisfied"},
      {"one term there", Cat({Push(kSmbios), kEnd}), true, false, true, {}, ""},
      {"one term absent",
       Cat({Push(kSmbios), kEnd}),
       false,
       true,
       false,
       {kSmbios},
       "its depex needs EFI_SMBIOS_PROTOCOL, which is absent"},
      {"AND, both absent",
       Cat({Push(kSmbios), Push(kS3), kAnd, kEnd}),
       false,
       false,
       false,
       {kSmbios, kS3},
       "its depex needs EFI_SMBIOS_PROTOCOL and EFI_S3_SAVE_STATE_PROTOCOL, which are absent"},
      {"OR, one there",
       Cat({Push(kSmbios), Push(kS3), kOr, kEnd}),
       false,
       true,
       true,
       {kSmbios},
       ""},
      {"NOT of an absent term", Cat({Push(kS3), kNot, kEnd}), true, false, true, {kS3}, ""},
      {"SOR first, then TRUE", Cat({{0x09}, kTrue, kEnd}), false, false, true, {}, ""},
      {"no END", Cat({kTrue}), true, true, false, {}, "its depex is malformed (no END)"},
      {"AND with one operand",
       Cat({kTrue, kAnd, kEnd}),
       true,
       true,
       false,
       {},
       "its depex is malformed (AND/OR with fewer than two operands)"},
      {"cut GUID",
       Code{0x02, 0x01, 0x02},
       true,
       true,
       false,
       {},
       "its depex is malformed (PUSH without a whole GUID)"},
      {"empty", Code{}, true, true, false, {}, "its depex is malformed (no END)"},
  };
  for (const Case& c : cases) {
    // The lambda stands in for the installed-protocol database: a GUID counts as installed only if
    // it equals one of the two and that case marks it present.
    const sim::DepexVerdict v = sim::EvaluateDepex(c.code, [&](const uefi::EFI_GUID& g) {
      return (std::memcmp(&g, &kSmbios, sizeof g) == 0 && c.smbios) ||
             (std::memcmp(&g, &kS3, sizeof g) == 0 && c.s3);
    });
    EXPECT_EQ(v.satisfied, c.satisfied) << c.name;
    // ASSERT ends the test on a size mismatch, so the loop below never indexes past the shorter
    // list.
    ASSERT_EQ(v.absent.size(), c.absent.size()) << c.name;
    for (size_t i = 0; i < c.absent.size(); ++i) {
      EXPECT_EQ(std::memcmp(&v.absent[i], &c.absent[i], sizeof c.absent[i]), 0) << c.name;
    }
    // reason is compared only for cases that are not satisfied.
    if (!c.satisfied) {
      EXPECT_EQ(sim::NotDispatchedReason(v), c.reason) << c.name;
    }
  }
  // DepexText turns the postfix code into infix text with protocol names.
  EXPECT_EQ(sim::DepexText(Cat({Push(kSmbios), Push(kS3), kAnd, kEnd})),
            "EFI_SMBIOS_PROTOCOL AND EFI_S3_SAVE_STATE_PROTOCOL");
}

// The dispatch rules of each phase's core, over what is installed and what it scheduled.
TEST(Depex, DispatchRulesOfEachPhase) {
  using sim::DispatchPhase;
  // Opcodes used to build the dispatch cases; SOR is 0x09.
  const Code kEnd = {0x08}, kTrue = {0x06}, kSor = {0x09}, kAnd = {0x03};
  // Builds BEFORE (0x00) or AFTER (0x01) plus a file GUID by reusing the PUSH layout and
  // overwriting the opcode; the S3 protocol GUID stands as the file name, which is why reasons
  // print it by that name.
  auto Order = [](uint8_t op, const uefi::EFI_GUID& file) {
    Code code = Push(file);
    code[0] = op;
    return code;
  };
  const Code before = Cat({Order(0x00, kS3), kEnd}), after = Cat({Order(0x01, kS3), kEnd});
  const Code smbios = Cat({Push(kSmbios), kEnd});
  struct Case {
    const char* name;
    DispatchPhase phase;
    std::optional<Code> depex;  // none: no dependency section
    bool smbiosInstalled, scheduled, s3FileDispatched, archInstalled;
    bool dispatch;
    std::string reason;  // what the decision says (part of it)
  };
  const Case cases[] = {
      {"PEIM without a section", DispatchPhase::Pei, std::nullopt, false, false, false, false, true,
       "a PEIM without one is dispatched"},
      {"DXE driver without a section, arch protocols missing", DispatchPhase::Dxe, std::nullopt,
       true, false, false, false, false, "it waits for every architectural protocol"},
      {"DXE driver without a section, arch protocols there", DispatchPhase::Dxe, std::nullopt,
       false, false, false, true, true, "every architectural protocol is installed"},
      {"SMM driver without a section", DispatchPhase::Smm, std::nullopt, true, true, true, true,
       false, "an SMM driver without one is not dispatched"},
      {"PUSH satisfied", DispatchPhase::Dxe, smbios, true, false, false, false, true, ""},
      {"PUSH absent", DispatchPhase::Smm, smbios, false, false, false, false, false,
       "its depex needs EFI_SMBIOS_PROTOCOL, which is absent"},
      // BEFORE/AFTER order the driver against a file; nothing is evaluated.
      {"AFTER a dispatched file", DispatchPhase::Dxe, after, false, false, true, false, true,
       "scheduled after EFI_S3_SAVE_STATE_PROTOCOL"},
      {"AFTER a file not yet dispatched", DispatchPhase::Dxe, after, true, false, false, false,
       false, "which has not been dispatched"},
      {"BEFORE a file not yet dispatched", DispatchPhase::Smm, before, false, false, false, false,
       true, "scheduled before"},
      {"BEFORE a dispatched file", DispatchPhase::Dxe, before, true, false, true, false, false,
       "which has already been dispatched"},
      {"AFTER inside an expression", DispatchPhase::Dxe,
       Cat({Push(kSmbios), Order(0x01, kS3), kAnd, kEnd}), true, false, true, false, false,
       "malformed (AFTER not first)"},
      {"AFTER with more after it", DispatchPhase::Dxe, Cat({Order(0x01, kS3), kTrue, kAnd, kEnd}),
       true, false, true, false, false, "AFTER must be the whole expression"},
      {"BEFORE in a PEI depex", DispatchPhase::Pei, before, true, false, false, false, false,
       "malformed (BEFORE in a PEI depex)"},
      // SOR holds the driver until the core schedules it, then the rest decides.
      {"SOR not scheduled", DispatchPhase::Dxe, Cat({kSor, Push(kSmbios), kEnd}), true, false,
       false, false, false, "waits on request until the core schedules it"},
      {"SOR scheduled", DispatchPhase::Smm, Cat({kSor, Push(kSmbios), kEnd}), true, true, false,
       false, true, ""},
      {"SOR scheduled, the rest absent", DispatchPhase::Dxe, Cat({kSor, Push(kSmbios), kEnd}),
       false, true, false, false, false, "which is absent"},
      {"SOR not first", DispatchPhase::Dxe, Cat({kTrue, kSor, kEnd}), true, true, false, false,
       false, "malformed (SOR not first)"},
      {"SOR in a PEI depex", DispatchPhase::Pei, Cat({kSor, kTrue, kEnd}), true, true, false, false,
       false, "malformed (SOR in a PEI depex)"},
      {"unknown opcode", DispatchPhase::Pei, Code{0x0A, 0x08}, true, false, false, false, false,
       "malformed (unknown opcode 0x0A)"},
      {"stack underflow", DispatchPhase::Dxe, Cat({kAnd, kEnd}), true, false, false, false, false,
       "malformed (AND/OR with fewer than two operands)"},
      {"no END", DispatchPhase::Pei, Push(kSmbios), true, false, false, false, false,
       "malformed (no END)"},
  };
  // Each case builds a fresh context, so installed protocols, scheduling and dispatched files
  // never carry over between cases.
  for (const Case& c : cases) {
    sim::DispatchContext context;
    context.phase = c.phase;
    // Only kSmbios can count as installed, and only when the case says so.
    context.installed = [&](const uefi::EFI_GUID& g) {
      return c.smbiosInstalled && std::memcmp(&g, &kSmbios, sizeof g) == 0;
    };
    // scheduled answers for this driver alone, as SOR asks whether the core has scheduled it.
    context.scheduled = c.scheduled;
    // Only the kS3 file can count as dispatched, which is what BEFORE and AFTER consult.
    context.fileDispatched = [&](const uefi::EFI_GUID& g) {
      return c.s3FileDispatched && std::memcmp(&g, &kS3, sizeof g) == 0;
    };
    context.architecturalProtocolsInstalled = [&] { return c.archInstalled; };
    // A missing optional passes nullptr, the no-section case whose outcome depends on the phase.
    const sim::DispatchDecision d = sim::DecideDispatch(c.depex ? &*c.depex : nullptr, context);
    EXPECT_EQ(d.dispatch, c.dispatch) << c.name << ": " << d.reason;
    // reason is matched as a substring; an empty expected reason matches anything, so those cases
    // check only the dispatch flag.
    EXPECT_NE(d.reason.find(c.reason), std::string::npos) << c.name << ": " << d.reason;
  }
}

TEST(Depex, SectionOfAnFfsFile) {
  // A 24-byte header, a RAW section of 5 bytes (padded to 8), then a DXE_DEPEX section.
  Code file(24, 0);
  // Section header: 3-byte little-endian size 0x09 (4-byte header plus 5 data bytes) and type
  // 0x19, then the data and 3 zero bytes that pad it to 12 so the next section starts 4-byte
  // aligned.
  const Code raw = {0x09, 0x00, 0x00, 0x19, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00, 0x00, 0x00};
  // Size 0x06 is the 4-byte header plus the 2-byte body TRUE END, with section type 0x13.
  const Code depex = {0x06, 0x00, 0x00, 0x13, 0x06, 0x08};
  file.insert(file.end(), raw.begin(), raw.end());
  file.insert(file.end(), depex.begin(), depex.end());
  // Byte 0x14 is the low byte of the header's 3-byte file size; the other two stay zero, so the
  // size is 24 + 12 + 6 = 42.
  file[0x14] = uint8_t(file.size());
  // Only the section body is returned, without its 4-byte header.
  EXPECT_EQ(sim::FfsDepexSection(file), (Code{0x06, 0x08}));
  // A size of 36 stops right after the RAW section, so no dependency section is found and the
  // result is empty.
  file[0x14] = uint8_t(24 + raw.size());  // the file ends before the dependency section
  EXPECT_TRUE(sim::FfsDepexSection(file).empty());
  // A size of 43 claims one byte past the buffer, which FfsDepexSection rejects with a
  // runtime_error.
  file[0x14] = uint8_t(file.size() + 1);
  EXPECT_THROW(sim::FfsDepexSection(file), std::runtime_error);
}

}  // namespace
