// boardsim: runs the board firmware modules on the simulated board through one boot, sleep and
// resume, prints what they did and writes the access trace and the other artefacts to files.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "build_identity.h"
#include "sim/course/course.h"
#include "sim/course/expect.h"
#include "sim/course/scenario.h"
#include "sim/course/summary_json.h"
#include "sim/trace.h"
#include "tools/boardsim/compare_main.h"

namespace {

// The values CLI11 fills from the command line. An empty string means that option was not given,
// and main tests each path option for emptiness before using it.
struct Options {
  std::string scenarioPath;
  std::string outDir = "out";
  bool images = false;
  bool quiet = false;
  bool printDefaultScenario = false;
  bool failOnFindings = false;
  bool failOnWarnings = false;
  bool noSourceLines = false;
  std::string executedPath;
  std::string traceFilter;
  std::string summaryJson;
  std::string expect;
  std::string writeExpect;
  bool strictExpect = false;
};

// Exit statuses: 0 the run went through (with the options below: and nothing was found), 1 an
// error (scenario, --out, the run), 2 a usage error (options), and:
constexpr int kExitFindings = 3;  // --fail-on-findings (or -warnings): failures or time-outs
constexpr int kExitWarnings = 5;  // --fail-on-warnings: no failure, but warnings
// A guard of the image runner ended the course before its end, whatever the options: what the
// images did after that point was never seen.
constexpr int kExitGuardStop = 4;
constexpr int kExitExpectedGone = 6;  // --strict-expect: an expected finding no longer shows

// A one-line display on standard error while a long run goes on: the step, simulated time and
// accesses so far. Shown only after about a second, only on a terminal, cleared at the end.
class Progress {
 public:
  // The display is on only when asked for and standard error is a terminal. When output goes to a
  // pipe or a file, no carriage-return or erase escapes end up in it.
  explicit Progress(bool enabled) : enabled_(enabled && ::isatty(STDERR_FILENO)) {}
  ~Progress() { Clear(); }

  void Step(const std::string& name) { step_ = name; }
  // Updates are throttled: nothing is shown during the first second after construction, then at
  // most once per 200 ms. For example, a tick at 0.5 s is dropped, one at 1.05 s is shown, and the
  // next is shown no earlier than 1.25 s.
  void Tick(const sim::Trace& trace, uint64_t ps) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200))
      return;
    last_ = now;
    // Carriage return then erase-to-end-of-line, with no newline, so each update overwrites the
    // previous one on the same line.
    std::cerr << "\r\033[K"
              << "boardsim: " << (step_.empty() ? "starting" : step_) << ", " << sim::FormatTime(ps)
              << " simulated, " << trace.AccessCount() << " accesses" << std::flush;
    shown_ = true;
  }
  // Writes only when a line is on screen, so a short run or one off a terminal leaves standard
  // error untouched. The destructor calls it too, so leaving through an exception still clears the
  // line.
  void Clear() {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  std::string step_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // This relies on declaration order: start_ is declared above last_, so it is already set when
  // last_ copies it.
  std::chrono::steady_clock::time_point last_ = start_;
};

