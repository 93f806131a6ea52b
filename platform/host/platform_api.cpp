// The platform API the driver calls, served by the current Host.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/host.h"

using host::Host;
using host::Miniport;
using host::Via;

namespace {

// Each call looks the host up afresh instead of keeping it, so an entry point is served by
// whichever host is current at that moment.
Host& H() { return Host::current(); }

// The adapter handle is the Miniport's own address, so this is a plain cast with no check. Callers
// must pass the handle the driver was given for its adapter.
Miniport* miniport_of(NDIS_HANDLE handle) { return static_cast<Miniport*>(handle); }

// A counted string's text; a NUL unit that the count includes ends it.
std::string narrow(const UNICODE_STRING* s) {
  std::u16string u;
  if (s && s->Buffer) {
    // Length counts bytes, so it is halved to get 16-bit units and an odd last byte is ignored: a
    // Length of 7 reads at most 3 units. A null string or null Buffer gives empty text.
    for (USHORT i = 0; i < s->Length / 2 && s->Buffer[i] != 0; i++) u += static_cast<char16_t>(s->Buffer[i]);
  }
  return host::utf16_to_utf8(u);
}

// A null pointer reads as empty text, so callers need no check of their own.
std::string wide_z(PCWSTR p) {
  std::u16string u;
  if (p) for (; *p; p++) u += static_cast<char16_t>(*p);
  return host::utf16_to_utf8(u);
}

}  // namespace

// ---------------------------------------------------------------- kernel

KIRQL NTAPI KeGetCurrentIrql() { return H().irql(); }

VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
  Host& h = H();
  // The delay is widened to 64 bits before it is scaled to nanoseconds. A stall of 5,000,000 us is
  // 5,000,000,000 ns, which would not fit in 32 bits.
  uint64_t start = h.clock().now_ns();
  // The processor busy-waits; the machine's other processors go on meanwhile.
  h.wait_until(start + uint64_t{MicroSeconds} * 1000);
  // The span is written after the wait, so it ends at the clock's real reading rather than at the
  // computed deadline. It sits one level deeper than the code that asked for the stall.
  if (host::Timeline* tl = h.clock().timeline) {
    tl->span(tl->context().lane, tl->context().depth + 1, host::TimelineKind::Stall, "stall " + std::to_string(MicroSeconds) + " us",
             start, h.clock().now_ns());
  }
}

// A failed driver assertion is turned into a host violation that carries the expression, file and
// line. The optional message argument is not used.
VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR) {
  H().violation(std::string("ASSERT failed: ") + static_cast<const char*>(FailedAssertion) + " at " +
                static_cast<const char*>(FileName) + ":" + std::to_string(LineNumber));
}

ULONG DbgPrint(const char* Format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, Format);
  // Output is cut to 1023 characters and a NUL, while n stays the length of the whole text: a
  // 1500-character message prints 1023 characters and returns 1500. A formatting error returns 0.
  int n = std::vsnprintf(text, sizeof text, Format, ap);
  va_end(ap);
  H().debug_print(text);
  return n < 0 ? 0 : static_cast<ULONG>(n);
}

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag) {
  H().require_irql_at_most(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  // The last argument tells pool memory (true) from NdisAllocateMemory's memory (false). The
  // matching free call passes the same flag, so a block has to go back through the family it came
  // from.
  return H().allocate(NumberOfBytes, Tag, true);
}

// Pool frees carry no length, so 0 is passed where NdisFreeMemory passes the caller's Length.
VOID NTAPI ExFreePool(PVOID P) { H().free(P, 0, true, "ExFreePool"); }

// Nothing is copied: the descriptor points at the caller's text, which must outlive it.
VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, const char* SourceString) {
  size_t n = SourceString ? std::strlen(SourceString) : 0;
  // The cap leaves room for the NUL in MaximumLength: 0xFFFE + 1 is 0xFFFF, the largest value a
  // USHORT holds.
  if (n > 0xFFFE) n = 0xFFFE;
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
  DestinationString->Length = static_cast<USHORT>(n);
  DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? n + 1 : 0);
}

// Each source byte becomes one 16-bit unit with no code page applied. When
// AllocateDestinationString is set, the buffer comes from pool and the caller gives it back with
// RtlFreeUnicodeString.
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  uint32_t needed = uint32_t{SourceString->Length} * 2 + 2;  // the text and a NUL
  // MaximumLength is a USHORT, so the size is worked out in 32 bits and tested first. A Length of
  // 32766 needs 65534 bytes and passes; 32767 needs 65536 and is refused.
  if (needed > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    void* p = H().allocate(needed, 0x20206B44 /* "Dk  " */, true);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    DestinationString->Buffer = static_cast<PWSTR>(p);
    DestinationString->MaximumLength = static_cast<USHORT>(needed);
  } else if (needed > DestinationString->MaximumLength) {
    // The caller's buffer is left untouched here, because the size is tested before any unit is
    // written.
    return STATUS_BUFFER_OVERFLOW;
  }
  // The step through uint8_t stops sign extension: byte 0xE9 becomes 0x00E9, where a signed char
  // would give 0xFFE9.
  for (USHORT i = 0; i < SourceString->Length; i++)
    DestinationString->Buffer[i] = static_cast<uint8_t>(SourceString->Buffer[i]);
  DestinationString->Buffer[SourceString->Length] = 0;
  // Length leaves out the NUL just written, while the needed size above includes it.
  DestinationString->Length = static_cast<USHORT>(SourceString->Length * 2);
  return STATUS_SUCCESS;
}

// The fields are cleared after the free, so a second call on the same string finds a null Buffer
// and does nothing.
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer) H().free(UnicodeString->Buffer, 0, true, "RtlFreeUnicodeString");
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

