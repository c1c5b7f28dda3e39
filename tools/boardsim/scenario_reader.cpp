#include "tools/boardsim/scenario_reader.h"

#include <algorithm>

namespace boardsim {

namespace {
const nlohmann::json& EmptyObject() {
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
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > (hex ? 16u : 20u))
      throw ScenarioError(path + ": \"" + text + "\" is not a number");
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
  if (result > max) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "0x%llX", static_cast<unsigned long long>(max));
    throw ScenarioError(path + ": value " + std::to_string(result) + " is out of range (at most " +
                        limit + ")");
  }
  return result;
}

ObjectReader::ObjectReader(const nlohmann::json& object, std::string path)
    : object_(object), path_(std::move(path)) {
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

const nlohmann::json& ObjectReader::Field(const std::string& key) {
  seen_.push_back(key);
  return object_.at(key);
}

uint64_t ObjectReader::Unsigned(const std::string& key, uint64_t fallback, uint64_t max) {
  if (!Has(key)) {
    seen_.push_back(key);
    return fallback;
  }
  return ParseUnsigned(Field(key), FieldPath(key), max);
}

bool ObjectReader::Bool(const std::string& key, bool fallback) {
  if (!Has(key)) {
    seen_.push_back(key);
    return fallback;
  }
  const nlohmann::json& value = Field(key);
  if (!value.is_boolean()) Fail(key, "expected true or false, got " + TypeName(value));
  return value.get<bool>();
}

std::string ObjectReader::String(const std::string& key, const std::string& fallback) {
  if (!Has(key)) {
    seen_.push_back(key);
    return fallback;
  }
  const nlohmann::json& value = Field(key);
  if (!value.is_string()) Fail(key, "expected a string, got " + TypeName(value));
  return value.get<std::string>();
}

std::string ObjectReader::Choice(const std::string& key, const std::string& fallback,
                                 std::initializer_list<const char*> choices) {
  std::string value = String(key, fallback);
  for (const char* choice : choices) {
    if (value == choice) return value;
  }
  std::string list;
  for (const char* choice : choices) list += std::string(list.empty() ? "" : ", ") + choice;
  Fail(key, "\"" + value + "\" is not one of " + list);
}

std::vector<uint64_t> ObjectReader::UnsignedList(const std::string& key, uint64_t max) {
  std::vector<uint64_t> result;
  if (!Has(key)) {
    seen_.push_back(key);
    return result;
  }
  const nlohmann::json& value = Field(key);
  if (!value.is_array()) Fail(key, "expected a list, got " + TypeName(value));
  for (size_t i = 0; i < value.size(); ++i)
    result.push_back(ParseUnsigned(value[i], FieldPath(key) + "[" + std::to_string(i) + "]", max));
  return result;
}

std::vector<std::string> ObjectReader::StringList(const std::string& key,
                                                  std::initializer_list<const char*> choices) {
  std::vector<std::string> result;
  if (!Has(key)) {
    seen_.push_back(key);
    return result;
  }
  const nlohmann::json& value = Field(key);
  if (!value.is_array()) Fail(key, "expected a list, got " + TypeName(value));
  for (size_t i = 0; i < value.size(); ++i) {
    std::string item_path = FieldPath(key) + "[" + std::to_string(i) + "]";
    if (!value[i].is_string())
      throw ScenarioError(item_path + ": expected a string, got " + TypeName(value[i]));
    std::string item = value[i].get<std::string>();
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
  if (!Has(key)) {
    seen_.push_back(key);
    return ObjectReader(EmptyObject(), FieldPath(key));
  }
  return ObjectReader(Field(key), FieldPath(key));
}

std::vector<ObjectReader> ObjectReader::Objects(const std::string& key) {
  std::vector<ObjectReader> result;
  if (!Has(key)) {
    seen_.push_back(key);
    return result;
  }
  const nlohmann::json& value = Field(key);
  if (!value.is_array()) Fail(key, "expected a list, got " + TypeName(value));
  for (size_t i = 0; i < value.size(); ++i)
    result.emplace_back(value[i], FieldPath(key) + "[" + std::to_string(i) + "]");
  return result;
}

std::vector<std::pair<std::string, const nlohmann::json*>> ObjectReader::Entries(
    const std::string& key) {
  std::vector<std::pair<std::string, const nlohmann::json*>> result;
  if (!Has(key)) {
    seen_.push_back(key);
    return result;
  }
  const nlohmann::json& value = Field(key);
  if (!value.is_object()) Fail(key, "expected an object, got " + TypeName(value));
  for (auto it = value.begin(); it != value.end(); ++it) result.emplace_back(it.key(), &*it);
  return result;
}

void ObjectReader::Finish() const {
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (std::find(seen_.begin(), seen_.end(), it.key()) == seen_.end())
      throw ScenarioError(FieldPath(it.key()) + ": unknown field");
  }
}

}  // namespace boardsim
