// Strict reading of scenario files: every field is checked for its name, type and range, and
// an error names the field by its path ("spi.status").
#pragma once
#include <stdint.h>

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/boardsim/scenario_error.h"

namespace boardsim {

// One JSON object of the scenario and its path. Reading a field marks it as known; Finish()
// rejects whatever field was not read. A complete reader also rejects a field that is read but
// absent (the built-in scenario must give every field).
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& object, std::string path, bool complete = false);

  bool Has(const std::string& key) const;
  // The field is given as null (counts as read).
  bool IsNull(const std::string& key);
  // Integers may be written as numbers or as "0x..." strings.
  uint64_t Unsigned(const std::string& key, uint64_t fallback, uint64_t max);
  bool Bool(const std::string& key, bool fallback);
  std::string String(const std::string& key, const std::string& fallback);
  std::string Choice(const std::string& key, const std::string& fallback,
                     std::initializer_list<const char*> choices);
  std::vector<uint64_t> UnsignedList(const std::string& key, uint64_t max);
  std::vector<std::string> StringList(const std::string& key,
                                      std::initializer_list<const char*> choices);
  // A nested object; absent gives an empty one.
  ObjectReader Object(const std::string& key);
  // A list of objects; absent gives an empty list. Objects of a complete reader need not give
  // every field.
  std::vector<ObjectReader> Objects(const std::string& key);
  // Keys and values of a nested object whose keys are free (e.g. byte offsets, pad numbers).
  std::vector<std::pair<std::string, const nlohmann::json*>> Entries(const std::string& key);

  // Throws for the first field that no reader asked for.
  void Finish() const;

  const std::string& path() const { return path_; }
  std::string FieldPath(const std::string& key) const;
  [[noreturn]] void Fail(const std::string& key, const std::string& message) const;

 private:
  const nlohmann::json& Field(const std::string& key);
  // The field, or null when absent; either way the field counts as read.
  const nlohmann::json* Optional(const std::string& key);
  const nlohmann::json* OptionalList(const std::string& key);
  const nlohmann::json& object_;
  std::string path_;
  bool complete_;
  std::vector<std::string> seen_;
};

// Reads a number field value that may be a JSON number or a "0x..." / decimal string.
uint64_t ParseUnsigned(const nlohmann::json& value, const std::string& path, uint64_t max);

}  // namespace boardsim
