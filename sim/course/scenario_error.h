// The error of bad scenario input: its text names the source and the field.
#pragma once
#include <stdexcept>

namespace boardsim {

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace boardsim
