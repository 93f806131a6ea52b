// The host-interface control block, the queue primitives, and the management requests carried
// over them.
//
// Every primitive expects the queue area's bank to be selected (HiAttach selects it; the data
// path brackets its work with CardEnterHiBank/CardLeaveHiBank). Queue entries, buffer addresses and
// descriptor addresses are word addresses within that bank.
#pragma once

#include <cstdint>

#include "core/adapter.h"
#include "hostif/format.h"

// Status codes.
constexpr uint16_t HI_STATUS_OK = 0;
constexpr uint16_t HI_STATUS_NOT_ATTACHED = 0x4100;
constexpr uint16_t HI_STATUS_NOT_READY = 0x4101;
constexpr uint16_t HI_STATUS_NO_INDICATION = 0x4102;
constexpr uint16_t HI_STATUS_NO_BUFFER = 0x4103;
constexpr uint16_t HI_STATUS_NO_CONFIRM = 0x402A;
// Added by this driver: a bounded wait that passed, and values from the card that cannot be used.
constexpr uint16_t HI_STATUS_TIMEOUT = 0x4104;          // no confirm within HI_CONFIRM_POLL_LIMIT
constexpr uint16_t HI_STATUS_BAD_INDICATION = 0x4105;   // a length or count beyond RxData or the list
constexpr uint16_t HI_STATUS_BAD_QUEUE = 0x4106;        // a descriptor with N 0 or an index >= N

// Host-interface states.
constexpr uint32_t HI_STATE_DETACHED = 0;
constexpr uint32_t HI_STATE_ATTACHING = 1;
constexpr uint32_t HI_STATE_QUEUE_MISSING = 2;
constexpr uint32_t HI_STATE_READY = 3;

// Bounds of the management waits. A confirm poll reads the 14-word descriptor word by word (about
// 30 us on an ISA-class bus); 40000 polls are over a second, far beyond the slowest request (the
// MAC start, a few milliseconds). The station address is asked at most this many times.
constexpr uint32_t HI_CONFIRM_POLL_LIMIT = 40000;
constexpr uint32_t HI_STATION_ADDRESS_TRIES = 16;

// Word k of a descriptor or header copy (little-endian bytes).
uint16_t HiWordOf(const uint8_t* copy, uint32_t k);
// Stores word k of a record (little-endian, as card memory holds it).
void HiPutWord(uint8_t* record, uint32_t k, uint16_t v);

uint16_t HiAttach(ADAPTER_RECORD* a);
uint16_t HiFindControlBlock(ADAPTER_RECORD* a);
uint16_t HiTakeFreeBuffer(ADAPTER_RECORD* a, uint16_t* buffer);
// Reads the request queue's descriptor; HI_STATUS_BAD_QUEUE when the driver cannot index it.
uint16_t HiRequestQueueUsable(ADAPTER_RECORD* a);
uint16_t HiPostRequest(ADAPTER_RECORD* a, uint16_t buffer, const uint8_t* record);
// Posts on the descriptor HiRequestQueueUsable has just read and found usable (no second read).
void HiPostChecked(ADAPTER_RECORD* a, uint16_t buffer, const uint8_t* record);
uint16_t HiTakeConfirm(ADAPTER_RECORD* a);
uint16_t HiWaitConfirm(ADAPTER_RECORD* a, uint16_t buffer, uint8_t* record);
uint16_t HiTakeIndication(ADAPTER_RECORD* a);
uint16_t HiReturnIndication(ADAPTER_RECORD* a, uint16_t value);
uint16_t HiCopyIndicationData(ADAPTER_RECORD* a);
uint16_t HiCopyIndicationFragments(ADAPTER_RECORD* a);
// Writes the frame in TxData into the transmit buffer the firmware allocated for it; the caller
// is inside the queue bank.
void HiWriteTxFrame(ADAPTER_RECORD* a);

uint16_t HiRequest(ADAPTER_RECORD* a, uint8_t* record);
uint16_t HiStartMac(ADAPTER_RECORD* a);
uint16_t HiMibGet(ADAPTER_RECORD* a, MIB_RECORD* record);
uint16_t HiMibSet(ADAPTER_RECORD* a, const MIB_RECORD* record);
int32_t HiReadStationAddressOnce(ADAPTER_RECORD* a, uint8_t* address);
uint16_t HiReadStationAddress(ADAPTER_RECORD* a);

// The management request records, one per code, and the management path's descriptor copy.
alignas(2) extern uint8_t HiStartRecord[HI_REQUEST_SIZE];
alignas(2) extern uint8_t HiGetRecord[HI_REQUEST_SIZE];
alignas(2) extern uint8_t HiSetRecord[HI_REQUEST_SIZE];
extern MIB_RECORD HiStationRecord;
alignas(2) extern uint8_t HiManagementDesc[HI_DESCRIPTOR_SIZE];