namespace {

bool is_text_type(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Lands one value (or a default) for a direct query entry, by its type, as the service does.
NTSTATUS land_direct(Host& h, RTL_QUERY_REGISTRY_TABLE& e, ULONG type, const uint8_t* data, ULONG length) {
  const char* call = "RtlQueryRegistryValues";
  if (is_text_type(type)) {
    // EntryContext comes from the driver, so the whole UNICODE_STRING is probed before its Buffer
    // field is even read.
    if (!h.writable(e.EntryContext, sizeof(UNICODE_STRING), call)) return STATUS_ACCESS_VIOLATION;
    auto* us = static_cast<UNICODE_STRING*>(e.EntryContext);
    ULONG units = length / 2;
    // One stored terminator is dropped because a NUL is added below. "ab" with its NUL is 6 bytes,
    // or 3 units, and becomes 2 units with a Length of 4. REG_MULTI_SZ is left whole, since its
    // NULs separate the strings.
    if (type != REG_MULTI_SZ && units && data[2 * (units - 1)] == 0 && data[2 * (units - 1) + 1] == 0) units--;
    // The size with the NUL must fit the USHORT MaximumLength: 32766 units need 65534 bytes and
    // pass, 32767 need 65536 and do not.
    if ((units + 1) * 2 > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer asks for one to be allocated from pool, and the caller then owns it. A Buffer
    // that is already set is never grown; text that does not fit is refused before anything is
    // copied.
    if (!us->Buffer) {
      void* p = h.allocate((units + 1) * 2, 0x20206B44 /* "Dk  " */, true);
      if (!p) return STATUS_INSUFFICIENT_RESOURCES;
      us->Buffer = static_cast<PWSTR>(p);
      us->MaximumLength = static_cast<USHORT>((units + 1) * 2);
    } else if ((units + 1) * 2 > us->MaximumLength) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    if (!h.writable(us->Buffer, (units + 1) * 2, call)) return STATUS_ACCESS_VIOLATION;
    // Empty data may come with a null pointer, which memcpy must not be given even for zero bytes.
    if (units != 0) std::memcpy(us->Buffer, data, units * 2);
    us->Buffer[units] = 0;
    us->Length = static_cast<USHORT>(units * 2);
    return STATUS_SUCCESS;
  }
  // Short data is stored raw, with no length or type, and only its own bytes are written. A 2-byte
  // value changes two bytes of the caller's ULONG and leaves the other two as they were, so the
  // caller should preset it.
  if (length <= sizeof(ULONG)) {
    if (!h.writable(e.EntryContext, length, call)) return STATUS_ACCESS_VIOLATION;
    if (length != 0) std::memcpy(e.EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // Longer data: the first LONG gives the room; its sign says whether a length and type go first.
  if (!h.writable(e.EntryContext, sizeof(LONG), call)) return STATUS_ACCESS_VIOLATION;
  LONG room;
  // The room is read by copying, so EntryContext need not be aligned for a LONG. It must be read
  // before the output is written, because the output starts at the same address.
  std::memcpy(&room, e.EntryContext, sizeof room);
  // The negation is done in 64 bits, so even the most negative LONG, -2147483648, gives 2147483648
  // rather than overflowing.
  uint64_t magnitude = room < 0 ? uint64_t{0} - static_cast<int64_t>(room) : static_cast<uint64_t>(room);
  // With 12 bytes of data, a room of -12 is enough, while a positive room must be at least 20 to
  // hold the two header ULONGs as well.
  uint64_t needed = room < 0 ? length : uint64_t{length} + 2 * sizeof(ULONG);
  if (magnitude < needed) return STATUS_BUFFER_TOO_SMALL;
  if (!h.writable(e.EntryContext, needed, call)) return STATUS_ACCESS_VIOLATION;
  auto* out = static_cast<uint8_t*>(e.EntryContext);
  // Zero cannot reach this point, because a room of 0 is always less than what is needed. A room
  // that is not positive is therefore negative here, and the data goes in without a header.
  if (room > 0) {
    ULONG header[2] = {length, type};
    std::memcpy(out, header, sizeof header);
    out += sizeof header;
  }
  std::memcpy(out, data, length);
  return STATUS_SUCCESS;
}

// Hands one value to an entry's query routine, splitting and retyping text unless NOEXPAND.
NTSTATUS call_routine(RTL_QUERY_REGISTRY_TABLE& e, PVOID context, ULONG type, std::vector<uint8_t> data) {
  // Empty data is passed as a null pointer with length 0. The bytes belong to this function and
  // last only for the call, so a routine must copy what it wants to keep.
  auto call = [&](ULONG t, std::vector<uint8_t>& bytes) {
    return e.QueryRoutine(e.Name, t, bytes.empty() ? nullptr : bytes.data(), static_cast<ULONG>(bytes.size()),
                          context, e.EntryContext);
  };
  // Each string of the list becomes its own REG_SZ call. For "a", "bc" and the closing empty
  // string, i runs 0, 4, 10: the routine gets 4 bytes, then 6, and the loop stops at 10. An empty
  // list makes no call at all.
  if (!(e.Flags & RTL_QUERY_REGISTRY_NOEXPAND) && type == REG_MULTI_SZ) {
    size_t i = 0;
    // Requiring a full unit at i keeps an odd last byte, or a list without its closing empty
    // string, from being read past the end.
    while (i + 1 < data.size()) {
      size_t j = i;
      while (j + 1 < data.size() && (data[j] | data[j + 1])) j += 2;
      if (j == i) break;  // the empty string that ends the list
      std::vector<uint8_t> one(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(j));
      // The slice ends before the NUL, so one is added back. This also terminates a last string
      // that was stored without one.
      one.push_back(0);
      one.push_back(0);
      NTSTATUS s = call(REG_SZ, one);
      // The first failure ends the walk, so the strings after it are not delivered.
      if (!NT_SUCCESS(s)) return s;
      i = j + 2;
    }
    return STATUS_SUCCESS;
  }
  // Only the type is changed; the text reaches the routine as it is stored.
  if (!(e.Flags & RTL_QUERY_REGISTRY_NOEXPAND) && type == REG_EXPAND_SZ) type = REG_SZ;
  return call(type, data);
}

}  // namespace

// Entries are served in table order, each by a direct store or by its routine. The first failure
// ends the query, and what earlier entries delivered stays delivered.
NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID) {
  Host& h = H();
  h.require_irql_exactly(PASSIVE_LEVEL, "RtlQueryRegistryValues");
  if ((RelativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_ABSOLUTE) return STATUS_INVALID_PARAMETER;
  std::string key = wide_z(Path);
  // The key is noted before its existence is tested, so a lookup of a missing key is recorded too.
  // The same holds for the values noted in the loop.
  h.note_key_used(key);
  if (!h.registry().key_exists(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The table has no count: it ends at the first entry with neither a routine nor a name, so the
  // driver must supply that closing entry.
  for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; e->QueryRoutine || e->Name; e++) {
    bool direct = (e->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
    // An entry needs a name, and a routine as well unless it is direct. A direct entry's routine
    // may be null, as it is never called.
    if (!e->Name || (!direct && !e->QueryRoutine)) return STATUS_INVALID_PARAMETER;
    h.note_value_asked(key, wide_z(e->Name));
    const host::RegValue* v = h.registry().get(key, wide_z(e->Name));
    ULONG type;
    std::vector<uint8_t> data;
    if (v) {
      type = v->type;
      // The value is copied out of the registry, so a query routine that writes to the registry
      // cannot disturb the bytes it is being handed.
      data = v->data;
    } else if (e->DefaultType != REG_NONE) {
      type = e->DefaultType;
      ULONG len = e->DefaultLength;
      if (is_text_type(type) && len == 0 && e->DefaultData) {
        // A text default without a length is taken up to its NUL.
        const uint16_t* w = static_cast<const uint16_t*>(e->DefaultData);
        while (w[len / 2]) len += 2;
        // The loop stopped at the NUL, which is now counted in: "ab" gives 4 and then 6 bytes. A
        // stored string carries its NUL in the same way, so both take the same path below.
        len += 2;
      }
      const uint8_t* d = static_cast<const uint8_t*>(e->DefaultData);
      // A default type without default data delivers an empty value, whatever DefaultLength says.
      if (d) data.assign(d, d + len);
    } else if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
      // This is reached only when there is neither a stored value nor a default type, so a default
      // satisfies a required entry.
      return STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
      // An optional value that is absent leaves the caller's destination as it was and calls no
      // routine.
      continue;
    }
    NTSTATUS s = direct ? land_direct(h, *e, type, data.data(), static_cast<ULONG>(data.size()))
                        : call_routine(*e, Context, type, std::move(data));
    if (!NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
  Host& h = H();
  h.require_irql_exactly(PASSIVE_LEVEL, "RtlWriteRegistryValue");
  if ((RelativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_ABSOLUTE) return STATUS_INVALID_PARAMETER;
  std::string key = wide_z(Path);
  h.note_key_used(key);
  // Writing does not create a missing key; only values of an existing key can be added or
  // replaced.
  if (!h.registry().key_exists(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  const uint8_t* d = static_cast<const uint8_t*>(ValueData);
  h.registry().set(key, wide_z(ValueName),
                   host::RegValue{ValueType, std::vector<uint8_t>(d, d + ValueLength)});
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- HAL

USHORT NTAPI READ_PORT_USHORT(ULONG Port) { return H().bus().read(Port, 16, Via::Hal); }
// The Via argument tells the bus which way the driver reached the port: a single HAL call, a
// buffered HAL call, or a port instruction as in PortInWord and PortOutWord. The access width is
// passed separately.
VOID NTAPI WRITE_PORT_USHORT(ULONG Port, USHORT Value) { H().bus().write(Port, 16, Value, Via::Hal); }
// The buffer need not be 2-byte aligned (a driver may hand in any byte position of its buffer),
// so words are moved with memcpy; the byte order is the machine's, little-endian as on the target.
VOID NTAPI READ_PORT_BUFFER_USHORT(ULONG Port, PUSHORT Buffer, ULONG Count) {
  uint8_t* p = reinterpret_cast<uint8_t*>(Buffer);
  // The port stays the same while the buffer position moves on, so this is Count separate 16-bit
  // reads from one port, stored in the order they were read.
  for (ULONG i = 0; i < Count; i++) {
    uint16_t v = H().bus().read(Port, 16, Via::HalBuffered);
    std::memcpy(p + 2 * i, &v, 2);
  }
}
VOID NTAPI WRITE_PORT_BUFFER_USHORT(ULONG Port, const USHORT* Buffer, ULONG Count) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(Buffer);
  // Words leave in buffer order, all to the same port, each as its own bus access.
  for (ULONG i = 0; i < Count; i++) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    H().bus().write(Port, 16, v, Via::HalBuffered);
  }
}
USHORT NTAPI PortInWord(USHORT Port) { return H().bus().read(Port, 16, Via::Instruction); }
VOID NTAPI PortOutWord(USHORT Port, USHORT Value) { H().bus().write(Port, 16, Value, Via::Instruction); }
UCHAR NTAPI PortInByte(USHORT Port) { return static_cast<UCHAR>(H().bus().read(Port, 8, Via::Instruction)); }

// ---------------------------------------------------------------- NDIS: registration

VOID NTAPI NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID, PVOID, PVOID) {
  H().require_irql_exactly(PASSIVE_LEVEL, "NdisInitializeWrapper");
  *NdisWrapperHandle = &H();
}

VOID NTAPI NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID) {
  // The handle given out by NdisInitializeWrapper is the host's own address, so comparing
  // addresses is enough to spot a foreign one.
  if (NdisWrapperHandle != &H()) H().violation("NdisTerminateWrapper with a foreign handle");
  H().wrapper_terminated_ = true;
}

NDIS_STATUS NTAPI NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                  NDIS40_MINIPORT_CHARACTERISTICS* MiniportCharacteristics,
                                  UINT CharacteristicsLength) {
  Host& h = H();
  h.require_irql_exactly(PASSIVE_LEVEL, "NdisMRegisterMiniport");
  if (NdisWrapperHandle != &h) return NDIS_STATUS_FAILURE;
  NDIS_STATUS fault;
  // A planned failure is returned before the characteristics are looked at, so it hides a bad
  // version or size. Nothing has been stored yet, and the driver can register again.
  if (h.take_registration_fault(host::Registration::Miniport, &fault)) return fault;
  const NDIS40_MINIPORT_CHARACTERISTICS& c = *MiniportCharacteristics;
  if (c.MajorNdisVersion != 4 || c.MinorNdisVersion != 0) return NDIS_STATUS_BAD_VERSION;
  if (CharacteristicsLength != NDIS40_MINIPORT_CHARACTERISTICS_SIZE) return NDIS_STATUS_BAD_CHARACTERISTICS;
  if (!c.HaltHandler || !c.InitializeHandler || !c.QueryInformationHandler ||
      !c.ResetHandler || !c.SetInformationHandler || !c.SendHandler || !c.TransferDataHandler)
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  // The table is copied, so the driver's structure may go out of scope after the call. It is
  // stored only once every check has passed; a refused registration leaves the earlier state
  // alone.
  h.chars_ = c;
  h.registered_ = true;
  return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- NDIS: memory and locks

NDIS_STATUS NTAPI NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               uint64_t HighestAcceptableAddress) {
  Host& h = H();
  h.require_irql_at_most(DISPATCH_LEVEL, "NdisAllocateMemory");
  if (MemoryFlags != 0 && h.irql() > PASSIVE_LEVEL)
    h.violation("NdisAllocateMemory of contiguous or noncached memory above PASSIVE_LEVEL");
  (void)HighestAcceptableAddress;
  void* p = h.allocate(Length, 0, false);
  *VirtualAddress = p;
  return p ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

VOID NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT) {
  H().free(VirtualAddress, Length, false, "NdisFreeMemory");
}

VOID NTAPI NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock) {
  // The driver's structure holds only an identifier. The held flag and the holder live in the
  // host's lock table, which acquire and release look up by that identifier.
  SpinLock->SpinLock = H().new_lock(H().calling());
  SpinLock->OldIrql = 0;
}

VOID NTAPI NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock) { H().free_lock(SpinLock); }

namespace {

// Serves both acquire calls. The plain form saves the IRQL in the lock and raises to
// DISPATCH_LEVEL; the Dpr form demands that the caller is already there and leaves the IRQL alone.
void acquire(PNDIS_SPIN_LOCK lock, bool dpr) {
  Host& h = H();
  const char* name = dpr ? "NdisDprAcquireSpinLock" : "NdisAcquireSpinLock";
  if (h.irql() > DISPATCH_LEVEL) h.violation(std::string(name) + " at DIRQL");
  if (dpr) h.require_irql_exactly(DISPATCH_LEVEL, name);
  Host::LockState* s = h.lock_state(lock, name);
  if (!s) return;
  int self = h.processor().number;
  // A processor waiting for a lock it holds itself could never reach the release, so this is
  // reported at once instead of spinning.
  if (s->held && s->holder == self) {
    h.violation(std::string(name) + " of a spin lock already held (deadlock)");
    return;
  }
  if (s->held) {
    // Held on another processor: spin until it is released.
    ULONG_PTR id = lock->SpinLock;
    // The wait is published for its whole length and cleared afterwards, so the host can tell
    // which lock this processor is stuck on.
    h.processor().spinning_on = id;
    // Other processors run during the wait and may free the lock. The test therefore looks it up
    // by identifier each time instead of using s, and a lock that has gone ends the wait as well.
    bool got = h.spin_until([&h, id] {
      auto it = h.locks_.find(id);
      return it == h.locks_.end() || !it->second.held;
    });
    h.processor().spinning_on = 0;
    // The pointer taken before the wait may be stale by now, so the state is fetched again before
    // it is written.
    s = h.lock_state(lock, name);
    if (!got || !s) {
      h.violation(std::string(name) + " spins for ever: the lock's holder cannot go on");
      return;
    }
  }
  s->held = true;
  s->holder = self;
  KIRQL old = h.irql();
  if (!dpr) {
    // This is written only once the lock is owned. Saving it before the wait would overwrite the
    // value the present holder needs for its own release.
    lock->OldIrql = old;
    h.set_irql(DISPATCH_LEVEL);
  }
}

void release(PNDIS_SPIN_LOCK lock, bool dpr) {
  Host& h = H();
  const char* name = dpr ? "NdisDprReleaseSpinLock" : "NdisReleaseSpinLock";
  Host::LockState* s = h.lock_state(lock, name);
  if (!s) return;
  if (!s->held) {
    h.violation(std::string(name) + " of a spin lock that is not held");
    return;
  }
  // There is no return after this report, unlike the case above: the code below goes on to mark
  // the lock free.
  if (s->holder != h.processor().number)
    h.violation(std::string(name) + " of a spin lock held by another processor");
  s->held = false;
  s->holder = -1;
  // The IRQL returns to the value saved in this lock, so nested locks must be released in reverse
  // order. With A taken at PASSIVE_LEVEL and B inside it, releasing A first would drop to
  // PASSIVE_LEVEL while B is still held.
  if (!dpr) h.set_irql(lock->OldIrql);
  // This comes last, so whatever runs here finds the lock free and the IRQL already restored.
  h.after_release();
}

}  // namespace

VOID NTAPI NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { acquire(SpinLock, false); }
VOID NTAPI NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { release(SpinLock, false); }
// A Dpr acquire must be paired with a Dpr release. It does not store OldIrql, so the plain release
// would restore a stale level.
VOID NTAPI NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { acquire(SpinLock, true); }
VOID NTAPI NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { release(SpinLock, true); }

// The table is searched directly, so asking about an unknown lock simply answers FALSE. A lock
// held by another processor also gives FALSE.
BOOLEAN NTAPI HostSpinLockHeldHere(PNDIS_SPIN_LOCK SpinLock) {
  Host& h = H();
  auto it = h.locks_.find(SpinLock->SpinLock);
  return it != h.locks_.end() && it->second.held && it->second.holder == h.processor().number;
}

// ---------------------------------------------------------------- NDIS: configuration

VOID NTAPI NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext) {
  Host& h = H();
  h.require_irql_exactly(PASSIVE_LEVEL, "NdisOpenConfiguration");
  auto* wcc = static_cast<NDIS_WRAPPER_CONFIGURATION_CONTEXT*>(WrapperConfigurationContext);
  if (!wcc || !wcc->HostConfiguration) {
    *Status = NDIS_STATUS_FAILURE;
    return;
  }
  NDIS_STATUS fault;
  if (h.take_registration_fault(host::Registration::Configuration, &fault)) {
    *Status = fault;
    return;
  }
  auto c = std::make_unique<Host::ConfigHandle>();
  c->miniport = static_cast<Miniport*>(wcc->HostConfiguration);
  *ConfigurationHandle = c.get();
  // The host owns the object and the driver holds only its address. Moving the unique_ptr does not
  // move the object, so the address handed out above stays good until the handle is closed.
  h.configs_.push_back(std::move(c));
  *Status = NDIS_STATUS_SUCCESS;
}

namespace {

// The handle is compared with those still open and never dereferenced, so a closed or foreign
// handle is reported rather than followed.
Host::ConfigHandle* config(NDIS_HANDLE handle, const char* call) {
  Host& h = H();
  for (auto& c : h.configs_) if (c.get() == handle) return c.get();
  h.violation(std::string(call) + " with a configuration handle that is not open");
  return nullptr;
}

}  // namespace

VOID NTAPI NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType) {
  Host& h = H();
  h.require_irql_exactly(PASSIVE_LEVEL, "NdisReadConfiguration");
  *Status = NDIS_STATUS_FAILURE;
  // The status already says failure, so each early return below reports it without more work, and
  // ParameterValue is left unset.
  Host::ConfigHandle* c = config(ConfigurationHandle, "NdisReadConfiguration");
  if (!c) return;
  h.note_key_used(c->miniport->setup.config_key);
  h.note_value_asked(c->miniport->setup.config_key, narrow(Keyword));
  const host::RegValue* v = h.registry().get(c->miniport->setup.config_key, narrow(Keyword));
  if (!v) return;
  NDIS_CONFIGURATION_PARAMETER p{};
  // A REG_DWORD whose data is not exactly 4 bytes falls through to the binary branch. A proper one
  // is returned as a number even if the driver asked for a string.
  if (v->type == REG_DWORD && v->data.size() == 4) {
    p.ParameterType = ParameterType == NdisParameterHexInteger ? NdisParameterHexInteger
                                                               : NdisParameterInteger;
    std::memcpy(&p.ParameterData.IntegerData, v->data.data(), 4);
  } else if (v->type == REG_SZ) {
    std::u16string u;
    // Units are put together low byte first: bytes 0x41 0x00 give 'A'. Reading stops at the first
    // NUL, and an odd last byte is ignored.
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
      char16_t ch = static_cast<char16_t>(v->data[i] | v->data[i + 1] << 8);
      if (!ch) break;
      u += ch;
    }
    if (ParameterType == NdisParameterInteger || ParameterType == NdisParameterHexInteger) {
      // Text asked for as a number is converted, decimal or hexadecimal as asked; text that is
      // not a number is an error.
      auto number = host::parse_config_number(u, ParameterType == NdisParameterHexInteger ? 16 : 10);
      if (!number) return;
      p.ParameterType = ParameterType;
      p.ParameterData.IntegerData = *number;
      // The driver receives a pointer into this container and keeps it until the handle is closed.
      // Adding further parameters must therefore not move the ones already stored; the same goes
      // for strings.
      c->params.push_back(p);
      *ParameterValue = &c->params.back();
      *Status = NDIS_STATUS_SUCCESS;
      return;
    }
    c->strings.emplace_back(u.begin(), u.end());
    c->strings.back().push_back(0);
    p.ParameterType = NdisParameterString;
    p.ParameterData.StringData.Buffer = c->strings.back().data();
    // Length leaves out the NUL and MaximumLength includes it: "Auto" gives 8 and 10.
    p.ParameterData.StringData.Length = static_cast<USHORT>(u.size() * 2);
    p.ParameterData.StringData.MaximumLength = static_cast<USHORT>(u.size() * 2 + 2);
  } else {
    // The bytes are rounded up to whole 16-bit units plus one spare: 5 bytes take (5 + 1) / 2 + 1
    // = 4 units. Empty data still gets one unit, so the buffer pointer is never null.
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
  h.require_irql_exactly(PASSIVE_LEVEL, "NdisWriteConfiguration");
  *Status = NDIS_STATUS_FAILURE;
  Host::ConfigHandle* c = config(ConfigurationHandle, "NdisWriteConfiguration");
  if (!c) return;
  const std::string& key = c->miniport->setup.config_key;
  // Both integer types are stored as a DWORD, so the decimal or hexadecimal choice is not kept.
  // Other types, binary included, leave the status at failure and write nothing.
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
  h.require_irql_exactly(PASSIVE_LEVEL, "NdisReadNetworkAddress");
  *Status = NDIS_STATUS_FAILURE;
  *NetworkAddressLength = 0;
  Host::ConfigHandle* c = config(ConfigurationHandle, "NdisReadNetworkAddress");
  if (!c) return;
  auto text = h.registry().get_string(c->miniport->setup.config_key, "NetworkAddress");
  if (!text) return;
  // Hex digits, optionally separated by '-' or ':'; an odd digit count is refused.
  std::string digits;
  for (char ch : *text) {
    if (ch == '-' || ch == ':') continue;
    // One character that is neither a separator nor a hex digit refuses the whole address; no part
    // of it is returned.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return;
    digits += ch;
  }
  // Separators are already gone, so their position does not matter: "02-AB" and "02AB" both give
  // the bytes 0x02 and 0xAB, while "2-AB" leaves three digits and is refused.
  if (digits.empty() || digits.size() % 2) return;
  // The handle has one address buffer. A second successful read reuses it, so the pointer from the
  // first should not be relied on after that, nor after the handle is closed.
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
  // Destroying the handle also frees every parameter, string and address read through it, so the
  // driver must have copied what it needs before this call.
  std::erase_if(h.configs_, [&](auto& c) { return c.get() == ConfigurationHandle; });
}

NDIS_STATUS NTAPI NdisUnicodeStringToAnsiString(PNDIS_ANSI_STRING DestinationString,
                                          PNDIS_STRING SourceString) {
  USHORT units = static_cast<USHORT>(SourceString->Length / 2);
  // Text that does not fit is cut to the destination's size and the call still succeeds; no NUL is
  // added. With a MaximumLength of 4, "abcdef" gives "abcd" and a Length of 4.
  if (units > DestinationString->MaximumLength) units = DestinationString->MaximumLength;
  for (USHORT i = 0; i < units; i++) {
    uint16_t u = SourceString->Buffer[i];
    // Units below 0x100 keep their value as a single byte; anything higher becomes '?'.
    DestinationString->Buffer[i] = static_cast<char>(u < 0x100 ? u : '?');
  }
  DestinationString->Length = units;
  return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- NDIS: adapter resources

VOID NTAPI NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                          UINT CheckForHangTimeInSeconds, ULONG AttributeFlags,
                          NDIS_INTERFACE_TYPE AdapterType) {
  H().require_irql_exactly(PASSIVE_LEVEL, "NdisMSetAttributesEx");
  Miniport* m = miniport_of(MiniportAdapterHandle);
  // This is the driver's own pointer, which the host stores untouched and hands back as the first
  // argument of handlers such as MiniportHandleInterrupt.
  m->context = MiniportAdapterContext;
  m->attributes_set = true;
  m->hang_seconds = CheckForHangTimeInSeconds;
  m->attribute_flags = AttributeFlags;
  m->adapter_type = AdapterType;
}

NDIS_STATUS NTAPI NdisMRegisterIoPortRange(PULONG PortOffset, NDIS_HANDLE MiniportAdapterHandle,
                                     UINT InitialPort, UINT NumberOfPorts) {
  Host& h = H();
  h.require_irql_exactly(PASSIVE_LEVEL, "NdisMRegisterIoPortRange");
  NDIS_STATUS fault;
  if (h.take_registration_fault(host::Registration::PortRange, &fault)) return fault;
  for (Miniport* other : h.adapters()) {
    for (auto& r : other->ports) {
      // Ranges are half-open, so neighbours do not clash. Against 0x10 ports at 0x300, a request
      // at 0x310 passes because 0x310 < 0x310 is false, while one at 0x308 conflicts.
      if (InitialPort < r.initial_port + r.count && r.initial_port < InitialPort + NumberOfPorts)
        return NDIS_STATUS_RESOURCE_CONFLICT;
    }
  }
  *PortOffset = InitialPort;
  // The offset equals the first port, so the driver uses real port numbers in its port calls.
  // NdisMDeregisterIoPortRange must be given the same start, count and offset.
  miniport_of(MiniportAdapterHandle)->ports.push_back({InitialPort, NumberOfPorts, InitialPort});
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort,
                                UINT NumberOfPorts, ULONG PortOffset) {
  Host& h = H();
  h.require_irql_exactly(PASSIVE_LEVEL, "NdisMDeregisterIoPortRange");
  auto& ports = miniport_of(MiniportAdapterHandle)->ports;
  // All three values have to match one claim exactly; part of a range cannot be given back.
  size_t n = std::erase_if(ports, [&](const host::PortRangeClaim& r) {
    return r.initial_port == InitialPort && r.count == NumberOfPorts && r.offset == PortOffset;
  });
  if (n == 0) h.violation("NdisMDeregisterIoPortRange of a range that is not registered");
}

NDIS_STATUS NTAPI NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                   NDIS_HANDLE MiniportAdapterHandle, UINT InterruptVector,
                                   UINT InterruptLevel, BOOLEAN RequestIsr, BOOLEAN SharedInterrupt,
                                   NDIS_INTERRUPT_MODE InterruptMode) {
  Host& h = H();
  h.require_irql_exactly(PASSIVE_LEVEL, "NdisMRegisterInterrupt");
  NDIS_STATUS fault;
  if (h.take_registration_fault(host::Registration::Interrupt, &fault)) return fault;
  Miniport* m = miniport_of(MiniportAdapterHandle);
  // An adapter has at most one interrupt, and it must deregister the old one before it registers
  // another.
  if (m->interrupt) return NDIS_STATUS_RESOURCE_CONFLICT;
  // Lines run from 0 to 31 and only level-sensitive interrupts are accepted.
  if (InterruptVector >= 32 || InterruptMode != NdisInterruptLevelSensitive) return NDIS_STATUS_FAILURE;
  for (auto& io : h.interrupts_) {
    if (io->line == InterruptVector && !SharedInterrupt) return NDIS_STATUS_RESOURCE_CONFLICT;
  }
  auto io = std::make_unique<host::InterruptObject>();
  io->miniport = m;
  io->ndis = Interrupt;
  io->line = InterruptVector;
  // Only the low five bits of the level count: a level of 11 runs the ISR at DEVICE_LEVEL_BASE +
  // 11.
  io->dirql = static_cast<KIRQL>(DEVICE_LEVEL_BASE + (InterruptLevel & 0x1F));
  io->request_isr = RequestIsr != 0;
  // The driver's structure and the adapter both point at an object the host owns.
  // NdisMDeregisterInterrupt has to clear both pointers when that object goes.
  Interrupt->HostObject = io.get();
  m->interrupt = io.get();
  h.interrupts_.push_back(std::move(io));
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt) {
  Host& h = H();
  h.require_irql_exactly(PASSIVE_LEVEL, "NdisMDeregisterInterrupt");
  auto* io = static_cast<host::InterruptObject*>(Interrupt->HostObject);
  // An ISR running on another processor finishes before the interrupt object goes.
  if (io != nullptr && h.interrupt_live(io)) {
    // The object is freed just below, so an ISR still using it elsewhere must have left first. The
    // liveness test above keeps a stale pointer from being read here.
    h.spin_until([io] { return io->servicing == 0; });
  }
  size_t n = std::erase_if(h.interrupts_, [&](auto& p) { return p.get() == io; });
  if (n == 0) {
    h.violation("NdisMDeregisterInterrupt of an interrupt that is not registered");
    return;
  }
  // Clearing the adapter's pointer keeps it from dangling and lets the adapter register an
  // interrupt again.
  for (Miniport* m : h.adapters()) if (m->interrupt == io) m->interrupt = nullptr;
  // A null here is what NdisMSynchronizeWithInterrupt later recognizes as an interrupt that is not
  // registered.
  Interrupt->HostObject = nullptr;
}

BOOLEAN NTAPI NdisMSynchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                      PNDIS_SYNCHRONIZE_FUNCTION SynchronizeFunction,
                                      PVOID SynchronizeContext) {
  Host& h = H();
  auto* io = static_cast<host::InterruptObject*>(Interrupt->HostObject);
  if (!io) {
    h.violation("NdisMSynchronizeWithInterrupt on an interrupt that is not registered");
    return FALSE;
  }
  // The interrupt's spin lock: wait while another processor services or synchronizes with it.
  h.spin_until([&h, io] { return !h.raised_elsewhere(*io, io->dirql); });
  KIRQL saved = h.irql();
  // The level is only ever raised: a caller already above the interrupt's DIRQL keeps its own
  // level while the function runs.
  h.set_irql(io->dirql > saved ? io->dirql : saved);
  BOOLEAN r = SynchronizeFunction(SynchronizeContext);
  // The caller's level is put back only after the function has returned, so its whole body runs
  // shut off from the ISR.
  h.set_irql(saved);
  return r;
}

