/*
 * Computes air times in whole nanoseconds, and the channel a hopping network is on at a given
 * time. The hopping results depend only on the arguments and one fixed sequence, so stations
 * sharing a Hopping agree on the channel without exchanging anything.
 */
#include "phy.h"

#include <algorithm>
#include <array>
#include <random>

#include "frames.h"

namespace emu {

uint64_t PhyTiming::data_ns(size_t mpdu_bytes, uint64_t ns_per_bit) const {
  uint64_t ns = (mpdu_bytes + fcs_bytes) * 8 * ns_per_bit;
  // For 1000 bytes at 500 ns per bit: 1004 * 8 * 500 = 4,016,000, stuffed to 4,141,500, plus the
  // preamble 4,269,500 ns.
  return preamble_ns + (whitening ? ns * 33 / 32 : ns);
}

uint64_t PhyTiming::exchange_ns(size_t mpdu_bytes, uint32_t fragment_threshold) const {
  std::vector<uint8_t> mpdu(mpdu_bytes);
  uint64_t ns = 0;
  for (const auto& f : fragment_mpdu(mpdu, fragment_threshold, fcs_bytes)) {
    // The sum is zero only before the first fragment, which has no SIFS ahead of it.
    if (ns != 0) ns += sifs_ns;
    ns += data_ns(f.size()) + propagation_ns + sifs_ns + control_ns(ack_bits) + propagation_ns;
  }
  return ns;
}

namespace {

// The base hopping sequence: a fixed permutation of 0..78 (Fisher-Yates from a fixed seed).
const std::array<uint8_t, HOP_CHANNELS>& base_sequence() {
  static const std::array<uint8_t, HOP_CHANNELS> b = [] {
    std::array<uint8_t, HOP_CHANNELS> v{};
    for (uint16_t i = 0; i < HOP_CHANNELS; i++) v[i] = static_cast<uint8_t>(i);
    // The standard fixes this generator's output, so every build gets the same permutation.
    std::mt19937 g(0x46480079u);
    for (uint16_t i = HOP_CHANNELS - 1; i > 0; i--) std::swap(v[i], v[g() % (i + 1u)]);
    return v;
  }();
  return b;
}

}  // namespace

uint32_t name_hash(const std::string& name) {
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

uint16_t hop_pattern_for(const std::string& network, uint16_t set) {
  // Remainder 5 in set 1 gives pattern 16; the range is 0..77.
  return static_cast<uint16_t>(3 * (name_hash(network) % HOP_PATTERNS_PER_SET) + set % 3);
}

uint16_t hop_index(const Hopping& h, uint64_t now_ns) {
  // Before the epoch the unsigned subtraction below would wrap.
  if (h.dwell_ns == 0 || now_ns < h.epoch_ns) return 0;
  return static_cast<uint16_t>((now_ns - h.epoch_ns) / h.dwell_ns % HOP_CHANNELS);
}

uint16_t hop_channel(const Hopping& h, uint64_t now_ns) {
  return static_cast<uint16_t>(HOP_FIRST_CHANNEL + (base_sequence()[hop_index(h, now_ns)] + h.pattern) % HOP_CHANNELS);
}

uint64_t air_time_ns(size_t mpdu_bytes) { return PhyTiming{}.data_ns(mpdu_bytes); }

uint64_t ack_time_ns() { return PhyTiming{}.control_ns(AIR_ACK_BYTES * 8); }

}  // namespace emu
