#include "registry.h"

#include "mib.h"
#include "trace.h"

namespace {

// Driver-wide work buffers of the path builders (initialization only).
uint16_t RegWorkBuffer[REGISTRY_PATH_SIZE / 2];
UNICODE_STRING RegWork;
uint16_t RegControlSetBuffer[REGISTRY_PATH_SIZE / 2];
UNICODE_STRING RegControlSet;
char RegTextBuffer[REG_TEXT_BUFFER_SIZE];
char RegInstanceBuffer[REG_TEXT_BUFFER_SIZE];

void RegReset(UNICODE_STRING* s, uint16_t* buffer) {
  NdisZeroMemory(buffer, REGISTRY_PATH_SIZE);
  s->Buffer = buffer;
  s->Length = 0;
  s->MaximumLength = REGISTRY_PATH_SIZE;
}

// The text of a NUL-terminated path in a UNICODE_STRING of its own buffer's room.
void RegCopyPath(UNICODE_STRING* to, uint16_t* buffer, const UNICODE_STRING* from) {
  RegReset(to, buffer);
  USHORT n = 0;
  while (n < from->MaximumLength / 2 && n < REGISTRY_PATH_SIZE / 2 - 1 && from->Buffer[n] != 0) n++;
  for (USHORT i = 0; i < n; i++) buffer[i] = from->Buffer[i];
  to->Length = static_cast<USHORT>(2 * n);
}

// The composed path replaces the adapter's path; a path that could not be composed leaves it
// empty, so later value routines fail instead of touching another key.
void RegStore(UNICODE_STRING* path, const UNICODE_STRING* composed, int32_t ok) {
  USHORT room = path->MaximumLength;
  NdisZeroMemory(path->Buffer, room);
  path->Length = 0;
  if (!ok || composed->Length + 2 > room) return;
  for (USHORT i = 0; i < composed->Length / 2; i++) path->Buffer[i] = composed->Buffer[i];
  path->Length = composed->Length;
}

int32_t RegQueryText(UNICODE_STRING* key, const char* name, char* text) {
  uint32_t length = REG_TEXT_BUFFER_SIZE;
  NdisZeroMemory(text, REG_TEXT_BUFFER_SIZE);
  return RegQueryValue(key, name, &length, text, 1);
}

void RegBuildClassNetPath(UNICODE_STRING* path, const char* instance) {
  RegReset(&RegWork, RegWorkBuffer);
  int32_t ok = RegAppendAnsi(&RegWork, "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\Class\\Net\\");
  ok = ok && RegAppendAnsi(&RegWork, instance != nullptr ? instance : "");
  RegStore(path, &RegWork, ok);
}

void RegBuildParametersPath(UNICODE_STRING* path) {
  RegCopyPath(&RegWork, RegWorkBuffer, path);
  int32_t ok = RegAppendAnsi(&RegWork, "\\Linkage");
  ok = ok && RegQueryText(&RegWork, "Bind", RegTextBuffer) == REG_RESULT_OK;
  // "\Device\" and the 7-letter service name are skipped: the rest is the instance's suffix.
  uint32_t n = 0;
  while (n < 15 && RegTextBuffer[n] != 0) n++;
  ok = ok && n == 15;
  RegCopyPath(&RegWork, RegWorkBuffer, path);
  ok = ok && RegAppendAnsi(&RegWork, RegTextBuffer + 15);
  ok = ok && RegAppendAnsi(&RegWork, "\\Parameters");
  RegStore(path, &RegWork, ok);
}

void RegBuildClassKeyPath(UNICODE_STRING* path) {
  TraceMarker(TRACE_MARK_FLAVOUR5);
  RegCopyPath(&RegControlSet, RegControlSetBuffer, path);
  RegCutAtLast(&RegControlSet, '\\');
  RegCutAtLast(&RegControlSet, '\\');
  TraceMarker(TRACE_MARK_FLAVOUR5);
  RegCopyPath(&RegWork, RegWorkBuffer, path);
  int32_t ok = RegAppendAnsi(&RegWork, "\\Enum");
  ok = ok && RegQueryText(&RegWork, "0", RegInstanceBuffer) == REG_RESULT_OK;
  TraceMarker(TRACE_MARK_FLAVOUR5);
  RegCopyPath(&RegWork, RegWorkBuffer, &RegControlSet);
  ok = ok && RegAppendAnsi(&RegWork, "\\Enum\\");
  ok = ok && RegAppendAnsi(&RegWork, RegInstanceBuffer);
  ok = ok && RegQueryText(&RegWork, "Driver", RegTextBuffer) == REG_RESULT_OK;
  TraceMarker(TRACE_MARK_FLAVOUR5);
  RegCopyPath(&RegWork, RegWorkBuffer, &RegControlSet);
  ok = ok && RegAppendAnsi(&RegWork, "\\Control\\Class\\");
  ok = ok && RegAppendAnsi(&RegWork, RegTextBuffer);
  RegStore(path, &RegWork, ok);
  TraceMarker(TRACE_MARK_FLAVOUR5);
}

}  // namespace

