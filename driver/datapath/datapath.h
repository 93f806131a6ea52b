// The data path: interrupt service and the deferred handler, transmit, receive.
#pragma once

#include <cstdint>

#include "core/adapter.h"
#include "hostif/format.h"

// The handlers NDIS calls for the data path.
VOID NTAPI MiniportISR(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                       NDIS_HANDLE MiniportAdapterContext);
VOID NTAPI MiniportHandleInterrupt(NDIS_HANDLE MiniportAdapterContext);
NDIS_STATUS NTAPI MiniportSend(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);
NDIS_STATUS NTAPI MiniportTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred, NDIS_HANDLE MiniportAdapterContext,
                                       NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset, UINT BytesToTransfer);

// Transmit states.
constexpr uint32_t TX_IDLE = 0;
constexpr uint32_t TX_ALLOCATE = 1;
constexpr uint32_t TX_AWAIT_ALLOCATE = 2;
constexpr uint32_t TX_SEND = 3;
constexpr uint32_t TX_AWAIT_SEND = 4;

// What moves the transmit exchange on, and the one table of its moves: TxMove takes the row of
// the current state and the event (TX_ANY: from every state) and asserts that there is one.
constexpr uint32_t TX_EV_QUEUED = 0;     // a packet arrived at an empty queue
constexpr uint32_t TX_EV_PAUSE = 1;      // the queue waits out a pause before its next exchange
constexpr uint32_t TX_EV_RESTART = 2;    // after a failure, the packets still queued begin again
constexpr uint32_t TX_EV_POSTED = 3;     // request 32 or 33 went to the card
constexpr uint32_t TX_EV_BUFFER = 4;     // confirm 32: a card buffer holds the frame's place
constexpr uint32_t TX_EV_SENT_MORE = 5;  // confirm 33, and the burst goes on
constexpr uint32_t TX_EV_SENT_LAST = 6;  // confirm 33, and the queue is empty or the burst at its limit
constexpr uint32_t TX_EV_FAILED = 7;     // a confirm failed or was lost, or the head packet went back failed
constexpr uint32_t TX_EV_ABANDONED = 8;  // halt or reset: whatever was under way ends
constexpr uint32_t TX_ANY = 0xFFFFFFFF;

struct TX_MOVE {
  uint32_t From;
  uint32_t Event;
  uint32_t To;
};
// Completing a packet drops AdapterLock around the call into NDIS (confirm 33's success, a head
// packet given back failed). In that window a send may queue a packet to the emptied queue, and a
// halt or reset may abandon the exchange: the rows marked "window" are those moves.
inline constexpr TX_MOVE TxMoves[] = {
    {TX_IDLE, TX_EV_QUEUED, TX_ALLOCATE},
    {TX_AWAIT_SEND, TX_EV_QUEUED, TX_ALLOCATE},  // window: confirm 33's completion
    {TX_IDLE, TX_EV_PAUSE, TX_ALLOCATE},
    {TX_IDLE, TX_EV_RESTART, TX_ALLOCATE},
    {TX_ALLOCATE, TX_EV_RESTART, TX_ALLOCATE},  // window: a send queued while the failed packet went back
    {TX_ALLOCATE, TX_EV_POSTED, TX_AWAIT_ALLOCATE},
    {TX_SEND, TX_EV_POSTED, TX_AWAIT_SEND},
    {TX_AWAIT_ALLOCATE, TX_EV_BUFFER, TX_SEND},
    {TX_AWAIT_SEND, TX_EV_SENT_MORE, TX_ALLOCATE},
    {TX_AWAIT_SEND, TX_EV_SENT_LAST, TX_IDLE},
    {TX_ALLOCATE, TX_EV_SENT_MORE, TX_ALLOCATE},  // window: a send queued
    {TX_ALLOCATE, TX_EV_SENT_LAST, TX_IDLE},
    {TX_IDLE, TX_EV_SENT_MORE, TX_ALLOCATE},  // window: a halt or reset abandoned the exchange
    {TX_IDLE, TX_EV_SENT_LAST, TX_IDLE},
    {TX_ANY, TX_EV_FAILED, TX_IDLE},
    {TX_ANY, TX_EV_ABANDONED, TX_IDLE},
};

// Moves the exchange by the table; an event the current state has no row for is a fault of the
// driver (asserted) and leaves the state as it is.
void TxMove(ADAPTER_RECORD* a, uint32_t event);

constexpr uint32_t TX_MIN_FRAME = 60;
constexpr uint32_t TX_BURST_LIMIT = 16;          // frames continued back to back before a pause
constexpr UINT TX_PAUSE_MS = 30;                  // pause after a burst, restart after a failure
constexpr UINT TX_NO_BUFFER_ALLOCATE_MS = 100;    // no request buffer for request 32
constexpr UINT TX_NO_BUFFER_SEND_MS = 30;         // no request buffer for request 33
// A data confirm that has not come after this long is taken as lost and the exchange restarts.
// The firmware answers a request in milliseconds, but confirm 33 waits for the frame's retries on
// the air: 17 tries with a growing contention window can take close to a second, so the bound
// stays well above that (a restart while the card still tries would send the frame twice).
constexpr UINT TX_CONFIRM_TIMEOUT_MS = 3000;
constexpr int64_t TX_CONFIRM_TIMEOUT_100NS = int64_t{TX_CONFIRM_TIMEOUT_MS} * 10000;
// After this many failed exchanges in a row the head packet is completed with a failure status.
constexpr uint32_t TX_MAX_FAILED_EXCHANGES = 8;

constexpr uint32_t RX_HEADER_SIZE = 14;
constexpr uint32_t RX_MAX_LOOKAHEAD = 238;
static_assert(LOOKAHEAD_BUFFER_SIZE == RX_HEADER_SIZE + RX_MAX_LOOKAHEAD);

// Event classes.
constexpr uint32_t ISR_CLASS_NONE = 256;
// The deferred handler waits this long for the card before it takes a confirm or an indication.
constexpr uint32_t ISR_HANDLER_STALL_US = 1000;
// Re-captures of the cause bits in one handler run; the card's work arrives far slower than a
// pass takes, so a run that reaches this has met causes it cannot clear.
constexpr uint32_t ISR_MAX_CAPTURE_PASSES = 32;

NDIS_PACKET* TxDequeue(ADAPTER_RECORD* a);
// Entered with AdapterLock held; returns with it released (dpc: the Dpr form).
void TxKick(ADAPTER_RECORD* a, bool dpc);
void TxPostAllocate(ADAPTER_RECORD* a);
void TxPostSend(ADAPTER_RECORD* a);
void TxConfirm(ADAPTER_RECORD* a);
void TxConfirmFailed(ADAPTER_RECORD* a);
// Counts a chain about to be completed with `status` in XmitErrorCount; under AdapterLock, which
// the completion itself is made without.
void TxCountFailures(ADAPTER_RECORD* a, NDIS_PACKET* chain, NDIS_STATUS status);
// Completes every packet of a chain linked through TxLink with the status (lock not held).
void TxCompleteChain(ADAPTER_RECORD* a, NDIS_PACKET* chain, NDIS_STATUS status);
NDIS_PACKET** TxLink(NDIS_PACKET* packet);

void RxTakeIndication(ADAPTER_RECORD* a);
void RxIndicateStaged(ADAPTER_RECORD* a);
void RxIndicateFrame(ADAPTER_RECORD* a);

void IsrCaptureCauses(ADAPTER_RECORD* a);
uint32_t IsrNextEvent(ADAPTER_RECORD* a);
VOID NTAPI IsrRetryTimerRoutine(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                          PVOID SystemSpecific3);
