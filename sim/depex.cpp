/*
 * Evaluates and prints the postfix byte code of a dependency expression, and decides for each
 * phase whether a core dispatches a module. DecideDispatch is the entry point. It handles a
 * missing section and the BEFORE, AFTER and SOR forms itself and checks where opcodes stand, then
 * hands the rest to EvaluateDepex; NotDispatchedReason turns the resulting verdict into words.
 * DepexText walks the same byte code into infix text, and FfsDepexSection takes that byte code out
 * of an FFS file. All of them share the opcode numbering below and treat a GUID operand as the 16
 * bytes after its opcode.
 */
#include "sim/depex.h"

#include <cstring>
#include <stdexcept>

#include "sim/text.h"

namespace sim {

namespace {
// BEFORE, AFTER and PUSH each take a 16-byte GUID operand; every other opcode stands alone.
enum : uint8_t {
  kBefore = 0x00,
  kAfter = 0x01,
  kPush = 0x02,
  kAnd = 0x03,
  kOr = 0x04,
  kNot = 0x05,
  kTrue = 0x06,
  kFalse = 0x07,
  kEnd = 0x08,
  kSor = 0x09,
};

// Callers check that at + 16 <= code.size() first; the memcpy copies the GUID out of the byte code
// instead of reading it in place at any alignment.
uefi::EFI_GUID GuidAt(std::span<const uint8_t> code, size_t at) {
  uefi::EFI_GUID guid;
  std::memcpy(&guid, code.data() + at, sizeof guid);
  return guid;
}
}  // namespace

// Runs a stack machine over the code. Each PUSH asks installed and appends every missing GUID to
// absent, so a GUID pushed twice and missing is listed twice. Bytes after the first END are never
// read. Example: with only A installed, PUSH A, PUSH B, AND, END gives true AND false = false and
// absent = {B}.
DepexVerdict EvaluateDepex(std::span<const uint8_t> code,
                           const std::function<bool(const uefi::EFI_GUID&)>& installed) {
  DepexVerdict verdict;
  std::vector<bool> stack;
  // Every error path goes through fail, so satisfied is false whenever error is set; absent keeps
  // what was collected before the failure.
  auto fail = [&](const std::string& why) {
    verdict.satisfied = false;
    verdict.error = why;
    return verdict;
  };
  for (size_t at = 0; at < code.size();) {
    const uint8_t op = code[at++];
    switch (op) {
      case kBefore:
      case kAfter:
        // Order among drivers, not a condition; the expression is only that.
        if (at + 16 > code.size()) return fail("BEFORE/AFTER without a whole GUID");
        at += 16;
        // Pushed as true so the evaluation itself never blocks on the ordering; DecideDispatch
        // decides it.
        stack.push_back(true);
        break;
      case kSor:
        // at has already moved past the opcode, so at == 1 means SOR was the first byte; SOR
        // pushes nothing.
        if (at != 1) return fail("SOR not first");
        break;
      case kPush: {
        if (at + 16 > code.size()) return fail("PUSH without a whole GUID");
        const uefi::EFI_GUID guid = GuidAt(code, at);
        at += 16;
        const bool there = installed(guid);
        if (!there) verdict.absent.push_back(guid);
        stack.push_back(there);
        break;
      }
      case kAnd:
      case kOr: {
        if (stack.size() < 2) return fail("AND/OR with fewer than two operands");
        const bool b = stack.back();
        stack.pop_back();
        // b is the right operand; the result replaces the left one, so the stack shrinks by one.
        stack.back() = op == kAnd ? (stack.back() && b) : (stack.back() || b);
        break;
      }
      case kNot:
        if (stack.empty()) return fail("NOT without an operand");
        stack.back() = !stack.back();
        break;
      case kTrue:
      case kFalse:
        stack.push_back(op == kTrue);
        break;
      case kEnd:
        // An END with no value or leftover values is malformed rather than taking the top value;
        // PUSH A, PUSH B, END fails with "END with 2 values".
        if (stack.size() != 1) return fail("END with " + std::to_string(stack.size()) + " values");
        verdict.satisfied = stack.back();
        return verdict;
      default:
        return fail("unknown opcode " + Hex(op, 2));
    }
  }
  // Reached when the code runs out without an END, empty code included.
  return fail("no END");
}

// Mirrors EvaluateDepex with a stack of strings and adds no parentheses around AND or OR: PUSH A,
// PUSH B, OR, PUSH C, AND prints "A OR B AND C", and only NOT wraps its operand. Any step the
// stack machine would reject ends the walk as "(malformed)".
std::string DepexText(std::span<const uint8_t> code) {
  std::vector<std::string> stack;
  for (size_t at = 0; at < code.size();) {
    const uint8_t op = code[at++];
    if ((op == kPush || op == kBefore || op == kAfter) && at + 16 <= code.size()) {
      const std::string name = GuidName(GuidAt(code, at));
      at += 16;
      stack.push_back(op == kPush ? name : (op == kBefore ? "BEFORE " : "AFTER ") + name);
    } else if ((op == kAnd || op == kOr) && stack.size() >= 2) {
      std::string b = stack.back();
      stack.pop_back();
      stack.back() += (op == kAnd ? " AND " : " OR ") + b;
    } else if (op == kNot && !stack.empty()) {
      stack.back() = "NOT (" + stack.back() + ")";
    } else if (op == kTrue || op == kFalse) {
      stack.push_back(op == kTrue ? "TRUE" : "FALSE");
    } else if (op == kEnd && stack.size() == 1) {
      return stack.back();
    } else if (op != kSor) {
      break;
    }
  }
  return "(malformed)";
}

// The checks run in this order: a missing section, opcode placement, the BEFORE/AFTER form, SOR,
// then ordinary evaluation. Placement is checked before any evaluation, so a misplaced BEFORE gets
// its own reason instead of a stack error.
DispatchDecision DecideDispatch(const std::vector<uint8_t>* depex, const DispatchContext& c) {
  DispatchDecision d;
  const bool pei = c.phase == DispatchPhase::Pei;
  if (depex == nullptr) {
    if (c.phase == DispatchPhase::Pei) {
      d.dispatch = true;
      d.reason = "no depex section: a PEIM without one is dispatched";
    } else if (c.phase == DispatchPhase::Dxe) {
      // A missing callback counts as not installed, so the driver waits.
      d.dispatch = c.architecturalProtocolsInstalled && c.architecturalProtocolsInstalled();
      d.reason = d.dispatch ? "no depex section: every architectural protocol is installed"
                            : "no depex section: it waits for every architectural protocol";
    } else {
      d.reason = "no depex section: an SMM driver without one is not dispatched";
    }
    return d;
  }
  const std::vector<uint8_t>& code = *depex;
  auto malformed = [&](const std::string& why) {
    d.verdict.error = why;
    d.reason = NotDispatchedReason(d.verdict);
    return d;
  };
  // BEFORE, AFTER and SOR may stand only first; every other opcode's operand is skipped.
  for (size_t at = 0; at < code.size();) {
    const uint8_t op = code[at];
    // In PEI all three opcodes are rejected wherever they stand; in the other phases they are
    // allowed only at offset 0.
    if ((op == kBefore || op == kAfter || op == kSor) && (pei || at != 0))
      return malformed(std::string(op == kBefore  ? "BEFORE"
                                   : op == kAfter ? "AFTER"
                                                  : "SOR") +
                       (pei ? " in a PEI depex" : " not first"));
    // The scan steps over a GUID operand as 17 bytes, so GUID bytes that equal an opcode value are
    // not taken for one. Stepping past the end simply ends the loop.
    at += (op == kBefore || op == kAfter || op == kPush) ? 17 : 1;
  }
  if (!code.empty() && (code[0] == kBefore || code[0] == kAfter)) {
    // 18 bytes is the whole allowed form: the opcode at 0, the GUID at 1-16 and END at 17.
    if (code.size() != 18 || code[17] != kEnd)
      return malformed(std::string(code[0] == kBefore ? "BEFORE" : "AFTER") +
                       " must be the whole expression, GUID and END");
    const uefi::EFI_GUID file = GuidAt(code, 1);
    // A missing fileDispatched counts as not dispatched: AFTER then waits and BEFORE dispatches.
    const bool done = c.fileDispatched && c.fileDispatched(file);
    // This form has no condition that can fail, so the schedule alone decides dispatch.
    d.verdict.satisfied = true;
    if (code[0] == kAfter) {
      d.dispatch = done;
      d.reason =
          "scheduled after " + GuidName(file) + (done ? "" : ", which has not been dispatched");
    } else {
      d.dispatch = !done;
      d.reason = "scheduled before " + GuidName(file) +
                 (done ? ", which has already been dispatched" : "");
    }
    return d;
  }
  // Once the module is scheduled, SOR falls through to EvaluateDepex, which accepts it as the
  // first byte.
  if (!code.empty() && code[0] == kSor && !c.scheduled) {
    d.reason = "its depex starts with SOR: it waits on request until the core schedules it";
    return d;
  }
  d.verdict = EvaluateDepex(code, c.installed);
  d.dispatch = d.verdict.satisfied;
  // A dispatched module keeps an empty reason.
  if (!d.dispatch) d.reason = NotDispatchedReason(d.verdict);
  return d;
}

// An error takes precedence over absent GUIDs. Names are joined as "A", "A and B" or "A, B and C",
// with "is" or "are" chosen by the count.
std::string NotDispatchedReason(const DepexVerdict& verdict) {
  if (!verdict.error.empty()) return "its depex is malformed (" + verdict.error + ")";
  if (verdict.absent.empty()) return "its depex is not satisfied";
  std::string names;
  for (size_t i = 0; i < verdict.absent.size(); ++i) {
    names += (i == 0                           ? ""
              : i + 1 == verdict.absent.size() ? " and "
                                               : ", ") +
             GuidName(verdict.absent[i]);
  }
  return "its depex needs " + names +
         (verdict.absent.size() == 1 ? ", which is absent" : ", which are absent");
}

// Reads the 24-bit file size at 0x14-0x16 of the header. It then walks the sections after the
// header, each led by a 24-bit length and a type byte, and returns the body of the first section
// of the three dependency types.
std::vector<uint8_t> FfsDepexSection(std::span<const uint8_t> file) {
  if (file.size() < 24) throw std::runtime_error("FFS file shorter than its header");
  const size_t size = file[0x14] | file[0x15] << 8 | file[0x16] << 16;
  // The body starts at 32 instead of 24 when bit 0 of the byte at 0x13 is set; the size used is
  // still the 24-bit one.
  const size_t header = (file[0x13] & 0x01) ? 32 : 24;  // a large file's extended size
  if (size > file.size() || size < header) throw std::runtime_error("FFS file size overruns it");
  // After each section, at is rounded up to a multiple of 4. Example: a 7-byte section at 24 moves
  // at to 31, which rounds to 32.
  for (size_t at = header; at + 4 <= size; at = (at + 3) & ~size_t(3)) {
    const size_t length = file[at] | file[at + 1] << 8 | file[at + 2] << 16;
    const uint8_t type = file[at + 3];
    // A length counts its own 4-byte header, so a length under 4 could never move past the
    // section.
    if (length < 4 || at + length > size) throw std::runtime_error("FFS section overruns its file");
    if (type == 0x13 || type == 0x1B || type == 0x1C)
      return std::vector<uint8_t>(file.begin() + std::ptrdiff_t(at + 4),
                                  file.begin() + std::ptrdiff_t(at + length));
    at += length;
  }
  // Also reached when fewer than 4 bytes remain for another section header.
  return {};
}

}  // namespace sim