int32_t RegAppendAnsi(UNICODE_STRING* string, const char* text) {
  uint32_t n = 0;
  while (text[n] != 0) n++;
  if (uint32_t{string->Length} + 2 * n + 2 > string->MaximumLength) return 0;
  for (uint32_t i = 0; i < n; i++) {
    string->Buffer[string->Length / 2] = static_cast<uint8_t>(text[i]);
    string->Length = static_cast<USHORT>(string->Length + 2);
  }
  string->Buffer[string->Length / 2] = 0;
  return 1;
}

void RegCutAtLast(UNICODE_STRING* string, uint16_t character) {
  for (uint32_t i = string->Length / 2u; i >= 1; i--) {
    // Position n (= Length / 2) is the unit behind the text, its NUL when there is room for one.
    if (i < string->MaximumLength / 2u && string->Buffer[i] == character) {
      string->Buffer[i] = 0;
      string->Length = static_cast<USHORT>(2 * i);
      return;
    }
  }
}

void RegBuildAdapterKeyPath(UNICODE_STRING* path, uint32_t flavour, const char* instance_key_name) {
  SystemFlavour = flavour;
  switch (flavour) {
    case REG_FLAVOUR_9X: RegBuildClassNetPath(path, instance_key_name); break;
    case REG_FLAVOUR_NT4: RegBuildParametersPath(path); break;
    case REG_FLAVOUR_2000: RegBuildClassKeyPath(path); break;
    default: break;
  }
}

