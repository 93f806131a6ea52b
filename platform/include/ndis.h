// The NDIS 4.0 miniport interface as the driver uses it.
//
// Written for this project from what the driver relies on. Status codes carry their documented
// values. Objects NDIS owns (spin locks, interrupts, timers) are plain records whose contents are
// the host's; the driver only passes their addresses.
#pragma once

#include "hal.h"
#include "ntddk.h"

extern "C" {

typedef PVOID NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
typedef ULONG NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef ULONG NDIS_OID;

// The general and 802.3 OIDs a miniport of this kind answers.
constexpr NDIS_OID OID_GEN_SUPPORTED_LIST = 0x00010101;
constexpr NDIS_OID OID_GEN_HARDWARE_STATUS = 0x00010102;
constexpr NDIS_OID OID_GEN_MEDIA_SUPPORTED = 0x00010103;
constexpr NDIS_OID OID_GEN_MEDIA_IN_USE = 0x00010104;
constexpr NDIS_OID OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105;
constexpr NDIS_OID OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
constexpr NDIS_OID OID_GEN_LINK_SPEED = 0x00010107;
constexpr NDIS_OID OID_GEN_TRANSMIT_BUFFER_SPACE = 0x00010108;
constexpr NDIS_OID OID_GEN_RECEIVE_BUFFER_SPACE = 0x00010109;
constexpr NDIS_OID OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010A;
constexpr NDIS_OID OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010B;
constexpr NDIS_OID OID_GEN_VENDOR_ID = 0x0001010C;
constexpr NDIS_OID OID_GEN_VENDOR_DESCRIPTION = 0x0001010D;
constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr NDIS_OID OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F;
constexpr NDIS_OID OID_GEN_DRIVER_VERSION = 0x00010110;
constexpr NDIS_OID OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
constexpr NDIS_OID OID_GEN_PROTOCOL_OPTIONS = 0x00010112;
constexpr NDIS_OID OID_GEN_MAC_OPTIONS = 0x00010113;
constexpr NDIS_OID OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114;
constexpr NDIS_OID OID_GEN_MAXIMUM_SEND_PACKETS = 0x00010115;
constexpr NDIS_OID OID_GEN_VENDOR_DRIVER_VERSION = 0x00010116;
constexpr NDIS_OID OID_GEN_XMIT_OK = 0x00020101;
constexpr NDIS_OID OID_GEN_RCV_OK = 0x00020102;
constexpr NDIS_OID OID_GEN_XMIT_ERROR = 0x00020103;
constexpr NDIS_OID OID_GEN_RCV_ERROR = 0x00020104;
constexpr NDIS_OID OID_GEN_RCV_NO_BUFFER = 0x00020105;
constexpr NDIS_OID OID_802_3_PERMANENT_ADDRESS = 0x01010101;
constexpr NDIS_OID OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr NDIS_OID OID_802_3_MULTICAST_LIST = 0x01010103;
constexpr NDIS_OID OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104;
constexpr NDIS_OID OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101;
constexpr NDIS_OID OID_802_3_XMIT_ONE_COLLISION = 0x01020102;
constexpr NDIS_OID OID_802_3_XMIT_MORE_COLLISIONS = 0x01020103;

// Packet filter bits (OID_GEN_CURRENT_PACKET_FILTER).
constexpr ULONG NDIS_PACKET_TYPE_DIRECTED = 0x0001;
constexpr ULONG NDIS_PACKET_TYPE_MULTICAST = 0x0002;
constexpr ULONG NDIS_PACKET_TYPE_ALL_MULTICAST = 0x0004;
constexpr ULONG NDIS_PACKET_TYPE_BROADCAST = 0x0008;
constexpr ULONG NDIS_PACKET_TYPE_SOURCE_ROUTING = 0x0010;
constexpr ULONG NDIS_PACKET_TYPE_PROMISCUOUS = 0x0020;
constexpr ULONG NDIS_PACKET_TYPE_SMT = 0x0040;
constexpr ULONG NDIS_PACKET_TYPE_ALL_LOCAL = 0x0080;
constexpr ULONG NDIS_PACKET_TYPE_GROUP = 0x1000;
constexpr ULONG NDIS_PACKET_TYPE_ALL_FUNCTIONAL = 0x2000;
constexpr ULONG NDIS_PACKET_TYPE_FUNCTIONAL = 0x4000;
constexpr ULONG NDIS_PACKET_TYPE_MAC_FRAME = 0x8000;
typedef UNICODE_STRING NDIS_STRING;
typedef NDIS_STRING* PNDIS_STRING;
typedef ANSI_STRING NDIS_ANSI_STRING;
typedef NDIS_ANSI_STRING* PNDIS_ANSI_STRING;

// Status codes.
constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0x00000000;
constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103;
constexpr NDIS_STATUS NDIS_STATUS_NOT_RECOGNIZED = 0x00010001;
constexpr NDIS_STATUS NDIS_STATUS_NOT_COPIED = 0x00010002;
constexpr NDIS_STATUS NDIS_STATUS_NOT_ACCEPTED = 0x00010003;
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_OVERFLOW = 0x80000005;
constexpr NDIS_STATUS NDIS_STATUS_FAILURE = 0xC0000001;
constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = 0xC000009A;
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr NDIS_STATUS NDIS_STATUS_CLOSING = 0xC0010002;
constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = 0xC0010004;
constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = 0xC0010005;
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = 0xC0010006;
constexpr NDIS_STATUS NDIS_STATUS_OPEN_FAILED = 0xC0010007;
constexpr NDIS_STATUS NDIS_STATUS_DEVICE_FAILED = 0xC0010008;
constexpr NDIS_STATUS NDIS_STATUS_MULTICAST_FULL = 0xC0010009;
constexpr NDIS_STATUS NDIS_STATUS_MULTICAST_EXISTS = 0xC001000A;
constexpr NDIS_STATUS NDIS_STATUS_MULTICAST_NOT_FOUND = 0xC001000B;
constexpr NDIS_STATUS NDIS_STATUS_REQUEST_ABORTED = 0xC001000C;
constexpr NDIS_STATUS NDIS_STATUS_RESET_IN_PROGRESS = 0xC001000D;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_PACKET = 0xC001000F;
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_READY = 0xC0010011;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = 0xC0010014;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = 0xC0010015;
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = 0xC0010016;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = 0xC0010017;
constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = 0xC0010019;
constexpr NDIS_STATUS NDIS_STATUS_RESOURCE_CONFLICT = 0xC001001E;

enum NDIS_MEDIUM {
  NdisMedium802_3 = 0,
  NdisMedium802_5 = 1,
  NdisMediumFddi = 2,
  NdisMediumWan = 3,
  NdisMediumLocalTalk = 4,
  NdisMediumDix = 5,
  NdisMediumArcnetRaw = 6,
  NdisMediumArcnet878_2 = 7,
};
typedef NDIS_MEDIUM* PNDIS_MEDIUM;

enum NDIS_INTERFACE_TYPE {
  NdisInterfaceInternal = 0,
  NdisInterfaceIsa = 1,
  NdisInterfaceEisa = 2,
  NdisInterfaceMca = 3,
  NdisInterfaceTurboChannel = 4,
  NdisInterfacePci = 5,
  NdisInterfacePcMcia = 8,
};

enum NDIS_INTERRUPT_MODE { NdisInterruptLevelSensitive = 0, NdisInterruptLatched = 1 };

// Configuration.
enum NDIS_PARAMETER_TYPE {
  NdisParameterInteger = 0,
  NdisParameterHexInteger = 1,
  NdisParameterString = 2,
  NdisParameterMultiString = 3,
  NdisParameterBinary = 4,
};

struct BINARY_DATA {
  USHORT Length;
  PVOID Buffer;
};

struct NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  union {
    ULONG IntegerData;
    NDIS_STRING StringData;
    BINARY_DATA BinaryData;
  } ParameterData;
};
typedef NDIS_CONFIGURATION_PARAMETER* PNDIS_CONFIGURATION_PARAMETER;

