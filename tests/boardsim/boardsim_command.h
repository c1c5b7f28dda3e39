// Running the boardsim program from a test, as a user runs it: in a directory of its own, with
// its standard output and error together. BOARDSIM_EXE is the test target's path to the program.
#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace boardsim {

struct CommandRun {
  int status;          // exit status, or -1
  std::string output;  // stdout and stderr together
};

// Runs boardsim with args (already quoted for the shell) in dir.
inline CommandRun RunBoardsim(const std::filesystem::path& dir, const std::string& args) {
  const std::filesystem::path log = dir / "command.log";
  const std::string command =
      "cd '" + dir.string() + "' && " + BOARDSIM_EXE + " " + args + " >'" + log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

}  // namespace boardsim
