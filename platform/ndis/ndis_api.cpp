// The NDIS services the driver imports, served by the current Host.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "machine/race.h"
#include "ndis/api_support.h"

using host::Host;
using host::Miniport;
using host::Via;
using namespace host::api;


// ---------------------------------------------------------------- NDIS: registration

VOID NTAPI NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID, PVOID, PVOID) {
  H().verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisInitializeWrapper");
  *NdisWrapperHandle = &H();
}

VOID NTAPI NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID) {
  // The wrapper handle is the host's own address, so comparing pointers is enough to recognize a
  // foreign one.
  if (NdisWrapperHandle != &H()) H().verifier().violation("NdisTerminateWrapper with a foreign handle");
  H().ndis().wrapper_terminated = true;
}

NDIS_STATUS NTAPI NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                  NDIS40_MINIPORT_CHARACTERISTICS* MiniportCharacteristics,
                                  UINT CharacteristicsLength) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisMRegisterMiniport");
  if (NdisWrapperHandle != &h) return NDIS_STATUS_FAILURE;
  NDIS_STATUS fault;
  // A fault set up for this registration is returned before anything is stored, so the driver
  // meets a failure that leaves no miniport registered. The other registration services place the
  // same test ahead of their changes too.
  if (h.verifier().take_registration_fault(host::Registration::Miniport, &fault)) return fault;
  const NDIS40_MINIPORT_CHARACTERISTICS& c = *MiniportCharacteristics;
  if (c.MajorNdisVersion != 4 || c.MinorNdisVersion != 0) return NDIS_STATUS_BAD_VERSION;
  if (CharacteristicsLength != NDIS40_MINIPORT_CHARACTERISTICS_SIZE) return NDIS_STATUS_BAD_CHARACTERISTICS;
  // These seven handlers must be present; a null in another handler is not refused here.
  if (!c.HaltHandler || !c.InitializeHandler || !c.QueryInformationHandler ||
      !c.ResetHandler || !c.SetInformationHandler || !c.SendHandler || !c.TransferDataHandler)
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  h.ndis().chars = c;
  h.ndis().registered = true;
  return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- NDIS: memory and locks

NDIS_STATUS NTAPI NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               uint64_t HighestAcceptableAddress) {
  Host& h = HP();
  h.verifier().require_irql_at_most(DISPATCH_LEVEL, "NdisAllocateMemory");
  // Plain memory (flags 0) may be allocated up to DISPATCH_LEVEL; a nonzero flag narrows that to
  // PASSIVE_LEVEL.
  if (MemoryFlags != 0 && h.irql() > PASSIVE_LEVEL)
    h.verifier().violation("NdisAllocateMemory of contiguous or noncached memory above PASSIVE_LEVEL");
  (void)HighestAcceptableAddress;
  void* p = h.verifier().allocate(Length, 0, false);
  *VirtualAddress = p;
  return p ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

VOID NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT) {
  HP().verifier().free(VirtualAddress, Length, false, "NdisFreeMemory");
}

VOID NTAPI NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock) {
  // Whether the lock is held, and by whom, is kept by the verifier. The driver's structure has
  // just the id from new_lock, which acquire uses to ask about the lock while it spins.
  SpinLock->SpinLock = H().verifier().new_lock(H().ndis().calling());
  SpinLock->OldIrql = 0;
}

VOID NTAPI NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock) { H().verifier().free_lock(SpinLock); }

