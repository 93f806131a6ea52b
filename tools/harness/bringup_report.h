// One adapter's bring-up through MiniportInitialize, cut into phases by the trace codes the
// driver records on its way (0x11 boot, 0x12 attach, 0x13 registry table and start, 0x14 address).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

struct BringUpPhase {
  std::string name;
  bool reached = false;
  double virtual_ms = 0;
  uint64_t port_accesses = 0;
};

struct BringUpReport {
  NDIS_STATUS status = 0;
  std::vector<BringUpPhase> phases;
  double total_ms = 0;
  uint64_t total_accesses = 0;
  uint64_t attach_tries = 0;
  std::string failed_phase;  // empty when it came up
  bool phases_known = true;  // false when the driver's trace ring could not be read
};

// Where the running driver keeps its trace ring: the linked driver's (the default), or a loaded
// image's, found through its symbols (null when the image has none: the phases are then unknown).
struct TraceRingView {
  const uint8_t* ring;
  const uint16_t* index;
  const uint16_t* control_ring = nullptr;  // the control-register ring beside it
  const uint16_t* control_index = nullptr;
};
TraceRingView& DriverTraceRing();
TraceRingView LinkedTraceRing();

// The phases reached, their times and accesses, as the JSON reports give them.
nlohmann::json BringUpJson(const BringUpReport& r);

// Runs host.initialize(m) with the card window at `window_base`, watching the bus.
BringUpReport BringUpWithPhases(host::Host& h, host::Miniport& m, uint32_t window_base);
std::string FormatBringUp(const BringUpReport& r);
