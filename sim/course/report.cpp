/*
 * Builds the self-contained HTML report. ReportRows turns each trace record into a row of columns,
 * ReportSources loads the source files those rows point at, and WriteReportHtml writes the page
 * from a ReportInput. The page holds static parts (identity, verdict, steps, warnings, summary,
 * timeline, pad waveforms) and three JSON blocks (finding links, trace rows, source lines) that
 * the embedded script reads to fill the trace table. Element ids tie the halves together: failure
 * and warning items link to "#record=N", and trace rows link back to those items' ids.
 */
#include "sim/course/report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <set>

#include "sim/text.h"

namespace boardsim {

namespace {

// A JSON string that may stand inside a <script> element ("</" never appears in it).
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes get a backslash; every '/' becomes "\/", which JSON reads back as '/'
    // but which keeps "</script>" from ever appearing inside the script element.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '/') {
      out += "\\/";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The waveforms in compressed time, as logic analysers show them: every instant at which some
// pad changes gets the same width, and is labelled with its simulated time.
void WriteWaveforms(std::ostream& out, const ReportInput& in) {
  // Every change time of every pad, deduplicated and sorted by the set, becomes one column, so the
  // spacing says nothing about real durations.
  std::set<uint64_t> instants;
  for (const sim::VcdSignal& pad : in.pads)
    for (const auto& change : pad.changes) instants.insert(change.first);
  const std::vector<uint64_t> times(instants.begin(), instants.end());
  const double left = 190, step = 120, row = 46;
  // One extra step of width leaves room past the last change. Example: 3 instants give 190 + 120*4
  // = 670 wide, and 2 pads give 46*2 + 40 = 132 high.
  const double width = left + step * double(times.size() + 1);
  const double height = row * double(in.pads.size()) + 40;
  out << "<svg class=\"waves\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width
      << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << " " << height << "\">\n";
  // Maps a time to the middle of its column: instant k (from 0) sits at left + 120*(k+1) - 60, so
  // the first change is at 250 and the next at 370. Only times from the set are passed, so
  // lower_bound finds each one exactly.
  auto x = [&](uint64_t ps) {
    const auto it = std::lower_bound(times.begin(), times.end(), ps);
    return left + step * double(it - times.begin() + 1) - step / 2;
  };
  for (uint64_t t : times) {
    out << "<line class=\"wave-grid\" x1=\"" << x(t) << "\" y1=\"10\" x2=\"" << x(t) << "\" y2=\""
        << height - 24 << "\"/><text class=\"wave-time\" x=\"" << x(t) << "\" y=\"" << height - 8
        << "\" text-anchor=\"middle\">" << sim::MarkupEscape(sim::FormatTime(t)) << "</text>\n";
  }
  for (size_t i = 0; i < in.pads.size(); ++i) {
    const sim::VcdSignal& pad = in.pads[i];
    // SVG y grows downward, so the high level has the smaller y, 28 units above the low level
    // within a 46-unit row.
    const double top = 14 + row * double(i), high = top + 4, low = top + row - 18;
    // A pad with no role (padRoles shorter than pads) is labelled by its name alone.
    const std::string role = i < in.padRoles.size() ? " (" + in.padRoles[i] + ")" : "";
    out << "<text class=\"wave-name\" x=\"8\" y=\"" << top + row / 2 - 2 << "\">"
        << sim::MarkupEscape(pad.name + role) << "</text>\n<polyline class=\"wave\" points=\""
        << left << "," << (pad.initial ? high : low);
    uint8_t level = pad.initial;
    // Each change draws a vertical edge in its column, one point at the old level and one at the
    // new, both at x(ps); after the last change the line runs flat to width - 8.
    for (const auto& [ps, next] : pad.changes) {
      out << " " << x(ps) << "," << (level ? high : low) << " " << x(ps) << ","
          << (next ? high : low);
      level = next;
    }
    out << " " << width - 8 << "," << (level ? high : low) << "\"/>\n";
  }
  out << "</svg>\n";
}

// Kept inline so the page needs no stylesheet file; its class names match those WriteReportHtml
// and kScript put on elements, such as marked rows, has-failures sections and folded counts.
const char* kStyle = R"(
body { font-family: sans-serif; margin: 1.2em 2em; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
h3 { font-size: 1em; margin: 0.8em 0 0.3em; }
pre { background: #f6f6f4; padding: 0.5em; font-size: 12px; white-space: pre-wrap;
  overflow-wrap: anywhere; }
.wide { overflow-x: auto; max-width: 100%; }
table.identity { font-size: 12px; border-collapse: collapse; margin: 0.3em 0; }
table.identity td { padding: 0 0.8em 0 0; font-family: monospace; overflow-wrap: anywhere; }
table.identity td:first-child { font-family: sans-serif; white-space: nowrap; }
tr.marked td { background: #fff3c4; }
td.findings a { margin-right: 0.4em; } a.rec { font-size: 12px; margin-left: 0.5em; }
.ok { color: #2f7d32; } .bad { color: #b71c1c; font-weight: bold; }
section.step { border-left: 4px solid #4c78a8; padding-left: 0.8em; margin: 0.3em 0; }
section.step.has-failures { border-left-color: #b71c1c; }
section.step.has-warnings { border-left-color: #b35900; }
ul.failures { color: #b71c1c; margin: 0.2em 0; }
ul.warnings { color: #8a4500; margin: 0.2em 0; } .warn { color: #8a4500; font-weight: bold; }
details > summary { cursor: pointer; }
.filters { position: sticky; top: 0; background: #fff; padding: 0.5em 0; z-index: 1; }
.filters label { margin-right: 1em; font-size: 13px; }
table.trace { border-collapse: collapse; font-family: monospace; font-size: 12px; }
table.trace th { text-align: left; background: #eee; position: sticky; top: 2.6em; }
table.trace td, table.trace th { padding: 1px 6px; border-bottom: 1px solid #eee;
  vertical-align: top; white-space: nowrap; }
table.trace td.fields { white-space: normal; min-width: 14em; color: #1a4f8b; }
table.trace td.line { white-space: normal; overflow-wrap: anywhere; min-width: 24em; }
tr.note td { color: #666; font-style: italic; } tr.step td { background: #e8eef6; font-weight: bold; }
tr.folded td.count { color: #b35900; font-weight: bold; }
svg.waves text { font-size: 12px; } .wave { fill: none; stroke: #2f7d32; stroke-width: 2; }
table.trace td.source { white-space: normal; overflow-wrap: anywhere; min-width: 12em; } span.here { background: #ffe08a; }
.wave-grid { stroke: #ddd; } .wave-time { fill: #555; font-size: 10px; }
)";

// Reads the filters from the page's controls (and, on load or a link, from the address's
// fragment through the same controls) and shows the matching records, a page at a time.
const char* kScript = R"(
'use strict';
const rows = JSON.parse(document.getElementById('trace-data').textContent);
const findings = JSON.parse(document.getElementById('finding-data').textContent);
const sourceLines = JSON.parse(document.getElementById('source-lines').textContent);
const control = {
  device: document.getElementById('f-device'), register: document.getElementById('f-register'),
  step: document.getElementById('f-step'), module: document.getElementById('f-module'),
  kind: document.getElementById('f-kind')
};
const noPmTimer = document.getElementById('f-no-pm-timer');
// The failures and warnings each row shows: row index -> [[element id, "failure"], ...].
const findingsOf = new Map();
for (const [id, what, row] of findings) {
  if (!findingsOf.has(row)) findingsOf.set(row, []);
  findingsOf.get(row).push([id, what]);
}
const indexOf = new Map(rows.map((r, i) => [r, i]));
let marked = -1;
const body = document.getElementById('trace-body');
const count = document.getElementById('match-count');
const more = document.getElementById('more');
const PAGE = 500;
let limit = PAGE;
function fillSelect(select, column) {
  const seen = [];
  for (const r of rows) if (r[column] && !seen.includes(r[column])) seen.push(r[column]);
  for (const v of seen) { const o = document.createElement('option'); o.value = v; o.textContent = v; select.appendChild(o); }
}
fillSelect(control.device, 4); fillSelect(control.step, 1); fillSelect(control.module, 2);
fillSelect(control.kind, 3);
function matches(r) {
  const reg = control.register.value.trim().toLowerCase();
  return (!noPmTimer.checked || r[4] !== 'pm-timer') &&
         (!control.kind.value || r[3] === control.kind.value) &&
         (!control.device.value || r[4] === control.device.value) &&
         (!control.step.value || r[1] === control.step.value) &&
         (!control.module.value || r[2] === control.module.value) &&
         (!reg || r[5].toLowerCase().includes(reg) || r[7].toLowerCase().includes(reg));
}
function cell(tr, text, cls) {
  const td = document.createElement('td'); td.textContent = text; if (cls) td.className = cls; tr.appendChild(td);
}
// The firmware line as a link to it in the Sources section; the library line as its title.
function sourceCell(tr, source, library) {
  const td = document.createElement('td'); td.className = 'source';
  if (source) {
    const a = document.createElement('a');
    a.href = '#src-' + source.split(' ')[0]; a.textContent = source;
    if (library) a.title = 'via ' + library;
    td.appendChild(a);
  }
  tr.appendChild(td);
}
// A source link opens its file and shows the line.
function showSource() {
  if (!location.hash.startsWith('#src-')) return false;
  const line = document.getElementById(decodeURIComponent(location.hash.slice(1)));
  if (!line) return true;
  line.closest('details').open = true;
  for (const old of document.querySelectorAll('span.here')) old.classList.remove('here');
  line.classList.add('here');
  line.scrollIntoView({block: 'center'});
  return true;
}
function apply() {
  const found = rows.filter(matches);
  const fragment = document.createDocumentFragment();
  for (const r of found.slice(0, limit)) {
    const tr = document.createElement('tr');
    tr.className = r[3] === 'step' ? 'step' : (r[3] === 'access' || r[3] === 'interrupt_flag') ? 'access' : 'note';
    if (r[8] > 1) tr.classList.add('folded');
    cell(tr, r[9]); cell(tr, r[1]); cell(tr, r[2]); cell(tr, r[6], 'line');
    cell(tr, r[7], 'fields'); cell(tr, r[8] > 1 ? 'x' + r[8] : '', 'count');
    sourceCell(tr, sourceLines[r[10]], sourceLines[r[11]]);
    const index = indexOf.get(r);
    const td = document.createElement('td'); td.className = 'findings';
    for (const [id, what] of findingsOf.get(index) || []) {
      const a = document.createElement('a'); a.href = '#' + id; a.textContent = what; td.appendChild(a);
    }
    tr.appendChild(td);
    if (index === marked) { tr.classList.add('marked'); tr.id = 'marked-row'; }
    fragment.appendChild(tr);
  }
  body.replaceChildren(fragment);
  count.textContent = found.length + ' of ' + rows.length + ' records' +
    (found.length > limit ? ' (first ' + limit + ' shown)' : '');
  more.hidden = found.length <= limit;
}
function fromFragment() {
  if (showSource()) return;
  const params = new URLSearchParams(location.hash.slice(1));
  if (params.has('record')) {
    // A failure's or warning's record: its step's records, that one marked and in view.
    marked = Number(params.get('record'));
    const r = rows[marked];
    if (!r) return;
    for (const c of Object.values(control)) c.value = '';
    noPmTimer.checked = false;
    control.step.value = r[1];
    const position = rows.filter(matches).indexOf(r);
    limit = Math.max(PAGE, position + 1);
    apply();
    const row = document.getElementById('marked-row');
    if (row) row.scrollIntoView({block: 'center'});
    return;
  }
  let any = false;
  for (const key of Object.keys(control)) {
    if (params.has(key)) { control[key].value = params.get(key); any = true; }
  }
  if (any) { limit = PAGE; apply(); document.getElementById('filters').scrollIntoView(); }
}
for (const c of [...Object.values(control), noPmTimer])
  c.addEventListener('input', () => { limit = PAGE; apply(); });
document.getElementById('clear').addEventListener('click', () => {
  for (const c of Object.values(control)) c.value = '';
  noPmTimer.checked = false; limit = PAGE; apply();
});
more.addEventListener('click', () => { limit += PAGE * 4; apply(); });
window.addEventListener('hashchange', fromFragment);
apply();
fromFragment();
)";

}  // namespace

// Collects the file part (the text before the first ':') of every source and library location,
// once each and in sorted order; a file that cannot be opened under sourceDir is skipped, so the
// page shows only the files it found.
std::vector<ReportSource> ReportSources(const std::vector<ReportRow>& rows,
                                        const std::string& sourceDir) {
  std::set<std::string> files;
  for (const ReportRow& r : rows) {
    for (const std::string* at : {&r.source, &r.library}) {
      if (!at->empty()) files.insert(at->substr(0, at->find(':')));
    }
  }
  std::vector<ReportSource> sources;
  for (const std::string& file : files) {
    std::ifstream in(sourceDir + "/" + file);
    if (!in) continue;
    ReportSource s{file, {}};
    // Lines are stored without their newline; WriteReportHtml numbers them from 1 to build the ids
    // that source links point at.
    for (std::string line; std::getline(in, line);) s.lines.push_back(line);
    sources.push_back(std::move(s));
  }
  return sources;
}

// Produces one row per trace record in record order, so a row index equals the trace record index
// that Finding::record holds.
std::vector<ReportRow> ReportRows(const sim::Trace& trace) {
  std::vector<ReportRow> rows;
  rows.reserve(trace.records().size());
  for (const sim::TraceRecord& r : trace.records()) {
    // Note records carry no device or register, so those two columns stay empty for them.
    const bool access = r.space != sim::Space::Note;
    std::string line = trace.Format(r);
    // The time has a column of its own; the fields and the source line (not in Format) too.
    line = line.substr(std::min(line.find("] "), line.size() - 2) + 2);
    std::string source, library;
    // A site of 0 means the record has no source location, so both source columns stay empty.
    if (r.site != 0) {
      const sim::SourceLocation& at = trace.SourceOf(r);
      source = at.firmware.Text();
      library = at.library.Text();
    }
    std::string fields = trace.Decoded(r);
    // The formatted line ends with the decoded fields as "  [fields]"; the last such suffix is cut
    // so the fields show only in their own column. If the suffix is not found, rfind gives npos
    // and the line is kept whole.
    if (!fields.empty()) line = line.substr(0, line.rfind("  [" + fields + "]"));
    std::string time = sim::FormatTime(r.firstPs);
    time = time.substr(0, time.find(' '));  // the column says ms
    rows.push_back(ReportRow{r.firstPs, trace.StepOf(r), trace.ModuleOf(r), sim::Trace::KindOf(r),
                             access ? trace.DeviceName(r.device) : "",
                             access ? trace.RegisterName(r) : "", line, fields, r.count, time,
                             source, library});
  }
  return rows;
}

void WriteReportHtml(std::ostream& out, const ReportInput& in) {
  // The empty data: icon keeps a browser from requesting a favicon for the file.
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<link rel=\"icon\" href=\"data:,\">\n<title>" << sim::MarkupEscape(in.title)
      << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n<h1>"
      << sim::MarkupEscape(in.title) << "</h1>\n";
  // Which build ran: the commit and the SHA-256 of each shipped file.
  if (!in.identity.empty()) {
    out << "<table class=\"identity\" id=\"identity\">\n";
    for (const auto& [what, value] : in.identity)
      out << "<tr><td>" << sim::MarkupEscape(what) << "</td><td>" << sim::MarkupEscape(value)
          << "</td></tr>\n";
    out << "</table>\n";
  }
  if (!in.stop.empty())
    out << "<p id=\"stop\" class=\"bad\">" << sim::MarkupEscape(in.stop) << "</p>\n";
  // Example: failureCount 1 and warningCount 3 give "1 failure or time-out, 3 warnings, ..."; the
  // paragraph is styled bad whenever failureCount is not 0.
  out << "<p id=\"verdict\" class=\"" << (in.failureCount ? "bad" : "ok") << "\">"
      << (in.failureCount == 0   ? std::string("no failures or time-outs")
          : in.failureCount == 1 ? std::string("1 failure or time-out")
                                 : std::to_string(in.failureCount) + " failures and time-outs")
      << ", "
      << (in.warningCount == 0   ? std::string("no warnings")
          : in.warningCount == 1 ? std::string("1 warning")
                                 : std::to_string(in.warningCount) + " warnings")
      << ", " << in.rows.size() << " trace records, ended at "
      << sim::MarkupEscape(sim::FormatTime(in.endPs)) << "</p>\n";
  out << "<details><summary>scenario</summary><pre id=\"scenario\">"
      << sim::MarkupEscape(in.scenario) << "</pre></details>\n";

  out << "<h2>Steps</h2>\n";
  struct Link {
    std::string id, what;
    size_t row;
  };
  // links gathers every failure or warning that has a valid row, for the finding-data block the
  // script reads.
  std::vector<Link> links;
  for (size_t i = 0; i < in.steps.size(); ++i) {
    const ReportStep& s = in.steps[i];
    // A step with both failures and warnings gets both classes; kStyle's has-warnings rule comes
    // later, so its border colour wins.
    out << "<section class=\"step" << (s.failures.empty() ? "" : " has-failures")
        << (s.warnings.empty() ? "" : " has-warnings") << "\" id=\"step-" << i << "\" data-step=\""
        << sim::MarkupEscape(s.name) << "\">\n<details><summary><b>" << sim::MarkupEscape(s.name)
        << "</b> at " << sim::MarkupEscape(sim::FormatTime(s.startPs));
    if (!s.failures.empty())
      out << " <span class=\"bad\">" << s.failures.size()
          << (s.failures.size() == 1 ? " failure or time-out" : " failures and time-outs")
          << "</span>";
    if (!s.warnings.empty())
      out << " <span class=\"warn\">" << s.warnings.size()
          << (s.warnings.size() == 1 ? " warning" : " warnings") << "</span>";
    // The script reads "#step=name" as a filter parameter: it selects that step in the step
    // control and shows its records.
    out << " <a href=\"#step=" << sim::MarkupEscape(s.name) << "\">its records</a></summary>\n<pre>"
        << sim::MarkupEscape(s.text) << "</pre></details>\n";
    // Each with a link to the record it rests on; that row links back here.
    auto list = [&](const char* what, const std::vector<std::string>& texts,
                    const std::vector<size_t>& rowsOf) {
      if (texts.empty()) return;
      out << "<ul class=\"" << what << "s\">\n";
      for (size_t j = 0; j < texts.size(); ++j) {
        // Ids take the form what-step-item, such as "failure-2-0" for the first failure of the
        // third step; the trace row this item rests on links back through this id.
        const std::string id =
            std::string(what) + "-" + std::to_string(i) + "-" + std::to_string(j);
        out << "<li class=\"" << what << "\" id=\"" << id << "\">" << sim::MarkupEscape(texts[j]);
        // Only a row index inside in.rows gets a link, so RowAt's not-found value (rows.size())
        // yields a plain item with no record link.
        if (j < rowsOf.size() && rowsOf[j] < in.rows.size()) {
          // "#record=N" makes the script clear the filters, filter to that record's step, widen
          // the page limit until the record is shown, mark it and scroll to it.
          out << " <a class=\"rec\" href=\"#record=" << rowsOf[j] << "\">its record</a>";
          links.push_back({id, what, rowsOf[j]});
        }
        out << "</li>\n";
      }
      out << "</ul>\n";
    };
    list("failure", s.failures, s.failureRows);
    list("warning", s.warnings, s.warningRows);
    out << "</section>\n";
  }
  // What the firmware skipped as it is meant to, because an input said so.
  out << "<h2>Warnings</h2>\n<ul class=\"warnings\" id=\"warnings\">\n";
  // in.warnings is the grouped list ReportOf built, so repeats show once with their places.
  if (in.warnings.empty()) out << "<li>none</li>\n";
  for (const std::string& w : in.warnings)
    out << "<li class=\"warning\">" << sim::MarkupEscape(w) << "</li>\n";
  out << "</ul>\n";
  out << "<h2>Summary</h2>\n<pre id=\"summary\">" << sim::MarkupEscape(in.summary) << "</pre>\n";

  out << "<h2>Timeline</h2>\n<div id=\"timeline\" class=\"wide\">\n";
  std::string svg = in.timelineSvg;
  // An XML declaration has no place inside an HTML body, so a leading "<?xml ... ?>" is stripped
  // before the SVG is inlined.
  if (svg.rfind("<?xml", 0) == 0) svg = svg.substr(svg.find("?>") + 2);
  out << svg << "</div>\n";

  out << "<h2>Pad waveforms</h2>\n<div id=\"waveforms\" class=\"wide\">\n";
  WriteWaveforms(out, in);
  out << "</div>\n";

  // These element ids (f-device, f-register, f-step, f-module, f-kind, f-no-pm-timer, clear,
  // match-count, trace-body, more) are the ones kScript looks up; each select starts with only
  // "all", and the script fills it from the rows' values.
  out << "<h2>Trace</h2>\n<div class=\"filters\" id=\"filters\">\n"
      << "<label>device <select id=\"f-device\"><option value=\"\">all</option></select></label>\n"
      << "<label>register or field <input id=\"f-register\" type=\"search\" size=\"16\"></label>\n"
      << "<label>step <select id=\"f-step\"><option value=\"\">all</option></select></label>\n"
      << "<label>module <select id=\"f-module\"><option value=\"\">all</option></select></label>\n"
      << "<label>kind <select id=\"f-kind\"><option value=\"\">all</option></select></label>\n"
      << "<label><input id=\"f-no-pm-timer\" type=\"checkbox\"> hide PM-timer reads</label>\n"
      << "<button id=\"clear\" type=\"button\">show all</button> <span id=\"match-count\"></span>\n"
      << "</div>\n<table class=\"trace\" id=\"trace\">\n<thead><tr>"
      << "<th>time (ms)</th><th>step</th><th>module</th><th>record</th><th>fields</th>"
      << "<th>folded</th><th>source</th><th>shows</th></tr></thead>\n"
      << "<tbody id=\"trace-body\"></tbody>\n</table>\n"
      << "<button id=\"more\" type=\"button\" hidden>show more</button>\n";
  // The failures and warnings with the rows they rest on: [element id, what, row index].
  out << "<script type=\"application/json\" id=\"finding-data\">[";
  // Each entry is [element id, "failure" or "warning", row index]; the script groups entries by
  // row, so each trace row shows links back to what rests on it.
  for (size_t i = 0; i < links.size(); ++i)
    out << (i ? "," : "") << "[" << JsonString(links[i].id) << "," << JsonString(links[i].what)
        << "," << links[i].row << "]";
  out << "]</script>\n";

  // The records as data: [time ps, step, module, kind, device, register, line, fields, count,
  // time as text, source line, library line]; the two lines as indexes into the list of lines
  // (-1: none), which names each line once.
  std::map<std::string, size_t> lineIds;
  std::vector<const std::string*> lines;
  // Gives each distinct non-empty line a number in first-seen order and -1 for an empty one, so a
  // source line repeated across many rows is written once. Pointers to the map's keys stay valid
  // as the map grows, since std::map nodes do not move.
  auto lineId = [&](const std::string& text) -> long long {
    if (text.empty()) return -1;
    auto [it, added] = lineIds.emplace(text, lines.size());
    if (added) lines.push_back(&it->first);
    return static_cast<long long>(it->second);
  };
  out << "<script type=\"application/json\" id=\"trace-data\">[";
  for (size_t i = 0; i < in.rows.size(); ++i) {
    const ReportRow& r = in.rows[i];
    // Column positions are fixed: the script reads r[1] step, r[2] module, r[3] kind, r[4] device,
    // r[5] register, r[6] line, r[7] fields, r[8] count, r[9] time text, and r[10] and r[11] as
    // indexes into source-lines.
    out << (i ? ",\n" : "\n") << "[" << r.tPs << "," << JsonString(r.step) << ","
        << JsonString(r.module) << "," << JsonString(r.kind) << "," << JsonString(r.device) << ","
        << JsonString(r.reg) << "," << JsonString(r.line) << "," << JsonString(r.fields) << ","
        << r.count << "," << JsonString(r.time) << "," << lineId(r.source) << ","
        << lineId(r.library) << "]";
  }
  out << "]</script>\n<script type=\"application/json\" id=\"source-lines\">[";
  // source-lines has to follow the rows, because lineId fills lines while the rows are written.
  for (size_t i = 0; i < lines.size(); ++i) out << (i ? "," : "") << JsonString(*lines[i]);
  out << "]</script>\n";
  // The lines the source column links to, each file once.
  if (!in.sources.empty()) {
    out << "<h2>Sources</h2>\n<div id=\"sources\">\n";
    for (const ReportSource& f : in.sources) {
      out << "<details class=\"source\" id=\"src-" << sim::MarkupEscape(f.file) << "\"><summary>"
          << sim::MarkupEscape(f.file) << "</summary><pre>";
      for (size_t n = 0; n < f.lines.size(); ++n) {
        out << "<span id=\"src-" << sim::MarkupEscape(f.file) << ":" << n + 1 << "\">"
            << std::to_string(n + 1) << "  " << sim::MarkupEscape(f.lines[n]) << "</span>\n";
      }
      out << "</pre></details>\n";
    }
    out << "</div>\n";
  }
  // The script goes last because it looks up the controls and the JSON blocks by id as soon as it
  // runs.
  out << "<script>" << kScript << "</script>\n</body>\n</html>\n";
}

}  // namespace boardsim
