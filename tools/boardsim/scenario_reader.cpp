/*
 * Reads scenario JSON strictly, naming each bad field by its dotted path. ParseUnsigned checks any
 * number field against a caller's maximum. Each ObjectReader wraps one JSON object and records in
 * seen_ every key a reader method asked for; Finish then rejects the object's remaining keys, so
 * Finish belongs after all reads of that object. Nested objects and list items get their own
 * readers with extended paths, and each needs its own Finish. A reader keeps only a reference to
 * its JSON, which must outlive it.
 */
#include "tools/boardsim/scenario_reader.h"

#include <algorithm>

namespace boardsim {

namespace {
const nlohmann::json& EmptyObject() {
  // A static object, so a reader built for an absent field can hold a reference that stays valid.
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

std::string TypeName(const nlohmann::json& value) { return value.type_name(); }
}  // namespace

uint64_t ParseUnsigned(const nlohmann::json& value, const std::string& path, uint64_t max) {
  uint64_t result = 0;
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    throw ScenarioError(path + ": must not be negative");
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    if (number < 0) throw ScenarioError(path + ": must not be negative");
    if (number > double(max))
      throw ScenarioError(path + ": value " + value.dump() + " is out of range");
    // Even a whole-valued float such as 3.0 is rejected here; only the range errors above take
    // precedence.
    throw ScenarioError(path + ": expected a whole number, got " + value.dump());
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // Needs more than two characters, so a bare "0x" stays decimal and then fails the digit check.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    // 16 hex digits fit 64 bits; 20 decimal digits can still exceed 18446744073709551615, which
    // stoull reports and the catch below turns into an out-of-range error.
    if (digits.empty() || digits.size() > (hex ? 16u : 20u))
      throw ScenarioError(path + ": \"" + text + "\" is not a number");
    // Signs, spaces and other prefixes are rejected here because stoull would otherwise accept
    // them.
    for (char c : digits) {
      if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                : std::isdigit(static_cast<unsigned char>(c))))
        throw ScenarioError(path + ": \"" + text + "\" is not a number");
    }
    try {
      result = std::stoull(digits, nullptr, hex ? 16 : 10);
    } catch (const std::exception&) {
      throw ScenarioError(path + ": \"" + text + "\" is out of range");
    }
  } else {
    throw ScenarioError(path + ": expected a number or a \"0x...\" string, got " + TypeName(value));
  }
  // The value is printed in decimal and the limit in hex, e.g. max 255 and "0x100" gives "value
  // 256 is out of range (at most 0xFF)".
  if (result > max) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "0x%llX", static_cast<unsigned long long>(max));
    throw ScenarioError(path + ": value " + std::to_string(result) + " is out of range (at most " +
                        limit + ")");
  }
  return result;
}

ObjectReader::ObjectReader(const nlohmann::json& object, std::string path, bool complete)
    : object_(object), path_(std::move(path)), complete_(complete) {
  // An empty path is the top-level object, named "scenario" in the error.
  if (!object_.is_object())
    throw ScenarioError((path_.empty() ? std::string("scenario") : path_) +
                        ": expected an object, got " + TypeName(object_));
}

std::string ObjectReader::FieldPath(const std::string& key) const {
  return path_.empty() ? key : path_ + "." + key;
}

void ObjectReader::Fail(const std::string& key, const std::string& message) const {
  throw ScenarioError(FieldPath(key) + ": " + message);
}

bool ObjectReader::Has(const std::string& key) const { return object_.contains(key); }

// Callers check Has first, because at throws for an absent key. A key read twice is recorded
// twice, which Finish tolerates.
const nlohmann::json& ObjectReader::Field(const std::string& key) {
  seen_.push_back(key);
  return object_.at(key);
}

// An absent or non-null field is left unmarked, so a later typed read of it still counts.
bool ObjectReader::IsNull(const std::string& key) {
  if (!Has(key) || !object_.at(key).is_null()) return false;
  seen_.push_back(key);
  return true;
}

const nlohmann::json* ObjectReader::Optional(const std::string& key) {
  if (Has(key)) return &Field(key);
  // Fail throws, so a complete reader never falls back to a default.
  if (complete_) Fail(key, "missing");
  // Marking an absent key has no effect on Finish, which only checks keys the object has.
  seen_.push_back(key);
  return nullptr;
}

const nlohmann::json* ObjectReader::OptionalList(const std::string& key) {
  const nlohmann::json* value = Optional(key);
  if (value && !value->is_array()) Fail(key, "expected a list, got " + TypeName(*value));
  return value;
}

