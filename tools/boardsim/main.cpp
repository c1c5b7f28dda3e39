// boardsim: runs the board firmware modules on the simulated board through one boot, sleep and
// resume, prints what they did and writes the access trace and the other artefacts to files.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "tools/boardsim/course.h"
#include "tools/boardsim/scenario.h"

namespace {

struct Options {
  std::string scenarioPath;
  std::string outDir = "out";
  bool images = false;
  bool quiet = false;
  bool printDefaultScenario = false;
  std::string traceFilter;
};

// Paths are taken as given: a relative one is relative to the directory boardsim runs in.
void AddOptions(CLI::App& app, Options& options) {
  app.add_option("--scenario", options.scenarioPath,
                 "run the scenario in FILE (JSON), read over the built-in one; default: the "
                 "built-in healthy board going through the whole course")
      ->type_name("FILE");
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
  app.add_option("--trace-filter", options.traceFilter,
                 "what trace.txt and trace.jsonl keep (the summary sees everything): "
                 "comma-separated no-pm-timer, device=NAME, no-device=NAME, step=NAME, "
                 "module=NAME, kind=KIND; terms of one key mean any of them, different keys all")
      ->type_name("TERMS");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs the board firmware modules on a simulated board through one boot, sleep and resume, "
      "prints what they did to the hardware and writes the trace and the other files.",
      "boardsim"};
  app.set_version_flag("--version", std::string("boardsim ") + BOARDSIM_VERSION);
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return std::string("boardsim: ") + error.what() + "\nRun with --help for more information.\n";
  });
  Options options;
  AddOptions(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }

  sim::TraceFilter traceFilter;
  try {
    if (!options.traceFilter.empty())
      traceFilter = sim::ParseTraceFilter(options.traceFilter, boardsim::StepNames());
  } catch (const std::invalid_argument& error) {
    std::cerr << "boardsim: --trace-filter: " << error.what()
              << "\nRun with --help for more information.\n";
    return 2;
  }
  if (options.printDefaultScenario) {
    std::cout << boardsim::DefaultScenarioJson();
    return 0;
  }

  boardsim::Scenario scenario;
  try {
    if (options.scenarioPath.empty()) {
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
    boardsim::PrepareOutDir(options.outDir);
  } catch (const std::exception& error) {
    std::cerr << "boardsim: --out: " << error.what() << "\n";
    return 1;
  }

  if (options.images) scenario.images.enabled = true;
  try {
    boardsim::CourseResult result =
        boardsim::RunCourse(scenario, std::cout, options.outDir, options.quiet, traceFilter);
    std::cout << "\nFiles written:\n";
    for (const auto& [what, path] : result.files) std::cout << "  " << what << ": " << path << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return 1;
  }
}
