// Interrupt service and the deferred handler, the hub of the data path.
#include "diag/carddebug.h"
#include "datapath/datapath.h"
#include "hostif/hostif.h"
#include "diag/trace.h"
#include "card/window.h"

namespace {

// The cause masks, in table order; the classifier consults them in priority order.
const uint16_t IsrCauseMasks[4] = {CTRL_CAUSE_INDICATION, CTRL_CAUSE_BIT5, CTRL_CAUSE_DEBUG_OUT, CTRL_CAUSE_BIT7};
const int IsrPriority[4] = {1, 0, 2, 3};  // 0x0020, 0x0010, 0x0040, 0x0080

void TraceEventClass(uint32_t event_class) {
  TraceCode(TRACE_EVENT_CLASS);
  TraceCode(event_class);  // 256 records as 0x00
}

void IsrReceive(ADAPTER_RECORD* a) {
  CardEnterHiBank(a);
  if (a->RxStaged) RxIndicateStaged(a);
  RxTakeIndication(a);
  while (a->RxStaged && !a->ResetInProgress) {
    RxIndicateStaged(a);
    RxTakeIndication(a);
  }
  CardLeaveHiBank(a);
}

}  // namespace

void IsrCaptureCauses(ADAPTER_RECORD* a) {
  uint16_t v = CardReadControl(a);
  a->PendingCauses = v & CTRL_CAUSES;
  TraceControlValue(v);
  if (a->PendingCauses != 0) CardWriteControl(a, v & 0xFFF0);
}

uint32_t IsrNextEvent(ADAPTER_RECORD* a) {
  a->PendingCauses &= CTRL_CAUSES;
  uint32_t result = ISR_CLASS_NONE;
  for (int p : IsrPriority) {
    uint16_t mask = IsrCauseMasks[p];
    if (a->PendingCauses & mask) {
      a->PendingCauses = static_cast<uint16_t>(a->PendingCauses & ~mask);
      result = mask;
      break;
    }
  }
  a->LastEventClass = result;
  return result;
}

VOID NTAPI MiniportISR(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                 NDIS_HANDLE MiniportAdapterContext) {
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(MiniportAdapterContext)->Adapter;
  TraceMarkedCode(TRACE_ISR);
  *InterruptRecognized = TRUE;
  *QueueMiniportHandleInterrupt = TRUE;
  if (a->DpcActive && (a->InService || (a->LastEventClass != 0 && a->LastEventClass != ISR_CLASS_NONE))) return;
  a->InService = 1;
  (void)CardReadControl(a);
}

VOID NTAPI MiniportHandleInterrupt(NDIS_HANDLE MiniportAdapterContext) {
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(MiniportAdapterContext)->Adapter;
  TraceMarkedCode(TRACE_DPC_ENTRY);
  (void)CardReadControl(a);
  a->InService = 1;
  NdisDprAcquireSpinLock(&a->AdapterLock);
  if (a->DpcActive) {
    NdisDprReleaseSpinLock(&a->AdapterLock);
    return;
  }
  a->DpcActive = 1;
  IsrCaptureCauses(a);
  uint32_t event_class = IsrNextEvent(a);
  TraceEventClass(event_class);
  // Level causes stay set while their queue holds work; when that work cannot be done (a reset is
  // in progress) the re-captures would go on for ever, so their number is bounded.
  for (uint32_t passes = 0; event_class != ISR_CLASS_NONE && passes < ISR_MAX_CAPTURE_PASSES; passes++) {
    a->InService = 1;
    while (event_class != ISR_CLASS_NONE) {
      if (a->ResetInProgress) break;
      if (event_class == CTRL_CAUSE_INDICATION) {
        IsrReceive(a);
      } else if (event_class == CTRL_CAUSE_DEBUG_OUT) {
        CardEnterHiBank(a);
        TraceDrainCardDebug(a);
        CardLeaveHiBank(a);
      }
      event_class = IsrNextEvent(a);
      TraceEventClass(event_class);
    }
    a->InService = 0;
    IsrCaptureCauses(a);
    event_class = IsrNextEvent(a);
  }
  KeStallExecutionProcessor(ISR_HANDLER_STALL_US);
  CardEnterHiBank(a);
  if (HiTakeConfirm(a) == HI_STATUS_OK) {
    TraceMarkedCode(TRACE_DPC_CONFIRM);
    TxConfirm(a);
  } else {
    TraceMarkedCode(TRACE_DPC_POLL);
    if (a->RxStaged) {
      RxIndicateStaged(a);
    } else {
      RxTakeIndication(a);
      if (a->RxStaged) RxIndicateStaged(a);
    }
  }
  CardLeaveHiBank(a);
  a->InService = 0;
  a->DpcActive = 0;
  CardSetControlBits(a, CTRL_INT_ENABLE);
  TraceMarkedCode(TRACE_DPC_EXIT);
  TxKick(a, true);
}

VOID NTAPI IsrRetryTimerRoutine(PVOID, PVOID FunctionContext, PVOID, PVOID) {
  TraceMarkedCode(TRACE_RETRY_TIMER);
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(FunctionContext)->Adapter;
  // Halt may be waiting for this run (its cancel came after the timer fired): the records stay
  // until it is over.
  NdisDprAcquireSpinLock(&a->AdapterLock);
  a->RetryTimerArmed = 0;
  a->RetryTimerRunning = 1;
  NdisDprReleaseSpinLock(&a->AdapterLock);
  MiniportHandleInterrupt(FunctionContext);
  NdisDprAcquireSpinLock(&a->AdapterLock);
  a->RetryTimerRunning = 0;
  NdisDprReleaseSpinLock(&a->AdapterLock);
}
