/*
 * Reads two run directories back into steps of access records and compares them step by step.
 * ReadRun parses summary.json and trace.jsonl, groups trace lines into RunStep entries, and
 * interns each access's alignment text into the KeyTable it is given, so both runs must be read
 * with the same table before Compare is called. Compare aligns the steps by name and occurrence
 * with Align, then aligns each matched step's access keys the same way, and diffs events, summary
 * details, findings and warnings as text lists. Align finds a longest common subsequence and falls
 * back from a full table to halving for large inputs. CompareFacts adds whole-run differences only
 * when both sides have a summary.
 */
#include "sim/course/compare.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "sim/text.h"
#include "sim/trace.h"

namespace boardsim {

namespace {

using Json = nlohmann::json;

// One line of trace.jsonl as a record of its step.
RunAccess AccessOf(const Json& j, size_t line, KeyTable& keys) {
  RunAccess a;
  a.line = line;
  a.ps = j.value("t_ps", uint64_t(0));
  // A record without "count" stands for a single access.
  a.count = j.value("count", uint64_t(1));
  const std::string kind = j.at("kind").get<std::string>();
  std::string key;
  // Interrupt-flag records carry no address or width, so width stays 0, which the renderers read
  // as the flag.
  if (kind == "interrupt_flag") {
    const std::string op = j.at("op").get<std::string>();
    a.value = j.at("enabled").get<bool>() ? 1 : 0;
    a.what = std::string("interrupt flag ") + (op == "read" ? "saved" : "set");
    // The key holds only the operation, not the flag's value, so flag records with the same op
    // align and a different value shows as a change.
    key = "if " + op;
  } else {
    const std::string space = j.at("space").get<std::string>();
    const std::string op = j.at("op").get<std::string>();
    a.width = j.at("width").get<unsigned>();
    const uint64_t address = j.at("address").get<uint64_t>();
    a.value = j.at("value").get<uint64_t>();
    const std::string device = j.at("device").get<std::string>();
    std::string reg = j.value("register", std::string());
    if (j.contains("target")) reg += " (" + j.at("target").get<std::string>() + ")";
    // The value is left out of what, and so out of the key, so two accesses to the same register
    // with different values pair as one change rather than a removal and an addition; io addresses
    // print 4 hex digits, others 8.
    a.what = space + " " + (op == "read" ? "R" : "W") + std::to_string(a.width) + " " +
             sim::Hex(address, space == "io" ? 4 : 8) + " " + device + " " + reg;
    a.timer = device == "pm-timer";
    a.decoded = j.value("decoded", std::string());
    if (const auto f = j.find("fields"); f != j.end())
      for (const auto& [name, value] : f->items())
        a.fields.emplace_back(name, value.get<uint64_t>());
    // The key includes the device, so keys that match also agree on timer.
    key = a.what;
  }
  // emplace keeps the existing number for a known key, and a new key gets the table's current
  // size, so numbers are dense: with 2 keys interned, a third new key gets 2.
  a.key = keys.emplace(std::move(key), uint32_t(keys.size())).first->second;
  return a;
}

Json ReadJson(const std::filesystem::path& path, const std::string& dir) {
  // Both an unopenable file and a parse failure become RunReadError prefixed with the run
  // directory and file name.
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RunReadError(dir + ": cannot read " + path.filename().string());
  try {
    return Json::parse(file);
  } catch (const Json::exception& e) {
    throw RunReadError(dir + ": " + path.filename().string() + " is not valid JSON: " + e.what());
  }
}

// Times in a summary line, masked so a shifted step compares equal.
std::string MaskTimes(const std::string& line) {
  // Only times with exactly six decimals followed by " ms" are masked, e.g. "12.345678 ms" becomes
  // "(time)".
  static const std::regex kTime("[0-9]+\\.[0-9]{6} ms");
  return std::regex_replace(line, kTime, "(time)");
}

// The changes between two lists of texts, aligned as the accesses are.
TextChanges DiffTexts(const std::vector<std::string>& a, const std::vector<std::string>& b,
                      bool maskTimes) {
  // Numbers are local to this call and shared by both lists, so equal texts get equal numbers;
  // with maskTimes, lines differing only in a time share a number and align, but the unmasked
  // originals are what get reported.
  std::map<std::string, uint32_t> ids;
  auto keysOf = [&](const std::vector<std::string>& texts) {
    std::vector<uint32_t> keys;
    for (const std::string& t : texts)
      keys.push_back(ids.emplace(maskTimes ? MaskTimes(t) : t, uint32_t(ids.size())).first->second);
    return keys;
  };
  const std::vector<uint32_t> ka = keysOf(a), kb = keysOf(b);
  const auto pairs = Align(ka, kb);
  TextChanges changes;
  size_t i = 0, j = 0;
  // p runs one past the last pair so the final pass flushes the unmatched tails; a=[x,y,z],
  // b=[x,z,w] aligns (0,0),(2,1) and gives removed y, added w.
  for (size_t p = 0; p <= pairs.size(); ++p) {
    const size_t ai = p < pairs.size() ? pairs[p].first : a.size();
    const size_t bj = p < pairs.size() ? pairs[p].second : b.size();
    for (; i < ai; ++i) changes.removed.push_back(a[i]);
    for (; j < bj; ++j) changes.added.push_back(b[j]);
    // Steps over the matched pair itself.
    ++i, ++j;
  }
  return changes;
}

// The details of a step as compared: an image run's cost lines ("image: ...: 2 instructions,
// peak stack 0 bytes") only with timing, and its other "image:" lines only when both runs are
// image runs (the host build has nothing to set against them).
std::vector<std::string> DetailsOf(const Json* step, bool timing, bool bothImages) {
  static const std::regex kCost("^\\s*image: .*: [0-9]+ instructions, peak stack [0-9]+ bytes$");
  static const std::regex kImage("^\\s*image: .*");
  std::vector<std::string> out;
  // A step without a summary entry, or one without "lines", contributes no details.
  if (step == nullptr || !step->contains("lines")) return out;
  for (const Json& v : step->at("lines")) {
    const std::string line = v.get<std::string>();
    // A cost line also matches kImage, so with timing on it is still dropped unless both runs are
    // image runs.
    if (!timing && std::regex_match(line, kCost)) continue;
    if (!bothImages && std::regex_match(line, kImage)) continue;
    out.push_back(line);
  }
  return out;
}

// Entries may be plain strings or objects; an object becomes "module: text", with a missing field
// read as empty.
std::vector<std::string> StringsOf(const Json* step, const char* key) {
  std::vector<std::string> out;
  if (step == nullptr || !step->contains(key)) return out;
  for (const Json& v : step->at(key)) {
    if (v.is_string())
      out.push_back(v.get<std::string>());
    else
      out.push_back(v.value("module", std::string()) + ": " + v.value("text", std::string()));
  }
  return out;
}

std::string Ordinal(size_t n) {
  static const char* kSuffix[] = {"th", "st", "nd", "rd"};
  const size_t last = n % 10;
  // Teens always take "th": 11 gives "11th", 113 gives "113th", while 22 takes kSuffix[2] for
  // "22nd".
  return std::to_string(n) + (n % 100 / 10 == 1 || last > 3 ? "th" : kSuffix[last]);
}

// Bytes that differ, as runs: "0x0020: 01 02 -> 01 03"; a length that differs first.
std::vector<std::string> ByteChanges(const std::string& hexA, const std::string& hexB) {
  // Hex strings hold two characters per byte, so an odd trailing character is ignored.
  std::vector<std::string> out;
  const size_t na = hexA.size() / 2, nb = hexB.size() / 2;
  if (na != nb) out.push_back("length " + std::to_string(na) + " -> " + std::to_string(nb));
  // Only the common length is compared byte by byte; a length difference is reported once, above.
  const size_t n = std::min(na, nb);
  for (size_t i = 0; i < n;) {
    if (hexA.compare(2 * i, 2, hexB, 2 * i, 2) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && end - i < 16 && hexA.compare(2 * end, 2, hexB, 2 * end, 2) != 0) ++end;
    std::string from, to;
    for (size_t k = i; k < end; ++k) {
      from += (k > i ? " " : "") + hexA.substr(2 * k, 2);
      to += (k > i ? " " : "") + hexB.substr(2 * k, 2);
    }
    // The offset printed is the byte index where the run starts.
    out.push_back(sim::Hex(i, 4) + ": " + from + " -> " + to);
    i = end;
  }
  return out;
}

void CompareFacts(const RunDir& ra, const RunDir& rb, const CompareOptions& options,
                  Comparison& c) {
  const Json& a = ra.summary;
  const Json& b = rb.summary;
  // Statuses, by module and occurrence.
  auto statuses = [](const Json& s) {
    std::vector<std::pair<std::string, std::string>> out;
    std::map<std::string, size_t> seen;
    for (const Json& m : s.at("statuses")) {
      const std::string module = m.at("module").get<std::string>();
      out.emplace_back("status of " + module + " (" + Ordinal(++seen[module]) + " run)",
                       m.at("status_text").get<std::string>());
    }
    return out;
  };
  // Pairs entries by label; a label missing from B compares against "". Matched labels are erased
  // from mb so the second loop reports only labels that B alone has. In byte mode the shown values
  // are sizes or "absent", and byte runs are listed only when both sides have the label.
  auto byName = [&](std::vector<std::pair<std::string, std::string>> sa,
                    std::vector<std::pair<std::string, std::string>> sb, bool bytes) {
    std::map<std::string, std::string> mb(sb.begin(), sb.end());
    for (const auto& [what, value] : sa) {
      const auto it = mb.find(what);
      const std::string other = it == mb.end() ? "" : it->second;
      if (other != value) {
        FactChange f{what, bytes ? "" : value, bytes ? "" : other, {}};
        if (bytes && it != mb.end()) f.details = ByteChanges(value, other);
        if (bytes) {
          // An empty hex string on A's side also reads as absent.
          f.a = value.empty() ? "absent" : std::to_string(value.size() / 2) + " bytes";
          f.b = it == mb.end() ? "absent" : std::to_string(other.size() / 2) + " bytes";
        }
        c.facts.push_back(std::move(f));
      }
      if (it != mb.end()) mb.erase(it);
    }
    for (const auto& [what, value] : sb) {
      if (!mb.count(what)) continue;
      c.facts.push_back(FactChange{what,
                                   bytes ? "absent" : "",
                                   bytes ? std::to_string(value.size() / 2) + " bytes" : value,
                                   {}});
    }
  };
  // Labels make each call independent; each call appends its own changes to c.facts.
  byName(statuses(a), statuses(b), false);
  auto hobs = [](const Json& s) {
    std::vector<std::pair<std::string, std::string>> out;
    std::map<std::string, size_t> seen;
    for (const Json& h : s.at("guid_hobs")) {
      const std::string name = h.at("name").get<std::string>();
      out.emplace_back("GUID HOB " + name + " (" + Ordinal(++seen[name]) + ")",
                       h.at("bytes").get<std::string>());
    }
    return out;
  };
  byName(hobs(a), hobs(b), true);
  auto smbios = [](const Json& s) {
    std::vector<std::pair<std::string, std::string>> out;
    // A missing or non-string "smbios" yields no entry, which byName reports as absent.
    if (s.contains("smbios") && s.at("smbios").is_string())
      out.emplace_back("SMBIOS table", s.at("smbios").get<std::string>());
    return out;
  };
  byName(smbios(a), smbios(b), true);
  auto guard = [](const Json& s) {
    const Json& g = s.at("guard");
    // A null guard compares as "none", so a guard present on one side only shows as a change.
    if (g.is_null()) return std::string("none");
    return g.at("kind").get<std::string>() + " guard in " + g.at("step").get<std::string>() + ": " +
           g.at("text").get<std::string>();
  };
  if (guard(a) != guard(b)) c.facts.push_back(FactChange{"image guard", guard(a), guard(b), {}});
  // End times are compared as formatted text, so only differences visible in the formatted time
  // count.
  if (options.timing) {
    auto endOf = [](const Json& s) { return sim::FormatTime(s.at("end_ps").get<uint64_t>()); };
    if (endOf(a) != endOf(b))
      c.facts.push_back(FactChange{"end of the course", endOf(a), endOf(b), {}});
    auto costs = [](const Json& s) {
      std::vector<std::pair<std::string, std::string>> out;
      // ReadRun has checked that "measurements" is an array; each entry still needs what,
      // instructions and peak_stack_bytes.
      for (const Json& m : s.at("measurements"))
        out.emplace_back("cost of " + m.at("what").get<std::string>(),
                         std::to_string(m.at("instructions").get<uint64_t>()) + " instructions, " +
                             std::to_string(m.at("peak_stack_bytes").get<uint64_t>()) +
                             " bytes of stack");
      return out;
    };
    byName(costs(a), costs(b), false);
  }
}

}  // namespace

std::string RunDir::Description() const {
  return hasSummary ? summary.value("description", std::string())
                    : std::string("(no summary.json)");
}
// A run without a summary never counts as an image run.
bool RunDir::Images() const { return hasSummary && summary.value("images", false); }

RunDir ReadRun(const std::string& dir, KeyTable& keys) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The error_code overload makes an unreadable path report as no directory instead of throwing a
  // filesystem error.
  if (!fs::is_directory(dir, error))
    throw RunReadError(dir + ": no such run directory (boardsim --out DIR writes one)");
  RunDir run;
  run.path = dir;
  const fs::path summaryPath = fs::path(dir) / "summary.json";
  // summary.json is optional; without it hasSummary stays false and summary stays null.
  if (fs::exists(summaryPath, error)) {
    run.summary = ReadJson(summaryPath, dir);
    if (!run.summary.is_object() ||
        run.summary.value("format", std::string()) != "boardsim-summary")
      throw RunReadError(dir + ": summary.json is not a boardsim summary");
    run.hasSummary = true;
  }
  const fs::path tracePath = fs::path(dir) / "trace.jsonl";
  std::ifstream trace(tracePath, std::ios::binary);
  if (!trace) throw RunReadError(dir + ": no trace.jsonl (not a boardsim run directory)");
  // Counts per step name over the whole trace, so a name seen again later gets occurrence 1, 2 and
  // so on.
  std::map<std::string, size_t> occurrences;
  std::string text;
  size_t line = 0;
  try {
    while (std::getline(trace, text)) {
      ++line;
      // Blank lines are skipped but still counted, so line numbers match the file.
      if (text.empty()) continue;
      const Json j = Json::parse(text);
      const std::string kind = j.at("kind").get<std::string>();
      const std::string step = j.at("step").get<std::string>();
      // A filtered trace may lack a step's record: a new step name starts it all the same.
      if (kind == "step" || run.steps.empty() || run.steps.back().name != step)
        run.steps.push_back(RunStep{step, occurrences[step]++, {}, {}, nullptr});
      if (kind == "step") continue;
      if (kind == "access" || kind == "interrupt_flag") {
        run.steps.back().accesses.push_back(AccessOf(j, line, keys));
      } else if (kind == "note" || kind == "stall") {
        run.steps.back().events.push_back(j.at("text").get<std::string>());
      }
    }
  } catch (const Json::exception& e) {
    // Both unparsable lines and missing fields (at throws) land here, reported with the line
    // reached.
    throw RunReadError(dir + ": trace.jsonl line " + std::to_string(line) +
                       " is corrupt: " + e.what());
  }
  // A read loop that ends at end of file sets only fail and eof, so bad marks a real stream error.
  if (trace.bad()) throw RunReadError(dir + ": error reading trace.jsonl");
  if (run.hasSummary) {
    try {
      // The summary's steps, matched by name and occurrence.
      std::map<std::string, size_t> seen;
      for (const Json& s : run.summary.at("steps")) {
        const std::string name = s.at("name").get<std::string>();
        const size_t n = seen[name]++;
        for (RunStep& step : run.steps)
          if (step.name == name && step.occurrence == n) step.summary = &s;
      }
      // These arrays and guard are checked here so that CompareFacts' reads of them cannot throw
      // later.
      for (const char* key : {"statuses", "guid_hobs", "measurements"})
        if (!run.summary.at(key).is_array()) throw RunReadError(dir + ": summary.json: " + key);
      run.summary.at("guard");
    } catch (const Json::exception& e) {
      throw RunReadError(dir + ": summary.json is incomplete: " + e.what());
    }
  }
  return run;
}

