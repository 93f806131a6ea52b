// The driver's ground: the binding record, the adapter record and the driver-wide data that every
// subsystem works on.
//
// Both records are allocated with NdisAllocateMemory in MiniportInitialize, zero-filled at once and
// freed with the same sizes in MiniportHalt. Every field is zero until MiniportInitialize sets it,
// which is also the initial state of every state machine and counter.
#pragma once

#include <cstdint>

#include "hostif/format.h"
#include "ndis.h"

struct ADAPTER_RECORD;

// Lengths fixed by the card and by the records the driver exchanges with it.
constexpr uint32_t HEX_RECORD_TEXT_SIZE = 128;      // 127 characters and the NUL
constexpr uint32_t HEX_DATA_SIZE = 128;
constexpr uint32_t FRAME_BUFFER_SIZE = 2048;
constexpr uint32_t LOOKAHEAD_BUFFER_SIZE = 252;     // 14-byte header and 238 look-ahead bytes
constexpr uint32_t MULTICAST_LIST_SIZE = 192;       // 32 addresses
constexpr uint32_t DESIRED_SSID_SIZE = 64;
constexpr uint32_t REGISTRY_PATH_SIZE = 512;          // bytes of a key path, its NUL included
constexpr uint32_t REGISTRY_KEY_PATH_UNITS = REGISTRY_PATH_SIZE / 2;

// Who may touch a field, in the key beside it:
//   (a) AdapterLock held.
//   (i) AdapterLock held to write; MiniportISR also reads it, at the interrupt's level, unlocked.
//   (r) no lock: MiniportISR and the deferred handler each set it for the other to read.
//   (c) set while MiniportInitialize runs; read-only until MiniportHalt takes the adapter down.
//   (b) the firmware download, inside MiniportInitialize only.
//   (x) AdapterLock held to write; read without it during the deferred handler's own indication
//       (by NDIS and MiniportTransferData), while DpcActive keeps a second handler out.
//   (d) DriverLock held.
//   (o) an NDIS object, serialized by NDIS itself.
// MiniportInitialize writes every field without a lock: until it registers the interrupt and the
// timer, nothing else can reach the adapter.
//
// What a host build's race detector is told is meant: MiniportISR's reads (the (i) fields), and
// the fields below, each touched without AdapterLock for the reason given. Anything else two
// processors touch without an order between them is a race.
#define ADAPTER_UNLOCKED_FIELDS(X)                                                                 \
  X(InService, "(r) MiniportISR and the deferred handler each set it for the other; a second "      \
               "deferred-handler instance sets it before it finds DpcActive and leaves")

// Tells the host's race detector of the fields above (no code in the target build).
#if defined(WAVHOP_TARGET_IMAGE)
#define DECLARE_UNLOCKED_FIELDS(a) ((void)0)
#else
#define DECLARE_UNLOCKED_FIELD(field, why) HostUnlockedField(&a_->field, sizeof a_->field, why);
#define DECLARE_UNLOCKED_FIELDS(a)                   \
  do {                                               \
    ADAPTER_RECORD* a_ = (a);                        \
    ADAPTER_UNLOCKED_FIELDS(DECLARE_UNLOCKED_FIELD)  \
  } while (0)
#endif

// The race detector's build also checks every access to the two records against the keys above
// (tools/lock-keys.py writes DeclareLockKeys from them), and to the driver-wide data that is
// (d) (DeclareDriverWideLockKeys, in DriverEntry); nothing in any other build.
#if defined(WAVHOP_RACE_DETECTOR)
void DeclareLockKeys(ADAPTER_RECORD* a);
void DeclareDriverWideLockKeys();
#define DECLARE_LOCK_KEYS(a) DeclareLockKeys(a)
#define DECLARE_DRIVER_WIDE_LOCK_KEYS() DeclareDriverWideLockKeys()
#else
#define DECLARE_LOCK_KEYS(a) ((void)0)
#define DECLARE_DRIVER_WIDE_LOCK_KEYS() ((void)0)
#endif

// Asserts that the running processor holds `lock` (an (a) or (d) field is about to be touched).
// The host's spin locks know their holder; the target build compiles every ASSERT away.
#define ASSERT_HELD(lock) ASSERT(HostSpinLockHeldHere(&(lock)))

// Binding record: what NDIS hands every handler as MiniportAdapterContext.
struct BINDING_RECORD {
  NDIS_HANDLE MiniportAdapterHandle;  // (c)
  ADAPTER_RECORD* Adapter;  // (c)
  BINDING_RECORD* Next;  // (c)
  uint32_t Lookahead;  // (a)
  uint32_t ProtocolOptions;  // (a)
};

