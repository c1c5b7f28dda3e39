// The firmware core's SMBIOS table behind EFI_SMBIOS_PROTOCOL (Add, GetNext, Remove), and a
// writer of the table in the file layout that `dmidecode --from-dump` reads.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "sim/core_memory.h"
#include "uefi/dxe.h"

namespace sim {

struct SmbiosTableConfig {
  bool installed = true;           // false: the core publishes no SMBIOS protocol
  uint32_t presentStructures = 0;  // OEM structures (type 128) already in the table
  uint16_t firstHandle = 0;        // handle of the first of them; the others follow on
  bool failAdd = false;            // Add refuses every structure (EFI_OUT_OF_RESOURCES)
  // GetNext past the last structure leaves the handle as it was instead of setting it to 0xFFFE.
  bool getNextKeepsLastHandle = false;
  uint8_t majorVersion = 3;
  uint8_t minorVersion = 0;
};

class SmbiosTable {
 public:
  explicit SmbiosTable(const SmbiosTableConfig& config = {});
  SmbiosTable(const SmbiosTable&) = delete;
  SmbiosTable& operator=(const SmbiosTable&) = delete;

  const SmbiosTableConfig& config() const { return config_; }
  // The interface to install under the SMBIOS protocol GUID (when config().installed).
  uefi::EFI_SMBIOS_PROTOCOL* protocol() { return &interface_->protocol; }
  // The memory the protocol and the records GetNext hands out live in, and the protocol's
  // functions turned into what the firmware served is to call.
  const CoreArena& arena() const { return arena_; }
  void BindServices(const ServiceBinder& bind);

  // A structure as the table holds it: formatted area with the handle assigned, its strings
  // and the two zero bytes that end them.
  struct Structure {
    uint16_t handle;
    std::vector<uint8_t> bytes;
    uint8_t type() const { return bytes[0]; }
    std::vector<std::string> strings() const;
  };
  const std::vector<Structure>& structures() const { return structures_; }
  const Structure* Find(uint16_t handle) const;

  // Every Add call: the bytes handed in (up to the end of the string set), the handle asked
  // for, the handle given and the status returned.
  struct AddCall {
    std::vector<uint8_t> record;
    uint16_t handleIn;
    uint16_t handleOut;
    uint64_t status;
  };
  std::vector<AddCall> adds;
  uint64_t getNextCalls = 0;

  // Stores a structure directly (set-up); returns the handle given, 0xFFFE when refused.
  uint16_t Insert(const std::vector<uint8_t>& record);

  // The structure table as the operating system reads it, end-of-table structure included.
  std::vector<uint8_t> TableBytes() const;
  enum class EntryPoint { Smbios3, Smbios2 };
  // Entry point at offset 0 with the table address set to 0x20, the table at 0x20: the layout
  // of `dmidecode --dump-bin`.
  std::vector<uint8_t> DumpBytes(EntryPoint entryPoint = EntryPoint::Smbios3) const;
  void WriteDump(const std::string& path, EntryPoint entryPoint = EntryPoint::Smbios3) const;

  // "0x0025 type 240: F0 06 25 00 01 02 \"T4W18202\" \"N/A\"" style line.
  static std::string Describe(const Structure& structure);

  // Bytes of a structure in memory up to the end of its string set; 0 when malformed.
  static size_t StructureSize(const uint8_t* record, size_t limit);

 private:
  struct Interface {
    uefi::EFI_SMBIOS_PROTOCOL protocol;
    SmbiosTable* owner;
  };
  static SmbiosTable& Owner(const uefi::EFI_SMBIOS_PROTOCOL* This);
  static uefi::DxeStatus EFIAPI Add(const uefi::EFI_SMBIOS_PROTOCOL* This,
                                    uefi::EFI_HANDLE ProducerHandle,
                                    uefi::EFI_SMBIOS_HANDLE* SmbiosHandle,
                                    const uefi::EFI_SMBIOS_TABLE_HEADER* Record);
  static uefi::DxeStatus EFIAPI UpdateString(const uefi::EFI_SMBIOS_PROTOCOL* This,
                                             uefi::EFI_SMBIOS_HANDLE* SmbiosHandle,
                                             uefi::UINTN* StringNumber, const uefi::CHAR8* String);
  static uefi::DxeStatus EFIAPI Remove(const uefi::EFI_SMBIOS_PROTOCOL* This,
                                       uefi::EFI_SMBIOS_HANDLE SmbiosHandle);
  static uefi::DxeStatus EFIAPI GetNext(const uefi::EFI_SMBIOS_PROTOCOL* This,
                                        uefi::EFI_SMBIOS_HANDLE* SmbiosHandle,
                                        uefi::EFI_SMBIOS_TYPE* Type,
                                        uefi::EFI_SMBIOS_TABLE_HEADER** Record,
                                        uefi::EFI_HANDLE* ProducerHandle);
  uint16_t FreeHandle() const;

  SmbiosTableConfig config_;
  CoreArena arena_{0x100000};
  Interface* interface_;
  std::map<uint16_t, uint8_t*> records_;  // each structure's copy for the firmware, by handle
  std::vector<Structure> structures_;
};

// Handles the table gives out; 0xFFFE and 0xFFFF are reserved and 0xFEFF is kept for the
// end-of-table structure of a written table.
inline constexpr uint16_t kSmbiosLastHandle = 0xFEFE;
inline constexpr uint8_t kSmbiosEndOfTableType = 127;

}  // namespace sim
