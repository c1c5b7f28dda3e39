/*
 * Draws a course record as one SVG picture of fixed width: a names column, a 1000-pixel plot and a
 * right margin. Axis maps picoseconds to x. Awake time is linear, and each sleep is squeezed to a
 * fixed width. Svg wraps the stream and the axis and writes text, bars, swatches and lines with
 * coordinates at one decimal. WriteTimelineSvg works out each lane's top from the number of steps
 * and pads, writes the header and style, then draws the axis grid and the lanes top to bottom.
 * ReadableTime writes a duration in s, ms or us without trailing zeros.
 */
#include "sim/course/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "sim/text.h"

namespace boardsim {

namespace {

constexpr double kLabelWidth = 190;  // the names column
constexpr double kPlotWidth = 1000;
constexpr double kRightMargin = 40;
constexpr double kRow = 22;
// 190 + 1000 + 40 = 1230 pixels in all.
constexpr double kWidth = kLabelWidth + kPlotWidth + kRightMargin;

// Every coordinate goes through here at one decimal: 190 gives "190.0".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The distance between axis ticks: 1, 2 or 5 times a power of ten milliseconds, at most 12.
double TickMs(double spanMs) {
  double step = 0.001;
  while (spanMs / step > 12) {
    if (spanMs / (step * 2) <= 12) return step * 2;
    if (spanMs / (step * 5) <= 12) return step * 5;
    step *= 10;
  }
  return step;
}

// Simulated time to x: linear while the board is awake; each sleep, which would otherwise
// take most of the picture, is drawn at a fixed width.
class Axis {
 public:
  explicit Axis(const CourseRecord& t) {
    // At least 1 ps, so the divisions below never divide by zero for an empty course.
    const uint64_t end = std::max<uint64_t>(t.endPs, 1);
    std::vector<WaitSpan> sleeps;
    for (const WaitSpan& s : t.sleeps) {
      // Only sleeps of nonzero length that end by the course's end shape the axis.
      if (s.endPs > s.startPs && s.endPs <= end) sleeps.push_back(s);
    }
    std::sort(sleeps.begin(), sleeps.end(),
              [](const auto& a, const auto& b) { return a.startPs < b.startPs; });
    uint64_t asleep = 0;
    for (const WaitSpan& s : sleeps) asleep += s.endPs - s.startPs;
    // Each sleep gets at most 90 pixels, and all of them together at most half the plot. With 3
    // sleeps each gets 90 and 730 pixels remain awake; with 8 sleeps each gets 62.5 and 500
    // remain.
    const double sleepWidth =
        sleeps.empty() ? 0 : std::min(90.0, kPlotWidth / (2.0 * double(sleeps.size())));
    const double awakeWidth = kPlotWidth - sleepWidth * double(sleeps.size());
    // Awake pixels per awake picosecond; 0 when the whole course is asleep.
    const double perPs = end > asleep ? awakeWidth / double(end - asleep) : 0;
    double x = kLabelWidth;
    uint64_t at = 0;
    for (const WaitSpan& s : sleeps) {
      if (s.startPs < at) continue;  // overlapping sleeps: the first one counts
      // An awake segment up to the sleep, then the sleep's fixed-width segment.
      segments_.push_back({at, s.startPs, x, x + perPs * double(s.startPs - at), false});
      x = segments_.back().x1;
      segments_.push_back({s.startPs, s.endPs, x, x + sleepWidth, true});
      x += sleepWidth;
      at = s.endPs;
    }
    // The last awake segment always ends exactly at the plot's right edge.
    segments_.push_back({at, end, x, kLabelWidth + kPlotWidth, false});
    // 1 ms is 1e9 ps.
    pxPerMs_ = perPs * 1e9;
  }

  // Takes the first segment ending at or after ps, or the last segment, and interpolates within
  // it; a time past the end clamps to that segment's x1. For a segment of 0 to 10e9 ps drawn from
  // x 190 to 290, 5e9 ps gives f = 0.5 and x = 240.
  double X(uint64_t ps) const {
    for (const Segment& s : segments_) {
      if (ps <= s.endPs || &s == &segments_.back()) {
        // A zero-length segment maps to its left edge instead of dividing by zero.
        if (s.endPs == s.startPs) return s.x0;
        const double f =
            double(std::min(ps, s.endPs) - std::min(ps, s.startPs)) / double(s.endPs - s.startPs);
        return s.x0 + (s.x1 - s.x0) * f;
      }
    }
    return kLabelWidth;
  }

