/*
 * Writes and checks expected-findings baselines. ExpectJson turns the record's findings and
 * warnings into step, module and text entries under a format marker. CheckExpected parses a
 * document, rejects it unless it carries that marker, and reads each list into a set of keys. It
 * then splits the record into occurrences no key covers and keys no occurrence matched. Times
 * never enter a key, so one entry stands for every repeat of a finding.
 */
#include "sim/course/expect.h"

#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

namespace boardsim {

namespace {

using ExpectDoc = nlohmann::ordered_json;
using ExpectKey = std::tuple<std::string, std::string, std::string>;  // step, module, text

constexpr const char* kFormat = "boardsim-expect";

ExpectDoc Entries(const std::vector<const Finding*>& list) {
  std::set<ExpectKey> seen;
  ExpectDoc entries = ExpectDoc::array();
  for (const Finding* f : list) {
    // A finding repeated with the same step, module and text is written once, at its first
    // occurrence.
    if (!seen.insert(ExpectKey{f->step, f->module, f->text}).second) continue;
    entries.push_back(ExpectDoc{{"step", f->step}, {"module", f->module}, {"text", f->text}});
  }
  return entries;
}

std::set<ExpectKey> Read(const ExpectDoc& doc, const char* key, const std::string& source) {
  std::set<ExpectKey> keys;
  const auto it = doc.find(key);
  // A missing list reads as empty, so every finding of that kind then counts as unexpected.
  if (it == doc.end()) return keys;
  if (!it->is_array()) throw ExpectError(source + ": \"" + key + "\" is not a list");
  size_t index = 0;
  for (const ExpectDoc& e : *it) {
    // For example "base.json: findings[2]", naming the bad entry in each error below.
    const std::string where = source + ": " + key + "[" + std::to_string(index++) + "]";
    if (!e.is_object()) throw ExpectError(where + " is not an object");
    for (const char* field : {"step", "module", "text"})
      if (!e.contains(field) || !e.at(field).is_string())
        throw ExpectError(where + ": \"" + field + "\" missing or not a string");
    keys.insert(ExpectKey{e.at("step").get<std::string>(), e.at("module").get<std::string>(),
                          e.at("text").get<std::string>()});
  }
  return keys;
}

template <typename T>
std::vector<const T*> Unexpected(const std::vector<const T*>& list, std::set<ExpectKey> expected,
                                 const char* what, std::vector<std::string>& gone) {
  std::vector<const T*> unexpected;
  std::set<ExpectKey> seen;
  for (const T* f : list) {
    const ExpectKey key{f->step, f->module, f->text};
    // Every occurrence of a baseline key is covered; seen remembers which keys matched at least
    // once.
    if (expected.count(key))
      seen.insert(key);
    else
      unexpected.push_back(f);
  }
  // Each key nothing matched is reported as, say, "failure in step (module): text".
  for (const ExpectKey& k : expected)
    if (!seen.count(k))
      gone.push_back(std::string(what) + " in " + std::get<0>(k) + " (" + std::get<1>(k) +
                     "): " + std::get<2>(k));
  return unexpected;
}

}  // namespace

std::string ExpectJson(const CourseRecord& record) {
  ExpectDoc doc{{"format", kFormat},
                {"findings", Entries(record.Findings())},
                {"warnings", Entries(record.Warnings())}};
  // Indented by one space per level and ended with a newline.
  return doc.dump(1) + "\n";
}

ExpectCheck CheckExpected(const CourseRecord& record, const std::string& json,
                          const std::string& source) {
  ExpectDoc doc;
  try {
    doc = ExpectDoc::parse(json);
  } catch (const ExpectDoc::exception& e) {
    throw ExpectError(source + ": not valid JSON: " + e.what());
  }
  // The marker is checked before any list is read, so an unrelated JSON object is refused as a
  // whole.
  if (!doc.is_object() || doc.value("format", std::string()) != kFormat)
    throw ExpectError(source + ": not a baseline (\"format\": \"" + std::string(kFormat) +
                      "\" missing; boardsim --write-expect FILE writes one)");
  ExpectCheck check;
  check.unexpectedFindings =
      Unexpected(record.Findings(), Read(doc, "findings", source), "failure", check.gone);
  check.unexpectedWarnings =
      Unexpected(record.Warnings(), Read(doc, "warnings", source), "warning", check.gone);
  return check;
}

}  // namespace boardsim
