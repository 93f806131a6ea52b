/*
 * Logs each miniport call by name and IRQL, then runs the test's hook where the handler has one,
 * so a test can script a driver and check the order of the host's calls. DriverEntry registers the
 * handlers; Initialize then picks the medium and sets the attributes before its hook claims
 * hardware. The hooks and the log are globals that outlive a host, so a fixture resets them before
 * loading the driver.
 */
#include "toy_driver.h"

namespace toy {

Hooks hooks;
std::vector<std::string> calls;
int context_token;

namespace {

// A handler running at DISPATCH_LEVEL logs as, for example, "send@2".
void note(const char* name) { calls.push_back(std::string(name) + "@" + std::to_string(KeGetCurrentIrql())); }

NDIS_STATUS NTAPI Initialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT n, NDIS_HANDLE handle,
                       NDIS_HANDLE wrapper) {
  note("initialize");
  for (UINT i = 0; i < n; i++) {
    if (media[i] == NdisMedium802_3) {
      *selected = i;
      // NDIS wants the attributes set before ports or an interrupt are registered, which is what
      // the hook may do next.
      NdisMSetAttributesEx(handle, &context_token, 0, 0, NdisInterfacePcMcia);
      return hooks.initialize ? hooks.initialize(handle, wrapper) : NDIS_STATUS_SUCCESS;
    }
  }
  return NDIS_STATUS_UNSUPPORTED_MEDIA;
}
void NTAPI Halt(NDIS_HANDLE) { note("halt"); if (hooks.halt) hooks.halt(); }
void NTAPI Disable(NDIS_HANDLE) { note("disable"); if (hooks.disable_interrupt) hooks.disable_interrupt(); }
void NTAPI Enable(NDIS_HANDLE) { note("enable"); if (hooks.enable_interrupt) hooks.enable_interrupt(); }
void NTAPI Handle(NDIS_HANDLE) { note("handle"); if (hooks.handle_interrupt) hooks.handle_interrupt(); }
NDIS_STATUS NTAPI Query(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { note("query"); return NDIS_STATUS_SUCCESS; }
// Nothing here completes the pended set, so a fixture turns off the host's filter set at bind.
NDIS_STATUS NTAPI Set(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { note("set"); return NDIS_STATUS_PENDING; }
NDIS_STATUS NTAPI Reset(PBOOLEAN, NDIS_HANDLE) { note("reset"); return NDIS_STATUS_SUCCESS; }
NDIS_STATUS NTAPI Send(NDIS_HANDLE, PNDIS_PACKET p, UINT) {
  note("send");
  return hooks.send ? hooks.send(p) : NDIS_STATUS_SUCCESS;
}
NDIS_STATUS NTAPI Transfer(PNDIS_PACKET p, PUINT t, NDIS_HANDLE, NDIS_HANDLE, UINT off, UINT n) {
  note("transfer");
  return hooks.transfer ? hooks.transfer(p, t, off, n) : NDIS_STATUS_FAILURE;
}

}  // namespace

NTSTATUS NTAPI DriverEntry(PVOID DriverObject, PUNICODE_STRING RegistryPath) {
  NDIS_HANDLE wrapper;
  NdisInitializeWrapper(&wrapper, DriverObject, RegistryPath, nullptr);
  NDIS40_MINIPORT_CHARACTERISTICS c{};
  c.MajorNdisVersion = 4;
  c.DisableInterruptHandler = Disable;
  c.EnableInterruptHandler = Enable;
  c.HaltHandler = Halt;
  c.HandleInterruptHandler = Handle;
  c.InitializeHandler = Initialize;
  c.QueryInformationHandler = Query;
  c.ResetHandler = Reset;
  c.SendHandler = Send;
  c.SetInformationHandler = Set;
  c.TransferDataHandler = Transfer;
  NDIS_STATUS s = NdisMRegisterMiniport(wrapper, &c, NDIS40_MINIPORT_CHARACTERISTICS_SIZE);
  // The wrapper is given back only when registration fails; after a success NDIS still needs it.
  if (s != NDIS_STATUS_SUCCESS) NdisTerminateWrapper(wrapper, nullptr);
  return static_cast<NTSTATUS>(s);
}

}  // namespace toy
