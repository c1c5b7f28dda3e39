/*
 * Turns code addresses into source lines by running llvm-symbolizer as a child process and parsing
 * its LLVM-style output, then picks from each call chain the module frame and the library frame.
 * SourceSites keeps each distinct (object, chain, exact) call chain once under a small id. Nothing
 * is looked up until a location is asked for; Resolve then takes every unresolved site at once,
 * with one symbolizer run per object file, all started before any is read. CaptureHostSite feeds
 * it the running program's return addresses, paired with the executable and its load bias, and
 * helpers reduce paths and mangled or demangled names to short forms.
 */
#include "sim/source_lines.h"

#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace sim {

namespace {

// A child whose standard output is read through a pipe.
struct Child {
  pid_t pid = 0;
  int out = -1;
  std::string name;
};

// Spawns args through PATH, with its standard output on a pipe and stdin and stderr on /dev/null.
// The argv pointers point into the by-value args, which outlive the spawn. Throws when no pipe can
// be made or the spawn fails; in that case no fd is left open.
Child Start(std::vector<std::string> args) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("symbolizer: no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  child.name = args[0];
  int err = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end must be closed so that the read in Finish sees end of file once the
  // child exits; if it stayed open, Finish would block forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (err != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot run " + args[0]);
  }
  child.out = pipeFds[0];
  return child;
}

// Reads all of the output before waiting, so the child can never stall on a full pipe. A read
// error ends the loop with what was read so far. Any exit other than a normal status 0 throws, and
// the output is then discarded.
std::string Finish(Child& child) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    out.append(buffer, size_t(n));
  }
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(child.name + " failed");
  return out;
}

// Found once per process: each name, in order, is tried in each PATH directory. PATH "/a:/b" tries
// /a/llvm-symbolizer-14, /b/llvm-symbolizer-14, then /a/llvm-symbolizer. The `at <= size` bound
// also tries a trailing empty component. When nothing is executable, the plain name is still
// returned, so the later spawn fails with "cannot run".
const char* SymbolizerTool() {
  static const char* tool = [] {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin";
    for (const char* name : {"llvm-symbolizer-14", "llvm-symbolizer"}) {
      for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        if (::access((dirs.substr(at, end - at) + "/" + name).c_str(), X_OK) == 0) return name;
        at = end + 1;
      }
    }
    return "llvm-symbolizer";
  }();
  return tool;
}

}  // namespace

namespace {

// Every address is its own hex argument, so the output blocks come back in argument order, one per
// address. The 24-byte buffer holds "0x", 16 digits and the terminator.
std::vector<std::string> SymbolizerArgs(const std::string& object,
                                        const std::vector<uint64_t>& addresses) {
  std::vector<std::string> args = {SymbolizerTool(), "--obj=" + object, "--inlining", "--demangle",
                                   "--output-style=LLVM"};
  char hex[24];
  for (uint64_t a : addresses) {
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(a));
    args.push_back(hex);
  }
  return args;
}

// Per address: a function line and a "file:line:column" line per frame, innermost first, then
// an empty line.
std::vector<std::vector<SourceFrame>> ParseFrames(const std::string& out, size_t count) {
  // A two-state parser: the first non-empty line of a pair is the function and the second is its
  // location, and each empty line moves on to the next address. Blocks missing from the output
  // leave empty vectors, and output past `count` is ignored.
  std::vector<std::vector<SourceFrame>> result(count);
  size_t index = 0, at = 0;
  std::string function;
  bool haveFunction = false;
  while (at < out.size() && index < count) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      ++index;
      haveFunction = false;
      continue;
    }
    if (!haveFunction) {
      function = line;
      haveFunction = true;
      continue;
    }
    haveFunction = false;
    // file:line:column, the file possibly holding colons of its own.
    const size_t c2 = line.rfind(':');
    const size_t c1 =
        c2 == std::string::npos || c2 == 0 ? std::string::npos : line.rfind(':', c2 - 1);
    if (c1 == std::string::npos) continue;
    const std::string file = line.substr(0, c1);
    const uint32_t number = uint32_t(std::strtoul(line.c_str() + c1 + 1, nullptr, 10));
    // Line 0: an instruction the compiler made serve several lines of the function.
    if (file == "??" || number == 0) continue;
    result[index].push_back(SourceFrame{TreeRelativePath(file), number,
                                        function == "??" ? "" : BareFunctionName(function)});
  }
  return result;
}

}  // namespace

std::string SourceFrame::Text() const {
  if (!Known()) return "";
  return file + ":" + std::to_string(line) + (function.empty() ? "" : " in " + function);
}

