// The driver's entry point and the NDIS handlers it registers.
#pragma once

#include "core/adapter.h"

// The image's entry point, with C linkage as the loader finds it (_DriverEntry@8 on the target).
extern "C" NTSTATUS NTAPI DriverEntry(PVOID DriverObject, PUNICODE_STRING RegistryPath);

NDIS_STATUS NTAPI MiniportInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                               PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                               NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE WrapperConfigurationContext);
VOID NTAPI MiniportHalt(NDIS_HANDLE MiniportAdapterContext);
NDIS_STATUS NTAPI MiniportReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
VOID NTAPI MiniportDisableInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID NTAPI MiniportEnableInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID NTAPI MiniportISR(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                 NDIS_HANDLE MiniportAdapterContext);
VOID NTAPI MiniportHandleInterrupt(NDIS_HANDLE MiniportAdapterContext);
NDIS_STATUS NTAPI MiniportQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                     ULONG InformationBufferLength, PULONG BytesWritten, PULONG BytesNeeded);
NDIS_STATUS NTAPI MiniportSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                   ULONG InformationBufferLength, PULONG BytesRead, PULONG BytesNeeded);
NDIS_STATUS NTAPI MiniportReconfigure(PNDIS_STATUS OpenErrorStatus, NDIS_HANDLE MiniportAdapterContext,
                                NDIS_HANDLE WrapperConfigurationContext);
NDIS_STATUS NTAPI MiniportSend(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);
void OidRecomputeLookahead(ADAPTER_RECORD* a);
// The OIDs the driver answers, as OID_GEN_SUPPORTED_LIST gives them.
constexpr uint32_t OID_SUPPORTED_COUNT = 35;
extern const NDIS_OID OidSupportedList[OID_SUPPORTED_COUNT];
// Carries out, at halt, a registry request of the vendor OID still waiting for its work item, so
// that it completes exactly once and the work item never touches the freed adapter.
void OidDrainRegistryWork(ADAPTER_RECORD* a);
// Frees the flavour 3 instance key name copy an adapter made.
void ReleaseInstanceKeyCopy(ADAPTER_RECORD* a);
NDIS_STATUS AdapterBringUp(BINDING_RECORD* b, ADAPTER_RECORD* a, NDIS_HANDLE WrapperConfigurationContext,
                           uint32_t ConfigError, uint32_t ConfigErrorValue);
NDIS_STATUS NTAPI MiniportTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred, NDIS_HANDLE MiniportAdapterContext,
                                 NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset, UINT BytesToTransfer);
