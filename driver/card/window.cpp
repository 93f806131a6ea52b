/*
 * Reaches card memory by writing a word address to one port and moving 16-bit words through
 * another, while a bank bit in the control register supplies address bit 16. Word, byte and block
 * calls build on ReadWord, WriteWord and WriteHalf, or stream through the data port after one
 * address write. The word address is cut to 16 bits on the way, so the caller selects the bank
 * first. Control updates go through CardReadModifyWrite, except for plain writes and the restore
 * in CardLeaveHiBank. The address register, SavedControl and HiBankEntered are shared state,
 * guarded by AdapterLock.
 */
#include "card/window.h"

#include "hal.h"
#include "ndis.h"

namespace {

uint32_t Port(ADAPTER_RECORD* a, uint32_t offset) { return a->PortBase + offset; }
// The processor's port instructions take a 16-bit port number, so the upper half of PortBase is
// dropped before the offset is added.
uint16_t DirectPort(ADAPTER_RECORD* a, uint32_t offset) {
  return static_cast<uint16_t>((a->PortBase & 0xFFFF) + offset);
}

// With word 0x1234 and value 0xAB, half 1 gives 0xAB34 and half 0 gives 0x12AB.
uint16_t MergeHalf(uint16_t word, uint8_t half, uint8_t value) {
  return half ? static_cast<uint16_t>((word & 0x00FF) | (uint16_t{value} << 8))
              : static_cast<uint16_t>((word & 0xFF00) | value);
}

// The two roads to the window's registers: the HAL's port routines, or the processor's own port
// instructions (the paths that must not go through the HAL). The sequences on them are one.
enum PORT_ROAD : uint8_t { ROAD_HAL, ROAD_DIRECT };

uint16_t In(ADAPTER_RECORD* a, uint32_t offset, PORT_ROAD road) {
  return road == ROAD_DIRECT ? PortInWord(DirectPort(a, offset)) : READ_PORT_USHORT(Port(a, offset));
}

void Out(ADAPTER_RECORD* a, uint32_t offset, uint16_t value, PORT_ROAD road) {
  if (road == ROAD_DIRECT) PortOutWord(DirectPort(a, offset), value);
  else WRITE_PORT_USHORT(Port(a, offset), value);
}

// The address goes out first because the data port acts on whatever address is current, and the
// previous data access has moved it on.
uint16_t ReadWord(ADAPTER_RECORD* a, uint16_t word_address, PORT_ROAD road) {
  Out(a, CARD_PORT_ADDRESS, word_address, road);
  return In(a, CARD_PORT_DATA, road);
}

void WriteWord(ADAPTER_RECORD* a, uint16_t word_address, uint16_t value, PORT_ROAD road) {
  Out(a, CARD_PORT_ADDRESS, word_address, road);
  Out(a, CARD_PORT_DATA, value, road);
}

// The data port moves whole words, so a single byte is written by reading its word and putting the
// other half back unchanged.
void WriteHalf(ADAPTER_RECORD* a, uint16_t word_address, uint8_t half, uint8_t value, PORT_ROAD road) {
  uint16_t v = ReadWord(a, word_address, road);
  // The read advanced the address register: set it again before writing the merged word.
  WriteWord(a, word_address, MergeHalf(v, half, value), road);
}

}  // namespace

uint16_t CardReadControl(ADAPTER_RECORD* a) { return READ_PORT_USHORT(Port(a, CARD_PORT_CONTROL)); }

void CardWriteControl(ADAPTER_RECORD* a, uint16_t value) {
  WRITE_PORT_USHORT(Port(a, CARD_PORT_CONTROL), value);
}

namespace {

// Lives on the caller's stack, which is enough because NdisMSynchronizeWithInterrupt runs the step
// before it returns.
struct CARD_RMW {
  ADAPTER_RECORD* Adapter;
  uint16_t Keep;
  uint16_t Set;
};

// May run at the interrupt's level, so it must stay short and do nothing but port accesses. The
// caller ignores the result.
BOOLEAN NTAPI CardRmwStep(PVOID context) {
  CARD_RMW* r = static_cast<CARD_RMW*>(context);
  uint16_t v = CardReadControl(r->Adapter);
  // With CTRL_KEEP_ON_SET, a register reading 0x1A10 and Set 0x0002 give 0x1A02: the cause bit
  // that was read is not written back.
  CardWriteControl(r->Adapter, static_cast<uint16_t>((v & r->Keep) | r->Set));
  return TRUE;
}

}  // namespace