VOID NTAPI NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext) {
  Host& h = H();
  auto t = std::make_unique<host::TimerObject>();
  t->miniport = miniport_of(MiniportAdapterHandle);
  t->fn = TimerFunction;
  t->ctx = FunctionContext;
  Timer->HostObject = t.get();
  // The adapter's list is how the host finds its timers, for example to make an armed one fall due
  // early on the other processor. The object itself is owned by timers_.
  t->miniport->timers.push_back(t.get());
  h.timers_.push_back(std::move(t));
}

VOID NTAPI NdisSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay) {
  Host& h = H();
  h.require_irql_at_most(DISPATCH_LEVEL, "NdisSetTimer");
  auto* t = static_cast<host::TimerObject*>(Timer->HostObject);
  // A null HostObject is taken to mean that NdisMInitializeTimer has not run for this structure,
  // so there is nothing to arm.
  if (!t) {
    h.violation("NdisSetTimer on a timer that is not initialized");
    return;
  }
  h.arm_timer(t, MillisecondsToDelay);
}

VOID NTAPI NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled) {
  Host& h = H();
  h.require_irql_at_most(DISPATCH_LEVEL, "NdisMCancelTimer");
  auto* t = static_cast<host::TimerObject*>(Timer->HostObject);
  // Cancelling a timer without a host object just reports FALSE, whereas NdisSetTimer treats it as
  // a violation.
  BOOLEAN was = t ? h.cancel_timer(t) : FALSE;
  if (TimerCancelled) *TimerCancelled = was;
}

