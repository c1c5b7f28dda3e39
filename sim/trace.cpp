#include "sim/trace.h"

#include <cinttypes>
#include <cstdio>
#include <ostream>

#include "sim/text.h"

namespace sim {

namespace {
std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string FormatTime(uint64_t ps) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64 " ms", uint64_t(ps / 1000000000u),
                uint64_t((ps / 1000u) % 1000000u));
  return text;
}

uint16_t Trace::RegisterDevice(std::string name, uint64_t base, Namer namer) {
  devices_.push_back(DeviceInfo{std::move(name), base, std::move(namer)});
  return uint16_t(devices_.size() - 1);
}

void Trace::Access(uint64_t ps, Space space, Dir dir, unsigned width, uint64_t address,
                   uint64_t value, uint16_t device) {
  if (!enabled_) return;
  ++accessCount_;
  if (!records_.empty()) {
    TraceRecord& last = records_.back();
    if (last.space == space && last.dir == dir && last.width == width && last.address == address &&
        last.value == value && last.device == device) {
      ++last.count;
      last.lastPs = ps;
      return;
    }
  }
  records_.push_back(TraceRecord{ps, ps, address, value, 1, device, space, dir, uint8_t(width)});
}

void Trace::Note(uint64_t ps, std::string text) {
  if (!enabled_) return;
  notes_.push_back(std::move(text));
  records_.push_back(TraceRecord{ps, ps, notes_.size() - 1, 0, 1, 0, Space::Note, Dir::Write, 0});
}

void Trace::Clear() {
  records_.clear();
  notes_.clear();
  accessCount_ = 0;
}

std::string Trace::DeviceName(uint16_t device) const {
  return device < devices_.size() ? devices_[device].name : "?";
}

std::string Trace::RegisterName(const TraceRecord& r) const {
  if (r.space == Space::Note || r.device == 0 || r.device >= devices_.size()) return "";
  const DeviceInfo& info = devices_[r.device];
  std::string name;
  if (info.namer) name = info.namer(r.space, r.address - info.base, r.width);
  if (name.empty()) name = "+" + Hex(r.address - info.base, 1);
  return name;
}

size_t Trace::MemoryBytes() const {
  size_t bytes = records_.capacity() * sizeof(TraceRecord);
  for (const std::string& note : notes_) bytes += sizeof(std::string) + note.capacity();
  return bytes;
}

std::string Trace::Format(const TraceRecord& r) const {
  std::string line = "[" + FormatTime(r.firstPs) + "] ";
  if (r.space == Space::Note) return line + "-- " + NoteText(r);
  line += r.space == Space::Io ? "io  " : r.space == Space::Mem ? "mem " : "cpu ";
  line += r.dir == Dir::Read ? "R" : "W";
  line += std::to_string(r.width * 8);
  line += r.width == 1 ? "  " : " ";
  line += Hex(r.address, r.space == Space::Io ? 4 : r.space == Space::Mem ? 8 : 1);
  line += r.dir == Dir::Read ? " -> " : " <- ";
  line += Hex(r.value, r.width * 2);
  line += "  " + DeviceName(r.device);
  std::string reg = RegisterName(r);
  if (!reg.empty()) line += " " + reg;
  if (r.count > 1) {
    line += "  (x" + std::to_string(r.count);
    if (r.lastPs != r.firstPs) line += ", until " + FormatTime(r.lastPs);
    line += ")";
  }
  return line;
}

void Trace::WriteText(std::ostream& out) const {
  for (const TraceRecord& r : records_) out << Format(r) << '\n';
}

void Trace::WriteJsonLines(std::ostream& out) const {
  for (const TraceRecord& r : records_) {
    out << "{\"t_ps\":" << r.firstPs;
    if (r.space == Space::Note) {
      out << ",\"note\":\"" << JsonEscape(NoteText(r)) << "\"}\n";
      continue;
    }
    out << ",\"space\":\""
        << (r.space == Space::Io    ? "io"
            : r.space == Space::Mem ? "mem"
                                    : "cpu")
        << "\",\"op\":\"" << (r.dir == Dir::Read ? "read" : "write")
        << "\",\"width\":" << r.width * 8 << ",\"address\":\"" << Hex(r.address, 1)
        << "\",\"value\":\"" << Hex(r.value, 1) << "\",\"device\":\""
        << JsonEscape(DeviceName(r.device)) << "\",\"register\":\"" << JsonEscape(RegisterName(r))
        << "\",\"count\":" << r.count;
    if (r.count > 1) out << ",\"last_ps\":" << r.lastPs;
    out << "}\n";
  }
}

}  // namespace sim
