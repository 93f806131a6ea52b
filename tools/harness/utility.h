// What the driver's management utility does on the host: it finds the interface block through
// the adapter's IoCtrlVxD value and calls its entry from a thread of its own, and it sends private
// requests by the vendor OID. The host knows neither; the swarm and the tests hand it this work.
#pragma once

#include <cstdint>

#include "host/host.h"

// Calls the interface block's entry with a record at PASSIVE_LEVEL, as the utility's thread does;
// false when the adapter publishes no block.
bool CallInterfaceBlock(host::Host& h, host::Miniport& m, void* record);

// The utility's work for another processor: a MIB get, a debug read or a registry read of the RTS
// threshold by the vendor OID, and a MIB get through the interface block.
void AddUtilityWork(host::OtherProcessor& plan);