// The wrapper configuration context of the Windows 9x line: its first member points to the
// adapter's instance key name, a counted 8-bit string.
struct NDIS_INSTANCE_KEY_NAME {
  USHORT Length;  // bytes
  PCHAR Buffer;
};
struct NDIS_WRAPPER_CONFIGURATION_CONTEXT {
  NDIS_INSTANCE_KEY_NAME* InstanceKeyName;
  PVOID HostConfiguration;  // the host's own, opaque to the driver
};

// Objects owned by NDIS; the driver allocates the storage and passes it in.
struct NDIS_SPIN_LOCK {
  ULONG_PTR SpinLock;
  KIRQL OldIrql;
};
typedef NDIS_SPIN_LOCK* PNDIS_SPIN_LOCK;

struct NDIS_MINIPORT_INTERRUPT {
  PVOID HostObject;
};
typedef NDIS_MINIPORT_INTERRUPT* PNDIS_MINIPORT_INTERRUPT;

typedef VOID (NTAPI* PNDIS_TIMER_FUNCTION)(PVOID SystemSpecific1, PVOID FunctionContext,
                                      PVOID SystemSpecific2, PVOID SystemSpecific3);
struct NDIS_MINIPORT_TIMER {
  PVOID HostObject;
};
typedef NDIS_MINIPORT_TIMER* PNDIS_MINIPORT_TIMER;

