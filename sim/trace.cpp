/*
 * Records a run as a vector of TraceRecords: bus accesses, interrupt-flag accesses on Space::Cpu,
 * and note-like events (notes, warnings, steps, stalls, busy waits). Each record carries the
 * current step/module context id. An access equal to the previous record is folded into it as a
 * count, and register fields, drops (bits a write could not change) and a source site attach to
 * the record just made. Text and JSON-lines output decode those records, filtered by a TraceFilter
 * that ParseTraceFilter builds from comma-separated terms.
 */
#include "sim/trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <stdexcept>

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
  // Picoseconds shown in milliseconds to nanosecond precision, with anything finer truncated:
  // 1234567890 ps gives 1 and (1234567 % 1000000) = 234567, so "1.234567 ms".
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64 " ms", uint64_t(ps / 1000000000u),
                uint64_t((ps / 1000u) % 1000000u));
  return text;
}

// The id is the registration index. RegisterName treats device 0 as no device, and DeviceNames
// leaves it out.
uint16_t Trace::RegisterDevice(std::string name, uint64_t base, Namer namer) {
  devices_.push_back(DeviceInfo{std::move(name), base, std::move(namer)});
  return uint16_t(devices_.size() - 1);
}

bool Trace::Access(uint64_t ps, Space space, Dir dir, unsigned width, uint64_t address,
                   uint64_t value, uint16_t device) {
  if (!enabled_) return false;
  ++accessCount_;
  // Every access counts while enabled, folded ones included. The progress callback runs each 65536
  // accesses.
  if (progress_ && (accessCount_ & 0xFFFF) == 0) progress_();
  // Folding needs every field to match, the context included. A register polled with an unchanged
  // value becomes one record with a count and the last time, and keeps the first record's site.
  if (!records_.empty()) {
    TraceRecord& last = records_.back();
    if (last.space == space && last.dir == dir && last.width == width && last.address == address &&
        last.value == value && last.device == device && last.context == context_) {
      ++last.count;
      last.lastPs = ps;
      return false;
    }
  }
  // Returns true only here, when a new record was appended. SetFields and Dropped act on
  // records_.back(), which is this record only after a true return.
  records_.push_back(TraceRecord{ps, ps, address, value, 1, device, context_, space, dir,
                                 uint8_t(width), Event::Note});
  // Sites are captured only for new records, because capture walks the stack.
  if (sourcesOn_ && capture_ != nullptr) records_.back().site = (*capture_)(sources_);
  return true;
}

// Acts on the last record, so the trace must not be empty.
void Trace::SetFields(const RegisterFields* fields, bool hasBefore, uint64_t before) {
  TraceRecord& r = records_.back();
  r.fields = fields;
  r.hasBefore = hasBefore;
  r.before = hasBefore ? before : 0;
}

// The drop is kept only when the last record is a memory write to the same address. It is keyed by
// record index, so a later drop on the same record replaces it.
void Trace::Dropped(uint64_t address, uint64_t mask, std::string why) {
  if (!enabled_ || records_.empty() || mask == 0) return;
  const TraceRecord& r = records_.back();
  if (r.space != Space::Mem || r.dir != Dir::Write || r.address != address) return;
  drops_[records_.size() - 1] = Drop{mask, std::move(why)};
}

// Only a record that lies inside records_ can have a drop; a copy of a record gets nullptr.
const Trace::Drop* Trace::DropOf(const TraceRecord& r) const {
  if (drops_.empty() || records_.empty() || &r < records_.data() ||
      &r >= records_.data() + records_.size())
    return nullptr;
  auto it = drops_.find(size_t(&r - records_.data()));
  return it == drops_.end() ? nullptr : &it->second;
}

// Masked bits keep the old value and the others take the written one. With before 0x0F, value 0xF0
// and mask 0x30: 0xF0 & ~0x30 = 0xC0, 0x0F & 0x30 = 0, so the register holds 0xC0.
uint64_t Trace::ValueAfter(const TraceRecord& r) const {
  const Drop* drop = DropOf(r);
  if (drop == nullptr || r.dir != Dir::Write || !r.hasBefore) return r.value;
  return (r.value & ~drop->mask) | (r.before & drop->mask);
}