namespace {

// Serves both acquire services. The Dpr form demands DISPATCH_LEVEL on entry and leaves the IRQL
// and OldIrql alone; the plain form saves the caller's level and raises it to DISPATCH_LEVEL.
void acquire(PNDIS_SPIN_LOCK lock, bool dpr) {
  Host& h = H();
  const char* name = dpr ? "NdisDprAcquireSpinLock" : "NdisAcquireSpinLock";
  if (h.irql() > DISPATCH_LEVEL) h.verifier().violation(std::string(name) + " at DIRQL");
  if (dpr) h.verifier().require_irql_exactly(DISPATCH_LEVEL, name);
  // Taking a lock, free or not, is a moment another processor may get ahead: a check made before
  // the acquire is stale after it.
  h.scheduler().scheduling_point();
  // Looked up after the scheduling point, because another processor may have taken, released or
  // freed the lock there.
  host::Verifier::LockState* s = h.verifier().lock_state(lock, name);
  if (!s) return;
  int self = h.scheduler().running().number;
  // The holder would be waiting for itself, so this is reported at once instead of spinning.
  if (s->held && s->holder == self) {
    h.verifier().violation(std::string(name) + " of a spin lock already held (deadlock)");
    return;
  }
  if (s->held) {
    // Held on another processor: spin until it is released.
    ULONG_PTR id = lock->SpinLock;
    // The wait captures the id by value and not the state pointer, since the state may go away
    // while other processors run. For the same reason the state is looked up again afterwards, and
    // a missing one ends the acquire.
    bool got = h.scheduler().spin_until([&h, id] { return !h.verifier().lock_held(id); });
    s = h.verifier().lock_state(lock, name);
    if (!got || !s) {
      h.verifier().violation(std::string(name) + " spins for ever: the lock's holder cannot go on");
      return;
    }
  }
  s->held = true;
  s->holder = self;
  // Pairs with race::release in release below: what the previous holder wrote under the lock is
  // ordered before what this processor does next.
  host::race::acquire(s);
  KIRQL old = h.irql();
  if (!dpr) {
    // OldIrql lies in the shared lock, so it is written once the lock is owned; a processor still
    // spinning would otherwise overwrite the level its holder has to return to. Taken at
    // PASSIVE_LEVEL, the lock stores that level and release goes back to it.
    lock->OldIrql = old;
    h.ndis().set_irql(DISPATCH_LEVEL);
  }
}

void release(PNDIS_SPIN_LOCK lock, bool dpr) {
  Host& h = H();
  const char* name = dpr ? "NdisDprReleaseSpinLock" : "NdisReleaseSpinLock";
  host::Verifier::LockState* s = h.verifier().lock_state(lock, name);
  if (!s) return;
  if (!s->held) {
    h.verifier().violation(std::string(name) + " of a spin lock that is not held");
    return;
  }
  if (s->holder != h.scheduler().running().number)
    h.verifier().violation(std::string(name) + " of a spin lock held by another processor");
  // The ordering is published while the lock still counts as held, so the next holder's
  // race::acquire finds it.
  host::race::release(s);
  s->held = false;
  s->holder = -1;
  // The lock is already marked free when the level drops, so code that runs because of the lower
  // IRQL can take it. The Dpr form stays at its level.
  if (!dpr) h.ndis().set_irql(lock->OldIrql);
  h.ndis().after_release();
}

}  // namespace

VOID NTAPI HostUnlockedField(PVOID Field, ULONG Size, const char* Why) { host::race::unlocked(Field, Size, Why); }

VOID NTAPI NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { acquire(SpinLock, false); }
VOID NTAPI NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { release(SpinLock, false); }
VOID NTAPI NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { acquire(SpinLock, true); }
VOID NTAPI NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { release(SpinLock, true); }

BOOLEAN NTAPI HostSpinLockHeldHere(PNDIS_SPIN_LOCK SpinLock) { return H().verifier().spin_lock_held_here(SpinLock); }

// ---------------------------------------------------------------- NDIS: configuration

VOID NTAPI NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisOpenConfiguration");
  auto* wcc = static_cast<NDIS_WRAPPER_CONFIGURATION_CONTEXT*>(WrapperConfigurationContext);
  // HostConfiguration carries the Miniport whose settings are to be read; without it there is no
  // key to open.
  if (!wcc || !wcc->HostConfiguration) {
    *Status = NDIS_STATUS_FAILURE;
    return;
  }
  NDIS_STATUS fault;
  if (h.verifier().take_registration_fault(host::Registration::Configuration, &fault)) {
    *Status = fault;
    return;
  }
  auto c = std::make_unique<host::ConfigHandle>();
  c->miniport = static_cast<Miniport*>(wcc->HostConfiguration);
  *ConfigurationHandle = c.get();
  // The handle is the object's address. Moving the unique_ptr into the list does not move the
  // object, so the handle holds until NdisCloseConfiguration erases the entry.
  h.ndis().configs.push_back(std::move(c));
  *Status = NDIS_STATUS_SUCCESS;
}

