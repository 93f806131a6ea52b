// The host interface as it lies in card memory: the control block, the queue descriptors, the
// request, confirm and indication records, the fragment list, the MIB attribute record and the
// debug queues. Every position is a 16-bit word index (records are little-endian byte copies, read
// with HiWordOf and written with HiPutWord); queue entries, buffer and descriptor addresses are
// word addresses within the queue area's bank.
#pragma once

#include <cstdint>

// ---- control block: eight words at a fixed card address, bank 1 ----
constexpr uint32_t HI_CONTROL_BLOCK_WORD = 0x1FFF8;
constexpr uint32_t HI_CONTROL_BLOCK_WORDS = 8;
constexpr uint16_t HI_CONTROL_BLOCK_SIGNATURE = 1;  // the firmware's "ready" mark
constexpr int HI_CB_SIGNATURE = 0;
constexpr int HI_CB_BANK = 1;               // bank of the queue area
constexpr int HI_CB_DEBUG_OUT_QUEUE = 2;
constexpr int HI_CB_DEBUG_IN_QUEUE = 3;
constexpr int HI_CB_REQUEST_QUEUE = 4;
constexpr int HI_CB_BUFFER_QUEUE = 5;
constexpr int HI_CB_INDICATION_QUEUE = 6;
constexpr int HI_CB_RETURN_QUEUE = 7;
static_assert(HI_CB_RETURN_QUEUE + 1 == HI_CONTROL_BLOCK_WORDS);

// ---- queue descriptor: the driver copies its first 14 words ----
constexpr uint32_t HI_DESCRIPTOR_SIZE = 28;
constexpr uint16_t HI_DESC_COUNT = 1;    // N, the entries in the ring
constexpr uint16_t HI_DESC_WRITE = 2;    // the producer's index
constexpr uint16_t HI_DESC_READ = 3;     // the consumer's index
constexpr uint16_t HI_DESC_ENTRIES = 4;  // entry 0; entry i at HI_DESC_ENTRIES + i
static_assert(HI_DESC_ENTRIES * 2 <= HI_DESCRIPTOR_SIZE);

// ---- request and confirm record: the firmware answers in the request's own buffer ----
constexpr uint32_t HI_REQUEST_SIZE = 38;  // code, status and 34 parameter bytes
constexpr uint32_t HI_REQ_CODE = 0;
constexpr uint32_t HI_REQ_STATUS = 1;     // written by the firmware in the confirm
constexpr uint32_t HI_REQ_PARAMS = 2;     // first parameter word
// MIB get and set: the attribute record from the parameter word on.
constexpr uint32_t HI_REQ_MIB_ATTRIBUTE = HI_REQ_PARAMS;
constexpr uint32_t HI_REQ_MIB_VALUE = HI_REQ_MIB_ATTRIBUTE + 1;
// TX allocate: the frame length asked; the confirm names the card buffer given.
constexpr uint32_t HI_REQ_TX_ALLOC_LENGTH = HI_REQ_PARAMS;
constexpr uint32_t HI_CNF_TX_ALLOC_BUFFER = HI_REQ_PARAMS;
// TX send: the first 12 frame bytes (destination, source), the buffer and the length.
constexpr uint32_t HI_REQ_TX_SEND_HEADER = HI_REQ_PARAMS;
constexpr uint32_t HI_TX_SEND_HEADER_BYTES = 12;
constexpr uint32_t HI_REQ_TX_SEND_BUFFER = 8;
constexpr uint32_t HI_REQ_TX_SEND_LENGTH = 9;
static_assert(HI_REQ_TX_SEND_HEADER * 2 + HI_TX_SEND_HEADER_BYTES == HI_REQ_TX_SEND_BUFFER * 2);
static_assert((HI_REQ_TX_SEND_LENGTH + 1) * 2 <= HI_REQUEST_SIZE);

// Request codes.
constexpr uint16_t HI_REQ_START = 1;
constexpr uint16_t HI_REQ_MIB_GET = 16;
constexpr uint16_t HI_REQ_MIB_SET = 17;
constexpr uint16_t HI_REQ_TX_ALLOC = 32;
constexpr uint16_t HI_REQ_TX_SEND = 33;
constexpr uint16_t HI_REQ_DATA_LAST = 34;

// ---- indication buffer: the driver copies its first 11 words ----
constexpr uint32_t HI_INDICATION_HEADER_SIZE = 22;
constexpr uint32_t HI_IND_CODE = 0;
constexpr uint32_t HI_IND_STATUS = 1;           // written back through the return queue
constexpr uint32_t HI_IND_SINGLE_LENGTH = 2;    // one data block: its length and word address
constexpr uint32_t HI_IND_SINGLE_DATA = 3;
constexpr uint32_t HI_IND_FRAGMENT_LIST = 2;    // fragments: the list's word address
static_assert((HI_IND_SINGLE_DATA + 1) * 2 <= HI_INDICATION_HEADER_SIZE);

// Indication codes.
constexpr uint16_t HI_IND_RX_SINGLE = 0x8001;
constexpr uint16_t HI_IND_RX_FRAGMENTS = 0x8010;

// ---- fragment list: a count, then (length, word address) per fragment ----
constexpr uint32_t HI_FRAGMENT_LIST_SIZE = 48;
constexpr uint16_t HI_MAX_FRAGMENTS = 11;
constexpr uint32_t HI_FRAG_COUNT = 0;
constexpr uint32_t HI_FRAG_FIRST = 2;  // fragment k: length at HI_FRAG_FIRST + 2k, address after it
static_assert((HI_FRAG_FIRST + 2 * HI_MAX_FRAGMENTS) * 2 <= HI_FRAGMENT_LIST_SIZE);
constexpr uint32_t HiFragmentLengthWord(uint32_t k) { return HI_FRAG_FIRST + 2 * k; }
constexpr uint32_t HiFragmentAddressWord(uint32_t k) { return HI_FRAG_FIRST + 2 * k + 1; }

// ---- MIB attribute record: an id and 32 value bytes ----
constexpr uint32_t MIB_VALUE_SIZE = 32;
constexpr uint32_t MIB_RECORD_SIZE = 2 + MIB_VALUE_SIZE;
struct MIB_RECORD {
  uint16_t AttributeId;
  uint8_t Value[MIB_VALUE_SIZE];
};
static_assert(sizeof(MIB_RECORD) == MIB_RECORD_SIZE);
// The attribute the station address is read from once the MAC runs (sIEEEaddrMAC).
constexpr uint16_t MIB_ID_STATION_ADDRESS = 0x0040;
// It travels in the parameter bytes of a request record.
static_assert(HI_REQ_MIB_ATTRIBUTE * 2 + MIB_RECORD_SIZE <= HI_REQUEST_SIZE);
static_assert(HI_REQ_MIB_VALUE * 2 + MIB_VALUE_SIZE <= HI_REQUEST_SIZE);

// ---- debug queues: write index, read index, size, then the bytes two to a word ----
constexpr uint16_t HI_DEBUG_WRITE = 0;
constexpr uint16_t HI_DEBUG_READ = 1;
constexpr uint16_t HI_DEBUG_SIZE = 2;
constexpr uint16_t HI_DEBUG_BYTES = 3;  // byte k in word HI_DEBUG_BYTES + k/2, low half when k is even