// Leading "./" prefixes are stripped one by one. Otherwise the last "/firmware/" decides, so
// "/x/firmware/y/firmware/z.cpp" gives "firmware/z.cpp". A path with no firmware/ part comes back
// unchanged.
std::string TreeRelativePath(const std::string& file) {
  std::string f = file;
  while (f.rfind("./", 0) == 0) f.erase(0, 2);
  if (f.rfind("firmware/", 0) == 0) return f;
  size_t at = f.rfind("/firmware/");
  return at == std::string::npos ? f : f.substr(at + 1);
}

std::string BareFunctionName(const std::string& name) {
  // A Microsoft-mangled name (the images' debug files): "?Name@scope@@..." or a template's
  // "??$Name@...".
  if (name.rfind("??$", 0) == 0) return name.substr(3, name.find('@') - 3);
  if (name.rfind("??", 0) == 0) return name;
  if (name.rfind('?', 0) == 0) return name.substr(1, name.find('@') - 1);
  // Template arguments and parameters go first (they may hold "::" of their own), then every
  // enclosing namespace or class.
  std::string flat;
  // depth counts the open '<' of template arguments, which are left out. The scan stops at the
  // parameter list's '(' but keeps "(anonymous namespace)". Example: "fw::pei::(anonymous
  // namespace)::SbiWaitIdle(unsigned int, unsigned short&)" flattens to "fw::pei::(anonymous
  // namespace)::SbiWaitIdle", and the last "::" leaves "SbiWaitIdle".
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '(' && depth == 0 && name.compare(i, 21, "(anonymous namespace)") != 0) break;
    if (c == '<' && name.compare(i, 10, "<lambda()>") != 0) {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      flat += c;
    }
  }
  size_t colon = flat.rfind("::");
  std::string bare = colon == std::string::npos ? flat : flat.substr(colon + 2);
  while (!bare.empty() && bare.back() == ' ') bare.pop_back();
  // A template function's name is shown after its return type.
  size_t space = bare.rfind(' ');
  // "void fw::Foo<int>(int)" flattens to "void fw::Foo", leaving "Foo" after the last "::". "void
  // Foo<T>()" leaves "void Foo", and the last space then cuts it to "Foo".
  return space == std::string::npos ? bare : bare.substr(space + 1);
}

// Frames outside firmware/ (simulator and standard library code) are passed over. Only the first
// qualifying library frame is kept, and the first module frame ends the search. When no module
// frame exists, firmware stays unknown even if a library frame was found.
SourceLocation PickLocation(const std::vector<SourceFrame>& frames) {
  SourceLocation location;
  for (const SourceFrame& f : frames) {
    if (f.file.rfind("firmware/", 0) != 0) continue;
    // The library and the helpers every module shares (address forms, definitions).
    if (f.file.rfind("firmware/chipset/", 0) == 0 || f.file.rfind("firmware/platform/", 0) == 0 ||
        f.file.rfind("firmware/uefi/", 0) == 0) {
      // platform_io_hw.cpp is skipped as the library frame but still passed over, so the search
      // goes on to the next frame.
      if (!location.library.Known() && f.file != "firmware/chipset/platform_io_hw.cpp")
        location.library = f;
      continue;
    }
    location.firmware = f;
    break;
  }
  return location;
}

// Linear search: the same path and bias always give the same index.
uint16_t SourceSites::AddObject(const std::string& path, int64_t bias) {
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (objects_[i].path == path && objects_[i].bias == bias) return uint16_t(i);
  }
  objects_.push_back({path, bias});
  return uint16_t(objects_.size() - 1);
}

uint32_t SourceSites::Intern(uint16_t object, const std::vector<uint64_t>& chain, bool exact) {
  if (chain.empty()) return 0;
  std::vector<uint64_t> key = chain;
  // The exact flag is appended to the key, so the same addresses taken as an instruction and as
  // return addresses are two different sites. Id 0 is the resolved, empty placeholder made at
  // construction, so real ids start at 1.
  key.push_back(exact);
  auto [it, added] = ids_.emplace(std::make_pair(object, std::move(key)), uint32_t(sites_.size()));
  if (added) {
    sites_.push_back(Site{object, chain, exact, false, {}});
    ++unresolved_;
  }
  return it->second;
}

// An unknown id falls back to the empty placeholder. The returned reference points into sites_ and
// stays valid only until Intern adds a site.
const SourceLocation& SourceSites::Location(uint32_t site) {
  if (site >= sites_.size()) site = 0;
  if (!sites_[site].resolved) Resolve();
  return sites_[site].location;
}

