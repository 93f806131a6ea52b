// Adapter initialization: from the keywords to a running, interrupt-enabled card.
#include "firmware/boot.h"
#include "datapath/datapath.h"
#include "hostif/hostif.h"
#include "miniport/miniport.h"
#include "mib/mib.h"
#include "mib/regtable.h"
#include "management/registry.h"
#include "diag/trace.h"
#include "card/window.h"

ADAPTER_RECORD* AdapterList;

namespace {

constexpr uint32_t BRINGUP_PROBE_WORDS = 4096;
constexpr uint32_t BRINGUP_DELAY_READS = 100000;
constexpr uint32_t BRINGUP_ATTACH_TRIES = 10;
constexpr uint32_t KEYWORD_TEXT_SIZE = 128;
constexpr char DEFAULT_SSID[] = "Quorvantis_Test";

// A keyword as an NDIS_STRING over a caller's buffer.
struct KEYWORD {
  uint16_t Text[40];
  NDIS_STRING String;
};

void KeywordInit(KEYWORD* k, const char* name) {
  uint32_t n = 0;
  for (; n < 39 && name[n] != 0; n++) k->Text[n] = static_cast<uint8_t>(name[n]);
  k->Text[n] = 0;
  k->String.Buffer = k->Text;
  k->String.Length = static_cast<USHORT>(2 * n);
  k->String.MaximumLength = sizeof k->Text;
}

// Reads a keyword; true with the parameter when the read succeeded.
bool ReadKeyword(NDIS_HANDLE config, const char* name, NDIS_PARAMETER_TYPE type,
                 PNDIS_CONFIGURATION_PARAMETER* p) {
  KEYWORD k;
  KeywordInit(&k, name);
  NDIS_STATUS status;
  *p = nullptr;
  NdisReadConfiguration(&status, p, config, &k.String, type);
  return status == NDIS_STATUS_SUCCESS && *p != nullptr;
}

bool IsInteger(PNDIS_CONFIGURATION_PARAMETER p) {
  return p->ParameterType == NdisParameterInteger || p->ParameterType == NdisParameterHexInteger;
}

// An integer keyword; a string answer converted when `strings` is set; else the default.
uint32_t ReadNumber(NDIS_HANDLE config, const char* name, NDIS_PARAMETER_TYPE type, uint32_t fallback,
                    bool strings, bool* found) {
  PNDIS_CONFIGURATION_PARAMETER p;
  *found = false;
  if (!ReadKeyword(config, name, type, &p)) return fallback;
  if (IsInteger(p)) {
    *found = true;
    return p->ParameterData.IntegerData;
  }
  if (strings && p->ParameterType == NdisParameterString) {
    *found = true;
    return MibParseUnicodeNumber(&p->ParameterData.StringData);
  }
  return fallback;
}

// The twelve MIB keywords, in reading order, with their text slots (-1: the SSID).
struct MIB_KEYWORD {
  const char* Name;
  uint32_t Default;
  uint32_t Width;
  int32_t Slot;
};
const MIB_KEYWORD MibKeywords[12] = {
    {"sHI_DesiredESSID", 0, 0, -1},        {"u8CurrentRegDomain", 0x40, 1, 0},
    {"u16BeaconPeriod", 100, 2, 1},         {"u16DwellTime", 200, 2, 2},
    {"u16PowerSavingControlMode", 1, 2, 3}, {"u16ScanType", 1, 2, 4},
    {"boInfrastructure", 1, 4, 5},          {"u32MSDUrxLifetime", 1024, 4, 6},
    {"u32MSDUtxLifetime", 1024, 4, 7},      {"u16ShortRetryLimit", 16, 2, 8},
    {"u16LongRetryLimit", 16, 2, 9},        {"u16LingerPeriods", 16, 2, 10},
};
// The order in which the bring-up sets them on the card.
const int32_t MibKeywordSetOrder[12] = {0, 1, 2, 3, 7, 8, 9, 10, 4, 5, 6, 11};

bool RegDomainValid(uint32_t d) {
  return d == 0x10 || d == 0x20 || d == 0x30 || d == 0x31 || d == 0x32 || d == 0x40;
}

void ReadSsid(ADAPTER_RECORD* a, NDIS_HANDLE config) {
  PNDIS_CONFIGURATION_PARAMETER p;
  if (ReadKeyword(config, "sHI_DesiredESSID", NdisParameterString, &p)) {
    if (p->ParameterType == NdisParameterString) {
      // At most 63 characters: the field keeps its NUL (802.11 names are 32 bytes at most).
      NDIS_ANSI_STRING ansi;
      ansi.Buffer = a->DesiredSsid;
      ansi.Length = 0;
      ansi.MaximumLength = DESIRED_SSID_SIZE - 1;
      NdisUnicodeStringToAnsiString(&ansi, &p->ParameterData.StringData);
      a->DesiredSsid[ansi.Length < DESIRED_SSID_SIZE ? ansi.Length : DESIRED_SSID_SIZE - 1] = 0;
      return;
    }
    if (IsInteger(p)) {
      MibFormatDecimal(a->DesiredSsid, p->ParameterData.IntegerData);
      return;
    }
  }
  NdisMoveMemory(a->DesiredSsid, DEFAULT_SSID, sizeof DEFAULT_SSID);
}

void StoreMibKeyword(ADAPTER_RECORD* a, int32_t index, uint32_t v) {
  switch (index) {
    case 1: a->u8CurrentRegDomain = static_cast<uint8_t>(v); break;
    case 2: a->u16BeaconPeriod = static_cast<uint16_t>(v); break;
    case 3: a->u16DwellTime = static_cast<uint16_t>(v); break;
    case 4: a->u16PowerSavingControlMode = static_cast<uint16_t>(v); break;
    case 5: a->u16ScanType = static_cast<uint16_t>(v); break;
    case 6: a->boInfrastructure = v; break;
    case 7: a->u32MSDUrxLifetime = v; break;
    case 8: a->u32MSDUtxLifetime = v; break;
    case 9: a->u16ShortRetryLimit = static_cast<uint16_t>(v); break;
    case 10: a->u16LongRetryLimit = static_cast<uint16_t>(v); break;
    case 11: a->u16LingerPeriods = static_cast<uint16_t>(v); break;
    default: break;
  }
}

void ReadMibKeywords(ADAPTER_RECORD* a, NDIS_HANDLE config) {
  ReadSsid(a, config);
  for (int32_t i = 1; i < 12; i++) {
    const MIB_KEYWORD& k = MibKeywords[i];
    PNDIS_CONFIGURATION_PARAMETER p;
    uint32_t v = k.Default;
    if (ReadKeyword(config, k.Name, NdisParameterString, &p)) {
      if (IsInteger(p)) v = p->ParameterData.IntegerData;
      else if (p->ParameterType == NdisParameterString) v = MibParseUnicodeNumber(&p->ParameterData.StringData);
    }
    if (k.Width == 1) v &= 0xFF;
    if (k.Width == 2) v &= 0xFFFF;
    if (i == 1 && !RegDomainValid(v)) v = 0x40;
    StoreMibKeyword(a, i, v);
    MibFormatDecimal(MibValueText[k.Slot], v);
  }
}

void ReadNetworkAddress(ADAPTER_RECORD* a, NDIS_HANDLE config) {
  NDIS_STATUS status;
  PVOID address = nullptr;
  UINT length = 0;
  NdisReadNetworkAddress(&status, &address, &length, config);
  if (status == NDIS_STATUS_SUCCESS && length == 6 && address != nullptr) NdisMoveMemory(a->CurrentAddress, address, 6);
}

// Flavour 3: the copy of the instance key name that the adapter's key path is built from.
NDIS_STATUS CopyInstanceKeyName(ADAPTER_RECORD* a, NDIS_HANDLE wrapper) {
  const NDIS_INSTANCE_KEY_NAME* name = static_cast<NDIS_WRAPPER_CONFIGURATION_CONTEXT*>(wrapper)->InstanceKeyName;
  uint32_t length = name != nullptr ? name->Length : 0;
  PVOID copy;
  NDIS_STATUS s = NdisAllocateMemory(&copy, length + 1, 0, ~uint64_t{0});
  if (s != NDIS_STATUS_SUCCESS) return s;
  if (length != 0) NdisMoveMemory(copy, name->Buffer, length);
  static_cast<char*>(copy)[length] = 0;
  a->InstanceKeyCopy = static_cast<char*>(copy);
  a->InstanceKeyCopySize = length + 1;
  return NDIS_STATUS_SUCCESS;
}

// Flavour 3, once the adapter is up: the interface block names its instance key name, and
// IoCtrlVxD names the block. An adapter that never came up is never published.
void PublishInterfaceBlock(ADAPTER_RECORD* a, NDIS_HANDLE config) {
  // The block is the driver's: another adapter's halt may be clearing it on another processor.
  NdisAcquireSpinLock(&DriverLock);
  InterfaceBlock.InstanceKeyName = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a->InstanceKeyCopy));
  NdisReleaseSpinLock(&DriverLock);
  KEYWORD k;
  KeywordInit(&k, "IoCtrlVxD");
  NDIS_CONFIGURATION_PARAMETER value;
  value.ParameterType = NdisParameterHexInteger;
  value.ParameterData.IntegerData = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&InterfaceBlock));
  NDIS_STATUS s;
  NdisWriteConfiguration(&s, config, &k.String, &value);
  // A block that could not be published only leaves the direct road closed; the OID road stays.
  if (s != NDIS_STATUS_SUCCESS) TraceMarkedCode(TRACE_BRINGUP_FAILED);
}