// Packets and buffer chains.
struct NDIS_BUFFER {
  NDIS_BUFFER* Next;
  PVOID VirtualAddress;
  UINT Length;
};
typedef NDIS_BUFFER* PNDIS_BUFFER;

struct NDIS_PACKET_PRIVATE {
  UINT PhysicalCount;
  UINT TotalLength;
  PNDIS_BUFFER Head;
  PNDIS_BUFFER Tail;
  UINT Count;
};

struct NDIS_PACKET {
  NDIS_PACKET_PRIVATE Private;
  UCHAR MiniportReserved[2 * sizeof(PVOID)];
  UCHAR ProtocolReserved[4 * sizeof(PVOID)];
};
typedef NDIS_PACKET* PNDIS_PACKET;

VOID NTAPI NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                     PNDIS_BUFFER* FirstBuffer, PUINT TotalPacketLength);
VOID NTAPI NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length);
VOID NTAPI NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer);

// Miniport handlers.
typedef BOOLEAN (NTAPI* W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (NTAPI* W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (NTAPI* W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (NTAPI* W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (NTAPI* W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS (NTAPI* W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                            PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                            NDIS_HANDLE MiniportAdapterHandle,
                                            NDIS_HANDLE WrapperConfigurationContext);
typedef VOID (NTAPI* W_ISR_HANDLER)(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                              NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS (NTAPI* W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                   PVOID InformationBuffer,
                                                   ULONG InformationBufferLength,
                                                   PULONG BytesWritten, PULONG BytesNeeded);
typedef NDIS_STATUS (NTAPI* W_RECONFIGURE_HANDLER)(PNDIS_STATUS OpenErrorStatus,
                                             NDIS_HANDLE MiniportAdapterContext,
                                             NDIS_HANDLE WrapperConfigurationContext);
typedef NDIS_STATUS (NTAPI* W_RESET_HANDLER)(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS (NTAPI* W_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet,
                                      UINT Flags);
typedef NDIS_STATUS (NTAPI* W_SET_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                 PVOID InformationBuffer,
                                                 ULONG InformationBufferLength, PULONG BytesRead,
                                                 PULONG BytesNeeded);
typedef NDIS_STATUS (NTAPI* W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                               NDIS_HANDLE MiniportAdapterContext,
                                               NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                               UINT BytesToTransfer);
typedef VOID (NTAPI* W_RETURN_PACKET_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet);
typedef VOID (NTAPI* W_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET* Packets,
                                       UINT NumberOfPackets);
typedef VOID (NTAPI* W_ALLOCATE_COMPLETE_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID VirtualAddress,
                                            PVOID PhysicalAddress, ULONG Length, PVOID Context);

// The characteristics record, members in their NDIS order. On the 32-bit target it is 72 bytes:
// the two version bytes, a filler, a reserved word and sixteen handler pointers.
struct NDIS40_MINIPORT_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  USHORT Filler;
  UINT Reserved;
  W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
  W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
  W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
  W_HALT_HANDLER HaltHandler;
  W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
  W_INITIALIZE_HANDLER InitializeHandler;
  W_ISR_HANDLER ISRHandler;
  W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
  W_RECONFIGURE_HANDLER ReconfigureHandler;
  W_RESET_HANDLER ResetHandler;
  W_SEND_HANDLER SendHandler;
  W_SET_INFORMATION_HANDLER SetInformationHandler;
  W_TRANSFER_DATA_HANDLER TransferDataHandler;
  W_RETURN_PACKET_HANDLER ReturnPacketHandler;
  W_SEND_PACKETS_HANDLER SendPacketsHandler;
  W_ALLOCATE_COMPLETE_HANDLER AllocateCompleteHandler;
};
// Size of the record on the 32-bit target, which NdisMRegisterMiniport is given.
constexpr UINT NDIS40_MINIPORT_CHARACTERISTICS_SIZE = 72;
static_assert(8 + 16 * 4 == NDIS40_MINIPORT_CHARACTERISTICS_SIZE);
static_assert(sizeof(NDIS40_MINIPORT_CHARACTERISTICS) == 8 + 16 * sizeof(PVOID));

// Driver registration.
VOID NTAPI NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1,
                           PVOID SystemSpecific2, PVOID SystemSpecific3);
VOID NTAPI NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);
NDIS_STATUS NTAPI NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                  NDIS40_MINIPORT_CHARACTERISTICS* MiniportCharacteristics,
                                  UINT CharacteristicsLength);

// Memory. HighestAcceptableAddress is all ones for any address.
NDIS_STATUS NTAPI NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               uint64_t HighestAcceptableAddress);
VOID NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

// Spin locks. The Dpr forms are for callers already at DISPATCH_LEVEL.
VOID NTAPI NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NTAPI NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NTAPI NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NTAPI NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NTAPI NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NTAPI NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);
#if !defined(WAVHOP_TARGET_IMAGE)
// Not an NDIS service: the host's spin locks know their holder, and a driver built for the host
// asks, inside ASSERT only (which the target build compiles away), whether the running processor
// holds `SpinLock`.
BOOLEAN NTAPI HostSpinLockHeldHere(PNDIS_SPIN_LOCK SpinLock);
// Not an NDIS service either: tells the host's race detector that `Size` bytes at `Field` are
// touched without a lock by design, for the reason `Why` (nothing outside the detector's build).
VOID NTAPI HostUnlockedField(PVOID Field, ULONG Size, const char* Why);
// Nor this: a field of a record and who may touch it (the key letters of the driver's records),
// and the record's fields told to the lock-key checker of the race detector's build, which judges
// every access the driver makes to them from then until the record is freed.
struct HOST_LOCK_KEY {
  const char* Name;
  ULONG Offset;
  ULONG Size;
  char Key;
};
VOID NTAPI HostLockKeyedRecord(PVOID Record, ULONG Size, const char* Name, const HOST_LOCK_KEY* Keys, ULONG Count,
                               PNDIS_SPIN_LOCK RecordLock, PNDIS_SPIN_LOCK DriverWideLock);
#endif

// Configuration of an adapter. Parameters read stay valid until NdisCloseConfiguration.
VOID NTAPI NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext);
VOID NTAPI NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType);
VOID NTAPI NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle,
                            PNDIS_STRING Keyword, PNDIS_CONFIGURATION_PARAMETER ParameterValue);
