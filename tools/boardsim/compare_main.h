// `boardsim compare ...`: argv[0] is "compare".
#pragma once

namespace boardsim {
int CompareMain(int argc, char** argv);
}