  struct Segment {
    uint64_t startPs, endPs;
    double x0, x1;
    bool asleep;
  };
  const std::vector<Segment>& segments() const { return segments_; }
  double PixelsPerMs() const { return pxPerMs_; }

 private:
  std::vector<Segment> segments_;
  double pxPerMs_ = 0;
};

class Svg {
 public:
  // Holds references: the stream and the axis must outlive this object.
  Svg(std::ostream& out, const Axis& axis) : out_(out), axis_(axis) {}

  double X(uint64_t ps) const { return axis_.X(ps); }

  void Text(double x, double y, const std::string& text, const char* cls,
            const char* anchor = "start") {
    // Only the text is escaped; cls and anchor go into attributes as given, so they must be plain
    // class and anchor names.
    out_ << "<text x=\"" << Number(x) << "\" y=\"" << Number(y) << "\" class=\"" << cls
         << "\" text-anchor=\"" << anchor << "\">" << sim::MarkupEscape(text) << "</text>\n";
  }

  // A bar of at least 2 pixels, with the exact times as its tooltip.
  void Bar(uint64_t startPs, uint64_t endPs, double y, double height, const char* cls,
           const std::string& tip) {
    double x0 = X(startPs), x1 = std::max(X(endPs), x0 + 2);
    out_ << "<rect x=\"" << Number(x0) << "\" y=\"" << Number(y) << "\" width=\"" << Number(x1 - x0)
         << "\" height=\"" << Number(height) << "\" class=\"" << cls << "\"><title>"
         << sim::MarkupEscape(tip) << "</title></rect>\n";
  }

  // A label next to a bar: right of it, or left of it near the right edge.
  void BarLabel(uint64_t startPs, uint64_t endPs, double y, const std::string& text) {
    // Same 2-pixel minimum as Bar, so the label sits beside the bar as drawn.
    double x0 = X(startPs), x1 = std::max(X(endPs), x0 + 2);
    // Text width is estimated at 7 pixels per character. If the label would cross the plot's right
    // edge, it is right-aligned just left of the bar's start.
    if (x1 + 7.0 * double(text.size()) < kLabelWidth + kPlotWidth) {
      Text(x1 + 4, y, text, "small");
    } else {
      Text(x0 - 4, y, text, "small", "end");
    }
  }

  void Swatch(double x, double y, const char* cls) {
    out_ << "<rect x=\"" << Number(x) << "\" y=\"" << Number(y)
         << "\" width=\"10\" height=\"10\" class=\"" << cls << "\"/>\n";
  }

  void Line(double x0, double y0, double x1, double y1, const char* cls) {
    out_ << "<line x1=\"" << Number(x0) << "\" y1=\"" << Number(y0) << "\" x2=\"" << Number(x1)
         << "\" y2=\"" << Number(y1) << "\" class=\"" << cls << "\"/>\n";
  }

  std::ostream& out() { return out_; }