// Paths are taken as given: a relative one is relative to the directory boardsim runs in.
void AddOptions(CLI::App& app, Options& options) {
  app.add_option("--scenario", options.scenarioPath,
                 "run the scenario in FILE (JSON), read over the built-in one; default: the "
                 "built-in healthy board going through the whole course")
      ->type_name("FILE");
  // capture_default_str makes --help show the default "out".
  app.add_option("--out", options.outDir,
                 "where the trace and the other files go; created when missing")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_flag("--images", options.images,
               "run the shipped images in the CPU emulator instead of the host build (also the "
               "scenario's images.enabled)");
  app.add_flag("-q,--quiet", options.quiet,
               "print only the summary at the end (statuses, failures and time-outs, files)");
  app.add_flag("--print-default-scenario", options.printDefaultScenario,
               "print the built-in scenario, every field with its value, and exit");
  app.add_flag("--fail-on-findings", options.failOnFindings,
               "exit with status 3 when the run has failures or time-outs (for scripts and CI)");
  app.add_flag("--fail-on-warnings", options.failOnWarnings,
               "as --fail-on-findings, and exit with status 5 when the run has no failure but "
               "warnings (a variable, device, PPI or protocol absent or short)");
  app.add_flag("--no-source-lines", options.noSourceLines,
               "leave out the firmware source line of each access (trace.txt, trace.jsonl, "
               "report.html): no stack walk per record, no symbolizer run");
  app.add_option("--executed", options.executedPath,
                 "with --images: write the code each image ran to FILE (JSON: per module, the "
                 "RVA and size of every block of instructions), for ./board coverage")
      ->type_name("FILE");
  app.add_option("--trace-filter", options.traceFilter,
                 "what trace.txt and trace.jsonl keep (the summary sees everything): "
                 "comma-separated no-pm-timer, device=NAME, no-device=NAME, step=NAME, "
                 "module=NAME, kind=KIND; terms of one key mean any of them, different keys all")
      ->type_name("TERMS");
  app.add_option("--summary-json", options.summaryJson,
                 "also write the summary as JSON to FILE (summary.json in --out has the same)")
      ->type_name("FILE");
  app.add_option("--expect", options.expect,
                 "a baseline of the failures and warnings known to show (--write-expect writes "
                 "one): --fail-on-findings and --fail-on-warnings count only the others")
      ->type_name("FILE");
  app.add_option("--write-expect", options.writeExpect,
                 "write this run's failures and warnings to FILE, as --expect reads them")
      ->type_name("FILE");
  app.add_flag("--strict-expect", options.strictExpect,
               "with --expect: exit with status 6 when an expected failure or warning no "
               "longer shows");
}

// The file's text; throws std::runtime_error naming it.
std::string ReadText(const std::string& path) {
  // The check on file catches a failed open. Reading through rdbuf leaves file's own flags as they
  // were, so an existing empty file yields an empty string rather than an error.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) throw std::runtime_error("cannot read " + path);
  return text.str();
}

// Truncates an existing file. The stream state is checked once, after the whole text is written.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path);
}

// The build that runs: its commit, and the SHA-256 of each shipped file as the build listed them
// in SHA256SUMS (none where this tree builds no images).
std::vector<std::pair<std::string, std::string>> BuildIdentity() {
  // Name and value pairs. BOARD_COMMIT and BOARD_COMMIT_DIRTY come from build_identity.h at build
  // time.
  std::vector<std::pair<std::string, std::string>> identity = {
      {"commit", BOARD_COMMIT}, {"tracked files changed since the commit", BOARD_COMMIT_DIRTY}};
#ifdef BOARD_SHIPPED_SUMS
  std::ifstream sums(BOARD_SHIPPED_SUMS);
  // An unreadable list is recorded as an entry instead of throwing. The getline loop then reads
  // nothing, so the run still goes on.
  if (!sums) identity.emplace_back("SHA256SUMS", std::string(BOARD_SHIPPED_SUMS) + " unreadable");
  for (std::string line; std::getline(sums, line);) {
    std::istringstream fields(line);
    std::string hash, name;
    // Each line is split on whitespace into hash then name, and lines with fewer than two fields
    // are skipped. For example, "abc123  fw.bin" becomes ("SHA-256 fw.bin", "abc123").
    if (fields >> hash >> name) identity.emplace_back("SHA-256 " + name, hash);
  }
#endif
  return identity;
}

// A flag takes no value: "--fail-on-findings=no" would otherwise turn the check off quietly.
void RefuseFlagValues(const CLI::App& app, int argc, char** argv) {
  // Runs before parse and looks only at long "--name=value" forms. It stops at "--" because what
  // follows is not an option. For example, "--quiet=1" gives the name "quiet", which matches
  // -q,--quiet, a flag, so it throws.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) continue;
    const std::string name = arg.substr(2, eq - 2);
    for (const CLI::Option* option : app.get_options()) {
      // An option expecting at most zero values is a flag. check_lname matches the name against
      // that option's long names.
      if (option->get_expected_max() == 0 && option->check_lname(name))
        throw CLI::ArgumentMismatch("--" + name + " is a flag and takes no value (given '" +
                                    arg.substr(eq + 1) + "')");
    }
  }
}