// Adapter record: all other per-adapter state.
struct ADAPTER_RECORD {
  BINDING_RECORD* Binding;  // (c)
  BINDING_RECORD* BindingList;  // (c)
  NDIS_PACKET* SendQueueHead;  // (a)
  NDIS_PACKET* SendQueueTail;  // (a)
  uint32_t TxState;  // (a)
  uint32_t TxBurstCount;  // (a)
  uint16_t BufferQueueSize;  // (c)
  uint16_t ConfirmReadIndex;  // (a)
  uint16_t FreeTakeIndex;  // (a)
  uint16_t HiControlBlock[HI_CONTROL_BLOCK_WORDS];  // (c)
  alignas(2) uint8_t BufferQueueDesc[HI_DESCRIPTOR_SIZE];  // (a)
  uint32_t PortBase;  // (c)
  uint16_t PendingCauses;  // (a)
  uint8_t PermanentAddress[6];  // (c)
  uint8_t CurrentAddress[6];  // (c)
  uint8_t DpcActive;  // (i)
  uint16_t SavedControl;  // (a)
  uint8_t HiBankEntered;  // (a) between CardEnterHiBank and CardLeaveHiBank
  uint8_t InService;  // (r)
  uint32_t XmitOkCount;  // (a)
  uint32_t RcvOkCount;  // (a)
  uint32_t XmitOneCollisionCount;  // (a)
  uint32_t XmitMoreCollisionsCount;  // (a)
  uint32_t RcvErrorAlignmentCount;  // (a)
  uint32_t RcvNoBufferCount;  // (a)
  uint8_t ResetInProgress;  // (a)
  NDIS_SPIN_LOCK AdapterLock;  // (o)
  NDIS_MINIPORT_INTERRUPT Interrupt;  // (o)
  NDIS_HANDLE MiniportAdapterHandle;  // (c)
  uint32_t IoBaseAddress;  // (c)
  uint8_t InterruptNumber;  // (c)
  uint32_t MaximumMulticastList;  // (c)
  char DesiredSsid[DESIRED_SSID_SIZE];  // (c)
  uint8_t u8CurrentRegDomain;  // (c)
  uint16_t u16BeaconPeriod;  // (c)
  uint16_t u16DwellTime;  // (c)
  uint16_t u16PowerSavingControlMode;  // (c)
  uint16_t u16ScanType;  // (c)
  uint32_t boInfrastructure;  // (c)
  uint32_t u32MSDUrxLifetime;  // (c)
  uint32_t u32MSDUtxLifetime;  // (c)
  uint16_t u16ShortRetryLimit;  // (c)
  uint16_t u16LongRetryLimit;  // (c)
  uint16_t u16LingerPeriods;  // (c)
  uint32_t BusType;  // (c)
  uint32_t LastEventClass;  // (i)
  alignas(2) uint8_t DataRequest[HI_REQUEST_SIZE];  // (a)
  alignas(2) uint8_t DataConfirm[HI_REQUEST_SIZE];  // (a)
  uint16_t DataRequestBuffer;  // (a)
  alignas(2) uint8_t IndicationHeader[HI_INDICATION_HEADER_SIZE];  // (a)
  uint16_t IndicationBuffer;  // (a)
  uint16_t TxBufferAddress;  // (a)
  uint32_t MaxLookahead;  // (a)
  NDIS_MINIPORT_TIMER RetryTimer;  // (o)
  uint32_t HiState;  // (a)
  alignas(2) uint8_t RequestQueueDesc[HI_DESCRIPTOR_SIZE];  // (a)
  alignas(2) uint8_t IndicationQueueDesc[HI_DESCRIPTOR_SIZE];  // (a)
  alignas(2) uint8_t ReturnQueueDesc[HI_DESCRIPTOR_SIZE];  // (a)
  char HexRecordText[HEX_RECORD_TEXT_SIZE];  // (b)
  int32_t HexTextIndex;  // (b)
  uint8_t HexData[HEX_DATA_SIZE];  // (b)
  int32_t HexDataCount;  // (b)
  int32_t HexRecordType;  // (b)
  int32_t HexRecordAddress;  // (b)
  uint8_t ReadBackBuffer[HEX_DATA_SIZE];  // (b)
  uint16_t FwStartIp;  // (b)
  uint16_t FwStartCs;  // (b)
  uint32_t FwStartLinear;  // (b)
  uint16_t FwSegment;  // (b)
  uint32_t CardMemorySize;  // (b)
  uint32_t CardUpperMemorySize;  // (b)
  uint32_t CardMemoryMax;  // (b)
  uint32_t MailboxByteAddress;  // (b)
  uint16_t MailboxWord;  // (b)
  uint32_t LoaderWorkAddress;  // (b)
  const uint8_t* HexCursor;  // (b)
  uint8_t HexCurrentChar;  // (b)
  uint8_t LookaheadBuffer[LOOKAHEAD_BUFFER_SIZE];  // (x)
  uint8_t ReceiveCompletePending;  // (a)
  uint8_t RxStaged;  // (x)
  uint16_t TxFrameLength;  // (a)
  alignas(2) uint8_t TxData[FRAME_BUFFER_SIZE];  // (a)
  uint16_t RxDataLength;  // (x)
  alignas(2) uint8_t RxData[FRAME_BUFFER_SIZE];  // (x)
  uint32_t PacketFilter;  // (a)
  uint8_t MulticastList[MULTICAST_LIST_SIZE];  // (a)

