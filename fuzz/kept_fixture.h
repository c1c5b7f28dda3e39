// The fixture a fuzz target keeps from input to input: building the devices for every input would
// cost more than running it. It is made anew every 4096 inputs, so that nothing a model gathers
// over a run (trace records, logs) grows without bound. Fixture counts its inputs in `inputs`.
#pragma once
#include <memory>

template <class Fixture>
Fixture& KeptFixture() {
  static std::unique_ptr<Fixture> fixture;
  if (!fixture || ++fixture->inputs == 4096) {
    fixture.reset();  // one board is active at a time
    fixture = std::make_unique<Fixture>();
  }
  return *fixture;
}