uint64_t ObjectReader::Unsigned(const std::string& key, uint64_t fallback, uint64_t max) {
  const nlohmann::json* value = Optional(key);
  // The field path is passed down so a range error names this field.
  return value ? ParseUnsigned(*value, FieldPath(key), max) : fallback;
}

bool ObjectReader::Bool(const std::string& key, bool fallback) {
  const nlohmann::json* value = Optional(key);
  if (!value) return fallback;
  if (!value->is_boolean()) Fail(key, "expected true or false, got " + TypeName(*value));
  return value->get<bool>();
}

std::string ObjectReader::String(const std::string& key, const std::string& fallback) {
  const nlohmann::json* value = Optional(key);
  if (!value) return fallback;
  if (!value->is_string()) Fail(key, "expected a string, got " + TypeName(*value));
  return value->get<std::string>();
}

std::string ObjectReader::Choice(const std::string& key, const std::string& fallback,
                                 std::initializer_list<const char*> choices) {
  // The fallback is checked against the choices too, so a fallback outside them throws even when
  // the field is absent.
  std::string value = String(key, fallback);
  for (const char* choice : choices) {
    if (value == choice) return value;
  }
  std::string list;
  // Joins the choices with ", " for the message; Fail throws, so the function never falls off its
  // end.
  for (const char* choice : choices) list += std::string(list.empty() ? "" : ", ") + choice;
  Fail(key, "\"" + value + "\" is not one of " + list);
}

std::vector<uint64_t> ObjectReader::UnsignedList(const std::string& key, uint64_t max) {
  std::vector<uint64_t> result;
  const nlohmann::json* list = OptionalList(key);
  for (size_t i = 0; list && i < list->size(); ++i)
    result.push_back(
        ParseUnsigned((*list)[i], FieldPath(key) + "[" + std::to_string(i) + "]", max));
  return result;
}

std::vector<std::string> ObjectReader::StringList(const std::string& key,
                                                  std::initializer_list<const char*> choices) {
  std::vector<std::string> result;
  const nlohmann::json* list = OptionalList(key);
  for (size_t i = 0; list && i < list->size(); ++i) {
    const nlohmann::json& value = (*list)[i];
    std::string item_path = FieldPath(key) + "[" + std::to_string(i) + "]";
    if (!value.is_string())
      throw ScenarioError(item_path + ": expected a string, got " + TypeName(value));
    std::string item = value.get<std::string>();
    // An empty choices list accepts any string.
    bool known = choices.size() == 0;
    for (const char* choice : choices) known = known || item == choice;
    if (!known) {
      std::string list;
      for (const char* choice : choices) list += std::string(list.empty() ? "" : ", ") + choice;
      throw ScenarioError(item_path + ": \"" + item + "\" is not one of " + list);
    }
    result.push_back(item);
  }
  return result;
}

ObjectReader ObjectReader::Object(const std::string& key) {
  const nlohmann::json* value = Optional(key);
  // The nested reader inherits complete_; with a complete reader an absent key has already failed
  // in Optional, so EmptyObject only serves readers that are not complete.
  return ObjectReader(value ? *value : EmptyObject(), FieldPath(key), complete_);
}

std::vector<ObjectReader> ObjectReader::Objects(const std::string& key) {
  std::vector<ObjectReader> result;
  const nlohmann::json* list = OptionalList(key);
  for (size_t i = 0; list && i < list->size(); ++i)
    result.emplace_back((*list)[i], FieldPath(key) + "[" + std::to_string(i) + "]");
  return result;
}

std::vector<std::pair<std::string, const nlohmann::json*>> ObjectReader::Entries(
    const std::string& key) {
  std::vector<std::pair<std::string, const nlohmann::json*>> result;
  const nlohmann::json* value = Optional(key);
  if (!value) return result;
  if (!value->is_object()) Fail(key, "expected an object, got " + TypeName(*value));
  // The values are pointers into the JSON and are not marked as read; the keys come in the
  // object's iteration order and are not checked here.
  for (auto it = value->begin(); it != value->end(); ++it) result.emplace_back(it.key(), &*it);
  return result;
}

void ObjectReader::Finish() const {
  // Only this object's own keys are checked; the first one not in seen_, in iteration order,
  // throws.
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (std::find(seen_.begin(), seen_.end(), it.key()) == seen_.end())
      throw ScenarioError(FieldPath(it.key()) + ": unknown field");
  }
}

}  // namespace boardsim
