// The seed swarm: each seed draws its own mix of faults, runs two-way traffic through the whole
// driver with the faults on (resets and halts at random moments included), heals the faults and
// requires the network to converge: every packet completed, the ledger balanced, no send pending,
// nothing left over by the verifier.
#pragma once

#include "driver_image.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct SwarmSettings {
  uint64_t fault_ns = 3'000'000'000ull;     // traffic with the faults on
  uint64_t converge_ns = 120'000'000'000ull;  // bound on reaching a quiet, balanced state
  uint32_t frames = 400;                    // per station, at most
  std::string pcap;                         // when set, the air of the run is captured there
  std::string trace;                        // when set, the trace rings are saved there
  std::string timeline;                     // when set, an SVG timeline of the run is written there
  std::string trace_events;                 // and the same in the Trace Event Format (Perfetto)
  bool interleave = true;                   // another processor acts at the points it may
  bool infrastructure_worlds = false;       // half the seeds through access points
  // Eligible points the change points are drawn from; 0: as many as a run of this length has
  // (about 700 a second of faulted traffic).
  uint64_t interleave_horizon = 0;
  // The driver to run: null, the linked one; else a PE32 image loaded afresh for every seed.
  DriverImage* image = nullptr;
};

struct SeedResult {
  uint64_t seed = 0;
  bool passed = false;
  std::vector<std::string> failures;
  std::string mix;                           // the faults drawn, in words
  std::map<std::string, uint64_t> faults;    // injected, by kind
  uint64_t frames_sent = 0, frames_delivered = 0, frames_lost_by_driver = 0, frames_lost_by_card = 0;
  uint64_t aborted = 0, failed = 0;
  uint64_t interleavings = 0;  // work another processor ran
  double virtual_s = 0;
};

SeedResult RunSeed(uint64_t seed, const SwarmSettings& settings);
