// OID query and set.
#include "diag/carddebug.h"
#include "datapath/datapath.h"
#include "management/oid.h"
#include "miniport/miniport.h"
#include "management/private.h"
#include "diag/trace.h"
#include "card/window.h"

// Answers NDIS queries and sets for one adapter. A query takes the adapter lock, has OidAnswer
// point at the bytes of the reply, and copies them out only if they fit the caller's buffer; a set
// changes the filter, look-ahead, options or multicast list under the same lock. The vendor OID
// instead carries a private record to PrivRequest, at once or, for registry requests, through a
// slot in OidRegistrySlots and a work item that completes the query later. DriverLock guards those
// slots and is taken inside the adapter lock, so code holding DriverLock must not take the adapter
// lock. A halt calls OidDrainRegistryWork to finish what still waits in a slot.
const NDIS_OID OidSupportedList[OID_SUPPORTED_COUNT] = {
    OID_GEN_SUPPORTED_LIST,        OID_GEN_HARDWARE_STATUS,       OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,          OID_GEN_MAXIMUM_LOOKAHEAD,     OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_MAXIMUM_TOTAL_SIZE,    OID_GEN_MAC_OPTIONS,           OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_LINK_SPEED,            OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,   OID_GEN_RECEIVE_BLOCK_SIZE,    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,    OID_GEN_DRIVER_VERSION,        OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,     OID_GEN_XMIT_OK,               OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,            OID_GEN_RCV_ERROR,             OID_GEN_RCV_NO_BUFFER,
    OID_802_3_PERMANENT_ADDRESS,   OID_802_3_CURRENT_ADDRESS,     OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,   OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS, OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_VENDOR_DRIVER_VERSION, OID_VENDOR_PRIVATE,
};

