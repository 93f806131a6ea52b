// Receive: indications taken from the card into RxData, indicated with a look-ahead, and the
// rest of a frame transferred on request.
#include "datapath/datapath.h"
#include "hostif/hostif.h"
#include "diag/trace.h"
#include "card/window.h"

void RxTakeIndication(ADAPTER_RECORD* a) {
  TraceMarkedCode(TRACE_RX_TAKE);
  // A staged frame (kept while a reset ran) is indicated before RxData takes another.
  if (a->RxStaged) return;
  if (HiTakeIndication(a) != HI_STATUS_OK) return;
  if (a->IndicationBuffer != 0) {
    uint16_t code = HiWordOf(a->IndicationHeader, HI_IND_CODE);
    uint16_t s = HI_STATUS_OK;
    bool frame = true;
    if (code == HI_IND_RX_SINGLE) s = HiCopyIndicationData(a);
    else if (code == HI_IND_RX_FRAGMENTS) s = HiCopyIndicationFragments(a);
    else frame = false;
    // An indication whose lengths do not fit is dropped and counted, its buffer handed back.
    if (frame && s == HI_STATUS_OK) a->RxStaged = 1;
    else if (frame) a->RcvErrorCount++;
  }
  // A return queue the driver cannot index takes no buffer back; the frame was copied already,
  // and nothing else can be done for the card's queue from here.
  (void)HiReturnIndication(a, 0);
}

void RxIndicateStaged(ADAPTER_RECORD* a) {
  TraceMarkedCode(TRACE_RX_STAGED);
  a->ReceiveCompletePending = 0;
  if (a->ResetInProgress) return;
  if (a->RxStaged) {
    uint32_t n = a->RxDataLength;
    if (n > a->MaxLookahead + RX_HEADER_SIZE) n = a->MaxLookahead + RX_HEADER_SIZE;
    if (n > LOOKAHEAD_BUFFER_SIZE) n = LOOKAHEAD_BUFFER_SIZE;
    NdisMoveMemory(a->LookaheadBuffer, a->RxData, n);
    RxIndicateFrame(a);
    a->RcvOkCount++;
    a->RxStaged = 0;
  }
  if (!a->ResetInProgress && a->ReceiveCompletePending) {
    bool in_bank = CardUnlockForNdis(a);
    NdisMEthIndicateReceiveComplete(a->MiniportAdapterHandle);
    CardRelockAfterNdis(a, in_bank);
    a->ReceiveCompletePending = 0;
  }
}

void RxIndicateFrame(ADAPTER_RECORD* a) {
  TraceMarkedCode(TRACE_RX_FRAME);
  uint32_t total = a->RxDataLength;
  uint32_t n = total;
  if (n > a->MaxLookahead + RX_HEADER_SIZE) n = a->MaxLookahead + RX_HEADER_SIZE;
  if (n > LOOKAHEAD_BUFFER_SIZE) n = LOOKAHEAD_BUFFER_SIZE;
  bool in_bank = CardUnlockForNdis(a);
  if (n >= RX_HEADER_SIZE) {
    NdisMEthIndicateReceive(a->MiniportAdapterHandle, a, a->LookaheadBuffer, RX_HEADER_SIZE,
                            a->LookaheadBuffer + RX_HEADER_SIZE, n - RX_HEADER_SIZE, total - RX_HEADER_SIZE);
  } else {
    NdisMEthIndicateReceive(a->MiniportAdapterHandle, a, a->LookaheadBuffer, n, nullptr, 0, 0);
  }
  CardRelockAfterNdis(a, in_bank);
  a->ReceiveCompletePending = 1;
}

NDIS_STATUS NTAPI MiniportTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred, NDIS_HANDLE MiniportAdapterContext,
                                 NDIS_HANDLE, UINT ByteOffset, UINT BytesToTransfer) {
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(MiniportAdapterContext)->Adapter;
  TraceMarkedCode(TRACE_TRANSFER);
  uint64_t start = uint64_t{ByteOffset} + RX_HEADER_SIZE;
  if (!a->RxStaged || start > a->RxDataLength) {
    *BytesTransferred = 0;
    return NDIS_STATUS_FAILURE;
  }
  uint32_t position = static_cast<uint32_t>(start);
  uint32_t copied = 0;
  PNDIS_BUFFER buffer;
  NdisQueryPacket(Packet, nullptr, nullptr, &buffer, nullptr);
  while (buffer != nullptr && position < a->RxDataLength && copied < BytesToTransfer) {
    PVOID va;
    UINT length;
    NdisQueryBuffer(buffer, &va, &length);
    uint32_t n = length;
    if (n > a->RxDataLength - position) n = a->RxDataLength - position;
    if (n > BytesToTransfer - copied) n = BytesToTransfer - copied;
    NdisMoveMemory(va, a->RxData + position, n);
    position += n;
    copied += n;
    NdisGetNextBuffer(buffer, &buffer);
  }
  *BytesTransferred = copied;
  return NDIS_STATUS_SUCCESS;
}