std::string Trace::FieldsText(const TraceRecord& r, const Drop* drop) {
  // Note and interrupt-flag records are never decoded.
  if (r.fields == nullptr || r.space == Space::Note || r.space == Space::Cpu) return "";
  if (drop != nullptr && r.dir == Dir::Write && r.hasBefore && !r.fields->writeOneToClear) {
    // What the register took, then what it kept against the write.
    const uint64_t kept = (r.value & ~drop->mask) | (r.before & drop->mask);
    std::string text = DescribeChange(*r.fields, r.before, kept);
    if (text.empty()) text = "unchanged";
    std::string lost = DescribeChange(*r.fields, kept, r.value);
    // When no named field differs between kept and written, the raw mask is shown.
    if (lost.empty()) lost = "bits " + Hex(drop->mask, 8);
    text += "; dropped: " + lost + " (" + drop->why + ")";
    if (!r.fields->label.empty()) text = r.fields->label + ": " + text;
    return text;
  }
  if (r.fields->fields.empty()) return r.fields->label;
  std::string text;
  if (r.dir == Dir::Read) {
    text = DescribeFields(*r.fields, r.value, true);
  } else if (r.fields->writeOneToClear) {
    // Runs of three or more neighbouring bits as "GPE96 to GPE127".
    const auto& fields = r.fields->fields;
    // Each run of contiguous set fields is merged. A run is named by its ends only from three
    // fields up; with two, i is not advanced, so the second is listed on its own in the next pass:
    // "clears A, B".
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].Of(r.value) == 0) continue;
      size_t last = i;
      while (last + 1 < fields.size() && fields[last + 1].Of(r.value) != 0 &&
             fields[last + 1].low == fields[last].low + fields[last].width)
        ++last;
      text += (text.empty() ? "clears " : ", ") + fields[i].name;
      if (last >= i + 2) {
        text += " to " + fields[last].name;
        i = last;
      }
    }
    if (text.empty()) text = "clears nothing";
  } else if (r.hasBefore) {
    text = DescribeChange(*r.fields, r.before, r.value);
    if (text.empty()) text = "unchanged";
  } else {
    text = DescribeFields(*r.fields, r.value, false);
  }
  if (!r.fields->label.empty()) text = r.fields->label + (text.empty() ? "" : ": " + text);
  return text;
}

void Trace::AddEvent(Event event, uint64_t startPs, uint64_t endPs, uint64_t value,
                     std::string text) {
  if (!enabled_) return;
  notes_.push_back(std::move(text));
  // A note-like record stores the index of its text in notes_ in its address field. It is never
  // folded and carries device 0.
  records_.push_back(TraceRecord{startPs, endPs, notes_.size() - 1, value, 1, 0, context_,
                                 Space::Note, Dir::Write, 0, event});
}

void Trace::Note(uint64_t ps, std::string text) {
  AddEvent(Event::Note, ps, ps, 0, std::move(text));
}

void Trace::Warn(uint64_t ps, std::string text) {
  AddEvent(Event::Warning, ps, ps, 0, std::move(text));
}

// The context switches first, so the step record itself carries the new step.
void Trace::Step(uint64_t ps, const std::string& name, std::string module) {
  Context(name, std::move(module));
  AddEvent(Event::Step, ps, ps, 0, "step " + name);
}

void Trace::Wait(Event kind, uint64_t startPs, uint64_t endPs, uint64_t amount, std::string text) {
  AddEvent(kind, startPs, endPs, amount, std::move(text));
}

void Trace::Context(std::string step, std::string module) {
  auto key = std::make_pair(std::move(step), std::move(module));
  auto it = contextIds_.find(key);
  if (it == contextIds_.end()) {
    // Ids run 0 to 0xFFFF, so a 65537th distinct pair throws rather than wrap.
    if (contexts_.size() > 0xFFFF) throw std::length_error("trace: too many step/module pairs");
    it = contextIds_.emplace(key, uint16_t(contexts_.size())).first;
    contexts_.push_back(std::move(key));
  }
  context_ = it->second;
}

// Keeps the current step and returns the previous module, so a caller can restore it.
std::string Trace::SetModule(std::string module) {
  std::string previous = contexts_[context_].second;
  Context(contexts_[context_].first, std::move(module));
  return previous;
}

// Devices, contexts and source sites stay. Drops go with the records because they are keyed by
// record index.
void Trace::Clear() {
  records_.clear();
  drops_.clear();
  notes_.clear();
  accessCount_ = 0;
}

