// A throwaway driver-like miniport for testing the host: each handler does what the test puts in
// its hook. Registered through the real NdisMRegisterMiniport.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace toy {

struct Hooks {
  std::function<NDIS_STATUS(NDIS_HANDLE handle, NDIS_HANDLE wrapper)> initialize;
  std::function<void()> halt;
  std::function<void()> disable_interrupt;
  std::function<void()> enable_interrupt;
  std::function<void()> handle_interrupt;
  std::function<void()> timer;
  std::function<NDIS_STATUS(NDIS_PACKET*)> send;
  std::function<NDIS_STATUS(PNDIS_PACKET, PUINT, UINT, UINT)> transfer;
};

extern Hooks hooks;
extern std::vector<std::string> calls;  // handler names in call order, with their IRQL
extern int context_token;               // its address is the MiniportAdapterContext

NTSTATUS NTAPI DriverEntry(PVOID DriverObject, PUNICODE_STRING RegistryPath);

}  // namespace toy