// The time is the host clock's reading in units of 100 ns, so 1,000,000 ns gives 10,000. It moves
// with the simulated clock, not with the real one.
VOID NTAPI NdisGetCurrentSystemTime(LARGE_INTEGER* SystemTime) {
  *SystemTime = static_cast<LARGE_INTEGER>(H().clock().now_ns() / 100);
}

// ---------------------------------------------------------------- NDIS: packets

VOID NTAPI NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                     PNDIS_BUFFER* FirstBuffer, PUINT TotalPacketLength) {
  // Each output is optional; a null pointer means the caller does not want that figure.
  if (PhysicalBufferCount) *PhysicalBufferCount = Packet->Private.PhysicalCount;
  if (BufferCount) *BufferCount = Packet->Private.Count;
  if (FirstBuffer) *FirstBuffer = Packet->Private.Head;
  if (TotalPacketLength) *TotalPacketLength = Packet->Private.TotalLength;
}

VOID NTAPI NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length) {
  if (VirtualAddress) *VirtualAddress = Buffer->VirtualAddress;
  if (Length) *Length = Buffer->Length;
}

VOID NTAPI NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer) {
  *NextBuffer = CurrentBuffer->Next;
}

VOID NTAPI NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status) {
  Host& h = H();
  h.require_irql_at_most(DISPATCH_LEVEL, "NdisMSendComplete");
  Miniport* m = miniport_of(MiniportAdapterHandle);
  // The erase is both the test and the removal, so completing a packet twice is caught the second
  // time. A packet that was never pending is caught in the same way.
  if (!m->pending_sends.erase(Packet)) {
    h.violation("NdisMSendComplete of a packet that is not pending");
    return;
  }
  h.timeline_packet(m, Packet, host::TimelineKind::Completion, Status);
  // The status and the time are added together, so that the two lists stay in step.
  m->protocol.completions.emplace_back(Packet, Status);
  m->protocol.completion_times_ns.push_back(h.clock().now_ns());
}