// Several devices may share a name; each name appears once, in registration order.
std::vector<std::string> Trace::DeviceNames() const {
  std::vector<std::string> names;
  for (size_t i = 1; i < devices_.size(); ++i) {
    if (std::find(names.begin(), names.end(), devices_[i].name) == names.end())
      names.push_back(devices_[i].name);
  }
  return names;
}

std::string Trace::DeviceName(uint16_t device) const {
  return device < devices_.size() ? devices_[device].name : "?";
}

// The namer gets the offset from the device base. With no name, the offset is shown: base
// 0xFED00000 and address 0xFED000F0 give "+0xF0".
std::string Trace::RegisterName(const TraceRecord& r) const {
  if (r.space == Space::Note || r.device == 0 || r.device >= devices_.size()) return "";
  const DeviceInfo& info = devices_[r.device];
  std::string name;
  if (info.namer) name = info.namer(r.space, r.address - info.base, r.width);
  if (name.empty()) name = "+" + Hex(r.address - info.base, 1);
  return name;
}

// Only records (by capacity) and note texts are counted.
size_t Trace::MemoryBytes() const {
  size_t bytes = records_.capacity() * sizeof(TraceRecord);
  for (const std::string& note : notes_) bytes += sizeof(std::string) + note.capacity();
  return bytes;
}

// These names must match TraceKinds, because ParseTraceFilter checks kind= values against that
// list.
const char* Trace::KindOf(const TraceRecord& r) {
  if (r.space == Space::Cpu) return "interrupt_flag";
  if (r.space != Space::Note) return "access";
  switch (r.event) {
    case Event::Step:
      return "step";
    case Event::Stall:
      return "stall";
    case Event::BusyWait:
      return "busy_wait";
    case Event::Warning:
      return "warning";
    case Event::Note:
      break;
  }
  return "note";
}

// The kind names ParseTraceFilter accepts for kind=, the same strings KindOf returns.
const std::vector<std::string>& TraceKinds() {
  static const std::vector<std::string> kinds = {"access", "interrupt_flag", "note",   "step",
                                                 "stall",  "busy_wait",      "warning"};
  return kinds;
}

// Nothing is shown when the module frame is unknown, even if a library frame is known.
std::string Trace::SourceText(const SourceLocation& at) {
  if (!at.firmware.Known()) return "";
  std::string text = "  @ " + at.firmware.Text();
  if (at.library.Known()) text += " via " + at.library.Text();
  return text;
}

// The width text is padded so that R8 and R16 fill the same columns. Addresses show in 4 digits
// for I/O and 8 for memory, and values in two digits per byte.
std::string Trace::Format(const TraceRecord& r) const {
  std::string line = "[" + FormatTime(r.firstPs) + "] ";
  if (r.space == Space::Note) {
    line += std::string("-- ") + (r.event == Event::Warning ? "warning: " : "") + NoteText(r);
    if (r.event == Event::Stall || r.event == Event::BusyWait)
      line += " (until " + FormatTime(r.lastPs) + ")";
    return line;
  }
  if (r.space == Space::Cpu) {
    line += std::string("cpu interrupt flag ") + (r.dir == Dir::Read ? "read -> " : "set <- ") +
            (r.value ? "enabled" : "disabled");
  } else {
    line += r.space == Space::Io ? "io  " : "mem ";
    line += r.dir == Dir::Read ? "R" : "W";
    line += std::to_string(r.width * 8);
    line += r.width == 1 ? "  " : " ";
    line += Hex(r.address, r.space == Space::Io ? 4 : 8);
    line += r.dir == Dir::Read ? " -> " : " <- ";
    line += Hex(r.value, r.width * 2);
    line += "  " + DeviceName(r.device);
    std::string reg = RegisterName(r);
    if (!reg.empty()) line += " " + reg;
  }
  if (r.count > 1) {
    line += "  (x" + std::to_string(r.count);
    if (r.lastPs != r.firstPs) line += ", until " + FormatTime(r.lastPs);
    line += ")";
  }
  const Drop* drop = DropOf(r);
  const std::string fields = Decoded(r);
  if (!fields.empty()) line += "  [" + fields + "]";
  // The bare drop mask is printed only when no decoded text was produced.
  if (drop != nullptr && fields.empty())
    line += "  [dropped: bits " + Hex(drop->mask, 8) + " (" + drop->why + ")]";
  return line;
}

