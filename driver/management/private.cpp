#include "management/private.h"

#include "diag/carddebug.h"
#include "mib/mib.h"
#include "mib/regtable.h"
#include "management/registry.h"
#include "diag/trace.h"
#include "card/window.h"

// The interface block, published through IoCtrlVxD on the Windows 9x line; DriverEntry fills in
// EntryPoint, initialization the instance key name.
INTERFACE_BLOCK InterfaceBlock = {{'W', 'A', 'V', 'H', 'O', 'P', 'D', 0}, 0x01000000, 0, 0, 0, 0};

namespace {

int32_t PrivMibGet(ADAPTER_RECORD* a, PRIV_RECORD* r, const MIB_ENTRY* entry) {
  int32_t n = r->Length;
  r->Length = 0;
  if (entry == nullptr) return 0;
  // A byte string holds at most 32 value bytes; the record's Data holds 128.
  if (n > static_cast<int32_t>(PRIV_DATA_SIZE)) n = PRIV_DATA_SIZE;
  CardEnterHiBank(a);
  if (MibGetEntry(a, entry, r->Data, n)) r->Length = entry->Size;
  CardLeaveHiBank(a);
  return r->Length;
}

int32_t PrivMibSet(ADAPTER_RECORD* a, PRIV_RECORD* r, const MIB_ENTRY* entry) {
  r->Length = 0;
  if (entry == nullptr) return 0;
  uint32_t v;
  NdisMoveMemory(&v, r->Data, 4);
  char text[MIB_DECIMAL_TEXT_SIZE];
  MibFormatDecimal(text, v);
  CardEnterHiBank(a);
  if (MibSetEntry(a, entry, text, 0)) r->Length = entry->Size;
  CardLeaveHiBank(a);
  return r->Length;
}

// Registry work under the key of the adapter the request addresses.
int32_t PrivRegistry(ADAPTER_RECORD* a, PRIV_RECORD* r, const MIB_ENTRY* entry, bool write) {
  if (entry == nullptr) {
    r->Length = 0;
    return 0;
  }
  // Text is bounded by the record's Data, its NUL included.
  uint32_t length = r->Length < 0 ? 0 : static_cast<uint32_t>(r->Length);
  if (length > PRIV_DATA_SIZE) length = PRIV_DATA_SIZE;
  // The reply says whether the registry work was done: a Length taken as 0 (a number) that was
  // written or read successfully still answers the attribute's Size.
  int32_t status = write ? RegWriteValue(&a->KeyPath, entry->Name, &length, r->Data)
                         : RegQueryValue(&a->KeyPath, entry->Name, &length, r->Data, 1);
  r->Length = status == REG_RESULT_OK ? entry->Size : 0;
  return r->Length;
}

int32_t PrivDefault(PRIV_RECORD* r) {
  if (r->AttributeId > 0xFFFF) return r->Length;
  uint32_t width;
  const uint8_t* d = MibRegFindDefault(static_cast<uint16_t>(r->AttributeId), &width);
  if (d == nullptr) return r->Length;
  NdisMoveMemory(r->Data, d, width);
  const MIB_ENTRY* entry = MibFindById(r->AttributeId);
  r->Length = entry != nullptr ? entry->Size : static_cast<int32_t>(width);
  return r->Length;
}

int32_t PrivDebugRead(PRIV_RECORD* r) {
  if (r->Length == 0) return 0;
  if (r->Length < 0) {
    r->Length = 0;
    return 0;
  }
  int32_t want = r->Length > static_cast<int32_t>(PRIV_DATA_SIZE) ? PRIV_DATA_SIZE : r->Length;
  r->Length = TraceReadDebugHost(r->Data, want);
  return r->Length;
}

}  // namespace

bool PrivNeedsPassive(uint32_t request_code) {
  return request_code == PRIV_REG_READ || request_code == PRIV_REG_WRITE;
}

int32_t PrivRequest(ADAPTER_RECORD* a, PRIV_RECORD* record) {
  PRIV_RECORD r;
  NdisMoveMemory(&r, record, sizeof r);
  const MIB_ENTRY* entry = MibFindById(r.AttributeId);
  int32_t result = 0;
  switch (r.RequestCode) {
    case PRIV_GET_VERSION:
      r.Data[0] = '0';
      r.Data[1] = '2';
      r.Data[2] = '0';
      r.Data[3] = '0';
      r.Length = 4;
      result = 4;
      break;
    case PRIV_MIB_GET: result = PrivMibGet(a, &r, entry); break;
    case PRIV_MIB_SET: result = PrivMibSet(a, &r, entry); break;
    case PRIV_REG_READ: result = PrivRegistry(a, &r, entry, false); break;
    case PRIV_REG_WRITE: result = PrivRegistry(a, &r, entry, true); break;
    case PRIV_PARAM_DEFAULT: result = PrivDefault(&r); break;
    case PRIV_DEBUG_READ: result = PrivDebugRead(&r); break;
    case PRIV_DEBUG_WRITE: {
      int32_t n = r.Length > static_cast<int32_t>(PRIV_DATA_SIZE) ? PRIV_DATA_SIZE : r.Length;
      CardEnterHiBank(a);
      r.Length = TraceWriteCardDebugInput(a, r.Data, n);
      CardLeaveHiBank(a);
      result = r.Length;
      break;
    }
    default:
      break;
  }
  NdisMoveMemory(record, &r, sizeof r);
  return result;
}

namespace {

// True when the record is on the list of initialized adapters; under DriverLock.
bool PrivAdapterIsUp(const ADAPTER_RECORD* a) {
  for (const ADAPTER_RECORD* p = AdapterList; p != nullptr; p = p->NextAdapter) {
    if (p == a) return true;
  }
  return false;
}

}  // namespace

int32_t CDECL PrivEntry(PRIV_RECORD* record) {
  if (record->RequestCode == 0x7703) TraceMarker(TRACE_MARK_PRIV);
  // Served only while an adapter is up (PrivAdapter also names a record that is still being
  // initialized). The call counts as a user of the record, so a halt on another processor waits
  // for it before anything of the adapter is freed.
  NdisAcquireSpinLock(&DriverLock);
  ADAPTER_RECORD* a = PrivAdapter;
  if (a != nullptr && !PrivAdapterIsUp(a)) a = nullptr;
  if (a != nullptr) a->PrivUsers++;
  NdisReleaseSpinLock(&DriverLock);
  if (a == nullptr) {
    record->Length = 0;
    return PRIV_NO_ADAPTER;
  }
  int32_t result;
  // Registry work needs PASSIVE_LEVEL and touches no adapter state; everything else runs under
  // the adapter lock, like the same request carried by the vendor OID.
  if (PrivNeedsPassive(record->RequestCode)) {
    result = PrivRequest(a, record);
  } else {
    NdisAcquireSpinLock(&a->AdapterLock);
    result = PrivRequest(a, record);
    NdisReleaseSpinLock(&a->AdapterLock);
  }
  NdisAcquireSpinLock(&DriverLock);
  a->PrivUsers--;
  NdisReleaseSpinLock(&DriverLock);
  return result;
}

bool PrivWaitForUsers(ADAPTER_RECORD* a) {
  for (uint32_t waited = 0;; waited += PRIV_USERS_POLL_US) {
    NdisAcquireSpinLock(&DriverLock);
    uint32_t users = a->PrivUsers;
    NdisReleaseSpinLock(&DriverLock);
    if (users == 0) return true;
    if (waited >= PRIV_USERS_WAIT_US) return false;
    KeStallExecutionProcessor(PRIV_USERS_POLL_US);
  }
}
