// The simulated UEFI variable store shared by the PEI variable PPI and the runtime services.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim {

class VariableStore {
 public:
  struct Variable {
    std::u16string name;
    uefi::EFI_GUID guid;
    std::vector<uint8_t> data;
    uint32_t attributes = 7;  // non-volatile, boot-service and runtime access
  };
  enum class Result { Success, NotFound, BufferTooSmall, DeviceError, InvalidParameter };

  void Set(const std::u16string& name, const uefi::EFI_GUID& guid, std::vector<uint8_t> data,
           uint32_t attributes = 7);
  void Remove(const std::u16string& name, const uefi::EFI_GUID& guid);
  Variable* Find(const std::u16string& name, const uefi::EFI_GUID& guid);

  // GetVariable as the firmware core does it: the size is always updated; on
  // BufferTooSmall it receives the size needed and nothing is copied.
  Result Get(const char16_t* name, const uefi::EFI_GUID* guid, uint32_t* attributes,
             uint64_t* dataSize, void* data);

  // Every read fails with DeviceError (storage not ready).
  bool failReads = false;

  struct ReadLog {
    std::string name;
    uint64_t sizeIn;
    uint64_t sizeOut;
    Result result;
  };
  std::vector<ReadLog> reads;

  const std::vector<Variable>& variables() const { return variables_; }

 private:
  std::vector<Variable> variables_;
};

std::string ToUtf8(const std::u16string& text);
// The sizes of a GetVariable call as its record shows them: " size 2703 asked, 100 returned";
// " size 2703 asked" when nothing came back; ", 2703 needed" when the buffer was too small.
std::string VariableSizes(VariableStore::Result result, uint64_t asked, uint64_t returned);
const char* ResultName(VariableStore::Result result);

}  // namespace sim