  // Kept beside the fields above for diagnosis and for the bounds this driver adds:
  uint8_t HexRecordTooLong;  // (b) the record cut last did not fit HexRecordText
  uint8_t DataConfirmHeld;  // (a) a management wait met the data request's confirm: it is in DataConfirm
  uint16_t DataConfirmBuffer;  // (a) the request buffer that held confirm came back in
  uint8_t InterruptRegistered;  // (c) control-register updates then synchronize with the interrupt; halt clears it under AdapterLock
  ADAPTER_RECORD* NextAdapter;  // (d) the driver's list of initialized adapters, newest first
  char* InstanceKeyCopy;  // (c) the flavour 3 instance key name copy this adapter made
  uint32_t InstanceKeyCopySize;  // (c)
  alignas(8) int64_t TxPostedTime;  // (a) when the outstanding data request was posted (100 ns units)
  uint32_t TxFailedExchanges;  // (a) failed exchanges in a row for the head packet
  uint32_t XmitErrorCount;  // (a) packets completed with a failure status
  uint32_t RcvErrorCount;  // (a) indications dropped as unusable
  // This adapter's own registry key, composed at initialization from the driver's path.
  UNICODE_STRING KeyPath;  // (c)
  uint16_t KeyPathBuffer[REGISTRY_KEY_PATH_UNITS];  // (c)
  int32_t FwLastError;  // (b) the code that made the last FwBootCard fail, 0 when it succeeded
  // Interface-block calls inside PrivEntry on this adapter (under DriverLock): halt waits for them.
  uint32_t PrivUsers;  // (d)
  // The retry timer's routine may still run: armed (set with the timer, cleared when the routine
  // starts or a cancel stops the timer) or running. A cancel that comes too late says FALSE and
  // the routine runs all the same: halt waits for it before the records go.
  uint8_t RetryTimerArmed;  // (a)
  uint8_t RetryTimerRunning;  // (a)
};

// The interface block published through IoCtrlVxD on the Windows 9x line. Addresses are 32-bit
// values, as on the target (the host keeps driver code and allocations below 4 GB).
struct INTERFACE_BLOCK {
  char Signature[8];         // "WAVHOPD" and its NUL
  uint32_t Version;          // 0x01000000 (bytes 00 00 00 01)
  uint32_t Reserved1;
  uint32_t EntryPoint;       // address of PrivEntry
  uint32_t InstanceKeyName;  // address of the instance key name copy (flavour 3), else 0
  uint32_t Reserved2;
};
static_assert(sizeof(INTERFACE_BLOCK) == 28);

// Driver-wide data, zero at load.
constexpr uint32_t MIB_VALUE_TEXT_SLOTS = 11;
constexpr uint32_t MIB_VALUE_TEXT_SIZE = 11;

// The driver's registry path as DriverEntry received it; each adapter's key is composed from it.
extern UNICODE_STRING RegistryKeyPath;
// The path buffer holds 512 bytes of path and, behind them, one unit that is never written: a
// path of 512 bytes or more is cut to 512 bytes and still reads as a NUL-terminated string.
extern uint16_t RegistryKeyPathBuffer[REGISTRY_PATH_SIZE / 2 + 1];
extern NDIS_SPIN_LOCK DriverLock;
extern uint32_t SystemFlavour;
extern char MibValueText[MIB_VALUE_TEXT_SLOTS][MIB_VALUE_TEXT_SIZE];
extern ADAPTER_RECORD* PrivAdapter;  // (d) the adapter the interface block serves
extern ADAPTER_RECORD* AdapterList;  // (d) initialized adapters, newest first
extern INTERFACE_BLOCK InterfaceBlock;  // its InstanceKeyName (d)

// The records above as the 32-bit target lays them out, checked in the image and the 32-bit host.
#include "core/adapter_layout.h"
