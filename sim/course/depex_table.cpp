/*
 * Keeps the board's dependency expressions in a table built once from board_depex.inc; DepexOf
 * returns the first matching module or throws.
 */
#include <stdexcept>

#include "sim/course/modules.h"

namespace boardsim {

const std::vector<ModuleDepex>& BoardDepex() {
  static const std::vector<ModuleDepex> table = {
#include "board_depex.inc"
  };
  return table;
}

const ModuleDepex& DepexOf(const std::string& module) {
  for (const ModuleDepex& d : BoardDepex()) {
    if (d.module == module) return d;
  }
  throw std::logic_error("no dependency expression for " + module);
}

}  // namespace boardsim