VOID NTAPI NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle);
VOID NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// Converts at most the destination's MaximumLength characters and sets its Length; no NUL added.
NDIS_STATUS NTAPI NdisUnicodeStringToAnsiString(PNDIS_ANSI_STRING DestinationString,
                                          PNDIS_STRING SourceString);

// Adapter attributes, ports, interrupts, timers.
VOID NTAPI NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                          UINT CheckForHangTimeInSeconds, ULONG AttributeFlags,
                          NDIS_INTERFACE_TYPE AdapterType);
NDIS_STATUS NTAPI NdisMRegisterIoPortRange(PULONG PortOffset, NDIS_HANDLE MiniportAdapterHandle,
                                     UINT InitialPort, UINT NumberOfPorts);
VOID NTAPI NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort,
                                UINT NumberOfPorts, ULONG PortOffset);
NDIS_STATUS NTAPI NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                   NDIS_HANDLE MiniportAdapterHandle, UINT InterruptVector,
                                   UINT InterruptLevel, BOOLEAN RequestIsr, BOOLEAN SharedInterrupt,
                                   NDIS_INTERRUPT_MODE InterruptMode);
VOID NTAPI NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt);
typedef BOOLEAN (NTAPI* PNDIS_SYNCHRONIZE_FUNCTION)(PVOID SynchronizeContext);
BOOLEAN NTAPI NdisMSynchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                      PNDIS_SYNCHRONIZE_FUNCTION SynchronizeFunction,
                                      PVOID SynchronizeContext);