void SourceSites::Resolve() {
  // Every address of every unresolved site, per object, looked up in one run each.
  std::map<uint16_t, std::map<uint64_t, std::vector<SourceFrame>>> lookups;
  for (Site& s : sites_) {
    if (s.resolved) continue;
    for (size_t i = 0; i < s.chain.size(); ++i) {
      uint64_t a = s.chain[i] + uint64_t(objects_[s.object].bias);
      // Return addresses are looked up one byte back, inside the call instruction, rather than at
      // the line after the call. The nested std::map merges addresses shared by sites and sorts
      // them, and that order is also the order of the arguments and of ParseFrames' result.
      lookups[s.object][(i == 0 && s.exact) ? a : a - 1];
    }
  }
  // One symbolizer per object file, all started before any is read: each spends most of its
  // time loading, so they overlap.
  std::vector<std::pair<uint16_t, Child>> running;
  // A tool that cannot be started leaves that object's entries empty.
  for (auto& [object, frames] : lookups) {
    std::vector<uint64_t> addresses;
    for (const auto& entry : frames) addresses.push_back(entry.first);
    try {
      running.emplace_back(object, Start(SymbolizerArgs(objects_[object].path, addresses)));
    } catch (const std::exception&) {
      // No tool: these sites stay without a location.
    }
  }
  // symbolizerRan_ is set only by a run that exits with status 0. A failed run leaves its entries
  // empty.
  for (auto& [object, child] : running) {
    auto& frames = lookups[object];
    std::vector<std::vector<SourceFrame>> found;
    try {
      found = ParseFrames(Finish(child), frames.size());
      symbolizerRan_ = true;
    } catch (const std::exception&) {
      continue;
    }
    size_t i = 0;
    // Map iteration order matches the sorted addresses passed, so found[i] belongs to the i-th
    // entry.
    for (auto& entry : frames) entry.second = std::move(found[i++]);
  }
  // A site's frames are concatenated in chain order, innermost first, as PickLocation expects.
  // Sites whose look-up failed are still marked resolved and are never retried.
  for (Site& s : sites_) {
    if (s.resolved) continue;
    std::vector<SourceFrame> all;
    for (size_t i = 0; i < s.chain.size(); ++i) {
      uint64_t a = s.chain[i] + uint64_t(objects_[s.object].bias);
      const auto& frames = lookups[s.object][(i == 0 && s.exact) ? a : a - 1];
      all.insert(all.end(), frames.begin(), frames.end());
    }
    s.location = PickLocation(all);
    s.resolved = true;
  }
  unresolved_ = 0;
}

// Unlike Resolve, failures throw to the caller. An empty list returns at once, without running the
// tool.
std::vector<std::vector<SourceFrame>> Symbolize(const std::string& object,
                                                const std::vector<uint64_t>& addresses) {
  if (addresses.empty()) return {};
  Child child = Start(SymbolizerArgs(object, addresses));
  return ParseFrames(Finish(child), addresses.size());
}

namespace {

// Stacks deeper than 24 frames are cut to their innermost 24.
struct Unwound {
  uint64_t pcs[24];
  int count = 0;
};

// Stopping with _URC_END_OF_STACK once the array is full ends the walk early.
_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* context, void* arg) {
  auto* u = static_cast<Unwound*>(arg);
  if (u->count == 24) return _URC_END_OF_STACK;
  u->pcs[u->count++] = uint64_t(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

// Returning nonzero stops dl_iterate_phdr after its first entry. dlpi_addr is the load bias, which
// is negated so that run-time address plus bias gives the file's address.
int ProgramBias(dl_phdr_info* info, size_t, void* out) {
  *static_cast<uint64_t*>(out) = uint64_t(info->dlpi_addr);
  return 1;  // the first entry is the program itself
}

}  // namespace

// The path and bias are found once. readlink does not terminate the path, so it is built from the
// returned length. If readlink fails, every capture returns 0 (no site).
uint32_t CaptureHostSite(SourceSites& sites) {
  static const std::pair<std::string, int64_t> program = [] {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe = n > 0 ? std::string(path, size_t(n)) : std::string();
    uint64_t bias = 0;
    dl_iterate_phdr(&ProgramBias, &bias);
    return std::make_pair(exe, -int64_t(bias));
  }();
  if (program.first.empty()) return 0;
  Unwound u;
  // The frames go to Intern with exact false, so each one is looked up one byte back.
  _Unwind_Backtrace(&CollectFrame, &u);
  // The first frame is this function's own caller's call into it: every frame is a return
  // address.
  return sites.Intern(sites.AddObject(program.first, program.second),
                      std::vector<uint64_t>(u.pcs, u.pcs + u.count), false);
}

}  // namespace sim
