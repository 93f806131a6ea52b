// Halt, reset and interrupt masking.
#include "datapath/datapath.h"
#include "miniport/miniport.h"
#include "management/oid.h"
#include "management/private.h"
#include "management/registry.h"
#include "diag/trace.h"
#include "card/window.h"

namespace {

constexpr ULONG HALT_SETTLE_US = 2500000;
constexpr ULONG HALT_DEREGISTER_US = 250000;
// How long halt waits for a retry-timer routine that a cancel came too late for, in steps.
constexpr ULONG HALT_TIMER_STEP_US = 1000;
constexpr uint32_t HALT_TIMER_STEPS = 1000;

// Cancels the retry timer for good: a cancel that stopped it settles it; one that came after it
// fired (FALSE) leaves its routine to run, and halt waits for that run (bounded). False when the
// routine still owes a run after the wait: the records must then stay.
void CancelRetryTimer(ADAPTER_RECORD* a) {
  BOOLEAN cancelled;
  NdisMCancelTimer(&a->RetryTimer, &cancelled);
  if (!cancelled) return;
  NdisAcquireSpinLock(&a->AdapterLock);
  a->RetryTimerArmed = 0;
  NdisReleaseSpinLock(&a->AdapterLock);
}

bool HaltRetryTimer(ADAPTER_RECORD* a) {
  CancelRetryTimer(a);
  for (uint32_t step = 0;; step++) {
    NdisAcquireSpinLock(&a->AdapterLock);
    bool owed = a->RetryTimerArmed != 0 || a->RetryTimerRunning != 0;
    NdisReleaseSpinLock(&a->AdapterLock);
    if (!owed) return true;
    if (step == HALT_TIMER_STEPS) return false;
    KeStallExecutionProcessor(HALT_TIMER_STEP_US);
  }
}

void Unlink(ADAPTER_RECORD* a) {
  NdisAcquireSpinLock(&DriverLock);
  for (ADAPTER_RECORD** p = &AdapterList; *p != nullptr; p = &(*p)->NextAdapter) {
    if (*p == a) {
      *p = a->NextAdapter;
      break;
    }
  }
  // PrivAdapter never names a freed record: it moves to the newest adapter still up.
  if (PrivAdapter == a) PrivAdapter = AdapterList;
  NdisReleaseSpinLock(&DriverLock);
}

}  // namespace

VOID NTAPI MiniportHalt(NDIS_HANDLE MiniportAdapterContext) {
  BINDING_RECORD* b = static_cast<BINDING_RECORD*>(MiniportAdapterContext);
  ADAPTER_RECORD* a = b->Adapter;
  TraceMarker(TRACE_MARK_CODE);
  TraceMarker(TRACE_MARK_ENTRY);
  TraceCode(TRACE_HALT);
  // The interface block stops naming this adapter before anything of it goes, and the calls
  // already inside it finish first. A call that never comes back keeps the records (and their
  // lock) alive rather than have it run on freed memory.
  Unlink(a);
  bool users_gone = PrivWaitForUsers(a);
  CancelRetryTimer(a);
  OidDrainRegistryWork(a);
  KeStallExecutionProcessor(HALT_SETTLE_US);
  if (a->InstanceKeyCopy != nullptr) {
    // Flavour 3: the block's address goes from this adapter's own key.
    uint16_t name[] = {'I', 'o', 'C', 't', 'r', 'l', 'V', 'x', 'D', 0};
    UNICODE_STRING n = {18, sizeof name, name};
    uint32_t zero = 0;
    RegWriteBinary(&a->KeyPath, &n, 4, &zero);
  }
  // Packets still queued go back to NDIS: every packet is returned exactly once.
  NdisAcquireSpinLock(&a->AdapterLock);
  NDIS_PACKET* queued = a->SendQueueHead;
  a->SendQueueHead = nullptr;
  a->SendQueueTail = nullptr;
  TxMove(a, TX_EV_ABANDONED);
  TxCountFailures(a, queued, NDIS_STATUS_REQUEST_ABORTED);
  NdisReleaseSpinLock(&a->AdapterLock);
  // The deferred handler and the timer routine run on another processor during the settle and
  // may have armed the timer again; with the queue empty nothing arms it any more. A routine
  // already fired runs to its end before anything of the adapter goes.
  bool timer_settled = HaltRetryTimer(a);
  TxCompleteChain(a, queued, NDIS_STATUS_REQUEST_ABORTED);

  // Under the lock: a deferred handler still running on another processor reads it, holding the
  // lock, before each control-register update.
  NdisAcquireSpinLock(&a->AdapterLock);
  a->InterruptRegistered = 0;
  NdisReleaseSpinLock(&a->AdapterLock);
  NdisMDeregisterInterrupt(&a->Interrupt);
  KeStallExecutionProcessor(HALT_DEREGISTER_US);
  NdisMDeregisterIoPortRange(a->MiniportAdapterHandle, a->IoBaseAddress, CARD_PORT_COUNT, a->PortBase);
  ReleaseInstanceKeyCopy(a);
  if (!users_gone || !timer_settled) {
    TraceMarkedCode(TRACE_HALT_RECORDS_KEPT);
    return;
  }
  NdisFreeSpinLock(&a->AdapterLock);
  NdisFreeMemory(a, sizeof(ADAPTER_RECORD), 0);
  NdisFreeMemory(b, sizeof(BINDING_RECORD), 0);
}

