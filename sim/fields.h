// Register fields: what each bit range of a register means, kept by the device models beside
// their registers, so the trace can say which fields an access read or changed.
#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace sim {

struct Field {
  std::string name;
  uint8_t low;        // lowest bit
  uint8_t width;      // bits
  uint8_t scale = 0;  // the number given is the field shifted left by this (an address kept
                      // in the high bits of its register reads as the address itself)
  std::vector<std::pair<uint64_t, std::string>> values = {};  // names of some of its values
  bool readEvenIfZero = false;  // a read shows it also when it is 0 (a response code)

  uint64_t Of(uint64_t raw) const {
    const uint64_t ones = width >= 64 ? ~0ull : (1ull << width) - 1;
    return ((raw >> low) & ones) << scale;
  }
  // The name of a value ("" when it has none).
  const std::string& ValueName(uint64_t value) const;
};

struct RegisterFields {
  // Shown before the fields when it says more than the register's name does (the register a
  // Super I/O data-port access or a 0xCFC access reached).
  std::string label;
  std::vector<Field> fields;
  // A status register whose bits are cleared by writing 1: a write shows the bits it clears.
  bool writeOneToClear = false;
  // The label's register as numbers, for the JSON trace: ("bus", 0), ("device", 31),
  // ("function", 0), ("register", 0x84); or ("index", 0x30), ("logical_device", 2).
  std::vector<std::pair<std::string, uint64_t>> target = {};
};

// One field per bit, named prefix + (first + bit): GPE96..GPE127, pad0..pad25.
RegisterFields BitFields(const std::string& prefix, unsigned first, unsigned count,
                         bool writeOneToClear = false);

// A copy of a table under a label, kept for the life of the program (tables in trace records
// must outlive the trace).
const RegisterFields* LabeledFields(
    const std::string& label, const RegisterFields& table,
    const std::vector<std::pair<std::string, uint64_t>>& target = {});

// Every field of a value, in table order: (name, number).
std::vector<std::pair<std::string, uint64_t>> DecodeFields(const RegisterFields& table,
                                                           uint64_t value);
// "PMode 1 (native 1), RxDis 0": the fields of a value; with nonZeroOnly, only the fields that
// are not 0 and those marked readEvenIfZero.
std::string DescribeFields(const RegisterFields& table, uint64_t value, bool nonZeroOnly);
// "PMode 0 -> 1 (native 1), TxDis 1 -> 0": the fields that differ between two values
// ("" when none does).
std::string DescribeChange(const RegisterFields& table, uint64_t before, uint64_t after);

}  // namespace sim
