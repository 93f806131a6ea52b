// The FHSS PHY: its data rates, frequency hopping over the 79 channels, and the timing of
// frames, control frames and exchanges on an idle air.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

using Mac = std::array<uint8_t, 6>;

// The FH PHY's two data rates, as bits of a rate mask: 1 Mbit/s (the base rate, which every
// station takes and at which control frames go) and 2 Mbit/s (the PHY's data rate).
constexpr uint8_t RATE_1M = 1;
constexpr uint8_t RATE_2M = 2;

// A network's frequency hopping over the 79 channels 2..80: pattern x of a set (set k holds the
// patterns k, k + 3, ..., 26 of them) is at channel 2 + (b(i) + x) mod 79 at index i, where b is
// the base sequence, a fixed permutation of 0..78; the index moves on every dwell time from the
// start of the sequence and wraps after 79. Two patterns at the same index are never on the same
// channel; at different indexes they meet now and then.
struct Hopping {
  uint16_t set = 0;
  uint16_t pattern = 0;
  uint64_t dwell_ns = 0;  // 0: stays at index 0
  uint64_t epoch_ns = 0;  // when index 0 began
};
constexpr uint16_t HOP_CHANNELS = 79;
constexpr uint16_t HOP_FIRST_CHANNEL = 2;
constexpr uint16_t HOP_PATTERNS_PER_SET = 26;
// A 32-bit FNV-1a hash of a network's name (its pattern; an IBSS's BSSID).
uint32_t name_hash(const std::string& name);
// The pattern a network of this name takes in its set (the same for every member that starts it).
uint16_t hop_pattern_for(const std::string& network, uint16_t set);
uint16_t hop_index(const Hopping& h, uint64_t now_ns);
uint16_t hop_channel(const Hopping& h, uint64_t now_ns);

// The PHY's timing. The defaults are the FHSS PHY the cards use: 128 us of preamble and PLCP
// header at 1 Mbit/s, data at 2 Mbit/s with 33/32 whitening, control frames at 1 Mbit/s.
struct PhyTiming {
  uint64_t slot_ns = 50'000;
  uint64_t sifs_ns = 28'000;
  uint64_t difs_ns = 128'000;
  uint64_t preamble_ns = 128'000;   // preamble and PLCP header
  uint64_t propagation_ns = 0;      // after each frame, before its answer or the idle medium
  uint64_t data_ns_per_bit = 500;   // 2 Mbit/s
  bool whitening = true;            // 33/32 stuffing of the data bits
  uint64_t control_ns_per_bit = 1000;
  uint32_t ack_bits = 112;
  uint32_t rts_bits = 160;
  uint32_t cts_bits = 112;
  uint32_t fcs_bytes = 4;
  uint64_t data_ns(size_t mpdu_bytes) const { return data_ns(mpdu_bytes, data_ns_per_bit); }
  // An MPDU with its FCS at a rate (ns per bit), preamble included.
  uint64_t data_ns(size_t mpdu_bytes, uint64_t ns_per_bit) const;
  // The bit time of the highest rate of a rate mask: the data rate for RATE_2M, else the base rate.
  uint64_t ns_per_bit(uint8_t rates) const { return rates & RATE_2M ? data_ns_per_bit : control_ns_per_bit; }
  uint64_t control_ns(uint32_t bits) const { return preamble_ns + bits * control_ns_per_bit; }
  // A unicast MPDU's frames and ACKs on an idle air, cut into fragments by the threshold: each
  // fragment and its ACK after SIFS, the next fragment SIFS after that ACK.
  uint64_t exchange_ns(size_t mpdu_bytes, uint32_t fragment_threshold) const;
};

// FHSS PHY timing, the defaults of PhyTiming (one place for them) and of a sender's window.
constexpr PhyTiming kFhssPhy{};
constexpr uint64_t AIR_SLOT_NS = kFhssPhy.slot_ns;
constexpr uint64_t AIR_SIFS_NS = kFhssPhy.sifs_ns;
constexpr uint64_t AIR_DIFS_NS = kFhssPhy.difs_ns;
constexpr uint64_t AIR_PREAMBLE_NS = kFhssPhy.preamble_ns;
constexpr uint32_t AIR_CW_MIN = 15;
constexpr uint32_t AIR_CW_MAX = 1023;
constexpr uint32_t AIR_ACK_BYTES = kFhssPhy.ack_bits / 8;
constexpr uint32_t AIR_FCS_BYTES = kFhssPhy.fcs_bytes;
// A time unit (TU) of 802.11: 1024 us.
constexpr uint64_t TU_NS = 1'024'000;
uint64_t air_time_ns(size_t mpdu_bytes);
uint64_t ack_time_ns();

}  // namespace emu
