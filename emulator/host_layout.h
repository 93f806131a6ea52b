// The host interface as the firmware lays it out in its queue bank: the card's side of what the
// driver reads and writes. Word offsets inside each record; the driver keeps its own names for
// the same agreement, and the emulator does not borrow them.
#pragma once

#include <cstdint>

namespace emu::layout {

// The card word address of the bank the queue area lies in: a record's word address is its
// offset in this bank.
constexpr uint32_t QUEUE_BANK = 0x10000;

// A ring's descriptor: a tag, N, the producer's index, the consumer's index, then N entries.
constexpr uint16_t RING_TAG = 0;
constexpr uint16_t RING_SIZE = 1;
constexpr uint16_t RING_WRITE = 2;
constexpr uint16_t RING_READ = 3;
constexpr uint16_t RING_ENTRIES = 4;
constexpr uint16_t RING_TAG_VALUE = 0x5155;  // "UQ", a mark for dumps

// A byte queue (the debug output and input): indexes and size in bytes, then the bytes, two a
// word, the even one in the low half.
constexpr uint16_t BYTES_WRITE = 0;
constexpr uint16_t BYTES_READ = 1;
constexpr uint16_t BYTES_SIZE = 2;
constexpr uint16_t BYTES_FIRST = 3;

// A request buffer: code, the status the confirm writes, parameters.
constexpr uint16_t REQUEST_WORDS = 19;
constexpr uint16_t REQ_CODE = 0;
constexpr uint16_t REQ_STATUS = 1;
constexpr uint16_t REQ_MIB_ID = 2;       // MIB get and set: the attribute
constexpr uint16_t REQ_MIB_VALUE = 3;    // ... and its 32 bytes
constexpr uint16_t REQ_MIB_VALUE_WORDS = 16;
constexpr uint16_t REQ_ALLOC_LENGTH = 2;  // allocate: the length asked; the confirm puts the address here
constexpr uint16_t REQ_SEND_BUFFER = 8;   // send: the allocated buffer's word address
constexpr uint16_t REQ_SEND_LENGTH = 9;   // ... and the frame's length in bytes

enum RequestCode : uint16_t {
  REQUEST_START = 1,
  REQUEST_MIB_GET = 16,
  REQUEST_MIB_SET = 17,
  REQUEST_TX_ALLOC = 32,
  REQUEST_TX_SEND = 33,
};

// An indication buffer: code, status, then one block (length, address) or a fragment list.
constexpr uint16_t INDICATION_WORDS = 11;
constexpr uint16_t IND_CODE = 0;
constexpr uint16_t IND_SINGLE_LENGTH = 2;
constexpr uint16_t IND_SINGLE_DATA = 3;
constexpr uint16_t IND_FRAGMENT_LIST = 2;
constexpr uint16_t IND_RX_SINGLE = 0x8001;
constexpr uint16_t IND_RX_FRAGMENTS = 0x8010;
constexpr uint16_t IND_UNKNOWN_FIRST = 0x8100;  // codes from here on mean nothing to a driver

// A fragment list: the count, a spare word, then (length, address) per fragment.
constexpr uint16_t FRAGMENT_LIST_WORDS = 24;
constexpr uint16_t FRAG_COUNT = 0;
constexpr uint16_t FRAG_SPARE = 1;
constexpr uint16_t FRAG_FIRST = 2;
constexpr uint16_t FRAG_MAX = 11;
constexpr uint16_t fragment_length_word(uint16_t k) { return static_cast<uint16_t>(FRAG_FIRST + 2 * k); }
constexpr uint16_t fragment_address_word(uint16_t k) { return static_cast<uint16_t>(FRAG_FIRST + 2 * k + 1); }

}  // namespace emu::layout