// A flat JSON object per record, with kind, time, step and module first. Stalls report
// microseconds and busy waits report iterations, both taken from the record's value.
std::string Trace::Json(const TraceRecord& r) const {
  std::string out = std::string("{\"kind\":\"") + KindOf(r) +
                    "\",\"t_ps\":" + std::to_string(r.firstPs) + ",\"step\":\"" +
                    JsonEscape(StepOf(r)) + "\",\"module\":\"" + JsonEscape(ModuleOf(r)) + "\"";
  auto number = [&](const char* key, uint64_t value) {
    out += std::string(",\"") + key + "\":" + std::to_string(value);
  };
  auto text = [&](const char* key, const std::string& value) {
    out += std::string(",\"") + key + "\":\"" + JsonEscape(value) + "\"";
  };
  if (r.space == Space::Note) {
    switch (r.event) {
      case Event::Stall:
        number("end_ps", r.lastPs);
        number("us", r.value);
        break;
      case Event::BusyWait:
        number("end_ps", r.lastPs);
        number("iterations", r.value);
        break;
      case Event::Note:
      case Event::Step:
      case Event::Warning:
        break;
    }
    if (r.event != Event::Step) text("text", NoteText(r));
    return out + "}";
  }
  // Interrupt-flag records carry no space, width or address, only op and an "enabled" boolean.
  if (r.space != Space::Cpu) text("space", r.space == Space::Io ? "io" : "mem");
  text("op", r.dir == Dir::Read ? "read" : "write");
  if (r.space == Space::Cpu) {
    out += std::string(",\"enabled\":") + (r.value ? "true" : "false");
  } else {
    number("width", r.width * 8u);
    number("address", r.address);
    number("value", r.value);
    text("device", DeviceName(r.device));
    text("register", RegisterName(r));
    // What trace.txt shows in brackets, as text, and the register a data port reached (the
    // function and register behind 0xCFC, the Super I/O's index and logical device) on its own.
    if (r.fields != nullptr && !r.fields->label.empty()) {
      text("target", r.fields->label);
      if (!r.fields->target.empty()) {
        out += ",\"target_at\":{";
        for (size_t i = 0; i < r.fields->target.size(); ++i)
          out += std::string(i ? "," : "") + "\"" + r.fields->target[i].first +
                 "\":" + std::to_string(r.fields->target[i].second);
        out += "}";
      }
    }
    if (const std::string decoded = Decoded(r); !decoded.empty()) text("decoded", decoded);
    if (r.fields != nullptr && !r.fields->fields.empty()) {
      // What the register holds after the access: a write's value less what a lock kept.
      out += ",\"fields\":{";
      bool first = true;
      for (const auto& [name, value] : DecodeFields(*r.fields, ValueAfter(r))) {
        out +=
            std::string(first ? "" : ",") + "\"" + JsonEscape(name) + "\":" + std::to_string(value);
        first = false;
      }
      out += "}";
    }
    if (const Drop* drop = DropOf(r)) {
      // What the write meant for the bits it could not change, and what kept them.
      number("dropped_bits", drop->mask);
      text("dropped_by", drop->why);
      if (r.fields != nullptr) {
        out += ",\"dropped_fields\":{";
        bool first = true;
        for (const Field& f : r.fields->fields) {
          // A field of width 64 needs the all-ones case, since shifting by 64 is undefined. For
          // low 4 and width 2, ones is 3 and mask 0x30 gives (0x30 >> 4) & 3 = 3, so the field is
          // listed with the value the write meant for it.
          const uint64_t ones = f.width >= 64 ? ~0ull : (1ull << f.width) - 1;
          if (((drop->mask >> f.low) & ones) == 0) continue;
          out += std::string(first ? "" : ",") + "\"" + JsonEscape(f.name) +
                 "\":" + std::to_string(f.Of(r.value));
          first = false;
        }
        out += "}";
      }
    }
  }
  number("count", r.count);
  number("last_ps", r.lastPs);
  if (r.site != 0) {
    const SourceLocation& at = SourceOf(r);
    if (at.firmware.Known()) text("source", at.firmware.Text());
    if (at.library.Known()) text("library", at.library.Text());
  }
  return out + "}";
}

