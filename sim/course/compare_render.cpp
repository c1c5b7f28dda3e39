// The renderings of a comparison (compare.h): text for the terminal, JSON for scripts, and an
// HTML page in the style of report.html with the two sides beside each other.
#include <nlohmann/json.hpp>
#include <ostream>

#include "sim/course/compare.h"
#include "sim/text.h"

namespace boardsim {

namespace {

using Json = nlohmann::ordered_json;

// Width 0 is the interrupt flag; otherwise width/4 hex digits, so 32 bits print as 8.
std::string Value(const RunAccess& a) {
  if (a.width == 0) return a.value ? "enabled" : "disabled";
  return sim::Hex(a.value, a.width / 4);
}

// Only folded records show a count, e.g. " x3".
std::string Count(const RunAccess& a) { return a.count > 1 ? " x" + std::to_string(a.count) : ""; }

std::string StepTitle(const StepDiff& d) {
  std::string title = d.name;
  // The first occurrence gets no suffix; occurrence 1 prints "2nd time" and occurrence 10 prints
  // "11th time".
  if (d.occurrence > 0) {
    const size_t n = d.occurrence + 1;
    const char* suffix = n % 100 / 10 == 1 ? "th"
                         : n % 10 == 1     ? "st"
                         : n % 10 == 2     ? "nd"
                         : n % 10 == 3     ? "rd"
                                           : "th";
    title += " (" + std::to_string(n) + suffix + " time)";
  }
  if (!d.a) title += ": only in B";
  if (!d.b) title += ": only in A";
  return title;
}

// A field's value as trace.txt writes it: small ones in decimal, the rest in hexadecimal.
std::string FieldValue(uint64_t v) { return v < 10 ? std::to_string(v) : sim::Hex(v, 1); }

std::string FieldsText(const std::vector<FieldChange>& fields) {
  std::string text;
  for (const FieldChange& f : fields)
    text += (text.empty() ? "" : ", ") + f.name + " " + FieldValue(f.a) + " -> " + FieldValue(f.b);
  return text;
}

// "changed mem W32 ... : 0x04000201 -> 0x04000203 [TxState 0x1 -> 0x0]"
std::string ChangeText(const AccessChange& c) {
  // Added and Removed show their own side's decoded text; Changed breaks out to show the field
  // differences instead.
  switch (c.kind) {
    case AccessChange::Added:
      return "added    " + c.b->what + " = " + Value(*c.b) + Count(*c.b) +
             (c.b->decoded.empty() ? "" : "  [" + c.b->decoded + "]");
    case AccessChange::Removed:
      return "removed  " + c.a->what + " = " + Value(*c.a) + Count(*c.a) +
             (c.a->decoded.empty() ? "" : "  [" + c.a->decoded + "]");
    case AccessChange::Changed:
      break;
  }
  std::string text = "changed  " + c.a->what + ": " + Value(*c.a) + Count(*c.a) + " -> " +
                     Value(*c.b) + Count(*c.b);
  if (!c.fields.empty()) text += "  [" + FieldsText(c.fields) + "]";
  return text;
}

void TextList(std::ostream& out, const char* title, const TextChanges& t) {
  // All removed lines print before all added ones, so their order relative to each other is not
  // kept.
  if (t.empty()) return;
  out << "  " << title << ":\n";
  for (const std::string& s : t.removed) out << "    - " << s << "\n";
  for (const std::string& s : t.added) out << "    + " << s << "\n";
}

std::string Side(const std::string& path, const std::string& description, bool images) {
  return path + ": " + description + (images ? " (on the images)" : "");
}

size_t CountKind(const Comparison& c, AccessChange::Kind kind) {
  size_t n = 0;
  // Counts only accesses in the steps reported, which are the steps that differ.
  for (const StepDiff& d : c.steps)
    for (const AccessChange& a : d.accesses) n += a.kind == kind;
  return n;
}

}  // namespace

void WriteCompareText(std::ostream& out, const Comparison& c) {
  out << "A " << Side(c.pathA, c.descriptionA, c.imagesA) << "\n";
  out << "B " << Side(c.pathB, c.descriptionB, c.imagesB) << "\n";
  for (const std::string& note : c.notes) out << "note: " << note << "\n";
  for (const StepDiff& d : c.steps) {
    out << "\n== " << StepTitle(d) << " ==\n";
    // A one-sided step has no access list of its own, so its size is summarized here.
    if (!d.a || !d.b) {
      const RunStep& s = d.a ? *d.a : *d.b;
      out << "  " << s.accesses.size() << " access records, " << s.events.size() << " events\n";
    }
    if (!d.accesses.empty()) {
      out << "  accesses:\n";
      for (const AccessChange& a : d.accesses) out << "    " << ChangeText(a) << "\n";
    }
    TextList(out, "core calls and events", d.events);
    TextList(out, "details", d.lines);
    TextList(out, "failures and time-outs", d.findings);
    TextList(out, "warnings", d.warnings);
    for (const std::string& t : d.timing) out << "  time: " << t << "\n";
  }
  if (!c.facts.empty()) {
    out << "\n== facts of the run ==\n";
    for (const FactChange& f : c.facts) {
      out << "  " << f.what << ": " << (f.a.empty() ? "absent" : f.a) << " -> "
          << (f.b.empty() ? "absent" : f.b) << "\n";
      for (const std::string& d : f.details) out << "    " << d << "\n";
    }
  }
  // Identical ignores notes, so a run without a summary can still be reported identical.
  if (c.Identical()) {
    out << "\nidentical: the board saw the same accesses and the runs left the same facts\n";
    return;
  }
  out << "\ndiffers: " << c.steps.size() << " step(s); accesses "
      << CountKind(c, AccessChange::Added) << " added, " << CountKind(c, AccessChange::Removed)
      << " removed, " << CountKind(c, AccessChange::Changed) << " changed; " << c.facts.size()
      << " fact(s) of the run\n";
}

namespace {

Json AccessJson(const RunAccess& a) {
  // The key, width and field list are left out; decoded appears only when non-empty.
  Json j{
      {"what", a.what}, {"value", a.value}, {"count", a.count}, {"t_ps", a.ps}, {"line", a.line}};
  if (!a.decoded.empty()) j["decoded"] = a.decoded;
  return j;
}

Json TextsJson(const TextChanges& t) { return Json{{"removed", t.removed}, {"added", t.added}}; }

}  // namespace

void WriteCompareJson(std::ostream& out, const Comparison& c) {
  Json doc;
  doc["identical"] = c.Identical();
  doc["a"] = Json{{"path", c.pathA}, {"description", c.descriptionA}, {"images", c.imagesA}};
  doc["b"] = Json{{"path", c.pathB}, {"description", c.descriptionB}, {"images", c.imagesB}};
  doc["notes"] = c.notes;
  Json steps = Json::array();
  for (const StepDiff& d : c.steps) {
    Json s{{"name", d.name},
           {"occurrence", d.occurrence},
           {"in_a", d.a != nullptr},
           {"in_b", d.b != nullptr}};
    Json accesses = Json::array();
    for (const AccessChange& a : d.accesses) {
      // Indexed by the enum's order: Added, Removed, Changed.
      static const char* kKinds[] = {"added", "removed", "changed"};
      Json j{{"change", kKinds[a.kind]}};
      // A missing side is written as JSON null.
      j["a"] = a.a ? AccessJson(*a.a) : Json();
      j["b"] = a.b ? AccessJson(*a.b) : Json();
      Json fields = Json::array();
      for (const FieldChange& f : a.fields)
        fields.push_back(Json{{"name", f.name}, {"a", f.a}, {"b", f.b}});
      j["fields"] = std::move(fields);
      accesses.push_back(std::move(j));
    }
    s["accesses"] = std::move(accesses);
    s["events"] = TextsJson(d.events);
    s["lines"] = TextsJson(d.lines);
    s["findings"] = TextsJson(d.findings);
    s["warnings"] = TextsJson(d.warnings);
    s["timing"] = d.timing;
    steps.push_back(std::move(s));
  }
  doc["steps"] = std::move(steps);
  Json facts = Json::array();
  for (const FactChange& f : c.facts)
    facts.push_back(Json{{"what", f.what}, {"a", f.a}, {"b", f.b}, {"details", f.details}});
  doc["facts"] = std::move(facts);
  // ordered_json keeps the keys in insertion order; dump(1) indents by one space.
  out << doc.dump(1) << "\n";
}

namespace {

constexpr const char* kStyle = R"(
body { font-family: sans-serif; margin: 1.2em 2em; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
.ok { color: #2f7d32; } .bad { color: #b71c1c; font-weight: bold; }
table.sides { border-collapse: collapse; font-family: monospace; font-size: 12px; width: 100%; }
table.sides th { text-align: left; background: #e8eef6; padding: 2px 6px; }
table.sides td { border-top: 1px solid #eee; padding: 2px 6px; vertical-align: top; width: 50%; }
td.removed { background: #fde8e8; } td.added { background: #e6f4e6; }
td.changed { background: #fff4dc; } .fields { color: #1a4f8b; }
)";

// Every text taken from the runs passes through here before it goes into the page.
std::string Esc(const std::string& s) { return sim::MarkupEscape(s); }

std::string Cell(const RunAccess* a, const char* cls, const std::string& fields = "") {
  if (a == nullptr) return "<td></td>";
  std::string text = Esc(a->what) + " = " + Esc(Value(*a) + Count(*a));
  // Field differences take precedence over the decoded text, so both cells of a change show the
  // same field list.
  if (!fields.empty())
    text += " <span class=\"fields\">[" + Esc(fields) + "]</span>";
  else if (!a->decoded.empty())
    text += " <span class=\"fields\">[" + Esc(a->decoded) + "]</span>";
  return std::string("<td class=\"") + cls + "\">" + text + "</td>";
}

void Rows(std::ostream& out, const char* title, const TextChanges& t) {
  if (t.empty()) return;
  out << "<tr><th colspan=\"2\">" << title << "</th></tr>\n";
  // Removed texts fill the A column and added texts the B column.
  for (const std::string& s : t.removed)
    out << "<tr><td class=\"removed\">" << Esc(s) << "</td><td></td></tr>\n";
  for (const std::string& s : t.added)
    out << "<tr><td></td><td class=\"added\">" << Esc(s) << "</td></tr>\n";
}

}  // namespace

void WriteCompareHtml(std::ostream& out, const Comparison& c) {
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>boardsim "
         "compare</title>\n<style>"
      << kStyle << "</style>\n</head>\n<body>\n<h1>boardsim compare</h1>\n<p>A "
      << Esc(Side(c.pathA, c.descriptionA, c.imagesA)) << "<br>B "
      << Esc(Side(c.pathB, c.descriptionB, c.imagesB)) << "</p>\n";
  for (const std::string& note : c.notes) out << "<p>note: " << Esc(note) << "</p>\n";
  out << (c.Identical() ? "<p class=\"ok\">identical</p>\n" : "<p class=\"bad\">differs</p>\n");
  for (const StepDiff& d : c.steps) {
    out << "<h2>" << Esc(StepTitle(d))
        << "</h2>\n<table class=\"sides\">\n<tr><th>A</th><th>B</th></tr>\n";
    for (const AccessChange& a : d.accesses) {
      const std::string fields = FieldsText(a.fields);
      const char* cls = a.kind == AccessChange::Added     ? "added"
                        : a.kind == AccessChange::Removed ? "removed"
                                                          : "changed";
      // A missing side renders as an empty cell.
      out << "<tr>" << Cell(a.a, cls, fields) << Cell(a.b, cls, fields) << "</tr>\n";
    }
    Rows(out, "core calls and events", d.events);
    Rows(out, "details", d.lines);
    Rows(out, "failures and time-outs", d.findings);
    Rows(out, "warnings", d.warnings);
    for (const std::string& t : d.timing)
      out << "<tr><td colspan=\"2\">time: " << Esc(t) << "</td></tr>\n";
    out << "</table>\n";
  }
  if (!c.facts.empty()) {
    out << "<h2>facts of the run</h2>\n<table class=\"sides\">\n<tr><th>A</th><th>B</th></tr>\n";
    for (const FactChange& f : c.facts) {
      // A's value is always styled as removed and B's as added, whatever the kind of fact.
      out << "<tr><th colspan=\"2\">" << Esc(f.what) << "</th></tr>\n<tr><td class=\"removed\">"
          << Esc(f.a.empty() ? "absent" : f.a) << "</td><td class=\"added\">"
          << Esc(f.b.empty() ? "absent" : f.b) << "</td></tr>\n";
      for (const std::string& d : f.details)
        out << "<tr><td colspan=\"2\" class=\"changed\">" << Esc(d) << "</td></tr>\n";
    }
    out << "</table>\n";
  }
  out << "</body>\n</html>\n";
}

}  // namespace boardsim
