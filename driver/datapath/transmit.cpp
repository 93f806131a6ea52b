// Transmit: the send queue and the two-request exchange (32: a card buffer, 33: send it).
#include "datapath/datapath.h"
#include "hostif/hostif.h"
#include "diag/trace.h"
#include "card/window.h"

namespace {

void ReleaseLock(ADAPTER_RECORD* a, bool dpc) {
  if (dpc) NdisDprReleaseSpinLock(&a->AdapterLock);
  else NdisReleaseSpinLock(&a->AdapterLock);
}

// Arms the retry timer (AdapterLock held): its routine is owed a run until it starts or a cancel
// stops the timer in time.
void TxArmRetryTimer(ADAPTER_RECORD* a, UINT ms) {
  a->RetryTimerArmed = 1;
  NdisSetTimer(&a->RetryTimer, ms);
}

// The frame of the head packet into TxData, padded to 60 bytes; returns its length.
uint16_t TxCopyFrame(ADAPTER_RECORD* a, NDIS_PACKET* packet) {
  PNDIS_BUFFER buffer;
  NdisQueryPacket(packet, nullptr, nullptr, &buffer, nullptr);
  uint32_t copied = 0;
  while (buffer != nullptr && copied < FRAME_BUFFER_SIZE) {
    PVOID va;
    UINT length;
    NdisQueryBuffer(buffer, &va, &length);
    if (length != 0) {
      TraceMarker(TRACE_MARK_TX_COPY);
      uint32_t n = length < FRAME_BUFFER_SIZE - copied ? length : FRAME_BUFFER_SIZE - copied;
      NdisMoveMemory(a->TxData + copied, va, n);
      copied += n;
    }
    NdisGetNextBuffer(buffer, &buffer);
  }
  if (copied < TX_MIN_FRAME) {
    NdisZeroMemory(a->TxData + copied, TX_MIN_FRAME - copied);
    copied = TX_MIN_FRAME;
  }
  return static_cast<uint16_t>(copied);
}

// Completes a packet taken off the queue; AdapterLock (held at DISPATCH_LEVEL) is dropped around
// the call into NDIS.
void TxCompleteHead(ADAPTER_RECORD* a, NDIS_PACKET* p, NDIS_STATUS status) {
  TxCountFailures(a, p, status);
  bool in_bank = CardUnlockForNdis(a);
  TxCompleteChain(a, p, status);
  CardRelockAfterNdis(a, in_bank);
}

// Ends the exchange and gives the head packet back to NDIS as failed.
void TxFailHead(ADAPTER_RECORD* a) {
  TxMove(a, TX_EV_FAILED);
  a->DataRequestBuffer = 0;
  NDIS_PACKET* p = TxDequeue(a);
  if (p != nullptr) TxCompleteHead(a, p, NDIS_STATUS_FAILURE);
}

// A post the request queue refused: the exchange is tried again after `ms`, and a queue that
// refuses every post gives the packet back failed after a bound, as refused exchanges do.
void TxPostRefused(ADAPTER_RECORD* a, UINT ms) {
  if (++a->TxFailedExchanges >= TX_MAX_FAILED_EXCHANGES) {
    TxFailHead(a);
    if (a->SendQueueHead != nullptr) TxMove(a, TX_EV_RESTART);
  }
  TxArmRetryTimer(a, ms);
}

// Takes a request buffer for the next data request, once the request queue can take the post
// (a buffer taken for a post the queue refuses would be gone until the card is reset).
bool TxTakeRequestBuffer(ADAPTER_RECORD* a, UINT no_buffer_ms) {
  if (HiRequestQueueUsable(a) != HI_STATUS_OK) {
    TxPostRefused(a, no_buffer_ms);
    return false;
  }
  if (HiTakeFreeBuffer(a, &a->DataRequestBuffer) != 0) {
    TxArmRetryTimer(a, no_buffer_ms);
    return false;
  }
  return true;
}

// Posts DataRequest in its request buffer; the confirm has TX_CONFIRM_TIMEOUT_MS to come.
void TxPost(ADAPTER_RECORD* a) {
  NdisGetCurrentSystemTime(&a->TxPostedTime);
  // The request queue was read and found usable before the buffer was taken.
  HiPostChecked(a, a->DataRequestBuffer, a->DataRequest);
  TxArmRetryTimer(a, TX_CONFIRM_TIMEOUT_MS);
}

// The outstanding exchange had no confirm in time. Once request 33 is posted the frame may have
// gone on the air: the packet completes as failed and the frame is never sent again. A lost
// confirm 32 sent nothing, and the exchange starts over.
void TxConfirmLost(ADAPTER_RECORD* a) {
  a->DataConfirmHeld = 0;
  if (a->TxState == TX_AWAIT_SEND) {
    TxFailHead(a);
    return;
  }
  HiPutWord(a->DataConfirm, HI_REQ_CODE, HI_REQ_TX_ALLOC);
  TxConfirmFailed(a);
}

}  // namespace