void FreeRecords(BINDING_RECORD* b, ADAPTER_RECORD* a, ADAPTER_RECORD* previous_priv) {
  // PrivAdapter never names a freed record: it goes back to what it named before.
  NdisAcquireSpinLock(&DriverLock);
  if (PrivAdapter == a) PrivAdapter = previous_priv;
  NdisReleaseSpinLock(&DriverLock);
  NdisFreeMemory(a, sizeof(ADAPTER_RECORD), 0);
  NdisFreeMemory(b, sizeof(BINDING_RECORD), 0);
}

void BringUpDelay(ADAPTER_RECORD* a) {
  for (uint32_t i = 0; i < BRINGUP_DELAY_READS; i++) (void)READ_PORT_USHORT(a->PortBase + CARD_PORT_CONTROL);
}

bool Probe(ADAPTER_RECORD* a) {
  WRITE_PORT_USHORT(a->PortBase + CARD_PORT_ADDRESS, 0);
  for (uint32_t k = 1; k <= BRINGUP_PROBE_WORDS; k++) {
    (void)READ_PORT_USHORT(a->PortBase + CARD_PORT_DATA);
    if (READ_PORT_USHORT(a->PortBase + CARD_PORT_ADDRESS) != static_cast<uint16_t>(k)) return false;
  }
  return true;
}