VOID NTAPI NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext);
// One-shot; setting a pending timer restarts its period.
VOID NTAPI NdisSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay);
VOID NTAPI NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled);

// The system time in 100-nanosecond units.
typedef int64_t LARGE_INTEGER;
VOID NTAPI NdisGetCurrentSystemTime(LARGE_INTEGER* SystemTime);

// Indications and completions, at IRQL <= DISPATCH_LEVEL.
VOID NTAPI NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status);
VOID NTAPI NdisMEthIndicateReceive(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportReceiveContext,
                             PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                             UINT LookaheadBufferSize, UINT PacketSize);
VOID NTAPI NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle);

// Completion of a query or set that the miniport answered with NDIS_STATUS_PENDING.
VOID NTAPI NdisMQueryInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status);
VOID NTAPI NdisMSetInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status);

// Work run later at PASSIVE_LEVEL by a system worker.
typedef VOID (NTAPI* NDIS_PROC)(struct NDIS_WORK_ITEM* WorkItem, PVOID Context);
struct NDIS_WORK_ITEM {
  PVOID Context;
  NDIS_PROC Routine;
  PVOID HostObject;
};
typedef NDIS_WORK_ITEM* PNDIS_WORK_ITEM;
VOID NTAPI NdisInitializeWorkItem(PNDIS_WORK_ITEM WorkItem, NDIS_PROC Routine, PVOID Context);
NDIS_STATUS NTAPI NdisScheduleWorkItem(PNDIS_WORK_ITEM WorkItem);

// In a driver built for the host's race detector the copies below are judged like any other
// access: the compiler may turn the loops into library calls, which the detector leaves alone.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WAVHOP_COPIES_JUDGED 1
void __tsan_read_range(void* addr, unsigned long size);
void __tsan_write_range(void* addr, unsigned long size);
#endif
#endif

inline VOID NdisZeroMemory(PVOID Destination, SIZE_T Length) {
#if defined(WAVHOP_COPIES_JUDGED)
  __tsan_write_range(Destination, Length);
#endif
  UCHAR* d = static_cast<UCHAR*>(Destination);
  for (SIZE_T i = 0; i < Length; i++) d[i] = 0;
}
inline VOID NdisMoveMemory(PVOID Destination, const void* Source, SIZE_T Length) {
#if defined(WAVHOP_COPIES_JUDGED)
  __tsan_read_range(const_cast<void*>(Source), Length);
  __tsan_write_range(Destination, Length);
#endif
  UCHAR* d = static_cast<UCHAR*>(Destination);
  const UCHAR* s = static_cast<const UCHAR*>(Source);
  for (SIZE_T i = 0; i < Length; i++) d[i] = s[i];
}

}  // extern "C"

// The records above as the 32-bit target lays them out, checked in every 32-bit build.
#include "layout_i386.h"
