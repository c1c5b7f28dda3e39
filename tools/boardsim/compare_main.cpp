// boardsim compare: what a change did to the board. Compares two runs (directories boardsim
// wrote), or runs the same course on two sets of images first, or a checked-in run against the
// course as this build runs it now.
#include "tools/boardsim/compare_main.h"

#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/course/compare.h"
#include "sim/course/course.h"
#include "sim/course/scenario.h"
#include "sim/images/pei_images.h"

namespace boardsim {

namespace {

namespace fs = std::filesystem;

// Exit statuses: the two runs tell the same story, they differ, or an input is bad.
constexpr int kIdentical = 0;
// Status 1 is returned only when parsing and reading both succeeded and Compare found a
// difference; any input problem gives 2 instead.
constexpr int kDiffers = 1;
constexpr int kBadInput = 2;

// Every input problem RunCompare reports is thrown as this type, so CompareMain prints it with the
// command's prefix and returns 2. Other exception types are not caught there.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A directory of its own under the system's temporary directory, removed with everything in
// it when this goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it gets the string's own writable buffer
    // and the created name is then read back from pattern.
    std::string pattern = (fs::temp_directory_path() / "boardsim-compare-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw BadInput("cannot create a temporary directory in " +
                     fs::temp_directory_path().string());
    path_ = pattern;
  }
  // The error_code overload keeps removal failures from throwing, which matters when the object is
  // destroyed while a BadInput unwinds.
  ~TempDir() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  // A copy would remove the same directory a second time, so copying is disabled.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The images a path names: a folder holding Board.fv (and Board.fv.json and the .efi files
// beside it, as build/images does), or that Board.fv itself.
std::optional<sim::ImageFiles> ImagesAt(const std::string& path) {
  // The error_code overloads make an unreadable or missing path count as "not this kind" instead
  // of throwing, so the caller's message names the input.
  std::error_code error;
  fs::path dir;
  if (fs::is_directory(path, error) && fs::exists(fs::path(path) / "Board.fv", error))
    dir = path;
  else if (fs::is_regular_file(path, error) && fs::path(path).extension() == ".fv")
    dir = fs::path(path).parent_path();
  else
    return std::nullopt;
  // A bare "Board.fv" has an empty parent path. With "." the folder becomes the current directory,
  // the volume "Board.fv" and its description "Board.fv.json".
  if (dir.empty()) dir = ".";
  // A folder names its own Board.fv. A file is used as given, so a volume with another name ending
  // in .fv also works.
  const fs::path volume = fs::is_directory(path, error) ? dir / "Board.fv" : fs::path(path);
  return sim::ImageFiles{dir.string(), "", volume.string(), volume.string() + ".json"};
}

// An empty path selects the built-in scenario. The scenario's text is stored in the returned value
// so the written run carries exactly what was run. A parse or read error becomes BadInput and exit
// status 2.
Scenario LoadScenario(const std::string& path) {
  try {
    if (path.empty()) {
      Scenario scenario = ParseScenario(DefaultScenarioJson(), "built-in scenario");
      scenario.text = DefaultScenarioJson();
      return scenario;
    }
    const std::string text = ReadScenarioFile(path);
    Scenario scenario = ParseScenario(text, path);
    scenario.text = text;
    return scenario;
  } catch (const ScenarioError& error) {
    throw BadInput(error.what());
  }
}

// Runs the course into dir, on the given images (or the host build, or this build's images).
void MakeRun(Scenario scenario, const std::optional<sim::ImageFiles>& images, bool onImages,
             const fs::path& dir, const std::string& what) {
  // Passing an image set, or --images, turns image runs on whatever the scenario file says.
  // Otherwise the scenario's own setting decides.
  if (images || onImages) scenario.images.enabled = true;
  // The image override is process-wide. It is put back to none on both the failing and the
  // succeeding path, so later runs that ask for the default images get this build's again.
  sim::ImageFiles::UseInstead(images);
  try {
    const CourseRecord record = RecordCourse(scenario);
    WriteFiles(record, dir.string(), {});
  } catch (const std::exception& error) {
    sim::ImageFiles::UseInstead(std::nullopt);
    // Any failure while running the course or writing its files, not only BadInput, ends with
    // status 2 and names the side that failed.
    throw BadInput("cannot run the course on " + what + ": " + error.what());
  }
  sim::ImageFiles::UseInstead(std::nullopt);
}

struct Options {
  std::vector<std::string> inputs;
  std::string against;
  std::string scenarioPath;
  bool images = false;
  bool json = false;
  bool timing = false;
  std::string html;
  std::string keep;
  std::string labelA, labelB;
};

int RunCompare(const Options& o) {
  // Exactly one form is allowed: --against with no inputs, or two inputs without it. For example,
  // --against with two inputs gives false == false and throws; one input without --against gives
  // true == true and throws.
  if (o.against.empty() == (o.inputs.size() != 2))
    throw BadInput(o.against.empty() ? "give two run directories, image folders or Board.fv files"
                                     : "--against DIR takes no other run");
  std::optional<TempDir> temp;
  fs::path made;  // where runs this command makes go
  // With --keep the directory exists before any run is made, so place() uses it and never creates
  // a temporary one.
  if (!o.keep.empty()) {
    made = o.keep;
    std::error_code error;
    fs::create_directories(made, error);
    if (error) throw BadInput("--keep: cannot create " + o.keep + ": " + error.message());
  }
  // Without --keep the temporary directory is created only when the first run is made, and both
  // sides share it as "a" and "b". It lives in temp until RunCompare returns, after ReadRun has
  // read it.
  auto place = [&](const char* name) {
    if (made.empty()) {
      temp.emplace();
      made = temp->path();
    }
    return made / name;
  };
  std::string dirA, dirB;
  // This records whether compare ran a course itself. --scenario and --images are rejected when
  // both sides are existing runs.
  bool makesRuns = !o.against.empty();
  if (!o.against.empty()) {
    dirA = o.against;
    const fs::path b = place("b");
    MakeRun(LoadScenario(o.scenarioPath), std::nullopt, o.images, b, "this build");
    dirB = b.string();
  } else {
    std::string* dirs[] = {&dirA, &dirB};
    const char* names[] = {"a", "b"};
    for (size_t i = 0; i < 2; ++i) {
      const std::string& input = o.inputs[i];
      std::error_code error;
      // A directory holding Board.fv is an image folder. Any other directory is taken as a
      // finished run and left for ReadRun to validate.
      if (fs::is_directory(input, error) && !fs::exists(fs::path(input) / "Board.fv", error)) {
        *dirs[i] = input;  // a run directory (ReadRun says what is wrong with it)
        continue;
      }
      const auto images = ImagesAt(input);
      if (!images) throw BadInput(input + ": no such run directory, image folder or Board.fv");
      makesRuns = true;
      const fs::path dir = place(names[i]);
      MakeRun(LoadScenario(o.scenarioPath), images, true, dir, input);
      *dirs[i] = dir.string();
    }
  }
  // This is checked only after both inputs are classified, because a single image input already
  // makes a run.
  if (!makesRuns && (!o.scenarioPath.empty() || o.images))
    throw BadInput(
        "--scenario and --images choose how compare runs a course; two run "
        "directories need neither");

  // One key table is passed to both reads, so the two runs are read against the same table.
  KeyTable keys;
  RunDir a, b;
  try {
    a = ReadRun(dirA, keys);
    b = ReadRun(dirB, keys);
  } catch (const RunReadError& error) {
    throw BadInput(error.what());
  }
  CompareOptions options;
  options.timing = o.timing;
  Comparison c = Compare(a, b, options);
  // Name what the user gave, not the temporary directories.
  if (!o.against.empty())
    c.pathB = "this build";
  else {
    // A side that was run into a made directory is reported by the path the user typed. A run
    // directory given directly already matches and is left alone.
    if (dirA != o.inputs[0]) c.pathA = o.inputs[0];
    if (dirB != o.inputs[1]) c.pathB = o.inputs[1];
  }
  // Labels are applied last, so they override both the typed paths and "this build".
  if (!o.labelA.empty()) c.pathA = o.labelA;
  if (!o.labelB.empty()) c.pathB = o.labelB;
  if (o.json)
    WriteCompareJson(std::cout, c);
  else
    WriteCompareText(std::cout, c);
  if (!o.html.empty()) {
    // The stream is tested again after writing, so both a failed open and a failed write end as
    // BadInput.
    std::ofstream file(o.html, std::ios::binary);
    if (file) WriteCompareHtml(file, c);
    if (!file) throw BadInput("--html: cannot write " + o.html);
  }
  // Differences give status 1. Input problems never reach here; they were thrown as BadInput.
  return c.Identical() ? kIdentical : kDiffers;
}

}  // namespace

