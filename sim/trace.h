// The access trace: every bus access in program order, with identical back-to-back accesses
// folded into one record with a count, so a long polling loop costs constant memory.
#pragma once
#include <stdint.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

// Cpu: processor state (address 0 is the interrupt flag). Note: free-text events.
enum class Space : uint8_t { Io = 0, Mem = 1, Cpu = 2, Note = 3 };
enum class Dir : uint8_t { Read = 0, Write = 1 };

struct TraceRecord {
  uint64_t firstPs;  // simulated time of the first access of the run
  uint64_t lastPs;   // and of the last one
  uint64_t address;  // for notes: index into the note texts
  uint64_t value;
  uint64_t count;   // identical accesses folded into this record
  uint16_t device;  // device id (0: nothing claimed the address)
  Space space;
  Dir dir;
  uint8_t width;  // bytes
};

class Trace {
 public:
  // Device ids are handed out by the bus; the trace keeps their names and a way to name
  // registers lazily, at output time.
  using Namer = std::function<std::string(Space, uint64_t offset, unsigned width)>;
  uint16_t RegisterDevice(std::string name, uint64_t base, Namer namer);

  void Access(uint64_t ps, Space space, Dir dir, unsigned width, uint64_t address, uint64_t value,
              uint16_t device);
  // A free-text event (module entry, firmware-core call, sleep entry) at the given time.
  void Note(uint64_t ps, std::string text);

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  void Clear();

  const std::vector<TraceRecord>& records() const { return records_; }
  const std::string& NoteText(const TraceRecord& r) const { return notes_[r.address]; }
  std::string DeviceName(uint16_t device) const;
  std::string RegisterName(const TraceRecord& r) const;
  // Total accesses, folded ones included.
  uint64_t AccessCount() const { return accessCount_; }
  size_t MemoryBytes() const;

  void WriteText(std::ostream& out) const;
  void WriteJsonLines(std::ostream& out) const;
  // One-line readable form of a record, as in the text sink.
  std::string Format(const TraceRecord& r) const;

 private:
  struct DeviceInfo {
    std::string name;
    uint64_t base;
    Namer namer;
  };
  std::vector<DeviceInfo> devices_{DeviceInfo{"-", 0, nullptr}};
  std::vector<TraceRecord> records_;
  std::vector<std::string> notes_;
  uint64_t accessCount_ = 0;
  bool enabled_ = true;
};

// "12.345678 ms" style rendering of simulated picoseconds.
std::string FormatTime(uint64_t ps);

}  // namespace sim
