// The card's debug channels: its output byte queue drained into the debug host ring, and bytes
// written into its input queue. Both run with the host-interface bank selected and make their
// accesses with the processor's own port instructions.
#pragma once

#include <cstdint>

#include "core/adapter.h"

constexpr uint32_t DEBUG_HOST_RING_SIZE = 4096;
extern uint8_t DebugHostRing[DEBUG_HOST_RING_SIZE];
extern uint16_t DebugHostWriteIndex;
extern uint16_t DebugHostReadIndex;

// A queue whose size is 0 or whose indices are not below its size is skipped: nothing is moved,
// nothing written back.
void TraceDrainCardDebug(ADAPTER_RECORD* a);
int32_t TraceWriteCardDebugInput(ADAPTER_RECORD* a, const uint8_t* bytes, int32_t count);
// Takes up to `most` bytes of the card's debug output from the host ring, oldest first; returns
// how many it took.
int32_t TraceReadDebugHost(uint8_t* data, int32_t most);