namespace {

// Finds an open configuration by comparing addresses, so a closed or foreign handle is reported
// under the caller's name without being dereferenced. Callers stop on nullptr.
host::ConfigHandle* config(NDIS_HANDLE handle, const char* call) {
  Host& h = H();
  for (auto& c : h.ndis().configs) if (c.get() == handle) return c.get();
  h.verifier().violation(std::string(call) + " with a configuration handle that is not open");
  return nullptr;
}

}  // namespace

// Looks up one value under the miniport's key and converts it by its registry type and the type
// asked for. The parameter and its text or bytes are stored in the configuration handle, so the
// driver's pointers last no longer than the handle. Earlier results must stay in place when
// c->params grows, since the driver may still hold pointers to them.
VOID NTAPI NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisReadConfiguration");
  *Status = NDIS_STATUS_FAILURE;
  host::ConfigHandle* c = config(ConfigurationHandle, "NdisReadConfiguration");
  if (!c) return;
  // The key and the keyword are noted before the lookup, so a question about a missing value is
  // recorded as well.
  h.verifier().note_key_used(c->miniport->setup.config_key);
  h.verifier().note_value_asked(c->miniport->setup.config_key, narrow(Keyword));
  const host::RegValue* v = h.registry().get(c->miniport->setup.config_key, narrow(Keyword));
  if (!v) return;
  NDIS_CONFIGURATION_PARAMETER p{};
  // A DWORD is returned as a number even when a string was asked for; the request just chooses
  // between the two integer types. A REG_DWORD whose data is not 4 bytes long goes to the binary
  // branch.
  if (v->type == REG_DWORD && v->data.size() == 4) {
    p.ParameterType = ParameterType == NdisParameterHexInteger ? NdisParameterHexInteger
                                                               : NdisParameterInteger;
    std::memcpy(&p.ParameterData.IntegerData, v->data.data(), 4);
  } else if (v->type == REG_SZ) {
    std::u16string u;
    // Text is stored as little-endian byte pairs: 0x41 0x00 gives the unit 0x0041, 'A'. An odd
    // last byte is ignored, and the first NUL unit ends the text.
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
      char16_t ch = static_cast<char16_t>(v->data[i] | v->data[i + 1] << 8);
      if (!ch) break;
      u += ch;
    }
    // The text "10" gives 10 when a decimal integer is asked for and 16 when a hexadecimal one is.
    if (ParameterType == NdisParameterInteger || ParameterType == NdisParameterHexInteger) {
      // Text asked for as a number is converted, decimal or hexadecimal as asked; text that is
      // not a number is an error.
      auto number = host::parse_config_number(u, ParameterType == NdisParameterHexInteger ? 16 : 10);
      if (!number) return;
      p.ParameterType = ParameterType;
      p.ParameterData.IntegerData = *number;
      c->params.push_back(p);
      *ParameterValue = &c->params.back();
      *Status = NDIS_STATUS_SUCCESS;
      return;
    }
    // The text is copied with a NUL behind it. Length leaves the NUL out and MaximumLength counts
    // it: "AB" gives 4 and 6 bytes.
    c->strings.emplace_back(u.begin(), u.end());
    c->strings.back().push_back(0);
    p.ParameterType = NdisParameterString;
    p.ParameterData.StringData.Buffer = c->strings.back().data();
    p.ParameterData.StringData.Length = static_cast<USHORT>(u.size() * 2);
    p.ParameterData.StringData.MaximumLength = static_cast<USHORT>(u.size() * 2 + 2);
  } else {
    // Bytes are kept in 16-bit units, rounded up, plus one zero unit: 5 bytes take 3 + 1 units,
    // while Length still says 5. The copy is skipped for empty data, whose pointer may be null.
    c->strings.emplace_back((v->data.size() + 1) / 2 + 1, 0);
    if (!v->data.empty()) std::memcpy(c->strings.back().data(), v->data.data(), v->data.size());
    p.ParameterType = NdisParameterBinary;
    p.ParameterData.BinaryData.Length = static_cast<USHORT>(v->data.size());
    p.ParameterData.BinaryData.Buffer = c->strings.back().data();
  }
  c->params.push_back(p);
  *ParameterValue = &c->params.back();
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle,
                            PNDIS_STRING Keyword, PNDIS_CONFIGURATION_PARAMETER ParameterValue) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisWriteConfiguration");
  *Status = NDIS_STATUS_FAILURE;
  host::ConfigHandle* c = config(ConfigurationHandle, "NdisWriteConfiguration");
  if (!c) return;
  const std::string& key = c->miniport->setup.config_key;
  // Both integer types are stored as the same DWORD, so hexadecimal or decimal is not remembered;
  // the type asked for at the next read decides. A type other than integer or string leaves the
  // status at failure and the registry unchanged.
  switch (ParameterValue->ParameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
      h.registry().set_dword(key, narrow(Keyword), ParameterValue->ParameterData.IntegerData);
      break;
    case NdisParameterString:
      h.registry().set_string(key, narrow(Keyword), narrow(&ParameterValue->ParameterData.StringData));
      break;
    default:
      return;
  }
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisReadNetworkAddress");
  *Status = NDIS_STATUS_FAILURE;
  *NetworkAddressLength = 0;
  host::ConfigHandle* c = config(ConfigurationHandle, "NdisReadNetworkAddress");
  if (!c) return;
  auto text = h.registry().get_string(c->miniport->setup.config_key, "NetworkAddress");
  if (!text) return;
  // Hex digits, optionally separated by '-' or ':'; an odd digit count is refused.
  std::string digits;
  for (char ch : *text) {
    if (ch == '-' || ch == ':') continue;
    // One foreign character refuses the whole value; the outputs then still say failure and length
    // 0.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return;
    digits += ch;
  }
  // "0A-1B" leaves the digits "0A1B" and becomes the two bytes 0x0A and 0x1B. The count is not
  // fixed here: it is reported through NetworkAddressLength.
  if (digits.empty() || digits.size() % 2) return;
  // The bytes belong to the configuration handle. A second read refills the same vector, so the
  // pointer from an earlier read should not be used after it.
  c->network_address.clear();
  for (size_t i = 0; i < digits.size(); i += 2)
    c->network_address.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  *NetworkAddress = c->network_address.data();
  *NetworkAddressLength = static_cast<UINT>(c->network_address.size());
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
  Host& h = H();
  if (!config(ConfigurationHandle, "NdisCloseConfiguration")) return;
  // Erasing the entry destroys the handle together with the parameters, strings and network
  // address that the driver got through it; whatever it wants to keep must be copied before this
  // call.
  std::erase_if(h.ndis().configs, [&](auto& c) { return c.get() == ConfigurationHandle; });
}

