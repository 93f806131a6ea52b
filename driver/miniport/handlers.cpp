// Handlers whose work is still to be built: registered for real, answering no OID yet.
#include "miniport.h"

INTERFACE_BLOCK InterfaceBlock = {{'W', 'A', 'V', 'H', 'O', 'P', 'D', 0}, 0x01000000, 0, 0, 0, 0};

NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) {
  return NDIS_STATUS_INVALID_OID;
}
NDIS_STATUS MiniportSetInformation(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) {
  return NDIS_STATUS_INVALID_OID;
}
