#include "sim/course/findings.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "platform/memory_map.h"
#include "sim/course/modules.h"
#include "sim/devices/sideband_bridge.h"
#include "sim/devices/spi_controller.h"
#include "sim/text.h"
#include "uefi/base.h"

namespace boardsim {

namespace {

using sim::Dir;
using sim::Hex;
using sim::Space;
using sim::TraceRecord;

using Spi = sim::SpiController;
constexpr uint64_t kSpiControl0 = Spi::kControl0;
constexpr uint64_t kSpiBusy = Spi::kBusyRegister;
constexpr uint64_t kSpiData = Spi::kData;

// The sideband bridge's configuration space at 0:31.1 in the ECAM window.
constexpr uint64_t kSbiBase =
    fw::PciEcamBase +
    fw::PciRegAddress(0, sim::SidebandBridge::kDevice, sim::SidebandBridge::kFunction, 0);
constexpr uint64_t kSbiVendorId = kSbiBase + 0x00;
constexpr uint64_t kSbiAddress = kSbiBase + sim::SidebandBridge::kAddress;
constexpr uint64_t kSbiStatus = kSbiBase + sim::SidebandBridge::kStatus;
using Bridge = sim::SidebandBridge;
// A wait of the sideband mailbox that ran out: what SbiExecute returns for it.
constexpr uint64_t kTimeout = uefi::EfiStatusCodes<uefi::DxeStatus>::Timeout;

struct SpiAccess {
  Dir dir;
  uint64_t reg;
  uint32_t value;
  uint64_t ps;
  const TraceRecord* record;
};

// The accesses of the SPI register window one by one, folded runs unfolded as they are read.
class SpiAccesses {
 public:
  explicit SpiAccesses(std::span<const TraceRecord> records) {
    for (const TraceRecord& r : records) {
      if (r.space == Space::Mem && r.address >= sim::SpiController::kRegisterWindow &&
          r.address < sim::SpiController::kRegisterWindow + 0x1000)
        records_.push_back(&r);
    }
  }
  bool AtEnd() const { return index_ >= records_.size(); }
  SpiAccess Peek() const {
    const TraceRecord& r = *records_[index_];
    const uint64_t ps = r.count > 1 && used_ + 1 == r.count ? r.lastPs : r.firstPs;
    return SpiAccess{r.dir, r.address - sim::SpiController::kRegisterWindow, uint32_t(r.value), ps,
                     &r};
  }
  SpiAccess Take() {
    SpiAccess access = Peek();
    if (++used_ == records_[index_]->count) {
      ++index_;
      used_ = 0;
    }
    return access;
  }

 private:
  std::vector<const TraceRecord*> records_;
  size_t index_ = 0;
  uint64_t used_ = 0;
};

// The start-up made an access other than the one it makes at this point.
struct OffCourse {};

class SpiStartupFollower {
 public:
  SpiStartupFollower(SpiAccesses& accesses, std::vector<TraceFinding>& found,
                     std::vector<SpiWaitReads>& reads)
      : a_(accesses), found_(found), waitReads_(reads) {}

  // From just after the CTRL0 write to the end of the start-up, wait by wait as the chipset
  // library describes them.
  void Follow() {
    // CTRL1 and the clock come first; the first BUSY read is taken and dropped.
    while (!(a_.Peek().dir == Dir::Read && a_.Peek().reg == kSpiBusy)) {
      if (a_.Peek().reg == kSpiControl0) throw OffCourse{};
      a_.Take();
      if (a_.AtEnd()) throw OffCourse{};
    }
    a_.Take();
    const SpiStartupWaits waits = SpiWaits();
    for (const SpiWaitDescription& w : waits.beforeFrames)
      Wait(w, "before the frames", SpiWaitReads::BeforeFrames);
    while (!a_.AtEnd() && a_.Peek().dir == Dir::Write && a_.Peek().reg == kSpiData) {
      const std::string after = "after frame " + Hex(a_.Take().value & 0xFFFF, 4);
      Wait(waits.afterFrame, after, SpiWaitReads::AfterFrame);
      if (a_.AtEnd() || a_.Peek().dir != Dir::Read || a_.Peek().reg != kSpiData) throw OffCourse{};
      a_.Take();
    }
    for (const SpiWaitDescription& w : waits.afterFrames)
      Wait(w, "after the frames", SpiWaitReads::AfterFrames);
  }

 private:
  // The reads of one wait, through the library's own loop fed from the trace.
  void Wait(const SpiWaitDescription& w, const std::string& where, SpiWaitReads::Part part) {
    reads_ = 0;
    const bool ended = w.follow([&] {
      if (a_.AtEnd() || a_.Peek().dir != Dir::Read || a_.Peek().reg != w.reg) throw OffCourse{};
      last_ = a_.Take();
      ++reads_;
      return last_.value;
    });
    if (!ended) RanOut(w.reg, w.label, where);
    waitReads_.push_back({part, w.label, reads_, !ended});
  }

  void RanOut(uint64_t reg, const std::string& what, const std::string& where) {
    found_.push_back(
        TraceFinding{last_.ps,
                     "SPI start-up " + where + ": the wait for " + what + " timed out after " +
                         std::to_string(reads_) + " reads of register " + Hex(reg, 2) + " " +
                         Spi::RegisterNameAt(reg) + " (last " + Hex(last_.value, 8) + ")",
                     last_.record});
  }