VOID NTAPI NdisMEthIndicateReceive(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportReceiveContext,
                             PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                             UINT LookaheadBufferSize, UINT PacketSize) {
  Host& h = H();
  h.require_irql_at_most(DISPATCH_LEVEL, "NdisMEthIndicateReceive");
  Miniport* m = miniport_of(MiniportAdapterHandle);
  // This counts every indication, before the filter, so it also includes the frames counted in
  // filtered_out.
  m->indicated++;
  // NDIS's Ethernet filter: the protocol sees only what its filter and multicast list admit.
  if (HeaderBufferSize < 6 || !h.filter_admits(*m, static_cast<const uint8_t*>(HeaderBuffer))) {
    // A header shorter than the 6-byte destination address is counted here as well; the size test
    // comes first, so filter_admits is not given such a header.
    m->filtered_out++;
    return;
  }
  if (m->indicating) h.violation("NdisMEthIndicateReceive during another indication");
  if (host::Timeline* tl = h.clock().timeline) {
    // PacketSize covers only the data after the header, so the two are added to get the frame's
    // full size.
    const uint32_t bytes = PacketSize + HeaderBufferSize;
    if (host::TimelineItem* i = tl->instant(h.timeline_lane(m), tl->context().depth + 1, host::TimelineKind::Indicate,
                                            std::to_string(bytes) + " bytes", h.clock().now_ns(),
                                            "look-ahead " + std::to_string(LookaheadBufferSize)))
      i->bytes = bytes;
  }
  // The flag and the receive context are set only while the frame is being handed over and are
  // cleared at the end, which is how an indication inside another one is noticed.
  m->indicating = true;
  m->receive_context = MiniportReceiveContext;
  const uint8_t* hdr = static_cast<const uint8_t*>(HeaderBuffer);
  const uint8_t* la = static_cast<const uint8_t*>(LookaheadBuffer);
  // A protocol with its own handler takes the frame over completely; nothing is then added to
  // received.
  if (m->protocol.on_receive) {
    m->protocol.on_receive(h, *m, hdr, HeaderBufferSize, la, LookaheadBufferSize, PacketSize);
  } else {
    host::ReceivedFrame f;
    f.bytes.assign(hdr, hdr + HeaderBufferSize);
    f.indicated_lookahead = LookaheadBufferSize;
    f.packet_size = PacketSize;
    f.at_ns = h.clock().now_ns();
    // The look-ahead already holds all the data, so no transfer is needed. Only PacketSize bytes
    // are taken, as the look-ahead may be longer than that.
    if (LookaheadBufferSize >= PacketSize) {
      f.bytes.insert(f.bytes.end(), la, la + PacketSize);
    } else {
      // The look-ahead is only a part, so the data is fetched from offset 0 into a fresh packet
      // and the look-ahead bytes are not used.
      NDIS_PACKET* p = h.make_packet({std::vector<uint8_t>(PacketSize)});
      UINT got = 0;
      // If the transfer does not succeed at once, the frame is still recorded with its header
      // alone; packet_size keeps the announced size, so the shortfall shows.
      if (h.transfer_data(*m, 0, PacketSize, p, &got) == NDIS_STATUS_SUCCESS) {
        auto bytes = h.packet_bytes(p);
        // The driver's count is capped by what the packet really holds, so an overstated count
        // cannot read past the end.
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

// Queries and sets share one pending flag, because only one request is outstanding at a time. A
// completion therefore is not checked against the kind of request that was pending.
void complete_request(NDIS_HANDLE handle, NDIS_STATUS status, const char* call) {
  Host& h = H();
  Miniport* m = miniport_of(handle);
  if (!m->request_pending) {
    h.violation(std::string(call) + " with no request pending");
    return;
  }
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
  Host& h = H();
  h.require_irql_at_most(DISPATCH_LEVEL, "NdisScheduleWorkItem");
  // The item is known by its address. Queueing it again before it has run is a violation, and the
  // first queueing stays in force.
  if (!h.queued_work_items_.insert(WorkItem).second) {
    h.violation("NdisScheduleWorkItem of a work item already queued");
    return NDIS_STATUS_FAILURE;
  }
  h.queue_work([WorkItem] {
    // A work item whose memory was freed while queued (a violation already) is not run.
    if (H().queued_work_items_.erase(WorkItem) == 0) return;
    // The item has left the queued set by now, so its routine may schedule it again. Routine and
    // context are read before the routine starts, and nothing here touches the item afterwards, so
    // the routine may also free it.
    WorkItem->Routine(WorkItem, WorkItem->Context);
  });
  return NDIS_STATUS_SUCCESS;
}

VOID NTAPI NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle) {
  H().require_irql_at_most(DISPATCH_LEVEL, "NdisMEthIndicateReceiveComplete");
  // Only the number of calls is kept; the frames themselves were recorded as each was indicated.
  miniport_of(MiniportAdapterHandle)->protocol.receive_complete_count++;
}