void SetMibKeywords(ADAPTER_RECORD* a) {
  for (int32_t index : MibKeywordSetOrder) {
    const MIB_KEYWORD& k = MibKeywords[index];
    KEYWORD kw;
    KeywordInit(&kw, k.Name);
    char name[KEYWORD_TEXT_SIZE];
    NDIS_ANSI_STRING ansi;
    ansi.Buffer = name;
    ansi.Length = 0;
    ansi.MaximumLength = KEYWORD_TEXT_SIZE;
    MibUnicodeToAnsi(&kw.String, &ansi);
    MibSetByName(a, name, k.Slot < 0 ? a->DesiredSsid : MibValueText[k.Slot], 0);
  }
}

NDIS_STATUS BringUpFailed(ADAPTER_RECORD* a, NDIS_STATUS status) {
  NdisMDeregisterIoPortRange(a->MiniportAdapterHandle, a->IoBaseAddress, CARD_PORT_COUNT, a->PortBase);
  NdisFreeSpinLock(&a->AdapterLock);
  TraceMarkedCode(TRACE_BRINGUP_FAILED);
  return status;
}

}  // namespace

void ReleaseInstanceKeyCopy(ADAPTER_RECORD* a) {
  if (a->InstanceKeyCopy == nullptr) return;
  NdisAcquireSpinLock(&DriverLock);
  if (InterfaceBlock.InstanceKeyName == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a->InstanceKeyCopy))) {
    InterfaceBlock.InstanceKeyName = 0;
  }
  NdisReleaseSpinLock(&DriverLock);
  NdisFreeMemory(a->InstanceKeyCopy, a->InstanceKeyCopySize, 0);
  a->InstanceKeyCopy = nullptr;
}