namespace {

using Pairs = std::vector<std::pair<size_t, size_t>>;

// A longest common subsequence of a and b by its full table of suffix lengths, the pairs offset
// by (ao, bo).
void TableAlign(std::span<const uint32_t> a, std::span<const uint32_t> b, size_t ao, size_t bo,
                Pairs& pairs) {
  const size_t n = a.size(), m = b.size();
  // at(i, j) is the length of a longest common subsequence of a[i..] and b[j..]; the extra last
  // row and column stay 0.
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  size_t i = 0, j = 0;
  // Taking equal heads at once keeps the result maximal; on a tie the walk skips a's element
  // first.
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      pairs.emplace_back(ao + i, bo + j);
      ++i, ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
}

// The last row of the lengths table: row[j] = length of a longest common subsequence of a and
// the first j of b (reversed: of a's and b's last ones), in linear memory.
std::vector<uint32_t> LastRow(std::span<const uint32_t> a, std::span<const uint32_t> b,
                              bool reversed) {
  const size_t n = a.size(), m = b.size();
  // After step i, row holds the lengths for a's first i+1 elements; swapping two rows keeps memory
  // at 2(m+1).
  std::vector<uint32_t> row(m + 1, 0), next(m + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    // Reversed reads both sequences from the end, so row[j] covers a against b's last j elements.
    const uint32_t x = reversed ? a[n - 1 - i] : a[i];
    for (size_t j = 0; j < m; ++j) {
      const uint32_t y = reversed ? b[m - 1 - j] : b[j];
      next[j + 1] = x == y ? row[j] + 1 : std::max(row[j + 1], next[j]);
    }
    row.swap(next);
  }
  return row;
}

// Above this many table cells (256 MiB), the alignment splits its problem in halves first
// (Hirschberg's method): the same result in memory linear in the lengths.
constexpr size_t kTableCells = size_t(1) << 26;

void SplitAlign(std::span<const uint32_t> a, std::span<const uint32_t> b, size_t ao, size_t bo,
                Pairs& pairs) {
  // An empty side has no common subsequence to add.
  if (a.empty() || b.empty()) return;
  if ((a.size() + 1) * (b.size() + 1) <= kTableCells) return TableAlign(a, b, ao, bo, pairs);
  const size_t mid = a.size() / 2;
  const std::vector<uint32_t> front = LastRow(a.first(mid), b, false);
  const std::vector<uint32_t> back = LastRow(a.subspan(mid), b, true);
  size_t split = 0;
  for (size_t k = 0; k <= b.size(); ++k)
    if (front[k] + back[b.size() - k] > front[split] + back[b.size() - split]) split = k;
  // The first half is aligned before the second, so pairs stay in ascending order.
  SplitAlign(a.first(mid), b.first(split), ao, bo, pairs);
  SplitAlign(a.subspan(mid), b.subspan(split), ao + mid, bo + split, pairs);
}

}  // namespace