int32_t RegQueryValue(UNICODE_STRING* path, const char* name, uint32_t* length, void* destination,
                      uint32_t narrow) {
  if (path == nullptr || path->Buffer == nullptr) return REG_RESULT_NO_PATH;
  TraceMarker(TRACE_MARK_CONFIG);
  auto* table = static_cast<RTL_QUERY_REGISTRY_TABLE*>(
      ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(RTL_QUERY_REGISTRY_TABLE), REG_POOL_TAG));
  auto* copy = static_cast<uint16_t*>(ExAllocatePoolWithTag(NonPagedPool, path->MaximumLength, REG_POOL_TAG));
  if (table == nullptr || copy == nullptr) {
    if (table != nullptr) ExFreePool(table);
    if (copy != nullptr) ExFreePool(copy);
    return REG_RESULT_NO_PATH;
  }
  NdisZeroMemory(copy, path->MaximumLength);
  NdisMoveMemory(copy, path->Buffer, path->MaximumLength - 2u);
  NdisZeroMemory(table, 2 * sizeof(RTL_QUERY_REGISTRY_TABLE));

  ANSI_STRING ansi;
  UNICODE_STRING wide_name = {0, 0, nullptr};
  RtlInitAnsiString(&ansi, name);
  int32_t result = REG_RESULT_FAILED;
  bool integer_dword = SystemFlavour == REG_FLAVOUR_NT4 && *length <= 4;
  // The sentinel is followed by a NUL unit, so that as a REG_SZ default it is a terminated text.
  uint32_t sentinel[2] = {REG_SENTINEL, 0};
  UNICODE_STRING text = {0, REG_QUERY_TEXT_SIZE, static_cast<PWSTR>(destination)};
  if (RtlAnsiStringToUnicodeString(&wide_name, &ansi, TRUE) == STATUS_SUCCESS) {
    table[0].QueryRoutine = nullptr;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = wide_name.Buffer;
    table[0].EntryContext = integer_dword ? destination : static_cast<PVOID>(&text);
    table[0].DefaultType = integer_dword ? REG_DWORD : REG_SZ;
    table[0].DefaultData = sentinel;
    table[0].DefaultLength = integer_dword ? 4 : 0;
    NTSTATUS s = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, copy, table, nullptr, nullptr);
    uint32_t first;
    NdisMoveMemory(&first, destination, 4);
    if (!NT_SUCCESS(s) || first == REG_SENTINEL) {
      *length = 0;
    } else {
      if (text.Length > REG_QUERY_TEXT_SIZE) text.Length = REG_QUERY_TEXT_SIZE;
      if (!integer_dword && *length <= 4) {
        uint32_t number = MibParseUnicodeNumber(&text);
        NdisMoveMemory(destination, &number, 4);
      }
      if (*length <= 4) {
        *length = 4;
      } else if (narrow) {
        uint8_t* bytes = static_cast<uint8_t*>(destination);
        USHORT units = static_cast<USHORT>(text.Length / 2);
        if (units >= REG_QUERY_TEXT_SIZE / 2) units = REG_QUERY_TEXT_SIZE / 2 - 1;
        for (USHORT i = 0; i < units; i++) bytes[i] = bytes[2 * i];
        bytes[units] = 0;
        *length = units;
      } else {
        *length = text.Length;
      }
      result = REG_RESULT_OK;
    }
    RtlFreeUnicodeString(&wide_name);
  }
  ExFreePool(table);
  ExFreePool(copy);
  return result;
}

int32_t RegWriteValue(UNICODE_STRING* path, const char* name, uint32_t* length, const void* value) {
  ANSI_STRING ansi;
  UNICODE_STRING wide_name = {0, 0, nullptr};
  UNICODE_STRING wide_text = {0, 0, nullptr};
  RtlInitAnsiString(&ansi, name);
  NTSTATUS s = RtlAnsiStringToUnicodeString(&wide_name, &ansi, TRUE);
  if (s == STATUS_SUCCESS) {
    if (SystemFlavour == REG_FLAVOUR_NT4 && *length <= 4) {
      s = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path->Buffer, wide_name.Buffer, REG_DWORD,
                                const_cast<void*>(value), 4);
    } else {
      char digits[MIB_DECIMAL_TEXT_SIZE];
      ANSI_STRING text;
      if (*length <= 4) {
        uint32_t number;
        NdisMoveMemory(&number, value, 4);
        text.Length = MibFormatDecimal(digits, number);
        text.Buffer = digits;
      } else {
        // The value's own text, read no further than the length the caller gave.
        const char* t = static_cast<const char*>(value);
        USHORT n = 0;
        while (n < *length && n < 0xFFFE && t[n] != 0) n++;
        text.Length = n;
        text.Buffer = const_cast<char*>(t);
      }
      text.MaximumLength = text.Length;
      s = RtlAnsiStringToUnicodeString(&wide_text, &text, TRUE);
      if (s == STATUS_SUCCESS) {
        s = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path->Buffer, wide_name.Buffer, REG_SZ, wide_text.Buffer,
                                  uint32_t{wide_text.Length} + 2);
        RtlFreeUnicodeString(&wide_text);
      }
    }
    RtlFreeUnicodeString(&wide_name);
  }
  if (!NT_SUCCESS(s)) {
    *length = 0;
    return REG_RESULT_FAILED;
  }
  return REG_RESULT_OK;
}

NTSTATUS RegWriteBinary(UNICODE_STRING* path, UNICODE_STRING* name, uint32_t length, void* data) {
  return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path->Buffer, name->Buffer, REG_BINARY, data, length);
}