NDIS_STATUS AdapterBringUp(BINDING_RECORD* b, ADAPTER_RECORD* a, NDIS_HANDLE, uint32_t config_error,
                           uint32_t config_error_value) {
  (void)config_error_value;
  NdisMSetAttributesEx(a->MiniportAdapterHandle, b, 0, 0, static_cast<NDIS_INTERFACE_TYPE>(a->BusType));
  // A window or interrupt outside the card's ranges is refused before anything is claimed.
  if (config_error != 0) {
    TraceMarkedCode(TRACE_BRINGUP_FAILED);
    return NDIS_STATUS_FAILURE;
  }
  NdisAllocateSpinLock(&a->AdapterLock);
  a->PortBase = a->IoBaseAddress;
  NDIS_STATUS s = NdisMRegisterIoPortRange(&a->PortBase, a->MiniportAdapterHandle, a->IoBaseAddress, CARD_PORT_COUNT);
  if (s != NDIS_STATUS_SUCCESS) {
    NdisFreeSpinLock(&a->AdapterLock);
    return s;
  }
  TraceMarker(TRACE_MARK_CODE);
  if (!Probe(a)) return BringUpFailed(a, NDIS_STATUS_FAILURE);

  TraceMarkedCode(TRACE_BRINGUP_BOOT);
  // A card whose firmware did not load cannot attach: the bring-up ends here, with the reason
  // kept in FwLastError, rather than after ten attach tries.
  if (FwBootCard(a) != 0) return BringUpFailed(a, NDIS_STATUS_FAILURE);
  TraceMarkedCode(TRACE_BRINGUP_ATTACH);
  BringUpDelay(a);
  uint32_t tries = 1;
  while (HiAttach(a) != HI_STATUS_OK) {
    if (tries++ == BRINGUP_ATTACH_TRIES) return BringUpFailed(a, NDIS_STATUS_FAILURE);
    BringUpDelay(a);
  }
  SetMibKeywords(a);
  TraceMarkedCode(TRACE_BRINGUP_CONFIGURE);
  MibWriteRegistryTable(a);
  // A MAC that did not start would never join a network: the adapter does not come up.
  if (HiStartMac(a) != HI_STATUS_OK) return BringUpFailed(a, NDIS_STATUS_FAILURE);
  TraceMarkedCode(TRACE_BRINGUP_ADDRESS);
  // Without a station address the adapter cannot work: the bounded read failing fails the bring-up.
  if (HiReadStationAddress(a) != HI_STATUS_OK) return BringUpFailed(a, NDIS_STATUS_FAILURE);

  s = NdisMRegisterInterrupt(&a->Interrupt, a->MiniportAdapterHandle, a->InterruptNumber, a->InterruptNumber, FALSE,
                             FALSE, NdisInterruptLevelSensitive);
  if (s != NDIS_STATUS_SUCCESS) return BringUpFailed(a, s);
  a->InterruptRegistered = 1;
  NdisMInitializeTimer(&a->RetryTimer, a->MiniportAdapterHandle, IsrRetryTimerRoutine, b);
  NdisAcquireSpinLock(&DriverLock);
  CardReadModifyWrite(a, 0xFFFF, CTRL_BRINGUP_ENABLE);
  a->NextAdapter = AdapterList;
  AdapterList = a;
  NdisReleaseSpinLock(&DriverLock);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Allocates the binding record and the adapter record, zero-filled and linked; the adapter
// becomes PrivAdapter, the one it replaces given back through previous_priv (for FreeRecords).
NDIS_STATUS AllocateRecords(NDIS_HANDLE MiniportAdapterHandle, BINDING_RECORD** binding, ADAPTER_RECORD** adapter,
                            ADAPTER_RECORD** previous_priv) {
  PVOID memory;
  NDIS_STATUS s = NdisAllocateMemory(&memory, sizeof(BINDING_RECORD), 0, ~uint64_t{0});
  if (s != NDIS_STATUS_SUCCESS) return s;
  BINDING_RECORD* b = static_cast<BINDING_RECORD*>(memory);
  NdisZeroMemory(b, sizeof *b);
  TraceValue32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b)));
  s = NdisAllocateMemory(&memory, sizeof(ADAPTER_RECORD), 0, ~uint64_t{0});
  if (s != NDIS_STATUS_SUCCESS) {
    NdisFreeMemory(b, sizeof(BINDING_RECORD), 0);
    return s;
  }
  ADAPTER_RECORD* a = static_cast<ADAPTER_RECORD*>(memory);
  NdisZeroMemory(a, sizeof *a);
  // Under DriverLock: a utility's call on another processor reads it (PrivEntry).
  NdisAcquireSpinLock(&DriverLock);
  *previous_priv = PrivAdapter;
  PrivAdapter = a;
  NdisReleaseSpinLock(&DriverLock);
  DECLARE_UNLOCKED_FIELDS(a);
  TraceValue32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)));

  b->MiniportAdapterHandle = MiniportAdapterHandle;
  b->Adapter = a;
  b->Lookahead = RX_MAX_LOOKAHEAD;
  a->Binding = b;
  a->MaxLookahead = RX_MAX_LOOKAHEAD;
  a->MiniportAdapterHandle = MiniportAdapterHandle;
  *binding = b;
  *adapter = a;
  return NDIS_STATUS_SUCCESS;
}

