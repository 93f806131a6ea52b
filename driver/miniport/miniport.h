// The driver's entry point and the handlers of an adapter's life: initialize, halt, reset, the
// interrupt's enable and disable, reconfigure. The data path's and the OIDs' handlers are declared
// with their subsystems.
#pragma once

#include "core/adapter.h"

// The adapter keywords' accepted ranges: a port base or an interrupt outside them is a
// configuration error that fails the bring-up.
constexpr uint32_t IO_BASE_MIN = 0x110;
constexpr uint32_t IO_BASE_MAX = 0xC3D0;
constexpr int32_t INTERRUPT_MIN = 2;
constexpr int32_t INTERRUPT_MAX = 15;
// Multicast addresses the adapter keeps, whatever MaximumMulticastList says.
constexpr uint32_t MULTICAST_ROOM = MULTICAST_LIST_SIZE / 6;

// The image's entry point, with C linkage as the loader finds it (_DriverEntry@8 on the target).
extern "C" NTSTATUS NTAPI DriverEntry(PVOID DriverObject, PUNICODE_STRING RegistryPath);

NDIS_STATUS NTAPI MiniportInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                               PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                               NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE WrapperConfigurationContext);
VOID NTAPI MiniportHalt(NDIS_HANDLE MiniportAdapterContext);
NDIS_STATUS NTAPI MiniportReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
VOID NTAPI MiniportDisableInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID NTAPI MiniportEnableInterrupt(NDIS_HANDLE MiniportAdapterContext);
NDIS_STATUS NTAPI MiniportReconfigure(PNDIS_STATUS OpenErrorStatus, NDIS_HANDLE MiniportAdapterContext,
                                NDIS_HANDLE WrapperConfigurationContext);
// Frees the flavour 3 instance key name copy an adapter made.
void ReleaseInstanceKeyCopy(ADAPTER_RECORD* a);
NDIS_STATUS AdapterBringUp(BINDING_RECORD* b, ADAPTER_RECORD* a, NDIS_HANDLE WrapperConfigurationContext,
                           uint32_t ConfigError, uint32_t ConfigErrorValue);
