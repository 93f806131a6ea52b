// A second device on a card's interrupt line. It raises the line at random moments (gaps drawn
// from an exponential law around a mean) and drops it a pulse later, as a device sharing the line
// does: the card's driver is called for interrupts that are not its card's.
#pragma once

#include <cstdint>
#include <random>

#include "machine/bus.h"
#include "machine/clock.h"

namespace emu {

class LineNoise {
 public:
  LineNoise(host::Clock& clock, host::Bus& bus, unsigned line, uint64_t seed, uint64_t mean_gap_ns,
            uint64_t pulse_ns);
  ~LineNoise();
  LineNoise(const LineNoise&) = delete;
  LineNoise& operator=(const LineNoise&) = delete;
  uint64_t pulses() const { return pulses_; }

 private:
  void next_rise();
  host::Clock& clock_;
  host::Bus& bus_;
  unsigned line_;
  std::mt19937_64 rng_;
  uint64_t mean_gap_ns_, pulse_ns_;
  host::Clock::EventId event_ = 0;
  uint64_t pulses_ = 0;
};

}  // namespace emu