// Composes the adapter's own registry key for the system flavour (on flavour 3 from a copy of
// the instance key name). A key that cannot be composed for want of memory, or a flavour 3 key
// that does not fit, fails the adapter: it never runs with no key. A layout value missing on
// flavours 4 and 5 leaves it without one, and its registry requests fail.
NDIS_STATUS PrepareKeyPath(ADAPTER_RECORD* a, NDIS_HANDLE WrapperConfigurationContext, uint32_t flavour) {
  a->KeyPath.Buffer = a->KeyPathBuffer;
  a->KeyPath.Length = 0;
  a->KeyPath.MaximumLength = REGISTRY_PATH_SIZE;
  if (flavour == REG_FLAVOUR_9X) {
    NDIS_STATUS s = CopyInstanceKeyName(a, WrapperConfigurationContext);
    if (s != NDIS_STATUS_SUCCESS) return s;
  }
  int32_t built = RegBuildAdapterKeyPath(&a->KeyPath, &RegistryKeyPath, flavour, a->InstanceKeyCopy);
  if (built == REG_RESULT_NO_PATH || (built != REG_RESULT_OK && flavour == REG_FLAVOUR_9X)) return NDIS_STATUS_RESOURCES;
  return NDIS_STATUS_SUCCESS;
}

// Reads the adapter keywords and the MIB keywords. A port base or an interrupt out of range is a
// configuration error the bring-up logs (*config_error 1, the value in *config_error_value), and
// then the multicast list size and the registry table are not read.
void ReadAdapterKeywords(ADAPTER_RECORD* a, NDIS_HANDLE config, uint32_t* config_error,
                         uint32_t* config_error_value) {
  bool found;
  TraceMarker(TRACE_MARK_KEYWORD);
  a->BusType = ReadNumber(config, "BusType", NdisParameterHexInteger, NdisInterfacePcMcia, false, &found) & 0xFF;
  // Only a value NDIS_INTERFACE_TYPE names reaches NdisMSetAttributesEx; others take the default.
  if (a->BusType > NdisInterfacePcMcia) a->BusType = NdisInterfacePcMcia;
  uint32_t io_base = ReadNumber(config, "IoBaseAddress", NdisParameterHexInteger, 0x120, false, &found);
  uint32_t interrupt = ReadNumber(config, "InterruptNumber", NdisParameterInteger, 9, true, &found);
  ReadMibKeywords(a, config);
  a->IoBaseAddress = io_base & 0xFFFF;
  a->InterruptNumber = static_cast<uint8_t>(interrupt);
  a->MaximumMulticastList = 32;
  ReadNetworkAddress(a, config);

  *config_error = 0;
  *config_error_value = 0;
  // The keyword's low byte, read as a signed number: 0xFF is -1, below the smallest interrupt.
  int32_t interrupt_signed = static_cast<int8_t>(interrupt & 0xFF);  // NOLINT(bugprone-signed-char-misuse)
  if (io_base < IO_BASE_MIN || io_base > IO_BASE_MAX) {
    *config_error = 1;
    *config_error_value = io_base;
  } else if (interrupt_signed < INTERRUPT_MIN || interrupt_signed > INTERRUPT_MAX) {
    *config_error = 1;
    *config_error_value = interrupt;
  } else {
    a->MaximumMulticastList = ReadNumber(config, "MaximumMulticastList", NdisParameterInteger, 32, false, &found);
    MibReadRegistryTable(config);
  }
}

}  // namespace