void TxMove(ADAPTER_RECORD* a, uint32_t event) {
  const TX_MOVE* move = nullptr;
  for (const TX_MOVE& m : TxMoves) {
    if (m.Event == event && (m.From == TX_ANY || m.From == a->TxState)) {
      move = &m;
      break;
    }
  }
  ASSERT(move != nullptr);
  if (move != nullptr) a->TxState = move->To;
}

NDIS_PACKET** TxLink(NDIS_PACKET* packet) {
  return reinterpret_cast<NDIS_PACKET**>(packet->MiniportReserved);
}

NDIS_STATUS NTAPI MiniportSend(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT) {
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(MiniportAdapterContext)->Adapter;
  TraceMarkedCode(TRACE_SEND);
  NdisAcquireSpinLock(&a->AdapterLock);
  if (a->ResetInProgress) {
    NdisReleaseSpinLock(&a->AdapterLock);
    return NDIS_STATUS_RESET_IN_PROGRESS;
  }
  UINT total = 0;
  NdisQueryPacket(Packet, nullptr, nullptr, nullptr, &total);
  if (total == 0) {
    NdisReleaseSpinLock(&a->AdapterLock);
    return NDIS_STATUS_SUCCESS;
  }
  if (a->SendQueueHead != nullptr) {
    *TxLink(a->SendQueueTail) = Packet;
  } else {
    a->SendQueueHead = Packet;
    TxMove(a, TX_EV_QUEUED);
  }
  a->SendQueueTail = Packet;
  *TxLink(Packet) = nullptr;
  TxKick(a, false);
  return NDIS_STATUS_PENDING;
}

NDIS_PACKET* TxDequeue(ADAPTER_RECORD* a) {
  NDIS_PACKET* p = a->SendQueueHead;
  if (p == nullptr) return nullptr;
  a->SendQueueHead = *TxLink(p);
  if (a->SendQueueHead == nullptr) a->SendQueueTail = nullptr;
  *TxLink(p) = nullptr;
  a->TxFailedExchanges = 0;
  return p;
}

void TxCountFailures(ADAPTER_RECORD* a, NDIS_PACKET* chain, NDIS_STATUS status) {
  ASSERT_HELD(a->AdapterLock);
  if (status == NDIS_STATUS_SUCCESS) return;
  for (NDIS_PACKET* p = chain; p != nullptr; p = *TxLink(p)) a->XmitErrorCount++;
}

void TxCompleteChain(ADAPTER_RECORD* a, NDIS_PACKET* chain, NDIS_STATUS status) {
  while (chain != nullptr) {
    NDIS_PACKET* next = *TxLink(chain);
    *TxLink(chain) = nullptr;
    NdisMSendComplete(a->MiniportAdapterHandle, chain, status);
    chain = next;
  }
}

void TxKick(ADAPTER_RECORD* a, bool dpc) {
  ASSERT_HELD(a->AdapterLock);
  if (a->SendQueueHead != nullptr && a->DpcActive == 0) {
    switch (a->TxState) {
      case TX_IDLE:
        // The pause is armed before the unlock: a send in between then arms its own deadline
        // after it, never before it.
        TxMove(a, TX_EV_PAUSE);
        TxArmRetryTimer(a, TX_PAUSE_MS);
        ReleaseLock(a, dpc);
        return;
      case TX_ALLOCATE:
        CardEnterHiBank(a);
        TxPostAllocate(a);
        CardLeaveHiBank(a);
        break;
      case TX_SEND:
        CardEnterHiBank(a);
        TxPostSend(a);
        CardLeaveHiBank(a);
        break;
      default: {
        // A confirm is awaited; one that has not come in time is taken as lost.
        LARGE_INTEGER now;
        NdisGetCurrentSystemTime(&now);
        int64_t waited = now - a->TxPostedTime;
        if (waited >= TX_CONFIRM_TIMEOUT_100NS) {
          TxConfirmLost(a);
          if (a->SendQueueHead != nullptr) {
            TxMove(a, TX_EV_RESTART);
            TxArmRetryTimer(a, TX_PAUSE_MS);
          }
        } else {
          // Whatever armed RetryTimer since the post, the deadline stays armed. What is left is
          // below the 3 s bound, so 32-bit arithmetic holds it (no 64-bit division helper).
          uint32_t left_100ns = static_cast<uint32_t>(TX_CONFIRM_TIMEOUT_100NS - (waited > 0 ? waited : 0));
          TxArmRetryTimer(a, (left_100ns + 9999) / 10000);
        }
        break;
      }
    }
  }
  ReleaseLock(a, dpc);
}