namespace {

const char OidVendorDescription[14] = {'K', 'V', 'X', ' ', 'Q', 'F', '7', '1', '0', '0', 'W', '-', 'D', 'N'};

constexpr uint32_t OID_MAC_OPTIONS = 15;   // copy look-ahead, receive serialized, transfers not pend, no loopback
constexpr uint32_t OID_LINK_SPEED = 20000;  // 100 bit/s units: 2 Mbit/s
// Filter bits of other media (token ring, FDDI) and source routing: refused.
constexpr uint32_t NDIS_PACKET_TYPE_UNSUPPORTED = NDIS_PACKET_TYPE_SOURCE_ROUTING | NDIS_PACKET_TYPE_SMT |
                                                  NDIS_PACKET_TYPE_GROUP | NDIS_PACKET_TYPE_ALL_FUNCTIONAL |
                                                  NDIS_PACKET_TYPE_FUNCTIONAL | NDIS_PACKET_TYPE_MAC_FRAME;
static_assert(NDIS_PACKET_TYPE_UNSUPPORTED == 0xF050);

// The answer to one OID: its bytes and length; false when the OID is not answered.
bool OidAnswer(ADAPTER_RECORD* a, NDIS_OID oid, const void** data, uint32_t* length, uint32_t* scratch,
               uint8_t* bytes) {
  *data = scratch;
  *length = 4;
  // A numeric answer goes into *scratch and keeps the default length of 4; a case that answers
  // with other bytes or another width redirects *data or overrides *length.
  switch (oid) {
    case OID_GEN_SUPPORTED_LIST: *data = OidSupportedList; *length = sizeof OidSupportedList; return true;
    // These are NDIS_HARDWARE_STATUS values: 2 is NdisHardwareStatusReset and 0 is
    // NdisHardwareStatusReady.
    case OID_GEN_HARDWARE_STATUS: *scratch = a->ResetInProgress ? 2 : 0; return true;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE: *scratch = NdisMedium802_3; return true;
    case OID_GEN_MAXIMUM_LOOKAHEAD: *scratch = RX_MAX_LOOKAHEAD; return true;
    case OID_GEN_MAXIMUM_FRAME_SIZE: *scratch = 1500; return true;
    // The 1500 bytes of payload above plus the 14-byte Ethernet header.
    case OID_GEN_MAXIMUM_TOTAL_SIZE: *scratch = 1514; return true;
    case OID_GEN_MAC_OPTIONS: *scratch = OID_MAC_OPTIONS; return true;
    case OID_GEN_LINK_SPEED: *scratch = OID_LINK_SPEED; return true;
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
    case OID_GEN_RECEIVE_BUFFER_SPACE: *scratch = 8192; return true;
    case OID_GEN_TRANSMIT_BLOCK_SIZE: *scratch = 9; return true;
    case OID_GEN_RECEIVE_BLOCK_SIZE: *scratch = 256; return true;
    // The first three bytes of an Ethernet address identify its vendor; the fourth byte of the
    // answer is set to 0 so that all four copied bytes are defined.
    case OID_GEN_VENDOR_ID:
      bytes[0] = a->PermanentAddress[0];
      bytes[1] = a->PermanentAddress[1];
      bytes[2] = a->PermanentAddress[2];
      bytes[3] = 0;
      *data = bytes;
      return true;
    case OID_GEN_VENDOR_DESCRIPTION: *data = OidVendorDescription; *length = sizeof OidVendorDescription; return true;
    // The answer is two bytes wide, so only the low half of scratch is copied on this
    // little-endian target: major version 4, minor version 0.
    case OID_GEN_DRIVER_VERSION: *scratch = 0x0400; *length = 2; return true;
    case OID_GEN_CURRENT_LOOKAHEAD: *scratch = a->MaxLookahead; return true;
    case OID_GEN_XMIT_OK: *scratch = a->XmitOkCount; return true;
    case OID_GEN_RCV_OK: *scratch = a->RcvOkCount; return true;
    case OID_GEN_XMIT_ERROR: *scratch = a->XmitErrorCount; return true;
    case OID_GEN_RCV_ERROR: *scratch = a->RcvErrorCount; return true;
    case OID_GEN_RCV_NO_BUFFER: *scratch = a->RcvNoBufferCount; return true;
    case OID_802_3_PERMANENT_ADDRESS: *data = a->PermanentAddress; *length = 6; return true;
    case OID_802_3_CURRENT_ADDRESS: *data = a->CurrentAddress; *length = 6; return true;
    case OID_802_3_MAXIMUM_LIST_SIZE:
      // The list can hold 32 addresses, whatever the keyword asked for.
      *scratch = a->MaximumMulticastList < MULTICAST_ROOM ? a->MaximumMulticastList : MULTICAST_ROOM;
      return true;
    case OID_802_3_RCV_ERROR_ALIGNMENT: *scratch = a->RcvErrorAlignmentCount; return true;
    case OID_802_3_XMIT_ONE_COLLISION: *scratch = a->XmitOneCollisionCount; return true;
    case OID_802_3_XMIT_MORE_COLLISIONS: *scratch = a->XmitMoreCollisionsCount; return true;
    case OID_GEN_MEDIA_CONNECT_STATUS: *scratch = 0; return true;
    case OID_GEN_MAXIMUM_SEND_PACKETS:
      // Before the first frame the smallest frame stands in for it.
      *scratch = FRAME_BUFFER_SIZE / (a->TxFrameLength != 0 ? a->TxFrameLength : TX_MIN_FRAME);
      return true;
    case OID_GEN_VENDOR_DRIVER_VERSION: *scratch = 0; return true;
    // OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_PROTOCOL_OPTIONS and OID_802_3_MULTICAST_LIST also
    // end here: MiniportSetInformation takes them, but a query for them returns
    // NDIS_STATUS_NOT_SUPPORTED.
    default: return false;
  }
}

// Registry requests of the vendor OID wait for a passive-level work item. The work items live in
// the driver's data, not in an adapter record, so that a halt can take a request back from its
// work item and carry it out itself; the work item then finds its slot empty and does nothing.
// NDIS has one request outstanding per adapter, so a slot per adapter is enough.
constexpr uint32_t OID_REGISTRY_SLOTS = 8;
constexpr ULONG OID_REGISTRY_WAIT_STEP_US = 1000;
constexpr uint32_t OID_REGISTRY_WAIT_STEPS = 5000;  // a work item already running: 5 s at most

// A slot is free when Adapter is null and both flags are 0. Waiting is Adapter set with Queued 1,
// and running is Adapter set with Running 1. After a halt takes the request back, Adapter is null
// while Queued stays 1, until the work item has run. All of these changes happen under DriverLock.
struct OID_REGISTRY_WORK {
  NDIS_WORK_ITEM Item;
  ADAPTER_RECORD* Adapter;  // the adapter whose request waits here; null once taken back
  uint8_t* Record;          // the query's InformationBuffer
  PULONG BytesWritten;
  uint8_t Queued;           // scheduled and not yet run: the slot cannot be reused
  uint8_t Running;          // the work item is carrying the request out
};
OID_REGISTRY_WORK OidRegistrySlots[OID_REGISTRY_SLOTS];

// Carries out the request directly in the caller's buffer and completes the pended query. Both
// callers hold no spin lock here, because registry work needs PASSIVE_LEVEL. The byte count is
// stored before the completion call, since the buffer and the count belong to NDIS again
// afterwards. A registry failure shows as Length 0 in the record, not in the completion status.
void OidRegistryFinish(ADAPTER_RECORD* a, uint8_t* record, PULONG written) {
  PrivRequest(a, reinterpret_cast<PRIV_RECORD*>(record));
  *written = PRIV_RECORD_SIZE;
  NdisMQueryInformationComplete(a->MiniportAdapterHandle, NDIS_STATUS_SUCCESS);
}

VOID NTAPI OidRegistryWork(NDIS_WORK_ITEM*, PVOID context) {
  OID_REGISTRY_WORK* w = static_cast<OID_REGISTRY_WORK*>(context);
  NdisAcquireSpinLock(&DriverLock);
  ADAPTER_RECORD* a = w->Adapter;
  // Cleared even when the request was taken back, as this is what makes such a slot free again.
  w->Queued = 0;
  // Set in the same locked section that reads Adapter, so a halt sees the request either as still
  // waiting, and takes it, or as running, and waits for it.
  w->Running = a != nullptr;
  NdisReleaseSpinLock(&DriverLock);
  if (a == nullptr) return;  // taken back by a halt, which carried it out
  OidRegistryFinish(a, w->Record, w->BytesWritten);
  // The slot keeps its adapter until the completion call has returned; releasing it earlier would
  // let a halt go on while this routine still uses the adapter.
  NdisAcquireSpinLock(&DriverLock);
  w->Adapter = nullptr;
  w->Running = 0;
  NdisReleaseSpinLock(&DriverLock);
}

// Runs one private record with the adapter lock already held by MiniportQueryInformation. Registry
// requests are parked in a slot and pended; the others are carried out on a local copy and
// answered before return.
NDIS_STATUS OidVendor(ADAPTER_RECORD* a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  if (length < PRIV_RECORD_SIZE) {
    *needed = PRIV_RECORD_SIZE;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  PRIV_RECORD record;
  NdisMoveMemory(&record, buffer, sizeof record);
  // The adapter lock is a spin lock, so this code runs at DISPATCH_LEVEL, where registry calls are
  // not allowed.
  if (PrivNeedsPassive(record.RequestCode)) {
    NdisAcquireSpinLock(&DriverLock);
    OID_REGISTRY_WORK* w = nullptr;
    for (OID_REGISTRY_WORK& slot : OidRegistrySlots) {
      // Adapter alone does not prove a slot free: after a halt it is null while the slot's
      // NDIS_WORK_ITEM is still queued, and initializing that item again would corrupt the queue.
      if (slot.Adapter == nullptr && !slot.Queued && !slot.Running) {
        w = &slot;
        break;
      }
    }
    if (w != nullptr) {
      w->Adapter = a;
      w->Record = static_cast<uint8_t*>(buffer);
      w->BytesWritten = written;
      w->Queued = 1;
      NdisInitializeWorkItem(&w->Item, OidRegistryWork, w);
      // The slot is filled before scheduling and DriverLock is still held, so a work item that
      // starts at once on another processor waits at the lock. If scheduling fails, the slot is
      // undone before anyone else can see it.
      if (NdisScheduleWorkItem(&w->Item) != NDIS_STATUS_SUCCESS) {
        w->Adapter = nullptr;
        w->Queued = 0;
        w = nullptr;
      }
    }
    NdisReleaseSpinLock(&DriverLock);
    // After NDIS_STATUS_PENDING the result arrives through OidRegistryFinish, which is why the
    // slot keeps the caller's own pointers. With no free slot or a failed schedule nothing is left
    // pending.
    return w != nullptr ? NDIS_STATUS_PENDING : NDIS_STATUS_RESOURCES;
  }
  // PrivRequest serves this code from the host's debug buffer without touching the card, so the
  // card is drained first, inside the queue bank.
  if (record.RequestCode == PRIV_DEBUG_READ) {
    CardEnterHiBank(a);
    TraceDrainCardDebug(a);
    CardLeaveHiBank(a);
  }
  PrivRequest(a, &record);
  NdisMoveMemory(buffer, &record, sizeof record);
  *written = PRIV_RECORD_SIZE;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// The context is a binding, and several bindings can share the adapter reached through it. The
// adapter lock is held until the copy is done because an answer may point straight into the
// adapter record, as the station addresses do.
NDIS_STATUS NTAPI MiniportQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                     ULONG InformationBufferLength, PULONG BytesWritten, PULONG BytesNeeded) {
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(MiniportAdapterContext)->Adapter;
  TraceMarkedCode(TRACE_QUERY);
  TraceValue32(Oid);
  *BytesWritten = 0;
  NdisAcquireSpinLock(&a->AdapterLock);
  NDIS_STATUS status;
  if (Oid == OID_VENDOR_PRIVATE) {
    status = OidVendor(a, InformationBuffer, InformationBufferLength, BytesWritten, BytesNeeded);
  } else {
    // OidAnswer may return a pointer to scratch or bytes, so both live here and outlast the call.
    const void* data;
    uint32_t length, scratch;
    uint8_t bytes[4];
    if (!OidAnswer(a, Oid, &data, &length, &scratch, bytes)) {
      status = NDIS_STATUS_NOT_SUPPORTED;
    } else if (length > InformationBufferLength) {
      *BytesNeeded = length;
      // Nothing is copied in part: the supported list is 35 OIDs of 4 bytes, so a 100-byte buffer
      // gets this status with BytesNeeded at 140.
      status = NDIS_STATUS_INVALID_LENGTH;
    } else {
      NdisMoveMemory(InformationBuffer, data, length);
      *BytesWritten = length;
      status = NDIS_STATUS_SUCCESS;
    }
  }
  NdisReleaseSpinLock(&a->AdapterLock);
  return status;
}

// Each pass takes back a waiting request of this adapter and finishes it here, then returns unless
// a work item is running one. In that case it looks again every millisecond until Running clears
// or the bound passes.
void OidDrainRegistryWork(ADAPTER_RECORD* a) {
  for (uint32_t step = 0;; step++) {
    uint8_t* record = nullptr;
    PULONG written = nullptr;
    bool running = false;
    NdisAcquireSpinLock(&DriverLock);
    for (OID_REGISTRY_WORK& slot : OidRegistrySlots) {
      if (slot.Adapter != a) continue;
      if (slot.Running) {
        running = true;
      } else {
        record = slot.Record;
        written = slot.BytesWritten;
        // Clearing Adapter under the lock claims the request: whichever of this routine and the
        // work item gets the lock first carries it out, and the other finds nothing to do. Queued
        // is left set because the item is still scheduled.
        slot.Adapter = nullptr;
      }
    }
    NdisReleaseSpinLock(&DriverLock);
    // Done after the lock is released, for the registry work needs PASSIVE_LEVEL.
    if (record != nullptr) OidRegistryFinish(a, record, written);
    if (!running) return;
    // A work item on another processor is carrying a request out: it ends in a bounded time.
    if (step == OID_REGISTRY_WAIT_STEPS) {
      TraceMarkedCode(TRACE_HALT);
      return;
    }
    // DriverLock is not held during the stall; the work item needs it to clear Running.
    KeStallExecutionProcessor(OID_REGISTRY_WAIT_STEP_US);
  }
}

// Walks the bindings for the largest request: 100 and 200 give 200, and if all are 0 the result is
// RX_MAX_LOOKAHEAD. The caller holds the adapter lock, which protects both the list and the
// result.
void OidRecomputeLookahead(ADAPTER_RECORD* a) {
  ASSERT_HELD(a->AdapterLock);
  uint32_t max = 0;
  for (BINDING_RECORD* b = a->BindingList; b != nullptr; b = b->Next) {
    if (b->Lookahead > max) max = b->Lookahead;
  }
  a->MaxLookahead = max != 0 ? max : RX_MAX_LOOKAHEAD;
}

// Applies one setting. The filter and multicast list are stored for the whole adapter, protocol
// options for the calling binding, and the look-ahead in both. A refused value leaves the earlier
// setting in place.
NDIS_STATUS NTAPI MiniportSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                   ULONG InformationBufferLength, PULONG BytesRead, PULONG BytesNeeded) {
  BINDING_RECORD* b = static_cast<BINDING_RECORD*>(MiniportAdapterContext);
  ADAPTER_RECORD* a = b->Adapter;
  TraceMarker(TRACE_MARK_CODE);
  TraceMarker(TRACE_MARK_ENTRY);
  TraceCode(TRACE_SET);
  TraceValue32(Oid);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  uint32_t v = 0;
  // With a shorter buffer v stays 0; the cases that use v check for a length of exactly 4 first.
  if (InformationBufferLength >= 4) NdisMoveMemory(&v, InformationBuffer, 4);
  // The filter, the look-ahead and the multicast list are what the deferred handler judges each
  // indication by, on whichever processor it runs.
  NdisAcquireSpinLock(&a->AdapterLock);
  switch (Oid) {
    // A filter of 0x000B (directed, multicast, broadcast) is stored; 0x1001 is refused whole
    // because of the group bit 0x1000.
    case OID_GEN_CURRENT_PACKET_FILTER:
      TraceMarkedCode(TRACE_SET_FILTER);
      if (InformationBufferLength != 4) status = NDIS_STATUS_INVALID_LENGTH;
      else if ((v & 0xFFFF) & NDIS_PACKET_TYPE_UNSUPPORTED) status = NDIS_STATUS_NOT_SUPPORTED;
      else a->PacketFilter = v;
      break;
    case OID_GEN_CURRENT_LOOKAHEAD:
      TraceMarkedCode(TRACE_SET_LOOKAHEAD);
      if (InformationBufferLength != 4) {
        status = NDIS_STATUS_NOT_SUPPORTED;
      } else if (v > RX_MAX_LOOKAHEAD) {
        // This path skips the common exit below, so it must release the lock itself.
        NdisReleaseSpinLock(&a->AdapterLock);
        return NDIS_STATUS_INVALID_LENGTH;  // BytesRead and BytesNeeded as they were
      } else if (v > a->MaxLookahead) {
        a->MaxLookahead = v;
        b->Lookahead = v;
      } else if (b->Lookahead != a->MaxLookahead || v == a->MaxLookahead) {
        // A binding that was not at the maximum cannot lower it. With bindings at 200 and 100 and
        // a maximum of 200, the second asking for 150 changes only its own value.
        b->Lookahead = v;
      } else {
        b->Lookahead = v;
        // The binding was at the maximum and asks for less, so the other bindings decide: with 200
        // and 100, the first asking for 120 brings the maximum down to 120.
        OidRecomputeLookahead(a);
      }
      break;
    case OID_GEN_PROTOCOL_OPTIONS:
      TraceMarkedCode(TRACE_SET_OPTIONS);
      if (InformationBufferLength != 4) status = NDIS_STATUS_NOT_SUPPORTED;
      else b->ProtocolOptions = v;
      break;
    case OID_802_3_MULTICAST_LIST: {
      TraceMarkedCode(TRACE_SET_MULTICAST);
      uint32_t most = a->MaximumMulticastList < MULTICAST_ROOM ? a->MaximumMulticastList : MULTICAST_ROOM;
      // Addresses are 6 bytes each: 12 bytes are two addresses and 13 bytes are refused. With a
      // limit of 32, 198 bytes make 33 addresses and are refused as too many before anything is
      // copied.
      if (InformationBufferLength % 6 != 0) status = NDIS_STATUS_INVALID_LENGTH;
      else if (InformationBufferLength / 6 > most) status = NDIS_STATUS_MULTICAST_FULL;  // never past the room
      else NdisMoveMemory(a->MulticastList, InformationBuffer, InformationBufferLength);
      break;
    }
    default:
      TraceMarkedCode(TRACE_SET_UNSUPPORTED);
      status = NDIS_STATUS_INVALID_OID;
      break;
  }
  NdisReleaseSpinLock(&a->AdapterLock);
  if (status == NDIS_STATUS_SUCCESS) {
    TraceMarkedCode(TRACE_SET_DONE);
    *BytesRead = InformationBufferLength;
    *BytesNeeded = 0;
  } else {
    *BytesRead = 0;
    *BytesNeeded = 0;
  }
  return status;
}