NDIS_STATUS NTAPI NdisUnicodeStringToAnsiString(PNDIS_ANSI_STRING DestinationString,
                                          PNDIS_STRING SourceString) {
  USHORT units = static_cast<USHORT>(SourceString->Length / 2);
  // The caller supplies the destination buffer, and text that does not fit is cut: 5 units into a
  // MaximumLength of 3 yield 3 characters.
  if (units > DestinationString->MaximumLength) units = DestinationString->MaximumLength;
  for (USHORT i = 0; i < units; i++) {
    uint16_t u = SourceString->Buffer[i];
    // A unit below 0x100 keeps its value as one byte; a higher one has no single-byte form here
    // and becomes '?'.
    DestinationString->Buffer[i] = static_cast<char>(u < 0x100 ? u : '?');
  }
  // Length alone marks the end of the result, as no NUL is written after it.
  DestinationString->Length = units;
  return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- NDIS: adapter resources

VOID NTAPI NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                          UINT CheckForHangTimeInSeconds, ULONG AttributeFlags,
                          NDIS_INTERFACE_TYPE AdapterType) {
  H().verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisMSetAttributesEx");
  Miniport* m = miniport_of(MiniportAdapterHandle);
  m->context = MiniportAdapterContext;
  m->attributes_set = true;
  m->hang_seconds = CheckForHangTimeInSeconds;
  m->attribute_flags = AttributeFlags;
  m->adapter_type = AdapterType;
}

