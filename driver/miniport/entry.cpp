// Driver entry: the registry path copy, DriverLock and the handler table.
#include "datapath/datapath.h"
#include "management/oid.h"
#include "miniport/miniport.h"
#include "management/private.h"
#include "diag/carddebug.h"
#include "diag/trace.h"
#include "hostif/hostif.h"

// Sets up the state that outlives any single adapter and hands NDIS the miniport handlers.
// DriverEntry keeps its own copy of the registry path, which MiniportInitialize later uses to
// build each adapter's key, and registers the handlers last, once the path and DriverLock are
// ready for them. If registration fails, the lock and the wrapper are released again.
UNICODE_STRING RegistryKeyPath;
// The extra element leaves room for a terminating zero after a path that fills all
// REGISTRY_PATH_SIZE bytes.
uint16_t RegistryKeyPathBuffer[REGISTRY_PATH_SIZE / 2 + 1];
NDIS_SPIN_LOCK DriverLock;
uint32_t SystemFlavour;
// One set of slots for the whole driver: ReadMibKeywords writes each value here as decimal text
// and SetMibKeywords passes that text to MibSetByName.
char MibValueText[MIB_VALUE_TEXT_SLOTS][MIB_VALUE_TEXT_SIZE];
// Changed under DriverLock. It names a new adapter before bring-up, returns to the earlier one if
// that fails, and moves to the head of AdapterList on halt.
ADAPTER_RECORD* PrivAdapter;

#if defined(WAVHOP_RACE_DETECTOR)
// The driver-wide data every adapter shares, each object under DriverLock as a whole (the
// management records and their descriptor copy, the debug ring, the adapter list and the
// interface block's adapter and key name).
void DeclareDriverWideLockKeys() {
#define KEY_DRIVER_WIDE(object)                                                                 \
  do {                                                                                          \
    const HOST_LOCK_KEY key = {#object, 0, sizeof(object), 'd'};                                \
    HostLockKeyedRecord(&(object), sizeof(object), "driver-wide", &key, 1, nullptr, &DriverLock); \
  } while (0)
  KEY_DRIVER_WIDE(AdapterList);
  KEY_DRIVER_WIDE(PrivAdapter);
  KEY_DRIVER_WIDE(InterfaceBlock.InstanceKeyName);
  KEY_DRIVER_WIDE(HiStartRecord);
  KEY_DRIVER_WIDE(HiGetRecord);
  KEY_DRIVER_WIDE(HiSetRecord);
  KEY_DRIVER_WIDE(HiStationRecord);
  KEY_DRIVER_WIDE(HiManagementDesc);
  KEY_DRIVER_WIDE(DebugHostRing);
  KEY_DRIVER_WIDE(DebugHostWriteIndex);
  KEY_DRIVER_WIDE(DebugHostReadIndex);
#undef KEY_DRIVER_WIDE
}
#endif

NTSTATUS NTAPI DriverEntry(PVOID DriverObject, PUNICODE_STRING RegistryPath) {
  TraceMarker(TRACE_MARK_CODE);
  TraceMarker(TRACE_MARK_CONFIG);
  TraceCode(TRACE_DRIVER_ENTRY);

  // Zeroing first terminates the copy, since Length doesn't count a terminator.
  NdisZeroMemory(RegistryKeyPathBuffer, sizeof RegistryKeyPathBuffer);
  RegistryKeyPath.Length = 0;
  RegistryKeyPath.MaximumLength = REGISTRY_PATH_SIZE;
  RegistryKeyPath.Buffer = RegistryKeyPathBuffer;
  if (RegistryPath != nullptr && RegistryPath->Buffer != nullptr) {
    USHORT length = RegistryPath->Length;
    // Lengths here are in bytes, not characters; a longer path is cut to fit the buffer.
    if (length > REGISTRY_PATH_SIZE) length = REGISTRY_PATH_SIZE;
    RegistryKeyPath.Length = length;
    NdisMoveMemory(RegistryKeyPathBuffer, RegistryPath->Buffer, length);
  }

  // The entry an outside caller finds in the interface block; a 32-bit address on the target.
  InterfaceBlock.EntryPoint = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&PrivEntry));

  NDIS_HANDLE wrapper;
  NdisInitializeWrapper(&wrapper, DriverObject, RegistryPath, nullptr);
  // Must precede registration, because MiniportInitialize takes this lock when it allocates an
  // adapter's records.
  NdisAllocateSpinLock(&DriverLock);
  TraceDeclareUnlocked();
  DECLARE_DRIVER_WIDE_LOCK_KEYS();

  NDIS40_MINIPORT_CHARACTERISTICS c;
  NdisZeroMemory(&c, sizeof c);
  c.MajorNdisVersion = 4;
  c.MinorNdisVersion = 0;
  c.CheckForHangHandler = nullptr;
  c.DisableInterruptHandler = MiniportDisableInterrupt;
  c.EnableInterruptHandler = MiniportEnableInterrupt;
  c.HaltHandler = MiniportHalt;
  c.HandleInterruptHandler = MiniportHandleInterrupt;
  c.InitializeHandler = MiniportInitialize;
  c.ISRHandler = MiniportISR;
  c.QueryInformationHandler = MiniportQueryInformation;
  c.ReconfigureHandler = MiniportReconfigure;
  c.ResetHandler = MiniportReset;
  c.SendHandler = MiniportSend;
  c.SetInformationHandler = MiniportSetInformation;
  c.TransferDataHandler = MiniportTransferData;
  c.ReturnPacketHandler = nullptr;
  // With no multi-packet handler, NDIS sends through MiniportSend, one packet per call.
  c.SendPacketsHandler = nullptr;
  c.AllocateCompleteHandler = nullptr;
  NDIS_STATUS status = NdisMRegisterMiniport(wrapper, &c, NDIS40_MINIPORT_CHARACTERISTICS_SIZE);
  if (status == NDIS_STATUS_SUCCESS) {
    TraceMarkedCode(TRACE_REGISTER_DONE);
    return 0;
  }
  TraceMarkedCode(TRACE_REGISTER_FAILED);
  NdisFreeSpinLock(&DriverLock);
  NdisTerminateWrapper(wrapper, nullptr);
  return static_cast<NTSTATUS>(status);
}

// Accepts the call and changes nothing; keywords are read only during initialization.
NDIS_STATUS NTAPI MiniportReconfigure(PNDIS_STATUS, NDIS_HANDLE, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
