/*
 * Turns raw register values into text and into (name, number) pairs using a table of bit fields.
 * Each Field pulls its bits out with Of, and Number formats one value together with its value
 * name. DescribeFields and DescribeChange walk the table in order and join their entries with ", "
 * through Append. LabeledFields keeps its labeled copies in a static map, so the pointers it hands
 * out stay valid for the whole program.
 */
#include "sim/fields.h"

#include <map>
#include <tuple>

#include "sim/text.h"

namespace sim {

namespace {
// A static empty string, so ValueName can return a reference that is still valid when no value
// matches.
const std::string kNoName;

std::string Number(const Field& field, uint64_t value) {
  // Values 0 to 9 print in decimal, and 10 and above go through Hex. A named value gets its name
  // appended, as in "1 (native 1)".
  std::string text = value < 10 ? std::to_string(value) : Hex(value, 1);
  const std::string& name = field.ValueName(value);
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

void Append(std::string& list, const std::string& item) {
  // The separator goes only between items, so the first item gets no leading ", ".
  list += (list.empty() ? "" : ", ") + item;
}
}  // namespace

const std::string& Field::ValueName(uint64_t value) const {
  // Linear search: if two entries share a value, the first one's name is returned.
  for (const auto& [v, name] : values) {
    if (v == value) return name;
  }
  return kNoName;
}

RegisterFields BitFields(const std::string& prefix, unsigned first, unsigned count,
                         bool writeOneToClear) {
  // The label is empty. The bit position counts from 0, while the name counts from first:
  // BitFields("GPE", 96, 32) names bit 0 GPE96 and bit 31 GPE127.
  RegisterFields table{"", {}, writeOneToClear};
  for (unsigned bit = 0; bit < count; ++bit)
    table.fields.push_back(Field{prefix + std::to_string(first + bit), uint8_t(bit), 1});
  return table;
}

const RegisterFields* LabeledFields(const std::string& label, const RegisterFields& table,
                                    const std::vector<std::pair<std::string, uint64_t>>& target) {
  using Key =
      std::tuple<std::string, const RegisterFields*, std::vector<std::pair<std::string, uint64_t>>>;
  static std::map<Key, RegisterFields> copies;
  // try_emplace keys on the label, the table's address and the target. A repeated call with the
  // same key returns the copy already stored instead of making another. std::map nodes do not move
  // on insertion, so earlier pointers stay valid.
  auto it = copies
                .try_emplace({label, &table, target},
                             RegisterFields{label, table.fields, table.writeOneToClear, target})
                .first;
  return &it->second;
}

std::vector<std::pair<std::string, uint64_t>> DecodeFields(const RegisterFields& table,
                                                           uint64_t value) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const Field& f : table.fields) out.emplace_back(f.name, f.Of(value));
  return out;
}

std::string DescribeFields(const RegisterFields& table, uint64_t value, bool nonZeroOnly) {
  std::string text;
  for (const Field& f : table.fields) {
    const uint64_t v = f.Of(value);
    // With nonZeroOnly set, a field reading 0 is skipped unless readEvenIfZero marks it.
    if (nonZeroOnly && v == 0 && !f.readEvenIfZero) continue;
    Append(text, f.name + " " + Number(f, v));
  }
  return text;
}

std::string DescribeChange(const RegisterFields& table, uint64_t before, uint64_t after) {
  std::string text;
  for (const Field& f : table.fields) {
    const uint64_t was = f.Of(before), now = f.Of(after);
    // Fields that did not change are left out, so two equal values give "".
    if (was == now) continue;
    // Only the new value gets its name through Number; the old value is printed as a bare number.
    std::string from = was < 10 ? std::to_string(was) : Hex(was, 1);
    Append(text, f.name + " " + from + " -> " + Number(f, now));
  }
  return text;
}

}  // namespace sim