std::vector<std::pair<size_t, size_t>> Align(std::span<const uint32_t> a,
                                             std::span<const uint32_t> b) {
  Pairs pairs;
  size_t head = 0;
  // Common leading elements are matched directly, often shrinking the middle that needs a table to
  // nothing.
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    pairs.emplace_back(head, head);
    ++head;
  }
  size_t tail = 0;
  // The bound on size minus head keeps head and tail from overlapping: a=[1,2,1], b=[1] gives head
  // 1 and tail 0.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  SplitAlign(a.subspan(head, a.size() - head - tail), b.subspan(head, b.size() - head - tail), head,
             head, pairs);
  // Counting k down emits the tail pairs in ascending order after the middle ones.
  for (size_t k = tail; k-- > 0;) pairs.emplace_back(a.size() - 1 - k, b.size() - 1 - k);
  return pairs;
}

bool StepDiff::empty() const {
  // A step on one side only is never empty, so it is reported even with nothing inside.
  return a && b && accesses.empty() && events.empty() && lines.empty() && findings.empty() &&
         warnings.empty() && timing.empty();
}

Comparison Compare(const RunDir& ra, const RunDir& rb, const CompareOptions& options) {
  Comparison c;
  c.pathA = ra.path;
  c.pathB = rb.path;
  c.descriptionA = ra.Description();
  c.descriptionB = rb.Description();
  c.imagesA = ra.Images();
  c.imagesB = rb.Images();
  for (const RunDir* r : {&ra, &rb})
    if (!r->hasSummary)
      c.notes.push_back(r->path +
                        " has no summary.json (an older boardsim): only the traces compared");
  // Facts, details, findings and warnings are compared only when both runs have summaries.
  const bool facts = ra.hasSummary && rb.hasSummary;
  if (facts && c.imagesA != c.imagesB)
    c.notes.push_back(
        "one run is on the images, the other on the host build: what only an image "
        "run records (its \"image:\" details, its costs) is not compared");
  auto filterOf = [](const RunDir& r) {
    // Runs without a summary read as null, so two such runs count as the same filter.
    return r.hasSummary ? r.summary.value("trace_filter", Json()) : Json();
  };
  if (filterOf(ra) != filterOf(rb))
    c.notes.push_back("the two traces were written with different --trace-filter terms");

  // The steps, by name and occurrence, in course order.
  std::map<std::pair<std::string, size_t>, uint32_t> stepIds;
  auto stepKeys = [&](const RunDir& r) {
    std::vector<uint32_t> keys;
    for (const RunStep& s : r.steps)
      keys.push_back(stepIds.emplace(std::make_pair(s.name, s.occurrence), uint32_t(stepIds.size()))
                         .first->second);
    return keys;
  };
  const std::vector<uint32_t> sa = stepKeys(ra), sb = stepKeys(rb);
  const auto stepPairs = Align(sa, sb);
  std::vector<std::pair<const RunStep*, const RunStep*>> steps;
  size_t i = 0, j = 0;
  // Unmatched A steps go before unmatched B steps, and both before the next matched pair.
  for (size_t p = 0; p <= stepPairs.size(); ++p) {
    const size_t ai = p < stepPairs.size() ? stepPairs[p].first : ra.steps.size();
    const size_t bj = p < stepPairs.size() ? stepPairs[p].second : rb.steps.size();
    for (; i < ai; ++i) steps.emplace_back(&ra.steps[i], nullptr);
    for (; j < bj; ++j) steps.emplace_back(nullptr, &rb.steps[j]);
    if (p < stepPairs.size()) steps.emplace_back(&ra.steps[i++], &rb.steps[j++]);
  }

  // An empty step for the missing side, so every access of the present side becomes Added or
  // Removed and its summary pointer is null.
  static const RunStep kNone;
  for (const auto& [pa, pb] : steps) {
    const RunStep& a = pa ? *pa : kNone;
    const RunStep& b = pb ? *pb : kNone;
    StepDiff d;
    // Each entry in steps has at least one non-null side.
    d.name = pa ? pa->name : pb->name;
    d.occurrence = pa ? pa->occurrence : pb->occurrence;
    d.a = pa;
    d.b = pb;
    std::vector<uint32_t> ka, kb;
    for (const RunAccess& x : a.accesses) ka.push_back(x.key);
    for (const RunAccess& x : b.accesses) kb.push_back(x.key);
    const auto pairs = Align(ka, kb);
    size_t x = 0, y = 0;
    for (size_t p = 0; p <= pairs.size(); ++p) {
      const size_t ax = p < pairs.size() ? pairs[p].first : a.accesses.size();
      const size_t by = p < pairs.size() ? pairs[p].second : b.accesses.size();
      for (; x < ax; ++x)
        d.accesses.push_back(AccessChange{AccessChange::Removed, &a.accesses[x], nullptr, {}});
      for (; y < by; ++y)
        d.accesses.push_back(AccessChange{AccessChange::Added, nullptr, &b.accesses[y], {}});
      if (p == pairs.size()) break;
      const RunAccess& u = a.accesses[x++];
      const RunAccess& v = b.accesses[y++];
      // Paired accesses share a key and so a device, so A's timer flag speaks for both.
      const bool ignore = u.timer && !options.timing;
      // A difference in the folded count alone also counts as a change.
      if (ignore || (u.value == v.value && u.count == v.count)) continue;
      AccessChange change{AccessChange::Changed, &u, &v, {}};
      // Only fields present on both sides with different values are listed; a field on one side
      // only is not.
      std::map<std::string, uint64_t> fb(v.fields.begin(), v.fields.end());
      for (const auto& [name, value] : u.fields)
        if (const auto it = fb.find(name); it != fb.end() && it->second != value)
          change.fields.push_back(FieldChange{name, value, it->second});
      d.accesses.push_back(std::move(change));
    }
    d.events = DiffTexts(a.events, b.events, false);
    if (facts) {
      // Details are time-masked unless timing is on, so shifted times alone do not show.
      d.lines =
          DiffTexts(DetailsOf(a.summary, options.timing, c.imagesA && c.imagesB),
                    DetailsOf(b.summary, options.timing, c.imagesA && c.imagesB), !options.timing);
      d.findings =
          DiffTexts(StringsOf(a.summary, "findings"), StringsOf(b.summary, "findings"), false);
      d.warnings =
          DiffTexts(StringsOf(a.summary, "warnings"), StringsOf(b.summary, "warnings"), false);
      // Per-step times need both summary entries; a step missing from one side's summary has none.
      if (options.timing && a.summary && b.summary) {
        for (const char* key : {"start_ps", "end_ps"}) {
          const uint64_t ta = a.summary->at(key).get<uint64_t>(),
                         tb = b.summary->at(key).get<uint64_t>();
          if (ta != tb)
            d.timing.push_back(std::string(key == std::string("start_ps") ? "start" : "end") + " " +
                               sim::FormatTime(ta) + " -> " + sim::FormatTime(tb));
        }
      }
    }
    if (!d.empty()) c.steps.push_back(std::move(d));
  }
  // Run facts are appended after all steps have been compared.
  if (facts) CompareFacts(ra, rb, options, c);
  return c;
}

}  // namespace boardsim