NDIS_STATUS NTAPI NdisMRegisterIoPortRange(PULONG PortOffset, NDIS_HANDLE MiniportAdapterHandle,
                                     UINT InitialPort, UINT NumberOfPorts) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisMRegisterIoPortRange");
  NDIS_STATUS fault;
  if (h.verifier().take_registration_fault(host::Registration::PortRange, &fault)) return fault;
  for (Miniport* other : h.adapters()) {
    for (auto& r : other->ports) {
      // Half-open ranges overlap when each starts before the other ends. With 0x300 to 0x31F
      // claimed (count 0x20), a range starting at 0x320 is accepted and one starting at 0x31F is a
      // conflict.
      if (InitialPort < r.initial_port + r.count && r.initial_port < InitialPort + NumberOfPorts)
        return NDIS_STATUS_RESOURCE_CONFLICT;
    }
  }
  *PortOffset = InitialPort;
  // The offset given to the driver equals the port number. It is kept in the claim as well,
  // because deregistration has to present the same offset.
  miniport_of(MiniportAdapterHandle)->ports.push_back({InitialPort, NumberOfPorts, InitialPort});
  h.ndis().ports_changed();
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort,
                                UINT NumberOfPorts, ULONG PortOffset) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisMDeregisterIoPortRange");
  auto& ports = miniport_of(MiniportAdapterHandle)->ports;
  // Start, count and offset must all match, so a range is given back whole; part of one counts as
  // not registered.
  size_t n = std::erase_if(ports, [&](const host::PortRangeClaim& r) {
    return r.initial_port == InitialPort && r.count == NumberOfPorts && r.offset == PortOffset;
  });
  if (n == 0) h.verifier().violation("NdisMDeregisterIoPortRange of a range that is not registered");
  h.ndis().ports_changed();
}

NDIS_STATUS NTAPI NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                   NDIS_HANDLE MiniportAdapterHandle, UINT InterruptVector,
                                   UINT InterruptLevel, BOOLEAN RequestIsr, BOOLEAN SharedInterrupt,
                                   NDIS_INTERRUPT_MODE InterruptMode) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisMRegisterInterrupt");
  NDIS_STATUS fault;
  if (h.verifier().take_registration_fault(host::Registration::Interrupt, &fault)) return fault;
  Miniport* m = miniport_of(MiniportAdapterHandle);
  // A miniport has one interrupt at a time; NdisMDeregisterInterrupt clears this pointer and so
  // permits a new registration.
  if (m->interrupt) return NDIS_STATUS_RESOURCE_CONFLICT;
  // A line of 0 or more in the miniport's setup overrides the vector the driver passed; a negative
  // one means the driver's vector is used. Both numbers must be below kLines, even when the vector
  // is overridden.
  const unsigned line = m->setup.interrupt_line >= 0 ? static_cast<unsigned>(m->setup.interrupt_line) : InterruptVector;
  if (InterruptVector >= host::Bus::kLines || line >= host::Bus::kLines || InterruptMode != NdisInterruptLevelSensitive)
    return NDIS_STATUS_FAILURE;
  for (auto& io : h.ndis().interrupts) {
    if (io->line == line && !SharedInterrupt) return NDIS_STATUS_RESOURCE_CONFLICT;
  }
  auto io = std::make_unique<host::InterruptObject>();
  io->miniport = m;
  io->ndis = Interrupt;
  io->line = line;
  // The low five bits of the level are added to the base: level 5 gives DEVICE_LEVEL_BASE + 5.
  io->dirql = static_cast<KIRQL>(DEVICE_LEVEL_BASE + (InterruptLevel & 0x1F));
  io->machine = m->machine;
  io->request_isr = RequestIsr != 0;
  Interrupt->HostObject = io.get();
  m->interrupt = io.get();
  host::race::release(io.get());  // what the driver set up before registering, the ISR sees
  // The object is connected after its fields and the race ordering are set, since its ISR may be
  // called from here on. The list then takes ownership, and the raw pointers in Interrupt and the
  // miniport remain good until it is erased.
  h.scheduler().connect(*io);
  h.ndis().interrupts.push_back(std::move(io));
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "NdisMDeregisterInterrupt");
  auto* io = static_cast<host::InterruptObject*>(Interrupt->HostObject);
  // An ISR running on another processor finishes before the interrupt object goes.
  if (io != nullptr && h.ndis().interrupt_live(io)) {
    h.scheduler().spin_until([io] { return io->servicing == 0; });
    // The last ISR and deferred part are done: the caller may take down what they used.
    host::race::acquire(io);
    // The deferred part has a synchronization point of its own, the address of dpc_queued, so both
    // are acquired before the driver frees what either one used.
    host::race::acquire(&io->dpc_queued);
  }
  h.scheduler().disconnect(io);
  // This destroys the object, so io serves below merely as an address to compare and is not
  // dereferenced again. It also has to follow the disconnect, which still needs a live object.
  size_t n = std::erase_if(h.ndis().interrupts, [&](auto& p) { return p.get() == io; });
  if (n == 0) {
    h.verifier().violation("NdisMDeregisterInterrupt of an interrupt that is not registered");
    return;
  }
  for (Miniport* m : h.adapters()) if (m->interrupt == io) m->interrupt = nullptr;
  // A null HostObject lets NdisMSynchronizeWithInterrupt recognize later use of this interrupt and
  // refuse it.
  Interrupt->HostObject = nullptr;
}

