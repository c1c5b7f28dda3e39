// boardsim: runs the board firmware modules on the simulated board through one boot, sleep and
// resume, prints what they did and writes the access trace and the other artefacts to files.
#include <iostream>
#include <string>

#include "tools/boardsim/course.h"
#include "tools/boardsim/scenario.h"

namespace {

void Usage(std::ostream& out) {
  out << "usage: boardsim [--scenario FILE] [--images] [--out DIR] [--trace-filter TERMS]\n"
         "                [--print-default-scenario]\n"
         "  --scenario FILE            run the scenario in FILE (JSON); default: the built-in\n"
         "                             healthy board going through the whole course\n"
         "  --images                   run the shipped images in the CPU emulator instead of the\n"
         "                             host build (also the scenario's images.enabled)\n"
         "  --out DIR                  where the trace and the other files go (default: out)\n"
         "  --print-default-scenario   print the built-in scenario as JSON and exit\n"
         "  --trace-filter TERMS       what trace.txt and trace.jsonl keep: comma-separated\n"
         "                             no-pm-timer, device=NAME, no-device=NAME, step=NAME,\n"
         "                             module=NAME, kind=KIND\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenarioPath;
  std::string outDir = "out";
  bool images = false;
  sim::TraceFilter traceFilter;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--scenario" || arg == "--out") && i + 1 < argc) {
      (arg == "--scenario" ? scenarioPath : outDir) = argv[++i];
    } else if (arg == "--trace-filter" && i + 1 < argc) {
      try {
        traceFilter = sim::ParseTraceFilter(argv[++i], boardsim::StepNames());
      } catch (const std::invalid_argument& error) {
        std::cerr << "boardsim: --trace-filter: " << error.what() << "\n";
        return 2;
      }
    } else if (arg == "--images") {
      images = true;
    } else if (arg == "--print-default-scenario") {
      std::cout << boardsim::DefaultScenarioJson();
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    } else {
      std::cerr << "boardsim: unknown argument '" << arg << "'\n";
      Usage(std::cerr);
      return 2;
    }
  }

  boardsim::Scenario scenario;
  try {
    if (scenarioPath.empty()) {
      scenario = boardsim::ParseScenario(boardsim::DefaultScenarioJson(), "built-in scenario");
    } else {
      scenario = boardsim::ParseScenario(boardsim::ReadScenarioFile(scenarioPath), scenarioPath);
    }
  } catch (const boardsim::ScenarioError& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return 1;
  }

  if (images) scenario.images.enabled = true;
  try {
    boardsim::CourseResult result = boardsim::RunCourse(scenario, std::cout, outDir, traceFilter);
    std::cout << "\nFiles written:\n";
    for (const auto& [what, path] : result.files) std::cout << "  " << what << ": " << path << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return 1;
  }
}
