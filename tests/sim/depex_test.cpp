// Dependency expressions evaluated as a PI core does, and found in an FFS file's sections.
#include "sim/depex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "uefi/guids.h"

namespace {

using Code = std::vector<uint8_t>;

Code Push(const uefi::EFI_GUID& guid) {
  Code code = {0x02};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
  code.insert(code.end(), bytes, bytes + sizeof guid);
  return code;
}

Code Cat(std::initializer_list<Code> parts) {
  Code code;
  for (const Code& p : parts) code.insert(code.end(), p.begin(), p.end());
  return code;
}

const uefi::EFI_GUID& kSmbios = uefi::kEfiSmbiosProtocolGuid;
const uefi::EFI_GUID& kS3 = uefi::kEfiS3SaveStateProtocolGuid;

TEST(Depex, EvaluatedOverWhatIsInstalled) {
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
    const sim::DepexVerdict v = sim::EvaluateDepex(c.code, [&](const uefi::EFI_GUID& g) {
      return (std::memcmp(&g, &kSmbios, sizeof g) == 0 && c.smbios) ||
             (std::memcmp(&g, &kS3, sizeof g) == 0 && c.s3);
    });
    EXPECT_EQ(v.satisfied, c.satisfied) << c.name;
    ASSERT_EQ(v.absent.size(), c.absent.size()) << c.name;
    for (size_t i = 0; i < c.absent.size(); ++i) {
      EXPECT_EQ(std::memcmp(&v.absent[i], &c.absent[i], sizeof c.absent[i]), 0) << c.name;
    }
    if (!c.satisfied) {
      EXPECT_EQ(sim::NotDispatchedReason(v), c.reason) << c.name;
    }
  }
  EXPECT_EQ(sim::DepexText(Cat({Push(kSmbios), Push(kS3), kAnd, kEnd})),
            "EFI_SMBIOS_PROTOCOL AND EFI_S3_SAVE_STATE_PROTOCOL");
}

TEST(Depex, SectionOfAnFfsFile) {
  // A 24-byte header, a RAW section of 5 bytes (padded to 8), then a DXE_DEPEX section.
  Code file(24, 0);
  const Code raw = {0x09, 0x00, 0x00, 0x19, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00, 0x00, 0x00};
  const Code depex = {0x06, 0x00, 0x00, 0x13, 0x06, 0x08};
  file.insert(file.end(), raw.begin(), raw.end());
  file.insert(file.end(), depex.begin(), depex.end());
  file[0x14] = uint8_t(file.size());
  EXPECT_EQ(sim::FfsDepexSection(file), (Code{0x06, 0x08}));
  file[0x14] = uint8_t(24 + raw.size());  // the file ends before the dependency section
  EXPECT_TRUE(sim::FfsDepexSection(file).empty());
  file[0x14] = uint8_t(file.size() + 1);
  EXPECT_THROW(sim::FfsDepexSection(file), std::runtime_error);
}

}  // namespace