void CardReadModifyWrite(ADAPTER_RECORD* a, uint16_t keep, uint16_t set) {
  CARD_RMW r = {a, keep, set};
  // MiniportDisableInterrupt rewrites the register from interrupt level; once the interrupt
  // exists, a read-modify-write here holds it off so that neither overwrites the other.
  if (a->InterruptRegistered) NdisMSynchronizeWithInterrupt(&a->Interrupt, CardRmwStep, &r);
  else CardRmwStep(&r);
}

void CardSetControlBits(ADAPTER_RECORD* a, uint16_t bits) { CardReadModifyWrite(a, CTRL_KEEP_ON_SET, bits); }

void CardSelectBank(ADAPTER_RECORD* a, uint32_t card_word_address) {
  // Only bit 16 counts: 0x1ABCD selects CTRL_BANK and 0x0ABCD clears it. CTRL_KEEP_ON_BANK leaves
  // the bank bit out, so the old bank never survives the merge.
  uint16_t bank = (card_word_address & 0x10000) ? CTRL_BANK : 0;
  CardReadModifyWrite(a, CTRL_KEEP_ON_BANK, bank);
}

void CardEnterHiBank(ADAPTER_RECORD* a) {
  ASSERT_HELD(a->AdapterLock);  // it owns the window
  ASSERT(!a->HiBankEntered);  // a second owner would overwrite SavedControl and the address
  // Read before the bank changes, since this value is what brings the previous bank back later.
  uint16_t saved = PortInWord(DirectPort(a, CARD_PORT_CONTROL));
  // The shift puts the bank word's lowest bit at bit 16, the one CardSelectBank tests.
  CardSelectBank(a, uint32_t{a->HiControlBlock[HI_CB_BANK]} << 16);
  a->SavedControl = saved;
  a->HiBankEntered = 1;
}

// SavedControl holds a usable value only while HiBankEntered is set, so this must follow a
// CardEnterHiBank.
void CardLeaveHiBank(ADAPTER_RECORD* a) {
  ASSERT(a->HiBankEntered);
  a->HiBankEntered = 0;
  PortOutWord(DirectPort(a, CARD_PORT_CONTROL), a->SavedControl);
}

bool CardUnlockForNdis(ADAPTER_RECORD* a) {
  ASSERT(KeGetCurrentIrql() == DISPATCH_LEVEL);  // the Dpr forms are right only there
  ASSERT_HELD(a->AdapterLock);
  bool in_bank = a->HiBankEntered != 0;
  // Done before the release: once the lock is free, another processor may enter the bank and
  // overwrite SavedControl.
  if (in_bank) CardLeaveHiBank(a);
  NdisDprReleaseSpinLock(&a->AdapterLock);
  return in_bank;
}

// Takes the result of CardUnlockForNdis. The lock comes first because CardEnterHiBank requires it,
// and entering again saves a fresh control value rather than the one from before the call.
void CardRelockAfterNdis(ADAPTER_RECORD* a, bool in_bank) {
  NdisDprAcquireSpinLock(&a->AdapterLock);
  if (in_bank) CardEnterHiBank(a);
}

uint16_t CardReadWord(ADAPTER_RECORD* a, uint16_t word_address) { return ReadWord(a, word_address, ROAD_HAL); }

void CardWriteWord(ADAPTER_RECORD* a, uint16_t word_address, uint16_t value) {
  WriteWord(a, word_address, value, ROAD_HAL);
}

uint8_t CardReadByte(ADAPTER_RECORD* a, uint32_t byte_address) {
  // Byte 0x1235 lies in word 0x091A, in the high half because the address is odd.
  uint16_t v = CardReadWord(a, static_cast<uint16_t>(byte_address / 2));
  return static_cast<uint8_t>((byte_address & 1) ? v >> 8 : v);
}

void CardWriteByte(ADAPTER_RECORD* a, uint16_t word_address, uint8_t half, uint8_t value) {
  WriteHalf(a, word_address, half, value, ROAD_HAL);
}

