/*
 * These tests cover the SMBIOS table model through its protocol's Add and GetNext, along with the
 * dump file it writes for dmidecode. Add copies a record under a handle: it picks a free one when
 * asked with the reserved handle and refuses one already in use. GetNext walks structures in
 * stored order and can filter by type. The dump test inserts a fixed OEM record and parses both
 * entry-point formats with the system dmidecode, skipping when it is absent.
 */
#include "sim/dxe/smbios_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Codes = uefi::EfiStatusCodes<uefi::DxeStatus>;

// A 6-byte formatted area (type 0xF0, length 6, handle 0x0025, then two string numbers 1 and 2),
// then the strings "T4W18202" and "N/A" with the closing double NUL.
const std::vector<uint8_t> kOemRecord = {0xF0, 0x06, 0x25, 0x00, 0x01, 0x02, 'T', '4', 'W',  '1',
                                         '8',  '2',  '0',  '2',  0x00, 'N',  '/', 'A', 0x00, 0x00};

// The record is taken by value and freed on return, so a later match of the stored bytes shows
// that Add copied them.
uefi::DxeStatus Add(sim::SmbiosTable& table, std::vector<uint8_t> record, uint16_t& handle) {
  auto* smbios = table.protocol();
  return smbios->Add(smbios, nullptr, &handle,
                     reinterpret_cast<const uefi::EFI_SMBIOS_TABLE_HEADER*>(record.data()));
}

TEST(SmbiosTable, AddCopiesTheStructureUnderAFreeHandle) {
  // Present structures take handles 1 to 3, which leaves 0 as the first free handle.
  sim::SmbiosTable table({.presentStructures = 3, .firstHandle = 1});
  uint16_t handle = uefi::SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(Add(table, kOemRecord, handle), Codes::Success);  // the record buffer is gone now
  EXPECT_EQ(handle, 0);
  const sim::SmbiosTable::Structure* stored = table.Find(0);
  ASSERT_NE(stored, nullptr);
  std::vector<uint8_t> expected = kOemRecord;
  // Add overwrites the record's handle bytes (offset 2) with the handle it assigned, 0x25 -> 0.
  expected[2] = 0;  // the handle the table gave
  EXPECT_EQ(stored->bytes, expected);
  EXPECT_EQ(stored->strings(), (std::vector<std::string>{"T4W18202", "N/A"}));
  EXPECT_EQ(sim::SmbiosTable::Describe(*stored),
            "0x0000 type 240: F0 06 00 00 01 02 \"T4W18202\" \"N/A\"");
  ASSERT_EQ(table.adds.size(), 1u);
  EXPECT_EQ(table.adds[0].record, kOemRecord);
  EXPECT_EQ(table.adds[0].handleOut, 0);

  // Handle 2 belongs to a present structure.
  uint16_t taken = 2;
  EXPECT_EQ(Add(table, kOemRecord, taken), Codes::AlreadyStarted);
  uint16_t next = uefi::SMBIOS_HANDLE_PI_RESERVED;
  // With 0 to 3 taken the next free handle is 4, making 3 present plus 2 added = 5 structures.
  EXPECT_EQ(Add(table, {0x80, 0x04, 0, 0, 0, 0}, next), Codes::Success);
  EXPECT_EQ(next, 4);
  EXPECT_EQ(table.structures().size(), 5u);

  // failAdd makes Add report OutOfResources and store nothing.
  sim::SmbiosTable refusing({.failAdd = true});
  uint16_t none = uefi::SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Add(refusing, kOemRecord, none), Codes::OutOfResources);
  EXPECT_TRUE(refusing.structures().empty());
}

TEST(SmbiosTable, GetNextWalksInOrderAndFiltersByType) {
  // The present structures are 7 and 8, and the inserted record keeps handle 0. The walk yields 7,
  // 8, 0, which is stored order rather than numeric order.
  sim::SmbiosTable table({.presentStructures = 2, .firstHandle = 7});
  table.Insert(kOemRecord);
  auto* smbios = table.protocol();
  auto walk = [&](uefi::EFI_SMBIOS_TYPE* type) {
    std::vector<uint16_t> handles;
    uint16_t handle = uefi::SMBIOS_HANDLE_PI_RESERVED;
    uefi::EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    while (smbios->GetNext(smbios, &handle, type, &record, nullptr) == Codes::Success) {
      EXPECT_EQ(record->Handle, handle);
      handles.push_back(handle);
    }
    // When the walk ends, GetNext puts the reserved handle back into the caller's variable.
    EXPECT_EQ(handle, uefi::SMBIOS_HANDLE_PI_RESERVED);
    return handles;
  };
  EXPECT_EQ(walk(nullptr), (std::vector<uint16_t>{7, 8, 0}));
  uefi::EFI_SMBIOS_TYPE oem = 0xF0;
  EXPECT_EQ(walk(&oem), (std::vector<uint16_t>{0}));

  // A core that leaves the last handle in place when the walk ends.
  sim::SmbiosTable keeping(
      {.presentStructures = 2, .firstHandle = 7, .getNextKeepsLastHandle = true});
  // Starting from the last handle gives NotFound, and with getNextKeepsLastHandle the 8 stays in
  // place.
  uint16_t last = 8;
  uefi::EFI_SMBIOS_TABLE_HEADER* record = nullptr;
  EXPECT_EQ(keeping.protocol()->GetNext(keeping.protocol(), &last, nullptr, &record, nullptr),
            Codes::NotFound);
  EXPECT_EQ(last, 8);
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 512> chunk;
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  pclose(pipe);
  return out;
}

TEST(SmbiosTableDump, DmidecodeDecodesTheOemStructure) {
  const char* dmidecode = "/usr/sbin/dmidecode";
  if (access(dmidecode, X_OK) != 0) GTEST_SKIP() << "dmidecode is not installed";
  // 37 present structures hold handles 0 to 0x24, so the record's own handle 0x0025 is free.
  sim::SmbiosTable table({.presentStructures = 37});
  table.Insert(kOemRecord);
  for (auto entry :
       {sim::SmbiosTable::EntryPoint::Smbios3, sim::SmbiosTable::EntryPoint::Smbios2}) {
    SCOPED_TRACE(entry == sim::SmbiosTable::EntryPoint::Smbios3 ? "3.x entry" : "2.x entry");
    // The process id in the name keeps parallel test runs from sharing one dump file.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("smbios-dump-" + std::to_string(getpid()) + ".bin"))
                           .string();
    table.WriteDump(path, entry);
    std::string out = RunCommand(std::string(dmidecode) + " --from-dump " + path + " 2>&1");
    std::filesystem::remove(path);
    size_t handles = 0;
    for (size_t at = out.find("\nHandle 0x"); at != std::string::npos;
         at = out.find("\nHandle 0x", at + 1))
      ++handles;
    // Counts "Handle 0x" headers: 37 present, the OEM record and the end-of-table structure make
    // 39.
    EXPECT_EQ(handles, 39u) << out;  // 37 present, ours, end of table
    EXPECT_NE(out.find("Handle 0x0025, DMI type 240, 6 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("F0 06 25 00 01 02"), std::string::npos) << out;
    EXPECT_NE(out.find("T4W18202"), std::string::npos) << out;
    EXPECT_NE(out.find("N/A"), std::string::npos) << out;
    // dmidecode prints no checksum complaint for the entry point written in either format.
    EXPECT_EQ(out.find("checksum"), std::string::npos) << out;
  }
}

}  // namespace
