// The kernel, run-time library and HAL services the driver imports, served by the current Host.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ndis/api_support.h"

using host::Host;
using host::Miniport;
using host::Via;
using namespace host::api;

// ---------------------------------------------------------------- kernel

KIRQL NTAPI KeGetCurrentIrql() { return H().irql(); }

// Virtual time passes here, not host time: the scheduler is asked to wait until start plus the
// delay, so 50 us adds 50,000 ns.
VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
  Host& h = H();
  uint64_t start = h.clock().now_ns();
  // The processor busy-waits; the machine's other processors go on meanwhile.
  h.scheduler().wait_until(start + uint64_t{MicroSeconds} * 1000);
  // Recorded after the wait, with the end read from the clock, so the span covers the time that
  // really went by even if it exceeds the request.
  if (host::Timeline* tl = h.clock().timeline) {
    tl->span(tl->context().lane, tl->context().depth + 1, host::TimelineKind::Stall, "stall " + std::to_string(MicroSeconds) + " us",
             start, h.clock().now_ns());
  }
}

VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR) {
  H().verifier().violation(std::string("ASSERT failed: ") + static_cast<const char*>(FailedAssertion) + " at " +
                static_cast<const char*>(FileName) + ":" + std::to_string(LineNumber));
}

// Text beyond 1023 characters is cut from what is passed on, yet the return value is the full
// formatted length, as vsnprintf reports it; a formatting error gives 0.
ULONG DbgPrint(const char* Format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, Format);
  int n = std::vsnprintf(text, sizeof text, Format, ap);
  va_end(ap);
  H().verifier().debug_print(text);
  return n < 0 ? 0 : static_cast<ULONG>(n);
}

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag) {
  H().verifier().require_irql_at_most(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  // The true here must be matched by the release: ExFreePool passes the same flag, while the NDIS
  // memory calls pass false.
  return H().verifier().allocate(NumberOfBytes, Tag, true);
}

VOID NTAPI ExFreePool(PVOID P) { H().verifier().free(P, 0, true, "ExFreePool"); }

VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, const char* SourceString) {
  size_t n = SourceString ? std::strlen(SourceString) : 0;
  // Capped so that the length plus its NUL, at most 0xFFFF, still fits the 16-bit MaximumLength.
  if (n > 0xFFFE) n = 0xFFFE;
  // The text is not copied, so the source must outlive the descriptor.
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
  DestinationString->Length = static_cast<USHORT>(n);
  DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? n + 1 : 0);
}

NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  uint32_t needed = uint32_t{SourceString->Length} * 2 + 2;  // the text and a NUL
  // A source of 32,766 characters needs 65,534 bytes and passes; 32,767 needs 65,536, which a
  // 16-bit MaximumLength cannot hold.
  if (needed > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    void* p = H().verifier().allocate(needed, 0x20206B44 /* "Dk  " */, true);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    DestinationString->Buffer = static_cast<PWSTR>(p);
    DestinationString->MaximumLength = static_cast<USHORT>(needed);
  } else if (needed > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  // Each byte is widened without a code page. The unsigned cast keeps 0xE9 as 0x00E9 instead of
  // sign-extending it to 0xFFE9.
  for (USHORT i = 0; i < SourceString->Length; i++)
    DestinationString->Buffer[i] = static_cast<uint8_t>(SourceString->Buffer[i]);
  DestinationString->Buffer[SourceString->Length] = 0;
  // The closing NUL stays outside Length: three characters give 6 here, with 8 bytes used.
  DestinationString->Length = static_cast<USHORT>(SourceString->Length * 2);
  return STATUS_SUCCESS;
}

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer) H().verifier().free(UnicodeString->Buffer, 0, true, "RtlFreeUnicodeString");
  // Clearing the fields makes a second call on the same string find no buffer and free nothing.
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

