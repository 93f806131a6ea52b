// The card memory window: eight I/O ports through which the host reaches card memory.
//
// Nothing above this file touches the window's ports, except the bring-up's probe, delays and
// final enable and the interrupt masking, which follow the same register map.
//
// Rule of use: the address register is shared by every operation, so two sequences on one adapter
// never interleave, nor does a read-modify-write of the control register with another write of
// it; callers hold AdapterLock (or run before the interrupt exists). CardEnterHiBank and
// CardLeaveHiBank come in pairs, never nested: the host-interface bank stays selected between
// them, and CardLeaveHiBank writes back the whole value CardEnterHiBank read.
#pragma once

#include <cstdint>

#include "core/adapter.h"

// Port offsets from PortBase.
constexpr uint32_t CARD_PORT_CONTROL = 0;  // control/status, read/write
constexpr uint32_t CARD_PORT_ADDRESS = 2;  // word address of the next data access, read/write
constexpr uint32_t CARD_PORT_DATA = 4;     // the addressed word; each access advances the address
constexpr uint32_t CARD_PORT_COUNT = 8;    // +6 is never accessed

// Control/status register (offset +0, read/write)
constexpr uint16_t CTRL_RETURN_DOORBELL = 0x0001;    // indication buffers handed back
constexpr uint16_t CTRL_REQUEST_DOORBELL = 0x0002;   // a request was posted
constexpr uint16_t CTRL_DEBUG_IN_DOORBELL = 0x0008;  // bytes written into the debug input queue
constexpr uint16_t CTRL_CAUSE_INDICATION = 0x0010;   // cause: indications queued
constexpr uint16_t CTRL_CAUSE_BIT5 = 0x0020;         // cause with no work of its own
constexpr uint16_t CTRL_CAUSE_DEBUG_OUT = 0x0040;    // cause: debug output written
constexpr uint16_t CTRL_CAUSE_BIT7 = 0x0080;         // cause with no work of its own
constexpr uint16_t CTRL_INT_ENABLE = 0x0200;         // card interrupt enable
constexpr uint16_t CTRL_BANK = 0x0800;               // bank reached through the window
constexpr uint16_t CTRL_CPU_RUN = 0x1000;            // card processor runs while 1
constexpr uint16_t CTRL_CAUSES = 0x00F0;
constexpr uint16_t CTRL_DOORBELLS = 0x000F;
// Composite values.
constexpr uint16_t CTRL_KEEP_ON_SET = 0x9B00;   // CardSetControlBits keeps 0x8000 RUN BANK ENABLE 0x0100
constexpr uint16_t CTRL_KEEP_ON_BANK = 0x9300;  // CardSelectBank keeps 0x8000 RUN ENABLE 0x0100
constexpr uint16_t CTRL_HOLD_MASK = 0xEDFF;     // boot: clears RUN and ENABLE, keeps the rest
constexpr uint16_t CTRL_BRINGUP_ENABLE = 0x02F0;

uint16_t CardReadControl(ADAPTER_RECORD* a);
void CardWriteControl(ADAPTER_RECORD* a, uint16_t value);
// v = read CTRL; write CTRL = (v & keep) | set; synchronized with the interrupt once it exists.
void CardReadModifyWrite(ADAPTER_RECORD* a, uint16_t keep, uint16_t set);
void CardSetControlBits(ADAPTER_RECORD* a, uint16_t bits);
void CardSelectBank(ADAPTER_RECORD* a, uint32_t card_word_address);
void CardEnterHiBank(ADAPTER_RECORD* a);
void CardLeaveHiBank(ADAPTER_RECORD* a);
// AdapterLock is the window's ownership, so it is never dropped inside the bank: around a call
// into NDIS at DISPATCH_LEVEL (an indication, a send completion) the bank is left with the lock
// and entered again after it, since another processor may take both meanwhile.
bool CardUnlockForNdis(ADAPTER_RECORD* a);
void CardRelockAfterNdis(ADAPTER_RECORD* a, bool in_bank);
uint16_t CardReadWord(ADAPTER_RECORD* a, uint16_t word_address);
void CardWriteWord(ADAPTER_RECORD* a, uint16_t word_address, uint16_t value);
uint8_t CardReadByte(ADAPTER_RECORD* a, uint32_t byte_address);
void CardWriteByte(ADAPTER_RECORD* a, uint16_t word_address, uint8_t half, uint8_t value);
void CardReadBlock(ADAPTER_RECORD* a, uint16_t word_address, uint8_t* buffer, uint16_t count);
void CardReadBlockByWord(ADAPTER_RECORD* a, uint16_t word_address, uint8_t* buffer, uint16_t count);
void CardWriteBlock(ADAPTER_RECORD* a, uint16_t word_address, const uint8_t* buffer, uint16_t count);
void CardReadBytes(ADAPTER_RECORD* a, uint32_t byte_address, uint8_t* buffer, uint16_t count);
void CardWriteBytes(ADAPTER_RECORD* a, uint32_t byte_address, const uint8_t* buffer, uint16_t count);

// The same sequences made with the processor's own port instructions (the card debug channels).
uint16_t CardReadWordDirect(ADAPTER_RECORD* a, uint16_t word_address);
void CardWriteWordDirect(ADAPTER_RECORD* a, uint16_t word_address, uint16_t value);
uint8_t CardReadByteDirect(ADAPTER_RECORD* a, uint16_t word_address, uint8_t half);
void CardWriteByteDirect(ADAPTER_RECORD* a, uint16_t word_address, uint8_t half, uint8_t value);

constexpr uint8_t CARD_HALF_LOW = 0;
constexpr uint8_t CARD_HALF_HIGH = 1;
