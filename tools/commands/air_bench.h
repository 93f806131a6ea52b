// The air against the classic saturation analysis of the distributed coordination function: n
// stations that always have a frame, no driver, and the analysis's value from the same parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "air.h"

struct DcfSetting {
  uint32_t stations = 1;
  bool rts = false;           // RTS/CTS before every frame (else basic access)
  uint32_t cw_min = 31;       // the analysis's W is cw_min + 1
  uint32_t cw_max = 255;      // and cw_max + 1 = 2^m W
  uint32_t mac_header_bits = 272;
  uint32_t payload_bits = 8184;
  emu::PhyTiming phy;
  bool busy_counts_as_slot = false;  // the analysis's chain instead of the standard's freeze
};

// The analysis's PHY: FHSS at 1 Mbit/s, slot 50 us, SIFS 28 us, DIFS 128 us, propagation 1 us,
// PHY header 128 bits, ACK 112 bits, RTS 160 bits, CTS 112 bits (each with the PHY header), no
// whitening; the MAC header's 272 bits hold the FCS.
emu::PhyTiming AnalysisPhy();

struct DcfModel {
  double tau = 0;                    // chance a station sends in a slot
  double collision_probability = 0;  // p: chance a frame sent collides
  double throughput = 0;             // payload bits per bit time
};
// The fixed point of the saturation analysis and its normalized throughput.
DcfModel SaturationModel(const DcfSetting& s);

struct DcfMeasured {
  double throughput = 0;             // payload bits delivered per bit time
  double collision_probability = 0;  // collided transmissions / transmissions
  uint64_t delivered = 0;
  uint64_t attempts = 0;
};
// Runs the setting on the emulated air for this much virtual time.
DcfMeasured SaturationRun(const DcfSetting& s, uint64_t seconds, uint64_t seed);
