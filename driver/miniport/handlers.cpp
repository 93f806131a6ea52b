// Handlers whose work is still to be built: registered for real, answering as a card that is not
// yet brought up.
#include "miniport.h"

INTERFACE_BLOCK InterfaceBlock = {{'W', 'A', 'V', 'H', 'O', 'P', 'D', 0}, 0x01000000, 0, 0, 0, 0};

NDIS_STATUS MiniportInitialize(PNDIS_STATUS, PUINT, PNDIS_MEDIUM, UINT, NDIS_HANDLE, NDIS_HANDLE) {
  return NDIS_STATUS_FAILURE;
}
VOID MiniportHalt(NDIS_HANDLE) {}
NDIS_STATUS MiniportReset(PBOOLEAN, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
VOID MiniportDisableInterrupt(NDIS_HANDLE) {}
VOID MiniportEnableInterrupt(NDIS_HANDLE) {}
VOID MiniportISR(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt, NDIS_HANDLE) {
  *InterruptRecognized = FALSE;
  *QueueMiniportHandleInterrupt = FALSE;
}
VOID MiniportHandleInterrupt(NDIS_HANDLE) {}
NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) {
  return NDIS_STATUS_INVALID_OID;
}
NDIS_STATUS MiniportSetInformation(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) {
  return NDIS_STATUS_INVALID_OID;
}
NDIS_STATUS MiniportSend(NDIS_HANDLE, PNDIS_PACKET, UINT) { return NDIS_STATUS_FAILURE; }
NDIS_STATUS MiniportTransferData(PNDIS_PACKET, PUINT, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT) {
  return NDIS_STATUS_FAILURE;
}
