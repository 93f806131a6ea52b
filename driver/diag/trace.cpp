/*
 * Records recent activity in two circular buffers, byte codes in one and 16-bit register values in
 * the other, each overwriting its oldest entries once full.
 */
#include "diag/trace.h"

#include "hal.h"
#include "ndis.h"

uint8_t TraceRing[TRACE_RING_SIZE];
uint16_t TraceIndex;
uint16_t ControlRing[TRACE_RING_SIZE];
uint16_t ControlIndex;

void TraceDeclareUnlocked() {
#if !defined(WAVHOP_TARGET_IMAGE)
  static const char why[] = "a trace ring: written from every context, DIRQL included, without a lock";
  HostUnlockedField(TraceRing, sizeof TraceRing, why);
  HostUnlockedField(&TraceIndex, sizeof TraceIndex, why);
  HostUnlockedField(ControlRing, sizeof ControlRing, why);
  HostUnlockedField(&ControlIndex, sizeof ControlIndex, why);
#endif
}

void TraceCode(uint32_t code) {
  TraceRing[TraceIndex] = static_cast<uint8_t>(code);
  // The index names the next slot to write; the mask wraps 4095 + 1 to 0.
  TraceIndex = static_cast<uint16_t>((TraceIndex + 1) & TRACE_INDEX_MASK);
}

void TraceControlValue(uint16_t value) {
  ControlRing[ControlIndex] = value;
  ControlIndex = static_cast<uint16_t>((ControlIndex + 1) & TRACE_INDEX_MASK);
}

void TraceValue32(uint32_t value) {
  TraceCode(TRACE_VALUE32);
  // TraceCode keeps the low byte of each shift, so 0x12345678 is recorded as FF 12 34 56 78.
  TraceCode(value >> 24);
  TraceCode(value >> 16);
  TraceCode(value >> 8);
  TraceCode(value);
}

// The port access itself is the signal, so the byte read is discarded.
void TraceMarker(uint16_t port) { (void)PortInByte(port); }

void TraceMarkedCode(uint8_t code) {
  TraceMarker(TRACE_MARK_CODE);
  TraceCode(code);
}