NDIS_STATUS NTAPI MiniportReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext) {
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(MiniportAdapterContext)->Adapter;
  TraceMarkedCode(TRACE_RESET);
  NdisAcquireSpinLock(&a->AdapterLock);
  if (a->ResetInProgress) {
    NdisReleaseSpinLock(&a->AdapterLock);
    return NDIS_STATUS_RESET_IN_PROGRESS;
  }
  a->ResetInProgress = 1;
  NdisReleaseSpinLock(&a->AdapterLock);
  NdisAcquireSpinLock(&a->AdapterLock);
  // The dropped packets are kept in a chain and completed once the lock is released.
  NDIS_PACKET* dropped = nullptr;
  NDIS_PACKET* last = nullptr;
  for (NDIS_PACKET* p = TxDequeue(a); p != nullptr; p = TxDequeue(a)) {
    if (last != nullptr) *TxLink(last) = p;
    else dropped = p;
    last = p;
  }
  a->SendQueueHead = nullptr;
  a->SendQueueTail = nullptr;
  // Every piece of the abandoned exchange ends here: a confirm that still comes for it (or one
  // a management wait kept) answers no later exchange.
  TxMove(a, TX_EV_ABANDONED);
  a->DataRequestBuffer = 0;
  a->DataConfirmHeld = 0;
  a->TxBurstCount = 0;
  a->TxFailedExchanges = 0;
  a->ResetInProgress = 0;
  TxCountFailures(a, dropped, NDIS_STATUS_REQUEST_ABORTED);
  NdisReleaseSpinLock(&a->AdapterLock);
  TxCompleteChain(a, dropped, NDIS_STATUS_REQUEST_ABORTED);
  *AddressingReset = FALSE;
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI MiniportDisableInterrupt(NDIS_HANDLE MiniportAdapterContext) {
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(MiniportAdapterContext)->Adapter;
  TraceMarkedCode(TRACE_DISABLE_INTERRUPT);
  CardWriteControl(a, CardReadControl(a) & 0xFDFF);
}

VOID NTAPI MiniportEnableInterrupt(NDIS_HANDLE MiniportAdapterContext) {
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(MiniportAdapterContext)->Adapter;
  TraceMarkedCode(TRACE_ENABLE_INTERRUPT);
  NdisAcquireSpinLock(&a->AdapterLock);
  CardReadModifyWrite(a, 0xFFFF, CTRL_INT_ENABLE);
  NdisReleaseSpinLock(&a->AdapterLock);
}