bool Trace::Keeps(const TraceRecord& r, const TraceFilter& filter) const {
  if (filter.Empty()) return true;
  if (!filter.steps.empty() && !filter.steps.count(StepOf(r))) return false;
  if (!filter.modules.empty() && !filter.modules.count(ModuleOf(r))) return false;
  if (!filter.kinds.empty() && !filter.kinds.count(KindOf(r))) return false;
  // Every non-empty criterion must hold, while a record need match only one value within a
  // criterion.
  const bool step = r.space == Space::Note && r.event == Event::Step;
  const bool access = r.space != Space::Note;
  if (!filter.devices.empty() && !step && !(access && filter.devices.count(DeviceName(r.device))))
    return false;
  // A device filter keeps step records so the step markers remain, and drops all other note
  // records. Every non-note record, interrupt-flag ones included, is treated as an access here.
  // no-device removes accesses only.
  if (access && filter.noDevices.count(DeviceName(r.device))) return false;
  return true;
}

void Trace::WriteText(std::ostream& out, const TraceFilter& filter) const {
  for (const TraceRecord& r : records_) {
    if (!Keeps(r, filter)) continue;
    out << Format(r);
    if (r.site != 0) out << SourceText(SourceOf(r));
    out << '\n';
  }
}

void Trace::WriteJsonLines(std::ostream& out, const TraceFilter& filter) const {
  for (const TraceRecord& r : records_) {
    if (Keeps(r, filter)) out << Json(r) << '\n';
  }
}

namespace {
std::string JoinNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}
}  // namespace

TraceFilter ParseTraceFilter(const std::string& text, const std::vector<std::string>& knownSteps,
                             const std::vector<std::string>& knownModules,
                             const std::vector<std::string>& knownDevices) {
  auto check = [](const std::vector<std::string>& known, const std::string& value) {
    return known.empty() || std::find(known.begin(), known.end(), value) != known.end();
  };
  TraceFilter filter;
  auto fail = [](const std::string& term, const std::string& why) {
    return std::invalid_argument("trace filter term '" + term + "': " + why);
  };
  size_t at = 0;
  // Empty text, a leading or trailing comma, or ",," yields an empty term, which throws. The loop
  // ends once at passes the end.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string term = text.substr(at, comma - at);
    at = comma + 1;
    if (term.empty()) throw fail(term, "empty term");
    // A shorthand for no-device=pm-timer that skips the known-device check.
    if (term == "no-pm-timer") {
      filter.noDevices.insert("pm-timer");
      continue;
    }
    const size_t eq = term.find('=');
    if (eq == std::string::npos)
      throw fail(term,
                 "expected no-pm-timer or KEY=VALUE with KEY one of step, module, kind, "
                 "device, no-device");
    // Split at the first '=', so a value may itself contain '='. With an empty known list, any
    // value is accepted: "step=boot,kind=access" gives steps {boot} and kinds {access}.
    const std::string key = term.substr(0, eq), value = term.substr(eq + 1);
    if (value.empty()) throw fail(term, "no value after '='");
    if (key == "step") {
      if (!knownSteps.empty() &&
          std::find(knownSteps.begin(), knownSteps.end(), value) == knownSteps.end()) {
        throw fail(term, "no step of that name (" + JoinNames(knownSteps) + ")");
      }
      filter.steps.insert(value);
    } else if (key == "module") {
      if (!check(knownModules, value))
        throw fail(term, "no module of that name (" + JoinNames(knownModules) + ")");
      filter.modules.insert(value);
    } else if (key == "kind") {
      const auto& kinds = TraceKinds();
      if (std::find(kinds.begin(), kinds.end(), value) == kinds.end())
        throw fail(term, "not one of " + JoinNames(kinds));
      filter.kinds.insert(value);
    } else if (key == "device" || key == "no-device") {
      if (!check(knownDevices, value))
        throw fail(term, "no device of that name (" + JoinNames(knownDevices) + ")");
      (key == "device" ? filter.devices : filter.noDevices).insert(value);
    } else {
      throw fail(term, "unknown key '" + key +
                           "' (step, module, kind, device, no-device, or the term no-pm-timer)");
    }
  }
  return filter;
}

}  // namespace sim
