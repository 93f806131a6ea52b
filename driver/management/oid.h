// The OID handlers: queries and sets of the general, 802.3 and vendor OIDs.
#pragma once

#include "core/adapter.h"

NDIS_STATUS NTAPI MiniportQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                           ULONG InformationBufferLength, PULONG BytesWritten, PULONG BytesNeeded);
NDIS_STATUS NTAPI MiniportSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                         ULONG InformationBufferLength, PULONG BytesRead, PULONG BytesNeeded);
// The look-ahead the adapter copies: the largest any binding asked for, else the most it can.
void OidRecomputeLookahead(ADAPTER_RECORD* a);
// The OIDs the driver answers, as OID_GEN_SUPPORTED_LIST gives them.
constexpr uint32_t OID_SUPPORTED_COUNT = 35;
extern const NDIS_OID OidSupportedList[OID_SUPPORTED_COUNT];
// Carries out, at halt, a registry request of the vendor OID still waiting for its work item, so
// that it completes exactly once and the work item never touches the freed adapter.
void OidDrainRegistryWork(ADAPTER_RECORD* a);