BOOLEAN NTAPI NdisMSynchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                      PNDIS_SYNCHRONIZE_FUNCTION SynchronizeFunction,
                                      PVOID SynchronizeContext) {
  Host& h = HP();
  auto* io = static_cast<host::InterruptObject*>(Interrupt->HostObject);
  if (!io) {
    h.verifier().violation("NdisMSynchronizeWithInterrupt on an interrupt that is not registered");
    return FALSE;
  }
  // The interrupt's spin lock: wait while another processor services or synchronizes with it.
  h.scheduler().spin_until([&h, io] { return !h.scheduler().raised_elsewhere(io->machine, io->dirql); });
  KIRQL saved = h.irql();
  // Raises to the interrupt's level but does not lower a caller that is already above it; the
  // saved level comes back after the function returns.
  h.ndis().set_irql(io->dirql > saved ? io->dirql : saved);
  // This pair puts the driver's function in order with other code that synchronizes on the same
  // interrupt object, so data shared under it is not taken for a race.
  host::race::acquire(io);
  BOOLEAN r = SynchronizeFunction(SynchronizeContext);
  host::race::release(io);
  h.ndis().set_irql(saved);
  return r;
}

VOID NTAPI NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext) {
  Host& h = H();
  auto t = std::make_unique<host::TimerObject>();
  t->miniport = miniport_of(MiniportAdapterHandle);
  t->fn = TimerFunction;
  t->ctx = FunctionContext;
  // The driver's structure and the miniport's list hold plain pointers; the host's timer list owns
  // the object. Nothing is armed until NdisSetTimer.
  Timer->HostObject = t.get();
  t->miniport->timers.push_back(t.get());
  h.ndis().timers.push_back(std::move(t));
}

VOID NTAPI NdisSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay) {
  Host& h = HP();
  h.verifier().require_irql_at_most(DISPATCH_LEVEL, "NdisSetTimer");
  auto* t = static_cast<host::TimerObject*>(Timer->HostObject);
  // A null HostObject shows that NdisMInitializeTimer has not filled in this structure.
  if (!t) {
    h.verifier().violation("NdisSetTimer on a timer that is not initialized");
    return;
  }
  h.ndis().arm_timer(t, MillisecondsToDelay);
}

VOID NTAPI NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled) {
  Host& h = HP();
  h.verifier().require_irql_at_most(DISPATCH_LEVEL, "NdisMCancelTimer");
  auto* t = static_cast<host::TimerObject*>(Timer->HostObject);
  // A timer without a host object is answered with FALSE and, unlike in NdisSetTimer, not
  // reported.
  BOOLEAN was = t ? h.ndis().cancel_timer(t) : FALSE;
  if (TimerCancelled) *TimerCancelled = was;
}

// The time is in units of 100 ns: one millisecond of the virtual clock, 1,000,000 ns, adds 10,000.
VOID NTAPI NdisGetCurrentSystemTime(LARGE_INTEGER* SystemTime) {
  *SystemTime = static_cast<LARGE_INTEGER>(HP().clock().now_ns() / 100);
}

// ---------------------------------------------------------------- NDIS: packets

VOID NTAPI NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                     PNDIS_BUFFER* FirstBuffer, PUINT TotalPacketLength) {
  // Called just for its scheduling point. The packet is read afterwards, so the values are those
  // that hold once other processors have had their chance to run. Outputs passed as null are
  // skipped.
  HP();
  if (PhysicalBufferCount) *PhysicalBufferCount = Packet->Private.PhysicalCount;
  if (BufferCount) *BufferCount = Packet->Private.Count;
  if (FirstBuffer) *FirstBuffer = Packet->Private.Head;
  if (TotalPacketLength) *TotalPacketLength = Packet->Private.TotalLength;
}

VOID NTAPI NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length) {
  HP();
  if (VirtualAddress) *VirtualAddress = Buffer->VirtualAddress;
  if (Length) *Length = Buffer->Length;
}

