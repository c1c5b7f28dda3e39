/*
 * Keeps variables in a vector keyed by name and GUID: Set replaces the data and attributes of a
 * matching entry or appends a new one, Remove erases the first match, and Find scans linearly. Get
 * answers GetVariable calls from that vector and logs each call that passes its null checks in
 * reads. ToUtf8, ResultName and VariableSizes turn those log entries into text.
 */
#include "sim/variables.h"

#include <cstring>

#include "sim/text.h"

namespace sim {

namespace {}  // namespace

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  // Code units at or above 0x80 each become '?', so the result is plain ASCII and a surrogate pair
  // turns into two '?'.
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

const char* ResultName(VariableStore::Result result) {
  switch (result) {
    case VariableStore::Result::Success:
      return "EFI_SUCCESS";
    case VariableStore::Result::NotFound:
      return "EFI_NOT_FOUND";
    case VariableStore::Result::BufferTooSmall:
      return "EFI_BUFFER_TOO_SMALL";
    case VariableStore::Result::DeviceError:
      return "EFI_DEVICE_ERROR";
    case VariableStore::Result::InvalidParameter:
      return "EFI_INVALID_PARAMETER";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Result.
  return "?";
}

void VariableStore::Set(const std::u16string& name, const uefi::EFI_GUID& guid,
                        std::vector<uint8_t> data, uint32_t attributes) {
  if (Variable* v = Find(name, guid)) {
    v->data = std::move(data);
    v->attributes = attributes;
    return;
  }
  variables_.push_back(Variable{name, guid, std::move(data), attributes});
}

void VariableStore::Remove(const std::u16string& name, const uefi::EFI_GUID& guid) {
  for (auto it = variables_.begin(); it != variables_.end(); ++it) {
    if (it->name == name && SameGuid(it->guid, guid)) {
      variables_.erase(it);
      return;
    }
  }
}

VariableStore::Variable* VariableStore::Find(const std::u16string& name,
                                             const uefi::EFI_GUID& guid) {
  for (Variable& v : variables_) {
    if (v.name == name && SameGuid(v.guid, guid)) return &v;
  }
  return nullptr;
}

VariableStore::Result VariableStore::Get(const char16_t* name, const uefi::EFI_GUID* guid,
                                         uint32_t* attributes, uint64_t* dataSize, void* data) {
  // These calls return before the log entry is made, so reads never shows them.
  if (name == nullptr || guid == nullptr || dataSize == nullptr) {
    return Result::InvalidParameter;
  }
  std::u16string key(name);
  // Saved before *dataSize can be overwritten, so the log holds both the size asked and the size
  // returned.
  uint64_t sizeIn = *dataSize;
  Result result;
  // With failReads set the lookup is skipped, and even a stored variable reports DeviceError.
  const Variable* v = failReads ? nullptr : Find(key, *guid);
  if (failReads) {
    result = Result::DeviceError;
  } else if (v == nullptr) {
    result = Result::NotFound;
  } else if (v->data.size() > sizeIn) {
    *dataSize = v->data.size();
    // Example: 100 stored bytes against a size of 64 sets *dataSize to 100 and copies nothing.
    result = Result::BufferTooSmall;
  } else if (data == nullptr && !v->data.empty()) {
    // A null buffer is accepted only for an empty variable, which then succeeds with size 0.
    result = Result::InvalidParameter;
  } else {
    if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
    *dataSize = v->data.size();
    if (attributes != nullptr) *attributes = v->attributes;
    result = Result::Success;
  }
  // On NotFound or DeviceError *dataSize is untouched, so sizeOut equals sizeIn.
  reads.push_back(ReadLog{ToUtf8(key), sizeIn, *dataSize, result});
  return result;
}

std::string VariableSizes(VariableStore::Result result, uint64_t asked, uint64_t returned) {
  // Example: Success, 2703 asked and 100 returned gives " size 2703 asked, 100 returned".
  std::string text = " size " + std::to_string(asked) + " asked";
  if (result == VariableStore::Result::Success)
    text += ", " + std::to_string(returned) + " returned";
  else if (result == VariableStore::Result::BufferTooSmall)
    text += ", " + std::to_string(returned) + " needed";
  return text;
}

}  // namespace sim