namespace {

bool is_text_type(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Lands one value (or a default) for a direct query entry, by its type, as the service does.
NTSTATUS land_direct(Host& h, RTL_QUERY_REGISTRY_TABLE& e, ULONG type, const uint8_t* data, ULONG length) {
  const char* call = "RtlQueryRegistryValues";
  if (is_text_type(type)) {
    if (!h.verifier().writable(e.EntryContext, sizeof(UNICODE_STRING), call)) return STATUS_ACCESS_VIOLATION;
    auto* us = static_cast<UNICODE_STRING*>(e.EntryContext);
    ULONG units = length / 2;
    // One stored NUL is dropped because a fresh one is written below; multi-strings keep theirs,
    // since the closing empty string is part of the data.
    if (type != REG_MULTI_SZ && units && data[2 * (units - 1)] == 0 && data[2 * (units - 1) + 1] == 0) units--;
    if ((units + 1) * 2 > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer asks for one to be allocated, which the caller must later free; otherwise the
    // caller's own must have room for the text and NUL.
    if (!us->Buffer) {
      void* p = h.verifier().allocate((units + 1) * 2, 0x20206B44 /* "Dk  " */, true);
      if (!p) return STATUS_INSUFFICIENT_RESOURCES;
      us->Buffer = static_cast<PWSTR>(p);
      us->MaximumLength = static_cast<USHORT>((units + 1) * 2);
    } else if ((units + 1) * 2 > us->MaximumLength) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    if (!h.verifier().writable(us->Buffer, (units + 1) * 2, call)) return STATUS_ACCESS_VIOLATION;
    if (units != 0) std::memcpy(us->Buffer, data, units * 2);
    us->Buffer[units] = 0;
    us->Length = static_cast<USHORT>(units * 2);
    return STATUS_SUCCESS;
  }
  if (length <= sizeof(ULONG)) {
    if (!h.verifier().writable(e.EntryContext, length, call)) return STATUS_ACCESS_VIOLATION;
    if (length != 0) std::memcpy(e.EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // Longer data: the first LONG gives the room; its sign says whether a length and type go first.
  if (!h.verifier().writable(e.EntryContext, sizeof(LONG), call)) return STATUS_ACCESS_VIOLATION;
  LONG room;
  std::memcpy(&room, e.EntryContext, sizeof room);
  // Widening before negating keeps the most negative LONG from overflowing: it becomes
  // 2,147,483,648.
  uint64_t magnitude = room < 0 ? uint64_t{0} - static_cast<int64_t>(room) : static_cast<uint64_t>(room);
  uint64_t needed = room < 0 ? length : uint64_t{length} + 2 * sizeof(ULONG);
  // For 12 bytes of data, a room of -12 is enough, while a positive room must be at least 20 for
  // the two ULONGs in front. Zero always fails, since the data is over four bytes here.
  if (magnitude < needed) return STATUS_BUFFER_TOO_SMALL;
  if (!h.verifier().writable(e.EntryContext, needed, call)) return STATUS_ACCESS_VIOLATION;
  auto* out = static_cast<uint8_t*>(e.EntryContext);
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
  // An empty value reaches the routine as a null pointer with length 0.
  auto call = [&](ULONG t, std::vector<uint8_t>& bytes) {
    return e.QueryRoutine(e.Name, t, bytes.empty() ? nullptr : bytes.data(), static_cast<ULONG>(bytes.size()),
                          context, e.EntryContext);
  };
  if (!(e.Flags & RTL_QUERY_REGISTRY_NOEXPAND) && type == REG_MULTI_SZ) {
    size_t i = 0;
    // For A, NUL, B, NUL, NUL (10 bytes), i takes 0, 4 and 8: the routine gets A, then B, and the
    // empty string at 8 ends the loop. A final odd byte is ignored.
    while (i + 1 < data.size()) {
      size_t j = i;
      while (j + 1 < data.size() && (data[j] | data[j + 1])) j += 2;
      if (j == i) break;  // the empty string that ends the list
      std::vector<uint8_t> one(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(j));
      one.push_back(0);
      one.push_back(0);
      NTSTATUS s = call(REG_SZ, one);
      // A routine's failure stops the list, and the remaining strings are not delivered.
      if (!NT_SUCCESS(s)) return s;
      i = j + 2;
    }
    return STATUS_SUCCESS;
  }
  // The routine is told REG_SZ, while the text itself is passed on as stored.
  if (!(e.Flags & RTL_QUERY_REGISTRY_NOEXPAND) && type == REG_EXPAND_SZ) type = REG_SZ;
  return call(type, data);
}

}  // namespace

NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "RtlQueryRegistryValues");
  if ((RelativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_ABSOLUTE) return STATUS_INVALID_PARAMETER;
  std::string key = wide_z(Path);
  // Noted before the lookup, so keys that do not exist are recorded as well.
  h.verifier().note_key_used(key);
  if (!h.registry().key_exists(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The table has no count: an entry with neither routine nor name ends it, so the caller must
  // supply that closing entry.
  for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; e->QueryRoutine || e->Name; e++) {
    bool direct = (e->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
    if (!e->Name || (!direct && !e->QueryRoutine)) return STATUS_INVALID_PARAMETER;
    h.verifier().note_value_asked(key, wide_z(e->Name));
    const host::RegValue* v = h.registry().get(key, wide_z(e->Name));
    ULONG type;
    std::vector<uint8_t> data;
    if (v) {
      type = v->type;
      data = v->data;
    } else if (e->DefaultType != REG_NONE) {
      type = e->DefaultType;
      ULONG len = e->DefaultLength;
      if (is_text_type(type) && len == 0 && e->DefaultData) {
        // A text default without a length is taken up to its NUL.
        const uint16_t* w = static_cast<const uint16_t*>(e->DefaultData);
        while (w[len / 2]) len += 2;
        // Takes the NUL in as well: two characters make 6 bytes.
        len += 2;
      }
      const uint8_t* d = static_cast<const uint8_t*>(e->DefaultData);
      // With no default data the value stays empty whatever DefaultLength says, because the size
      // is later taken from the vector.
      if (d) data.assign(d, d + len);
    } else if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
      // An absent optional value without a default leaves the caller's destination untouched and
      // its routine uncalled.
      continue;
    }
    NTSTATUS s = direct ? land_direct(h, *e, type, data.data(), static_cast<ULONG>(data.size()))
                        : call_routine(*e, Context, type, std::move(data));
    // Entries handled before the failing one keep their results; nothing is rolled back.
    if (!NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
  Host& h = H();
  h.verifier().require_irql_exactly(PASSIVE_LEVEL, "RtlWriteRegistryValue");
  if ((RelativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_ABSOLUTE) return STATUS_INVALID_PARAMETER;
  std::string key = wide_z(Path);
  h.verifier().note_key_used(key);
  if (!h.registry().key_exists(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  const uint8_t* d = static_cast<const uint8_t*>(ValueData);
  // The bytes are copied out here under the type given, without checking that they suit it.
  h.registry().set(key, wide_z(ValueName),
                   host::RegValue{ValueType, std::vector<uint8_t>(d, d + ValueLength)});
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- HAL

namespace {

// A word the driver reads or writes at one of its ports, by the HAL or its own instructions.
USHORT DriverReadWord(ULONG port, Via via) {
  // The check comes first, before the bus access can change anything on the device.
  H().ndis().check_driver_port(port, 2);
  return H().bus().read(port, 16, via);
}

void DriverWriteWord(ULONG port, USHORT value, Via via) {
  H().ndis().check_driver_port(port, 2);
  H().bus().write(port, 16, value, via);
}

}  // namespace

USHORT NTAPI READ_PORT_USHORT(ULONG Port) { return DriverReadWord(Port, Via::Hal); }
VOID NTAPI WRITE_PORT_USHORT(ULONG Port, USHORT Value) { DriverWriteWord(Port, Value, Via::Hal); }
// The buffer need not be 2-byte aligned (a driver may hand in any byte position of its buffer),
// so words are moved with memcpy; the byte order is the machine's, little-endian as on the target.
VOID NTAPI READ_PORT_BUFFER_USHORT(ULONG Port, PUSHORT Buffer, ULONG Count) {
  uint8_t* p = reinterpret_cast<uint8_t*>(Buffer);
  // One check covers the whole transfer, because the port stays the same while only the buffer
  // position advances.
  H().ndis().check_driver_port(Port, 2);
  for (ULONG i = 0; i < Count; i++) {
    uint16_t v = H().bus().read(Port, 16, Via::HalBuffered);
    std::memcpy(p + 2 * i, &v, 2);
  }
}
VOID NTAPI WRITE_PORT_BUFFER_USHORT(ULONG Port, const USHORT* Buffer, ULONG Count) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(Buffer);
  H().ndis().check_driver_port(Port, 2);
  for (ULONG i = 0; i < Count; i++) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    H().bus().write(Port, 16, v, Via::HalBuffered);
  }
}
// Same path as the HAL call; only the Via value differs, so the bus can tell the two apart.
USHORT NTAPI PortInWord(USHORT Port) { return DriverReadWord(Port, Via::Instruction); }
VOID NTAPI PortOutWord(USHORT Port, USHORT Value) { DriverWriteWord(Port, Value, Via::Instruction); }
UCHAR NTAPI PortInByte(USHORT Port) { return static_cast<UCHAR>(H().bus().read(Port, 8, Via::Instruction)); }