VOID NTAPI NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer) {
  HP();
  *NextBuffer = CurrentBuffer->Next;
}

VOID NTAPI NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status) {
  Host& h = H();
  h.verifier().require_irql_at_most(DISPATCH_LEVEL, "NdisMSendComplete");
  h.ndis().calling_up("NdisMSendComplete");
  Miniport* m = miniport_of(MiniportAdapterHandle);
  host::race::release(Packet);
  // Erasing doubles as the check: a packet completed twice, or not sent through this miniport, is
  // missing from the set, and the call ends without recording a completion.
  if (!m->pending_sends.erase(Packet)) {
    h.verifier().violation("NdisMSendComplete of a packet that is not pending");
    return;
  }
  h.ndis().timeline_packet(m, Packet, host::TimelineKind::Completion, Status);
  // The two lists grow together, so the same index gives a completion and its time.
  m->protocol.completions.emplace_back(Packet, Status);
  m->protocol.completion_times_ns.push_back(h.clock().now_ns());
  // The callback comes last because it may reuse or release the packet; nothing here touches the
  // packet after it.
  if (m->protocol.on_send_complete) m->protocol.on_send_complete(h, *m, Packet, Status);
}

// Passes a received frame up to the protocol. A frame the filter admits goes to on_receive if that
// is set; otherwise it is put together here and appended to the received list, with a transfer
// from the driver when the look-ahead does not hold all of it.
VOID NTAPI NdisMEthIndicateReceive(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportReceiveContext,
                             PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                             UINT LookaheadBufferSize, UINT PacketSize) {
  Host& h = H();
  h.verifier().require_irql_at_most(DISPATCH_LEVEL, "NdisMEthIndicateReceive");
  h.ndis().calling_up("NdisMEthIndicateReceive");
  Miniport* m = miniport_of(MiniportAdapterHandle);
  // Counted before the filter, so indicated includes the frames that filtered_out counts.
  m->indicated++;
  // NDIS's Ethernet filter: the protocol sees only what its filter and multicast list admit.
  if (HeaderBufferSize < 6 || !h.ndis().filter_admits(*m, static_cast<const uint8_t*>(HeaderBuffer))) {
    m->filtered_out++;
    return;
  }
  if (m->indicating) h.verifier().violation("NdisMEthIndicateReceive during another indication");
  if (host::Timeline* tl = h.clock().timeline) {
    // PacketSize leaves out the header: 1500 bytes behind a 14-byte header are shown as 1514.
    const uint32_t bytes = PacketSize + HeaderBufferSize;
    if (host::TimelineItem* i = tl->instant(h.ndis().timeline_lane(m), tl->context().depth + 1, host::TimelineKind::Indicate,
                                            std::to_string(bytes) + " bytes", h.clock().now_ns(),
                                            "look-ahead " + std::to_string(LookaheadBufferSize))) {
      i->bytes = bytes;
      // The key needs the source address at offset 6 and the EtherType at offset 12, which takes a
      // full 14-byte header.
      if (HeaderBufferSize >= 14 && LookaheadBuffer != nullptr) {
        // Header and look-ahead are separate buffers, while the key function wants the EtherType
        // and what follows it in one piece. So 2 bytes and up to 28 of look-ahead are joined here;
        // a look-ahead of 10 bytes passes 12.
        uint8_t key[30];
        const size_t n = std::min<size_t>(sizeof key - 2, LookaheadBufferSize);
        std::memcpy(key, static_cast<const uint8_t*>(HeaderBuffer) + 12, 2);
        std::memcpy(key + 2, LookaheadBuffer, n);
        i->frame = host::timeline_frame_key(static_cast<const uint8_t*>(HeaderBuffer) + 6, key, n + 2);
      }
    }
  }
  // Set before the protocol runs, because it may ask for the rest of the frame during the
  // indication, and cleared after it returns. The receive context is thus on record just while the
  // driver's call lasts.
  m->indicating = true;
  m->receive_context = MiniportReceiveContext;
  const uint8_t* hdr = static_cast<const uint8_t*>(HeaderBuffer);
  const uint8_t* la = static_cast<const uint8_t*>(LookaheadBuffer);
  if (m->protocol.on_receive) {
    m->protocol.on_receive(h, *m, hdr, HeaderBufferSize, la, LookaheadBufferSize, PacketSize);
  } else {
    host::ReceivedFrame f;
    f.bytes.assign(hdr, hdr + HeaderBufferSize);
    f.indicated_lookahead = LookaheadBufferSize;
    f.packet_size = PacketSize;
    f.at_ns = h.clock().now_ns();
    // A look-ahead longer than the packet is cut to PacketSize, so surplus bytes do not enter the
    // frame.
    if (LookaheadBufferSize >= PacketSize) {
      f.bytes.insert(f.bytes.end(), la, la + PacketSize);
    } else {
      // The transfer starts at offset 0 and fetches the whole packet, including the part already
      // in the look-ahead: for 1500 bytes with 200 indicated, 1500 are requested.
      NDIS_PACKET* p = h.make_packet({std::vector<uint8_t>(PacketSize)});
      UINT got = 0;
      if (h.transfer_data(*m, 0, PacketSize, p, &got) == NDIS_STATUS_SUCCESS) {
        auto bytes = h.packet_bytes(p);
        // Takes no more than the driver says it transferred, nor more than the packet holds. If
        // the transfer does not succeed, the frame is still recorded, with its header alone.
        f.bytes.insert(f.bytes.end(), bytes.begin(), bytes.begin() + std::min<size_t>(got, bytes.size()));
      }
      h.release_packet(p);
    }
    m->protocol.received.push_back(std::move(f));
  }
  m->indicating = false;
  m->receive_context = nullptr;
}