NDIS_STATUS NTAPI MiniportInitialize(PNDIS_STATUS, PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray,
                                     UINT MediumArraySize, NDIS_HANDLE MiniportAdapterHandle,
                                     NDIS_HANDLE WrapperConfigurationContext) {
  UINT medium = 0;
  while (medium < MediumArraySize && MediumArray[medium] != NdisMedium802_3) medium++;
  if (medium == MediumArraySize) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  *SelectedMediumIndex = medium;

  BINDING_RECORD* b;
  ADAPTER_RECORD* a;
  ADAPTER_RECORD* previous_priv;
  NDIS_STATUS s = AllocateRecords(MiniportAdapterHandle, &b, &a, &previous_priv);
  if (s != NDIS_STATUS_SUCCESS) return s;

  TraceMarker(TRACE_MARK_CONFIG);
  NDIS_HANDLE config;
  NdisOpenConfiguration(&s, &config, WrapperConfigurationContext);
  if (s != NDIS_STATUS_SUCCESS) {
    FreeRecords(b, a, previous_priv);
    return s;
  }
  bool found;
  // Without SystemVer no flavour's layout is assumed: the key is the driver's own.
  uint32_t flavour = ReadNumber(config, "SystemVer", NdisParameterHexInteger, 0, true, &found);
  s = PrepareKeyPath(a, WrapperConfigurationContext, flavour);
  if (s != NDIS_STATUS_SUCCESS) {
    NdisCloseConfiguration(config);
    ReleaseInstanceKeyCopy(a);
    FreeRecords(b, a, previous_priv);
    return s;
  }
  uint32_t config_error, config_error_value;
  ReadAdapterKeywords(a, config, &config_error, &config_error_value);
  a->MiniportAdapterHandle = MiniportAdapterHandle;
  a->MaxLookahead = RX_MAX_LOOKAHEAD;

  if (AdapterBringUp(b, a, WrapperConfigurationContext, config_error, config_error_value) != NDIS_STATUS_SUCCESS) {
    NdisCloseConfiguration(config);
    ReleaseInstanceKeyCopy(a);
    FreeRecords(b, a, previous_priv);
    return NDIS_STATUS_FAILURE;
  }
  // The adapter is live: its handlers, interrupt and timer may run on any processor from here.
  DECLARE_LOCK_KEYS(a);
  if (flavour == REG_FLAVOUR_9X) PublishInterfaceBlock(a, config);
  NdisCloseConfiguration(config);
  return NDIS_STATUS_SUCCESS;
}
