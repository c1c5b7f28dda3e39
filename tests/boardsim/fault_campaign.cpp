// The fault campaign: the default course once healthy, once for every single fault and once for
// every pair of them, on the host build and on the images, with the fault matrix's checks (each
// module's status, no write a fault forbids, no guard stopping the images, nothing thrown).
//
//   fault_campaign [--shard K/N] [--part P/M] [--builds host,images] --results FILE
//       runs every Nth course starting with the Kth (of those, every Mth from the Pth: one
//       process's part of the shard) and writes what each gave to FILE (JSON);
//   fault_campaign --merge [--shard K/N] --matrix FILE.md RESULTS...
//       writes the Markdown matrix of the courses in RESULTS, a summary line per build (naming
//       the shard they are); exits 1 when a course failed.
// ./board faults runs a shard (all by default) in two parts, one per core, and merges it.
#include <stdint.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/boardsim/faults.h"

namespace boardsim::faults {
namespace {

constexpr size_t kListed = 12;  // differing accesses kept per course, as the matrix shows them

struct Course {
  bool images;
  std::string name;
  std::string patch;
  std::map<std::string, uint64_t> status;
  std::vector<Rule> rules;
  size_t index;  // within its build
};

std::string BuildName(bool images) { return images ? "images" : "host"; }

// The courses of one build in a fixed order: healthy, the singles, the pairs (first fault in
// list order). Pairs whose faults set the same scenario field are counted, not run.
std::vector<Course> Courses(bool images, size_t* skipped) {
  const std::vector<Fault> faults = SingleFaults();
  std::vector<Course> courses = {{images, "(healthy)", "{}", {}, {}, 0}};
  for (const Fault& f : faults) courses.push_back({images, f.name, f.patch, f.status, f.rules, 0});
  *skipped = 0;
  for (size_t i = 0; i < faults.size(); ++i) {
    for (size_t j = i + 1; j < faults.size(); ++j) {
      std::optional<Fault> pair = Pair(faults[i], faults[j]);
      if (!pair) {
        ++*skipped;
        continue;
      }
      courses.push_back({images, pair->name, pair->patch, pair->status, pair->rules, 0});
    }
  }
  for (size_t i = 0; i < courses.size(); ++i) courses[i].index = i;
  return courses;
}

std::vector<bool> ParseBuilds(const std::string& text) {
  std::vector<bool> builds;
  std::stringstream in(text);
  std::string b;
  while (std::getline(in, b, ',')) {
    if (b != "host" && b != "images") throw std::runtime_error("unknown build '" + b + "'");
    builds.push_back(b == "images");
  }
  return builds;
}

nlohmann::json Limited(const std::vector<std::string>& v) {
  return std::vector<std::string>(v.begin(), v.begin() + std::min(v.size(), kListed));
}

// K/N as given: shard K of N.
struct Share {
  size_t k = 1, n = 1;
  std::string Text() const { return std::to_string(k) + "/" + std::to_string(n); }
};

Share ParseShare(const std::string& option, const std::string& text) {
  Share share;
  char end = 0;
  if (std::sscanf(text.c_str(), "%zu/%zu%c", &share.k, &share.n, &end) != 2 || share.n == 0 ||
      share.k == 0 || share.k > share.n)
    throw std::runtime_error(option + " takes K/N with 1 <= K <= N, not '" + text + "'");
  return share;
}

int Run(Share shard, Share part, const std::vector<bool>& builds, const std::string& file) {
  const std::string outDir = file + ".out";
  nlohmann::json results = nlohmann::json::array();
  size_t global = 0, inShard = 0, failed = 0, ran = 0;
  for (bool images : builds) {
    size_t skipped = 0;
    const std::vector<Course> courses = Courses(images, &skipped);
    std::vector<std::string> healthy;
    bool haveHealthy = false;
    for (const Course& c : courses) {
      if (global++ % shard.n != shard.k - 1) continue;
      if (inShard++ % part.n != part.k - 1) continue;
      if (!haveHealthy) {
        healthy = Flatten(RunScenario("{}", outDir, images));
        haveHealthy = true;
      }
      const auto start = std::chrono::steady_clock::now();
      MatrixRow row;
      try {
        const CourseResult result = RunScenario(c.patch, outDir, images);
        row = Row(c.name, result, healthy, Problems(c.name, result, c.status, c.rules));
      } catch (const std::exception& error) {
        row.name = c.name;
        row.problems.push_back(c.name + ": the course threw: " + error.what());
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ++ran;
      if (!row.problems.empty()) {
        ++failed;
        for (const std::string& p : row.problems)
          std::cerr << "fault campaign (" << BuildName(images) << "): " << p << "\n";
      }
      results.push_back({{"build", BuildName(images)},
                         {"index", c.index},
                         {"name", row.name},
                         {"statuses", row.statuses},
                         {"added", Limited(row.added)},
                         {"added_count", row.added.size()},
                         {"removed", Limited(row.removed)},
                         {"removed_count", row.removed.size()},
                         {"problems", row.problems},
                         {"seconds", seconds}});
    }
  }
  std::ofstream(file) << results.dump() << "\n";
  std::cout << "fault campaign shard " << shard.Text()
            << (part.n > 1 ? ", part " + part.Text() : std::string()) << ": " << ran - failed
            << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}

int Merge(Share shard, const std::string& matrix, const std::vector<std::string>& files) {
  std::map<std::string, std::map<size_t, nlohmann::json>> byBuild;
  for (const std::string& f : files) {
    std::ifstream in(f);
    if (!in) throw std::runtime_error("cannot read " + f);
    for (const nlohmann::json& c : nlohmann::json::parse(in))
      byBuild[c.at("build")][c.at("index")] = c;
  }
  std::ostringstream tables;
  std::vector<std::string> summary;
  bool ok = true;
  for (bool images : {false, true}) {
    const std::string build = BuildName(images);
    if (!byBuild.count(build)) continue;
    size_t skipped = 0;
    const size_t total = Courses(images, &skipped).size();
    const size_t singles = SingleFaults().size();
    size_t failed = 0, single = 0, pair = 0;
    double seconds = 0;
    std::vector<MatrixRow> rows;
    for (const auto& [index, c] : byBuild[build]) {
      MatrixRow row{c.at("name"), c.at("statuses"), c.at("added"), c.at("removed"),
                    c.at("problems")};
      row.added.resize(c.at("added_count"));
      row.removed.resize(c.at("removed_count"));
      failed += row.problems.empty() ? 0 : 1;
      seconds += c.at("seconds").get<double>();
      if (index >= 1 && index <= singles) ++single;
      if (index > singles) ++pair;
      rows.push_back(std::move(row));
    }
    ok = ok && failed == 0;
    std::ostringstream line;
    line << build << " build: " << single << " single and " << pair << " pair courses (" << skipped
         << " pairs set one field twice or dispatch a module both ways, and are not run), "
         << rows.size() - failed << " passed, " << failed << " failed; " << int(seconds + 0.5)
         << " s of course time";
    if (rows.size() != total)
      line << " (" << (shard.n > 1 ? "shard " + shard.Text() : std::string("a shard")) << ": "
           << rows.size() << " of the build's " << total << " courses)";
    summary.push_back(line.str());
    tables << "\n## " << (images ? "The images" : "The host build") << "\n\n";
    WriteRows(tables, rows);
  }
  std::ofstream md(matrix);
  md << "# Fault campaign\n\n"
     << "Written by fault_campaign (./board faults): the default scenario's whole course once "
        "healthy, once for each single fault and once for each pair of faults, on each build. "
        "Status: what each module's entry returned. Accesses: how many register accesses the "
        "run has that the healthy one has not (+) and the other way round (-), counted over the "
        "whole course regardless of order and time, the PM timer's reads left out.\n\n";
  for (const std::string& s : summary) md << "- " << s << "\n";
  md << tables.str();
  for (const std::string& s : summary) std::cout << "fault campaign: " << s << "\n";
  std::cout << "fault campaign: matrix written to " << matrix << "\n";
  return ok ? 0 : 1;
}

int Main(int argc, char** argv) {
  Share shard, part;
  std::vector<bool> builds = {false, true};
  std::string results, matrix;
  bool merge = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--shard") {
      shard = ParseShare(a, value());
    } else if (a == "--part") {
      part = ParseShare(a, value());
    } else if (a == "--builds") {
      builds = ParseBuilds(value());
    } else if (a == "--results") {
      results = value();
    } else if (a == "--merge") {
      merge = true;
    } else if (a == "--matrix") {
      matrix = value();
    } else if (merge && a.rfind("--", 0) != 0) {
      files.push_back(a);
    } else {
      throw std::runtime_error("unknown argument '" + a + "'");
    }
  }
  if (merge) {
    if (matrix.empty() || files.empty())
      throw std::runtime_error("--merge needs --matrix FILE and result files");
    return Merge(shard, matrix, files);
  }
  if (results.empty()) throw std::runtime_error("--results FILE is needed");
  return Run(shard, part, builds, results);
}

}  // namespace
}  // namespace boardsim::faults

int main(int argc, char** argv) {
  try {
    return boardsim::faults::Main(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "fault_campaign: " << error.what() << "\n";
    return 2;
  }
}