namespace {

// Shared by the query and set completions; the name passed in tells them apart in reports.
void complete_request(NDIS_HANDLE handle, NDIS_STATUS status, const char* call) {
  Host& h = H();
  h.ndis().calling_up(call);
  Miniport* m = miniport_of(handle);
  // The flag is cleared by the first completion, so a second one for the same request is reported
  // and its status is not stored.
  if (!m->request_pending) {
    h.verifier().violation(std::string(call) + " with no request pending");
    return;
  }
  host::race::release(&m->in_request);  // the next request comes after this completion
  m->request_pending = false;
  m->request_completions.push_back(status);
}

}  // namespace

VOID NTAPI NdisMQueryInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status) {
  complete_request(MiniportAdapterHandle, Status, "NdisMQueryInformationComplete");
}

VOID NTAPI NdisMSetInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status) {
  complete_request(MiniportAdapterHandle, Status, "NdisMSetInformationComplete");
}

VOID NTAPI NdisInitializeWorkItem(PNDIS_WORK_ITEM WorkItem, NDIS_PROC Routine, PVOID Context) {
  WorkItem->Routine = Routine;
  WorkItem->Context = Context;
  WorkItem->HostObject = nullptr;
}

NDIS_STATUS NTAPI NdisScheduleWorkItem(PNDIS_WORK_ITEM WorkItem) {
  Host& h = HP();
  h.verifier().require_irql_at_most(DISPATCH_LEVEL, "NdisScheduleWorkItem");
  // An item stays in this set from here until its turn comes, so a failed insert means it is still
  // waiting. It is not queued a second time.
  if (!h.verifier().queued_work_items().insert(WorkItem).second) {
    h.verifier().violation("NdisScheduleWorkItem of a work item already queued");
    return NDIS_STATUS_FAILURE;
  }
  // Pairs with the acquire in the queued function: what the driver wrote before scheduling is
  // ordered before the routine that reads it.
  host::race::release(WorkItem);
  h.ndis().work.push_back([WorkItem] {
    // A work item whose memory was freed while queued (a violation already) is not run.
    if (H().verifier().queued_work_items().erase(WorkItem) == 0) return;
    host::race::acquire(WorkItem);
    // The item has left the queued set by now, so its routine may schedule it again. It may also
    // free the item, since nothing here uses it after the call.
    WorkItem->Routine(WorkItem, WorkItem->Context);
  });
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle) {
  H().verifier().require_irql_at_most(DISPATCH_LEVEL, "NdisMEthIndicateReceiveComplete");
  H().ndis().calling_up("NdisMEthIndicateReceiveComplete");
  Miniport* m = miniport_of(MiniportAdapterHandle);
  // Counted before the callback, which therefore sees a count that includes this call.
  m->protocol.receive_complete_count++;
  if (m->protocol.on_receive_complete) m->protocol.on_receive_complete(H(), *m);
}