// Every option and flag at most once: with two values, which one counts is a guess.
void RefuseRepeats(const CLI::App& app) {
  // count() is the number of times the option was seen by parse, so this must run after app.parse.
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() > 1)
      throw CLI::ArgumentMismatch(option->get_name() + " given " + std::to_string(option->count()) +
                                  " times; give it once");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "compare" as the first argument hands over to a separate command. argv is shifted by one so it
  // sees "compare" in the program-name position.
  if (argc > 1 && std::string(argv[1]) == "compare")
    return boardsim::CompareMain(argc - 1, argv + 1);
  CLI::App app{
      "Runs the board firmware modules on a simulated board through one boot, sleep and resume, "
      "prints what they did to the hardware and writes the trace and the other files.",
      "boardsim"};
  app.set_version_flag("--version", std::string("boardsim ") + BOARDSIM_VERSION);
  // Every parse error message gets the "boardsim: " prefix and a pointer to --help.
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return std::string("boardsim: ") + error.what() + "\nRun with --help for more information.\n";
  });
  app.footer("boardsim compare A B: what differs between two runs (boardsim compare --help).");
  Options options;
  AddOptions(app, options);
  try {
    RefuseFlagValues(app, argc, argv);
    app.parse(argc, argv);
    RefuseRepeats(app);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help, version or error text and returns a code. --help and --version
    // give 0 and stay 0; every other parse error becomes usage status 2.
    const int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }

  // Parsed before anything runs, so a bad term fails as a usage error (2). Terms are checked
  // against the known step, module and device names. Without the option the default-constructed
  // filter is used.
  sim::TraceFilter traceFilter;
  try {
    if (!options.traceFilter.empty())
      traceFilter = sim::ParseTraceFilter(options.traceFilter, boardsim::RecordedStepNames(),
                                          boardsim::ModuleNames(), boardsim::DeviceNames());
  } catch (const std::invalid_argument& error) {
    std::cerr << "boardsim: --trace-filter: " << error.what()
              << "\nRun with --help for more information.\n";
    return 2;
  }
  // Placed after the option checks, so a bad --trace-filter fails even together with this flag.
  if (options.printDefaultScenario) {
    std::cout << boardsim::DefaultScenarioJson();
    return 0;
  }

  boardsim::Scenario scenario;
  try {
    if (options.scenarioPath.empty()) {
      // The built-in case parses the same JSON that --print-default-scenario prints. scenario.text
      // keeps the raw text in both branches.
      scenario = boardsim::ParseScenario(boardsim::DefaultScenarioJson(), "built-in scenario");
      scenario.text = boardsim::DefaultScenarioJson();
    } else {
      const std::string text = boardsim::ReadScenarioFile(options.scenarioPath);
      scenario = boardsim::ParseScenario(text, options.scenarioPath);
      scenario.text = text;
    }
  } catch (const boardsim::ScenarioError& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return 1;
  }

  try {
    // Prepared before the run, so an unusable --out fails at once instead of after a long
    // simulation.
    boardsim::PrepareOutDir(options.outDir);
  } catch (const std::exception& error) {
    std::cerr << "boardsim: --out: " << error.what() << "\n";
    return 1;
  }

  std::string expectText;
  try {
    if (!options.expect.empty()) {
      expectText = ReadText(options.expect);
      // Called with an empty record only to validate the file; the result is discarded and the
      // text is kept for the real check after the run.
      boardsim::CheckExpected({}, expectText, options.expect);  // refuse a bad file before the run
    }
  } catch (const std::exception& error) {
    std::cerr << "boardsim: --expect: " << error.what() << "\n";
    return 1;
  }

  // --images can only switch images on, never off. The --executed check comes after this so a
  // scenario's images.enabled also satisfies it.
  if (options.images) scenario.images.enabled = true;
  scenario.sources = !options.noSourceLines;
  if (!options.executedPath.empty() && !scenario.images.enabled) {
    std::cerr << "boardsim: --executed needs --images (or the scenario's images.enabled)\n";
    return 2;
  }
  scenario.recordExecuted = !options.executedPath.empty();
  try {
    Progress progress(!options.quiet);
    // Stays null until the course reports started; the progress callback does nothing until then.
    const sim::Trace* trace = nullptr;
    boardsim::CourseObserver observer;
    // RecordCourse calls these observers as the course goes. started prints the title and keeps
    // the trace pointer for the progress display.
    observer.started = [&](const boardsim::CourseRecord& r) {
      boardsim::PrintTitle(std::cout, r);
      std::cout << std::flush;
      trace = r.trace;
    };
    // The progress line is cleared first so the step text starts on a clean line. Flushing keeps
    // standard output in order with the progress writes to standard error.
    observer.stepDone = [&](const boardsim::CourseRecord&, const boardsim::StepRecord& s) {
      progress.Clear();
      if (!options.quiet) boardsim::PrintStep(std::cout, s);
      std::cout << std::flush;
    };
    observer.progress = [&] {
      if (trace == nullptr) return;
      progress.Step(trace->step());
      // Simulated time is the last record's lastPs, or 0 before any access is recorded.
      progress.Tick(*trace, trace->records().empty() ? 0 : trace->records().back().lastPs);
    };
    boardsim::CourseRecord record = boardsim::RecordCourse(scenario, observer);
    // The identity is attached after the run, so the summary and every file written below carry
    // it.
    record.identity = BuildIdentity();
    progress.Clear();
    boardsim::PrintSummary(std::cout, record);
    // The trace filter applies only to the files WriteFiles writes; the printed summary above saw
    // every record.
    const auto files = boardsim::WriteFiles(record, options.outDir, traceFilter);
    std::cout << "\nFiles written:\n";
    for (const auto& [what, path] : files) std::cout << "  " << what << ": " << path << "\n";
    // Writes {"modules": [ {"module": NAME, "blocks": [[rva, size], ...]}, ... ]}. For example,
    // one module with two blocks gives one object whose blocks hold two pairs.
    if (!options.executedPath.empty()) {
      std::ofstream executed(options.executedPath);
      executed << "{\"modules\": [";
      for (size_t i = 0; i < record.executed.size(); ++i) {
        executed << (i ? ",\n" : "\n") << " {\"module\": \"" << record.executed[i].first
                 << "\", \"blocks\": [";
        bool first = true;
        for (const auto& [rva, size] : record.executed[i].second) {
          executed << (first ? "" : ", ") << "[" << rva << ", " << size << "]";
          first = false;
        }
        executed << "]}";
      }
      executed << "\n]}\n";
      // Stream errors are sticky, so a failure in any of the writes above shows in this one check.
      if (!executed) throw std::runtime_error("cannot write " + options.executedPath);
    }
    if (!options.summaryJson.empty()) {
      std::ostringstream json;
      boardsim::WriteSummaryJson(json, record, traceFilter);
      WriteText(options.summaryJson, json.str());
      std::cout << "  summary (JSON): " << options.summaryJson << "\n";
    }
    if (!options.writeExpect.empty()) {
      WriteText(options.writeExpect, boardsim::ExpectJson(record));
      std::cout << "  baseline of the failures and warnings: " << options.writeExpect << "\n";
    }
    // Without --expect every failure and warning counts. With --expect only those missing from the
    // baseline count.
    size_t findings = record.Findings().size(), warnings = record.Warnings().size();
    bool expectedGone = false;
    if (!options.expect.empty()) {
      const auto check = boardsim::CheckExpected(record, expectText, options.expect);
      findings = check.unexpectedFindings.size();
      warnings = check.unexpectedWarnings.size();
      expectedGone = !check.gone.empty();
      std::cout << "\nAgainst the baseline " << options.expect << ": " << findings
                << " failures and time-outs and " << warnings << " warnings not in it\n";
      for (const boardsim::Finding* f : check.unexpectedFindings)
        std::cout << "  new failure in " << f->step << " (" << f->module << "): " << f->text
                  << "\n";
      for (const boardsim::Warning* w : check.unexpectedWarnings)
        std::cout << "  new warning in " << w->step << " (" << w->module << "): " << w->text
                  << "\n";
      for (const std::string& g : check.gone) std::cout << "  expected but not seen: " << g << "\n";
    }
    // The exit checks run in this order and the first match wins. A guard stop gives 4 whatever
    // the options. For example, --fail-on-warnings with 2 failures and 1 warning gives 3, not 5.
    if (!record.guard.empty()) return kExitGuardStop;
    // --fail-on-warnings implies the failure check as well.
    const bool failOnFindings = options.failOnFindings || options.failOnWarnings;
    if (failOnFindings && findings > 0) return kExitFindings;
    if (options.failOnWarnings && warnings > 0) return kExitWarnings;
    if (options.strictExpect && expectedGone) return kExitExpectedGone;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return 1;
  }
}
