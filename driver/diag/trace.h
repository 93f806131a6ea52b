// Trace rings: one-byte trace codes and control/status register values, kept in memory for
// inspection with a debugger, and marker reads of fixed ports for a bus analyser.
//
// No lock: the rings are written from every context, DIRQL included; callers that run at the same
// time may overwrite each other's entries.
#pragma once

#include <cstdint>

constexpr uint32_t TRACE_RING_SIZE = 4096;
constexpr uint16_t TRACE_INDEX_MASK = 0x0FFF;
static_assert(TRACE_INDEX_MASK + 1u == TRACE_RING_SIZE && (TRACE_RING_SIZE & TRACE_INDEX_MASK) == 0);

extern uint8_t TraceRing[TRACE_RING_SIZE];
extern uint16_t TraceIndex;
extern uint16_t ControlRing[TRACE_RING_SIZE];
extern uint16_t ControlIndex;

// Tells a host build's race detector that the rings are written without a lock by design.
void TraceDeclareUnlocked();

// Trace codes.
constexpr uint8_t TRACE_DISABLE_INTERRUPT = 0x01;
constexpr uint8_t TRACE_ENABLE_INTERRUPT = 0x02;
constexpr uint8_t TRACE_HALT = 0x03;
constexpr uint8_t TRACE_ISR = 0x04;
constexpr uint8_t TRACE_HALT_RECORDS_KEPT = 0x05;  // an interface-block call outlived halt's wait
constexpr uint8_t TRACE_BRINGUP_BOOT = 0x11;
constexpr uint8_t TRACE_BRINGUP_ATTACH = 0x12;
constexpr uint8_t TRACE_BRINGUP_CONFIGURE = 0x13;
constexpr uint8_t TRACE_BRINGUP_ADDRESS = 0x14;
constexpr uint8_t TRACE_QUERY = 0x22;
constexpr uint8_t TRACE_RESET = 0x23;
constexpr uint8_t TRACE_SEND = 0x24;
constexpr uint8_t TRACE_SET = 0x25;
constexpr uint8_t TRACE_TRANSFER = 0x26;
constexpr uint8_t TRACE_SET_MULTICAST = 0x30;
constexpr uint8_t TRACE_SET_FILTER = 0x31;
constexpr uint8_t TRACE_SET_LOOKAHEAD = 0x32;
constexpr uint8_t TRACE_SET_OPTIONS = 0x33;
constexpr uint8_t TRACE_SET_UNSUPPORTED = 0x34;
constexpr uint8_t TRACE_SET_DONE = 0x35;
constexpr uint8_t TRACE_RETRY_TIMER = 0x36;
constexpr uint8_t TRACE_RX_TAKE = 0x37;
constexpr uint8_t TRACE_RX_STAGED = 0x38;
constexpr uint8_t TRACE_RX_FRAME = 0x39;
constexpr uint8_t TRACE_DPC_ENTRY = 0x3A;
constexpr uint8_t TRACE_DPC_CONFIRM = 0x3B;
constexpr uint8_t TRACE_DPC_POLL = 0x3C;
constexpr uint8_t TRACE_DPC_EXIT = 0x3D;
constexpr uint8_t TRACE_DRIVER_ENTRY = 0x70;
constexpr uint8_t TRACE_REGISTER_FAILED = 0x71;
constexpr uint8_t TRACE_REGISTER_DONE = 0x72;
constexpr uint8_t TRACE_BRINGUP_FAILED = 0x92;
constexpr uint8_t TRACE_EVENT_CLASS = 0xFE;  // the next byte is an event class
constexpr uint8_t TRACE_VALUE32 = 0xFF;      // the next four bytes are a value, high byte first

// Marker ports.
constexpr uint16_t TRACE_MARK_CODE = 0x6500;      // before every trace code
constexpr uint16_t TRACE_MARK_ENTRY = 0x6501;     // entries of MiniportHalt, MiniportSetInformation
constexpr uint16_t TRACE_MARK_FLAVOUR5 = 0x6504;  // steps of the flavour 5 key path
constexpr uint16_t TRACE_MARK_PRIV = 0x6505;      // private request 0x7703 by the interface block
constexpr uint16_t TRACE_MARK_CONFIG = 0x6506;    // configuration and registry steps
constexpr uint16_t TRACE_MARK_KEYWORD = 0x6507;   // a step of reading the configuration
constexpr uint16_t TRACE_MARK_TX_COPY = 0x6509;   // before each non-empty packet buffer is copied

void TraceCode(uint32_t code);
void TraceControlValue(uint16_t value);
void TraceValue32(uint32_t value);
void TraceMarker(uint16_t port);
// A trace code preceded by its marker read of port 0x6500.
void TraceMarkedCode(uint8_t code);