  SpiAccesses& a_;
  std::vector<TraceFinding>& found_;
  std::vector<SpiWaitReads>& waitReads_;
  SpiAccess last_{};
  uint32_t reads_ = 0;
};

}  // namespace

namespace {

// Every start-up in the records (a write of CTRL0 that the start-up's accesses follow), followed
// through the library's own waits: the waits that ran out go to found, and the reads of each
// wait of a complete start-up to done.
template <typename Done>
void FollowStartups(std::span<const TraceRecord> records, std::vector<TraceFinding>& found,
                    Done done) {
  SpiAccesses accesses(records);
  while (!accesses.AtEnd()) {
    const SpiAccess access = accesses.Take();
    if (access.dir != Dir::Write || access.reg != kSpiControl0 || accesses.AtEnd()) continue;
    std::vector<SpiWaitReads> waits;
    try {
      SpiStartupFollower(accesses, found, waits).Follow();
      done(std::move(waits));
    } catch (const OffCourse&) {
      // Not the start-up's sequence, or one cut short: look for the next start-up from here.
    }
  }
}

}  // namespace

std::vector<TraceFinding> SpiWaitTimeOuts(std::span<const TraceRecord> records) {
  std::vector<TraceFinding> found;
  FollowStartups(records, found, [](std::vector<SpiWaitReads>&&) {});
  return found;
}

std::vector<std::vector<SpiWaitReads>> SpiStartupWaitReads(std::span<const TraceRecord> records) {
  std::vector<std::vector<SpiWaitReads>> startups;
  std::vector<TraceFinding> found;
  FollowStartups(records, found,
                 [&](std::vector<SpiWaitReads>&& waits) { startups.push_back(std::move(waits)); });
  return startups;
}

std::vector<TraceFinding> SidebandFailures(std::span<const TraceRecord> records,
                                           std::span<const sim::SidebandMessage> messages,
                                           uint64_t pollLimit) {
  std::vector<TraceFinding> found;
  auto message = [](uint32_t port, uint64_t offset, uint8_t opcode) {
    return "the sideband message to port " + Hex(port, 2) + " offset " + Hex(offset, 4) + " (" +
           sim::SidebandOpcodeName(opcode) + ")";
  };
  for (const sim::SidebandMessage& m : messages) {
    if (!m.completed || m.response == 0) continue;
    const uint64_t status = SbiResponseStatus(m.response);
    // The status read that showed the response.
    const TraceRecord* read = nullptr;
    for (const TraceRecord& r : records) {
      if (r.space == Space::Mem && r.dir == Dir::Read && r.address == kSbiStatus &&
          r.firstPs <= m.endPs && m.endPs <= r.lastPs && (r.value & 1) == 0) {
        read = &r;
        break;
      }
    }
    found.push_back({m.endPs,
                     message(m.port, m.offset, m.opcode) + " failed with response " +
                         std::to_string(m.response) + " (" + sim::StatusText(status) + ")",
                     read, m.module, nullptr, status});
  }
  bool started = false;  // a message is in flight: the next clear status read completes it
  uint32_t address = 0;
  uint8_t opcode = 0;
  const TraceRecord* before = nullptr;  // the last access elsewhere
  for (const TraceRecord& r : records) {
    if (r.space != Space::Mem) continue;
    if (r.address == kSbiVendorId && r.dir == Dir::Read) {
      // Each message begins by reading the bridge's vendor id.
      started = false;
      if (r.value == 0xFFFF) {
        // Port, offset and opcode never reach the bridge: the access before says what the
        // firmware was at.
        const std::string after = before ? std::string("; the access before it: ") +
                                               (before->dir == Dir::Read ? "read" : "write") +
                                               " of " + Hex(before->address, 8)
                                         : "";
        const uint64_t status = SbiBridgeAbsentStatus();
        for (uint64_t i = 0; i < r.count; ++i)
          found.push_back({r.firstPs,
                           "sideband bridge absent (vendor id reads 0xFFFF): a message was not "
                           "sent (" +
                               sim::StatusText(status) + ")" + after,
                           &r, "", before, status});
      }
    } else if (r.address == kSbiAddress && r.dir == Dir::Write) {
      address = uint32_t(r.value);
    } else if (r.address == kSbiStatus && r.dir == Dir::Write && (r.value & 1)) {
      started = true;
      opcode = uint8_t(r.value >> 8);
    } else if (r.address == kSbiStatus && r.dir == Dir::Read && (r.value & 1)) {
      for (uint64_t i = 0; i + pollLimit <= r.count; i += pollLimit) {
        const std::string reads = "register " + Hex(Bridge::kStatus, 2) + " " +
                                  Bridge::MailboxRegisterName(Bridge::kStatus) + " read busy (" +
                                  Hex(r.value, 4) + ") " + std::to_string(pollLimit) + " times (" +
                                  sim::StatusText(kTimeout) + ")";
        found.push_back({r.lastPs,
                         started ? message(address >> 24, address & 0xFFFF, opcode) +
                                       " timed out waiting for completion: " + reads
                                 : "the sideband mailbox stayed busy and a message could not "
                                   "start: " +
                                       reads,
                         &r, "", nullptr, kTimeout});
        started = false;
      }
    } else if (r.address == kSbiStatus && r.dir == Dir::Read && started) {
      started = false;  // completed: its response is in the bridge's log
    } else if (r.address < kSbiBase || r.address >= kSbiBase + 0x1000) {
      before = &r;
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const TraceFinding& a, const TraceFinding& b) { return a.ps < b.ps; });
  return found;
}

}  // namespace boardsim