// The count is in bytes. One address write serves the whole run, as each data access advances the
// address; 5 bytes from word 0x100 are two words and then the low half of word 0x102.
void CardReadBlock(ADAPTER_RECORD* a, uint16_t word_address, uint8_t* buffer, uint16_t count) {
  if (count == 0) return;
  WRITE_PORT_USHORT(Port(a, CARD_PORT_ADDRESS), word_address);
  if (count >= 2) READ_PORT_BUFFER_USHORT(Port(a, CARD_PORT_DATA), reinterpret_cast<PUSHORT>(buffer), count / 2u);
  if (count & 1) {
    uint16_t tail = static_cast<uint16_t>(word_address + count / 2);
    buffer[count - 1] = CardReadByte(a, uint32_t{tail} * 2);
  }
}

// Gives the same bytes as CardReadBlock but sets the address for each word, and stores bytes
// singly, so the buffer needs no alignment.
void CardReadBlockByWord(ADAPTER_RECORD* a, uint16_t word_address, uint8_t* buffer, uint16_t count) {
  for (uint16_t i = 0; i < count / 2; i++) {
    uint16_t v = CardReadWord(a, static_cast<uint16_t>(word_address + i));
    buffer[2 * i] = static_cast<uint8_t>(v);
    buffer[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  if (count & 1) {
    uint16_t tail = static_cast<uint16_t>(word_address + count / 2);
    buffer[count - 1] = CardReadByte(a, uint32_t{tail} * 2);
  }
}

void CardWriteBlock(ADAPTER_RECORD* a, uint16_t word_address, const uint8_t* buffer, uint16_t count) {
  if (count == 0) return;
  WRITE_PORT_USHORT(Port(a, CARD_PORT_ADDRESS), word_address);
  if (count >= 2) {
    WRITE_PORT_BUFFER_USHORT(Port(a, CARD_PORT_DATA), reinterpret_cast<const USHORT*>(buffer), count / 2u);
  }
  if (count & 1) {
    // Merging the last odd byte into its word keeps the card's byte above it, which a plain word
    // write would destroy.
    CardWriteByte(a, static_cast<uint16_t>(word_address + count / 2), CARD_HALF_LOW, buffer[count - 1]);
  }
}

void CardReadBytes(ADAPTER_RECORD* a, uint32_t byte_address, uint8_t* buffer, uint16_t count) {
  if (count == 0) return;
  // An odd start takes the high half of its word, and the rest begins on a word boundary. For 4
  // bytes at 0x101 that is the high half of word 0x80, word 0x81, then the low half of word 0x82.
  // A count of 1 leaves 0 for CardReadBlock, which returns at once.
  if (byte_address & 1) {
    buffer[0] = CardReadByte(a, byte_address);
    CardReadBlock(a, static_cast<uint16_t>(byte_address / 2 + 1), buffer + 1, static_cast<uint16_t>(count - 1));
  } else {
    CardReadBlock(a, static_cast<uint16_t>(byte_address / 2), buffer, count);
  }
}

void CardWriteBytes(ADAPTER_RECORD* a, uint32_t byte_address, const uint8_t* buffer, uint16_t count) {
  if (count == 0) return;
  if (byte_address & 1) {
    // Both ends go through a merge, so the card bytes just before and just after the range keep
    // their values.
    CardWriteByte(a, static_cast<uint16_t>(byte_address / 2), CARD_HALF_HIGH, buffer[0]);
    CardWriteBlock(a, static_cast<uint16_t>(byte_address / 2 + 1), buffer + 1, static_cast<uint16_t>(count - 1));
  } else {
    CardWriteBlock(a, static_cast<uint16_t>(byte_address / 2), buffer, count);
  }
}

uint16_t CardReadWordDirect(ADAPTER_RECORD* a, uint16_t word_address) {
  return ReadWord(a, word_address, ROAD_DIRECT);
}

void CardWriteWordDirect(ADAPTER_RECORD* a, uint16_t word_address, uint16_t value) {
  WriteWord(a, word_address, value, ROAD_DIRECT);
}

// Takes a word address and a half, unlike CardReadByte, which splits a byte address itself.
uint8_t CardReadByteDirect(ADAPTER_RECORD* a, uint16_t word_address, uint8_t half) {
  uint16_t v = ReadWord(a, word_address, ROAD_DIRECT);
  return static_cast<uint8_t>(half ? v >> 8 : v);
}

// Makes four port accesses, address and data for the read and again for the write, so the caller
// must keep other window users out for all of them.
void CardWriteByteDirect(ADAPTER_RECORD* a, uint16_t word_address, uint8_t half, uint8_t value) {
  WriteHalf(a, word_address, half, value, ROAD_DIRECT);
}
