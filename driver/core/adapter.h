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

// Binding record: what NDIS hands every handler as MiniportAdapterContext.
struct BINDING_RECORD {
  NDIS_HANDLE MiniportAdapterHandle;
  ADAPTER_RECORD* Adapter;
  BINDING_RECORD* Next;
  uint32_t Lookahead;
  uint32_t ProtocolOptions;
};

// Adapter record: all other per-adapter state.
struct ADAPTER_RECORD {
  BINDING_RECORD* Binding;
  BINDING_RECORD* BindingList;
  NDIS_PACKET* SendQueueHead;
  NDIS_PACKET* SendQueueTail;
  uint32_t TxState;
  uint32_t TxBurstCount;
  uint16_t BufferQueueSize;
  uint16_t ConfirmReadIndex;
  uint16_t FreeTakeIndex;
  uint16_t HiControlBlock[HI_CONTROL_BLOCK_WORDS];
  alignas(2) uint8_t BufferQueueDesc[HI_DESCRIPTOR_SIZE];
  uint32_t PortBase;
  uint16_t PendingCauses;
  uint8_t PermanentAddress[6];
  uint8_t CurrentAddress[6];
  uint8_t DpcActive;
  uint16_t SavedControl;
  uint8_t HiBankEntered;  // between CardEnterHiBank and CardLeaveHiBank
  uint8_t InService;
  uint32_t XmitOkCount;
  uint32_t RcvOkCount;
  uint32_t XmitOneCollisionCount;
  uint32_t XmitMoreCollisionsCount;
  uint32_t RcvErrorAlignmentCount;
  uint32_t RcvNoBufferCount;
  uint8_t ResetInProgress;
  NDIS_SPIN_LOCK AdapterLock;
  NDIS_MINIPORT_INTERRUPT Interrupt;
  NDIS_HANDLE MiniportAdapterHandle;
  uint32_t IoBaseAddress;
  uint8_t InterruptNumber;
  uint32_t MaximumMulticastList;
  char DesiredSsid[DESIRED_SSID_SIZE];
  uint8_t u8CurrentRegDomain;
  uint16_t u16BeaconPeriod;
  uint16_t u16DwellTime;
  uint16_t u16PowerSavingControlMode;
  uint16_t u16ScanType;
  uint32_t boInfrastructure;
  uint32_t u32MSDUrxLifetime;
  uint32_t u32MSDUtxLifetime;
  uint16_t u16ShortRetryLimit;
  uint16_t u16LongRetryLimit;
  uint16_t u16LingerPeriods;
  uint32_t BusType;
  uint32_t LastEventClass;
  alignas(2) uint8_t DataRequest[HI_REQUEST_SIZE];
  alignas(2) uint8_t DataConfirm[HI_REQUEST_SIZE];
  uint16_t DataRequestBuffer;
  alignas(2) uint8_t IndicationHeader[HI_INDICATION_HEADER_SIZE];
  uint16_t IndicationBuffer;
  uint16_t TxBufferAddress;
  uint32_t MaxLookahead;
  NDIS_MINIPORT_TIMER RetryTimer;
  uint32_t HiState;
  alignas(2) uint8_t RequestQueueDesc[HI_DESCRIPTOR_SIZE];
  alignas(2) uint8_t IndicationQueueDesc[HI_DESCRIPTOR_SIZE];
  alignas(2) uint8_t ReturnQueueDesc[HI_DESCRIPTOR_SIZE];
  char HexRecordText[HEX_RECORD_TEXT_SIZE];
  int32_t HexTextIndex;
  uint8_t HexData[HEX_DATA_SIZE];
  int32_t HexDataCount;
  int32_t HexRecordType;
  int32_t HexRecordAddress;
  uint8_t ReadBackBuffer[HEX_DATA_SIZE];
  uint16_t FwStartIp;
  uint16_t FwStartCs;
  uint32_t FwStartLinear;
  uint16_t FwSegment;
  uint32_t CardMemorySize;
  uint32_t CardUpperMemorySize;
  uint32_t CardMemoryMax;
  uint32_t MailboxByteAddress;
  uint16_t MailboxWord;
  uint32_t LoaderWorkAddress;
  const uint8_t* HexCursor;
  uint8_t HexCurrentChar;
  uint8_t LookaheadBuffer[LOOKAHEAD_BUFFER_SIZE];
  uint8_t ReceiveCompletePending;
  uint8_t RxStaged;
  uint16_t TxFrameLength;
  alignas(2) uint8_t TxData[FRAME_BUFFER_SIZE];
  uint16_t RxDataLength;
  alignas(2) uint8_t RxData[FRAME_BUFFER_SIZE];
  uint32_t PacketFilter;
  uint8_t MulticastList[MULTICAST_LIST_SIZE];

  // Kept beside the fields above for diagnosis and for the bounds this driver adds:
  uint8_t HexRecordTooLong;  // the record cut last did not fit HexRecordText
  uint8_t DataConfirmHeld;   // a management wait met the data request's confirm: it is in DataConfirm
  uint16_t DataConfirmBuffer;  // the request buffer that held confirm came back in
  uint8_t InterruptRegistered;     // control-register updates then synchronize with the interrupt
  ADAPTER_RECORD* NextAdapter;     // the driver's list of initialized adapters, newest first
  char* InstanceKeyCopy;           // the flavour 3 instance key name copy this adapter made
  uint32_t InstanceKeyCopySize;
  alignas(8) int64_t TxPostedTime;  // when the outstanding data request was posted (100 ns units)
  uint32_t TxFailedExchanges;      // failed exchanges in a row for the head packet
  uint32_t XmitErrorCount;         // packets completed with a failure status
  uint32_t RcvErrorCount;          // indications dropped as unusable
  // This adapter's own registry key, composed at initialization from the driver's path.
  UNICODE_STRING KeyPath;
  uint16_t KeyPathBuffer[REGISTRY_KEY_PATH_UNITS];
  int32_t FwLastError;       // the code that made the last FwBootCard fail, 0 when it succeeded
  // Interface-block calls inside PrivEntry on this adapter (under DriverLock): halt waits for them.
  uint32_t PrivUsers;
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
extern ADAPTER_RECORD* PrivAdapter;
extern ADAPTER_RECORD* AdapterList;  // initialized adapters, newest first; under DriverLock
extern INTERFACE_BLOCK InterfaceBlock;

// The records above as the 32-bit target lays them out, checked in the image and the 32-bit host.
#include "core/adapter_layout.h"
