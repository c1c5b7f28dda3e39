// Strict reading of scenario files: the document is parsed refusing what JSON itself lets pass
// (keys given twice and the like), then every field is checked for its name, type and range, and
// an error names the field by its path ("spi.status").
#pragma once
#include <stdint.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/course/scenario_error.h"

namespace boardsim {

// Parses a scenario document. Beyond the JSON grammar it refuses, naming the field, a key given
// twice, an empty key, a number beyond the range of a double and a NUL byte.
nlohmann::json ParseDocument(const std::string& json, const std::string& source);

// A field's upper limit, and how an error writes it: a quantity in its own unit and in decimal
// ("at most 3600000 ms"), a register value in hex ("at most 0xFFFF").
struct Limit {
  uint64_t max;
  const char* unit;  // null: a register value; "": a plain count or index
};
constexpr Limit Register(uint64_t max) { return {max, nullptr}; }
constexpr Limit Quantity(uint64_t max, const char* unit = "") { return {max, unit}; }

// One JSON object of the scenario and its path. Reading a field marks it as known; Finish()
// rejects whatever field was not read, suggesting the nearest known name. A complete reader also
// rejects a field that is read but absent (the built-in scenario must give every field).
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& object, std::string path, bool complete = false);

  bool Has(const std::string& key) const;
  // The field is given as null (counts as read).
  bool IsNull(const std::string& key);
  // Integers may be written as numbers or as "0x..." strings.
  uint64_t Unsigned(const std::string& key, uint64_t fallback, Limit limit);
  bool Bool(const std::string& key, bool fallback);
  std::string String(const std::string& key, const std::string& fallback);
  std::string Choice(const std::string& key, const std::string& fallback,
                     const std::vector<std::string>& choices);
  std::vector<uint64_t> UnsignedList(const std::string& key, Limit limit);
  std::vector<std::string> StringList(const std::string& key,
                                      const std::vector<std::string>& choices);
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
uint64_t ParseUnsigned(const nlohmann::json& value, const std::string& path, Limit limit);

// The candidate nearest to name when it is close enough to be a slip of the keyboard (an edit or
// two, a swapped pair counting as one), or "".
std::string NearestName(const std::string& name, const std::vector<std::string>& candidates);

}  // namespace boardsim