void TxPostAllocate(ADAPTER_RECORD* a) {
  if (a->TxState != TX_ALLOCATE) return;
  if (!TxTakeRequestBuffer(a, TX_NO_BUFFER_ALLOCATE_MS)) return;
  TxMove(a, TX_EV_POSTED);
  a->TxFrameLength = TxCopyFrame(a, a->SendQueueHead);
  HiPutWord(a->DataRequest, HI_REQ_CODE, HI_REQ_TX_ALLOC);
  HiPutWord(a->DataRequest, HI_REQ_STATUS, 0);
  HiPutWord(a->DataRequest, HI_REQ_TX_ALLOC_LENGTH, a->TxFrameLength);
  TxPost(a);
}

void TxPostSend(ADAPTER_RECORD* a) {
  if (a->TxState != TX_SEND) return;
  if (!TxTakeRequestBuffer(a, TX_NO_BUFFER_SEND_MS)) return;
  TxMove(a, TX_EV_POSTED);
  HiPutWord(a->DataRequest, HI_REQ_CODE, HI_REQ_TX_SEND);
  HiPutWord(a->DataRequest, HI_REQ_STATUS, 0);
  NdisMoveMemory(a->DataRequest + 2 * HI_REQ_TX_SEND_HEADER, a->TxData, HI_TX_SEND_HEADER_BYTES);
  HiPutWord(a->DataRequest, HI_REQ_TX_SEND_BUFFER, a->TxBufferAddress);
  HiPutWord(a->DataRequest, HI_REQ_TX_SEND_LENGTH, a->TxFrameLength);
  HiWriteTxFrame(a);
  TxPost(a);
}

void TxConfirm(ADAPTER_RECORD* a) {
  uint16_t code = HiWordOf(a->DataConfirm, HI_REQ_CODE);
  uint16_t status = HiWordOf(a->DataConfirm, HI_REQ_STATUS);
  if (code == HI_REQ_TX_ALLOC && status == 0) {
    uint16_t buffer = HiWordOf(a->DataConfirm, HI_CNF_TX_ALLOC_BUFFER);
    if (a->TxState != TX_AWAIT_ALLOCATE) return;
    // A success without a buffer would leave the exchange waiting for ever: it counts as failed.
    if (buffer == 0) {
      TxConfirmFailed(a);
      return;
    }
    a->TxBufferAddress = buffer;
    TxMove(a, TX_EV_BUFFER);
    a->DataRequestBuffer = 0;
    return;
  }
  if (code == HI_REQ_TX_SEND && status == 0) {
    if (a->TxState != TX_AWAIT_SEND) return;
    a->DataRequestBuffer = 0;
    NDIS_PACKET* p = TxDequeue(a);
    if (p != nullptr) {
      TxCompleteHead(a, p, NDIS_STATUS_SUCCESS);
      a->XmitOkCount++;
    }
    if (a->SendQueueHead != nullptr) {
      if (a->TxBurstCount < TX_BURST_LIMIT) {
        a->TxBurstCount++;
        TxMove(a, TX_EV_SENT_MORE);
      } else {
        a->TxBurstCount = 0;
        TxMove(a, TX_EV_SENT_LAST);
      }
    } else {
      a->TxBurstCount = 0;
      TxMove(a, TX_EV_SENT_LAST);
    }
    return;
  }
  TxConfirmFailed(a);
}

void TxConfirmFailed(ADAPTER_RECORD* a) {
  uint16_t code = HiWordOf(a->DataConfirm, HI_REQ_CODE);
  if (code < HI_REQ_TX_ALLOC || code > HI_REQ_DATA_LAST) return;
  TxMove(a, TX_EV_FAILED);
  a->DataRequestBuffer = 0;
  // A card that refuses every exchange must not keep the packet: after a bound it goes back to
  // NDIS with a failure status (counted for OID_GEN_XMIT_ERROR).
  if (++a->TxFailedExchanges >= TX_MAX_FAILED_EXCHANGES) TxFailHead(a);
}