 private:
  std::ostream& out_;
  const Axis& axis_;
};

}  // namespace

std::string ReadableTime(uint64_t ps) {
  // Zero is written bare, without a unit.
  if (ps == 0) return "0";
  char text[40];
  // Milliseconds pick the unit: 1.5e12 ps is 1500 ms and gives "1.500 s", trimmed to "1.5 s"; 5e5
  // ps gives "0.5 us".
  const double ms = double(ps) / 1e9;
  if (ms >= 1000) {
    std::snprintf(text, sizeof text, "%.3f s", ms / 1000);
  } else if (ms >= 1) {
    std::snprintf(text, sizeof text, "%.3f ms", ms);
  } else {
    std::snprintf(text, sizeof text, "%.1f us", ms * 1000);
  }
  std::string out = text;
  // Trailing zeros of the fraction say nothing: "100.000 ms" is "100 ms".
  size_t unit = out.find(' ');
  std::string number = out.substr(0, unit);
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + out.substr(unit);
}

namespace {

// The time axis with a grid across every lane: ticks where the board is awake, a band where it
// sleeps.
void AxisLane(Svg& svg, const Axis& axis, const CourseRecord& t, double top, double bottom) {
  svg.Line(kLabelWidth, top, kLabelWidth + kPlotWidth, top, "axis");
  const double endMs = double(t.endPs) / 1e9;
  // The span handed to TickMs is what the full plot would cover at the awake scale. When
  // everything is asleep, it is the course length, at least 1 us.
  const double tick =
      TickMs(axis.PixelsPerMs() > 0 ? kPlotWidth / axis.PixelsPerMs() : std::max(endMs, 1e-3));
  // Far to the left, so the first tick always gets a label.
  double lastLabel = -1e9;
  for (const Axis::Segment& seg : axis.segments()) {
    if (seg.asleep) {
      svg.out() << "<rect x=\"" << Number(seg.x0) << "\" y=\"" << Number(top) << "\" width=\""
                << Number(seg.x1 - seg.x0) << "\" height=\"" << Number(bottom - 30 - top)
                << "\" class=\"band\"/>\n";
      svg.Text((seg.x0 + seg.x1) / 2, top - 6, "asleep", "small", "middle");
      // Tick labels within 35 pixels right of a sleep band are suppressed, because a label needs
      // 70 pixels past lastLabel.
      lastLabel = seg.x1 - 35;
      continue;
    }
    // The first tick at or after the segment's start. The small tolerance keeps a start that lies
    // exactly on a tick from being pushed to the next one by rounding.
    const double firstMs = std::ceil(double(seg.startPs) / 1e9 / tick - 1e-9) * tick;
    // Allows 1 ps of rounding at the end. Every tick gets a grid line, but a label only if it is
    // 70 or more pixels from the last one.
    for (double ms = firstMs; ms * 1e9 <= double(seg.endPs) + 1; ms += tick) {
      const uint64_t ps = uint64_t(ms * 1e9 + 0.5);
      const double x = svg.X(ps);
      svg.Line(x, top, x, bottom - 30, "grid");
      if (x - lastLabel < 70) continue;
      svg.Text(x, top - 6, ReadableTime(ps), "small", "middle");
      lastLabel = x;
    }
  }
}

// One row per step: a bar from its start to its end, both written beside it.
void StepsLane(Svg& svg, const CourseRecord& t, double top) {
  svg.Text(10, top - 4, "course steps", "section");
  for (size_t i = 0; i < t.steps.size(); ++i) {
    const StepRecord& s = t.steps[i];
    const double y = top + kRow * double(i);
    svg.Text(18, y + 15, s.name, "");
    svg.Bar(s.startPs, s.endPs, y + 4, kRow - 8, StepKindName(s.kind),
            s.name + ": " + sim::FormatTime(s.startPs) + " to " + sim::FormatTime(s.endPs));
    // Counts only sleeps lying wholly inside the step; a sleep that straddles a step's start or
    // end adds nothing.
    uint64_t asleep = 0;
    for (const WaitSpan& sleep : t.sleeps) {
      if (sleep.startPs >= s.startPs && sleep.endPs <= s.endPs)
        asleep += sleep.endPs - sleep.startPs;
    }
    svg.BarLabel(s.startPs, s.endPs, y + 15,
                 sim::FormatTime(s.startPs) + " to " + sim::FormatTime(s.endPs) +
                     (asleep ? " (" + ReadableTime(asleep) + " of it asleep)" : ""));
  }
}

// A mark at the time of each time-out (a wait that ran out) and each failed call or status.
void FindingsLane(Svg& svg, const CourseRecord& t, double top) {
  const std::vector<const Finding*> findings = t.Findings();
  svg.Text(10, top - 4, "failures and time-outs", "section");
  // The count of marks, or "none".
  svg.Text(18, top + 15, findings.empty() ? "none" : std::to_string(findings.size()), "");
  for (const Finding* f : findings) {
    const double x = svg.X(f->ps);
    // A diamond 10 pixels wide and 16 tall, its top point at the finding's time.
    svg.out() << "<path d=\"M" << Number(x) << "," << Number(top + 3) << " l5,8 l-5,8 l-5,-8 z\" "
              << "class=\"" << (f->timeOut ? "timeout" : "failed") << "\"><title>"
              << sim::MarkupEscape(f->step + " (" + f->module + ") at " + sim::FormatTime(f->ps) +
                                   ": " + f->text)
              << "</title></path>\n";
  }
  // The legend row is drawn only when there are marks, though the layout always leaves room for
  // it.
  if (!findings.empty()) {
    const double y = top + kRow + 2;
    svg.Swatch(kLabelWidth, y, "timeout");
    svg.Text(kLabelWidth + 14, y + 9, "time-out", "small");
    svg.Swatch(kLabelWidth + 100, y, "failed");
    svg.Text(kLabelWidth + 114, y + 9, "failed call or status", "small");
  }
}

// A mark at the time of each warning: work skipped because an input said so.
void WarningsLane(Svg& svg, const CourseRecord& t, double top) {
  const std::vector<const Warning*> warnings = t.Warnings();
  svg.Text(10, top - 4, "warnings", "section");
  svg.Text(18, top + 15, warnings.empty() ? "none" : std::to_string(warnings.size()), "");
  for (const Warning* w : warnings) {
    const double x = svg.X(w->ps);
    // A triangle 10 pixels wide and 16 tall, pointing up and centred on the warning's time.
    svg.out() << "<path d=\"M" << Number(x - 5) << "," << Number(top + 19) << " l5,-16 l5,16 z\" "
              << "class=\"warning\"><title>"
              << sim::MarkupEscape(w->step + " (" + w->module + ") at " + sim::FormatTime(w->ps) +
                                   ": " + w->text)
              << "</title></path>\n";
  }
}

void WaitsLane(Svg& svg, const CourseRecord& t, double top) {
  svg.Text(10, top - 4, "waits (stall service, busy-wait loop)", "section");
  svg.Text(18, top + 15, t.waits.empty() ? "waits: none" : "waits", "");
  for (const WaitSpan& w : t.waits) {
    // Colour shows whether the wait used the stall service or a busy-wait loop.
    svg.Bar(w.startPs, w.endPs, top + 3, kRow - 6, w.busyWait ? "busy" : "stall",
            w.label + ": " + sim::FormatTime(w.startPs) + " to " + sim::FormatTime(w.endPs));
    const std::string text = ReadableTime(w.endPs - w.startPs);
    // The duration is written only if the bar is wider than about 6.5 pixels per character plus 8
    // pixels of padding.
    if (svg.X(w.endPs) - svg.X(w.startPs) > 6.5 * double(text.size()) + 8)
      svg.Text((svg.X(w.startPs) + svg.X(w.endPs)) / 2, top + 15, text, "small", "middle");
  }
  if (!t.waits.empty()) {
    // Short waits carry no text of their own: a legend says which colour is which.
    const double y = top + kRow + 2;
    svg.Swatch(kLabelWidth, y, "stall");
    svg.Text(kLabelWidth + 14, y + 9, "stall service", "small");
    svg.Swatch(kLabelWidth + 100, y, "busy");
    svg.Text(kLabelWidth + 114, y + 9, "busy-wait loop (no stall service)", "small");
  }
}

void SleepsLane(Svg& svg, const CourseRecord& t, double top) {
  svg.Text(10, top - 4, "sleep", "section");
  svg.Text(18, top + 15, t.sleeps.empty() ? "asleep: never" : "asleep", "");
  for (const WaitSpan& s : t.sleeps) {
    svg.Bar(s.startPs, s.endPs, top + 3, kRow - 6, "sleep",
            s.label + ": " + sim::FormatTime(s.startPs) + " to " + sim::FormatTime(s.endPs));
    // Every sleep has the same width on the axis: its length is written on it.
    svg.Text((svg.X(s.startPs) + svg.X(s.endPs)) / 2, top + 15,
             s.label + " " + ReadableTime(s.endPs - s.startPs), "small", "middle");
  }
}

void PadsLane(Svg& svg, const CourseRecord& t, double top) {
  svg.Text(10, top - 4, "pad output levels (high up, low down)", "section");
  for (size_t i = 0; i < t.pads.size(); ++i) {
    const sim::VcdSignal& pad = t.pads[i];
    const double y = top + kRow * double(i);
    const double high = y + 4, low = y + kRow - 4;
    // A role is appended only when padRoles has an entry at the same index.
    std::string role = i < t.padRoles.size() ? " " + t.padRoles[i] : "";
    svg.Text(18, y + 15, pad.name + role, "");
    std::string points;
    uint8_t level = pad.initial ? 1 : 0;
    auto point = [&](double x, uint8_t l) {
      points += Number(x) + "," + Number(l ? high : low) + " ";
    };
    point(kLabelWidth, level);
    std::string tip;
    for (const auto& [ps, l] : pad.changes) {
      const uint8_t next = l ? 1 : 0;
      // A change to the level already held is skipped, so it adds no edge and no tooltip entry.
      if (next == level) continue;
      // Two points at the same x draw a vertical edge from the old level to the new.
      point(svg.X(ps), level);
      point(svg.X(ps), next);
      tip += std::string(next ? "high" : "low") + " at " + sim::FormatTime(ps) + "; ";
      level = next;
    }
    // The last level runs on to the plot's right edge.
    point(kLabelWidth + kPlotWidth, level);
    svg.out() << "<polyline points=\"" << points << "\" class=\"level\"><title>"
              << sim::MarkupEscape(pad.name + ": " + (tip.empty() ? "no change" : tip))
              << "</title></polyline>\n";
  }
}

}  // namespace

void WriteTimelineSvg(std::ostream& out, const CourseRecord& t) {
  const double top = 70;
  const double stepsTop = top + 20;
  // Each one-row lane takes kRow plus a 30-pixel gap; the steps and pads lanes grow by one row per
  // entry. With 3 steps and 2 pads, the lanes start at 90, 186, 238, 290, 342 and 394, and the
  // picture is 478 high.
  const double findingsTop = stepsTop + kRow * double(t.steps.size()) + 30;
  const double warningsTop = findingsTop + kRow + 30;
  const double waitsTop = warningsTop + kRow + 30;
  const double sleepTop = waitsTop + kRow + 30;
  const double padsTop = sleepTop + kRow + 30;
  const double bottom = padsTop + kRow * double(t.pads.size()) + 40;

  // The style block defines the classes the lanes' elements name, including one per step kind.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(kWidth) << "\" height=\""
      << Number(bottom) << "\" viewBox=\"0 0 " << Number(kWidth) << " " << Number(bottom)
      << "\" font-family=\"sans-serif\">\n"
      << "<style>\n"
         "text { font-size: 13px; fill: #222; }\n"
         "text.small { font-size: 11px; fill: #444; }\n"
         "text.title { font-size: 16px; font-weight: bold; }\n"
         "text.section { font-size: 13px; font-weight: bold; }\n"
         "line.grid { stroke: #ddd; stroke-width: 1; }\n"
         "rect.band { fill: #f1efed; }\n"
         "line.axis { stroke: #888; stroke-width: 1; }\n"
         "rect.pei { fill: #4c78a8; } rect.dxe { fill: #59a14f; } rect.smm { fill: #b07aa1; }\n"
         "rect.resume { fill: #f28e2b; } rect.stall { fill: #76b7b2; }\n"
         "rect.busy { fill: #e15759; } rect.sleep { fill: #bab0ac; }\n"
         "rect.stall, rect.busy, rect.sleep { stroke: white; stroke-width: 1; }\n"
         ".timeout { fill: #d62728; } .failed { fill: #ff9da7; stroke: #d62728; }\n"
         ".warning { fill: #f1a340; stroke: #8a4500; }\n"
         "polyline.level { fill: none; stroke: #222; stroke-width: 1.5; }\n"
         "</style>\n"
      << "<rect x=\"0\" y=\"0\" width=\"" << Number(kWidth) << "\" height=\"" << Number(bottom)
      << "\" fill=\"white\"/>\n";

  // Built once for the whole picture; Svg keeps only a reference to it.
  Axis axis(t);
  Svg svg(out, axis);
  svg.Text(10, 24, "boardsim: the course on simulated time, 0 to " + ReadableTime(t.endPs),
           "title");
  svg.Text(10, 44,
           "Sleeps are drawn shortened (grey bands); bars too short to see are drawn 2 pixels "
           "wide; hover over a bar, a mark or a level line for its exact times.",
           "small");
  // Drawn first because SVG paints in document order, which puts the grid and sleep bands beneath
  // the bars and marks.
  AxisLane(svg, axis, t, top, bottom);
  StepsLane(svg, t, stepsTop);
  FindingsLane(svg, t, findingsTop);
  WarningsLane(svg, t, warningsTop);
  WaitsLane(svg, t, waitsTop);
  SleepsLane(svg, t, sleepTop);
  PadsLane(svg, t, padsTop);
  svg.Text(kLabelWidth, bottom - 12,
           "Simulated time: the PM timer, stall services, busy-wait loops and sleep move it.",
           "small");
  out << "</svg>\n";
}

}  // namespace boardsim
