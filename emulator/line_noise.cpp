/*
 * Runs one endless chain of clock events: random gap, line up, fixed pulse, line down, next gap.
 */
#include "line_noise.h"

namespace emu {

LineNoise::LineNoise(host::Clock& clock, host::Bus& bus, unsigned line, uint64_t seed, uint64_t mean_gap_ns,
                     uint64_t pulse_ns)
    : clock_(clock), bus_(bus), line_(line), rng_(seed), mean_gap_ns_(mean_gap_ns), pulse_ns_(pulse_ns) {
  next_rise();
}

LineNoise::~LineNoise() {
  // The pending callback captures this, so it must not outlive the object.
  clock_.cancel(event_);
  bus_.set_irq(line_, false, this);
}

void LineNoise::next_rise() {
  std::exponential_distribution<double> gap(1.0 / static_cast<double>(mean_gap_ns_));
  // Adding 1 keeps a gap that truncates to 0 in the future.
  event_ = clock_.schedule_in(static_cast<uint64_t>(gap(rng_)) + 1, [this] {
    pulses_++;
    bus_.set_irq(line_, true, this);
    event_ = clock_.schedule_in(pulse_ns_, [this] {
      bus_.set_irq(line_, false, this);
      next_rise();
    });
  });
}

}  // namespace emu