int CompareMain(int argc, char** argv) {
  CLI::App app{
      "Tells what differs between two runs of the course, step by step: the accesses added, "
      "removed and changed (aligned by register, not by time), then the facts the runs left "
      "(details, core calls, statuses, HOBs, SMBIOS bytes, failures and warnings). Exit status 0: "
      "identical; 1: they differ; 2: bad input.",
      "boardsim compare"};
  // CLI11's own errors get the same prefix and help hint as the BadInput messages.
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return std::string("boardsim compare: ") + error.what() +
           "\nRun with --help for more information.\n";
  });
  Options o;
  // Zero positionals are accepted so --against can stand alone. The real count rule is enforced in
  // RunCompare.
  app.add_option("runs", o.inputs,
                 "A and B: run directories (boardsim --out DIR), or image folders or Board.fv "
                 "files (the course is run on each with those images)")
      ->expected(0, 2);
  app.add_option("--against", o.against,
                 "compare the run in DIR (a checked-in one) with the course as this build runs it")
      ->type_name("DIR");
  app.add_option("--scenario", o.scenarioPath, "the scenario of the runs compare makes")
      ->type_name("FILE");
  app.add_flag("--images", o.images, "with --against: run this build's images");
  app.add_flag("--json", o.json, "print the comparison as JSON instead of text");
  app.add_option("--html", o.html,
                 "also write the comparison as a page, the two sides beside "
                 "each other")
      ->type_name("FILE");
  app.add_flag("--timing", o.timing,
               "compare times too: step starts and ends, PM-timer values, the images' costs");
  app.add_option("--keep", o.keep, "keep the runs compare makes in DIR/a and DIR/b")
      ->type_name("DIR");
  app.add_option("--label-a", o.labelA, "what to call A in the output (default: its path)")
      ->type_name("TEXT");
  app.add_option("--label-b", o.labelB, "what to call B")->type_name("TEXT");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help text or the parse error. Its 0 for --help is kept, and every other
    // code becomes 2.
    const int code = app.exit(error);
    return code == 0 ? 0 : kBadInput;
  }
  // Only BadInput is turned into status 2. Other exceptions propagate out of CompareMain.
  try {
    return RunCompare(o);
  } catch (const BadInput& error) {
    std::cerr << "boardsim compare: " << error.what() << "\n";
    return kBadInput;
  }
}

}  // namespace boardsim
