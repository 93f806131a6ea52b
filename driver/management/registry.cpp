#include "management/registry.h"

#include "mib/mib.h"
#include "diag/trace.h"

namespace {

// Driver-wide work buffers of the path builders (initialization only, one adapter at a time).
uint16_t RegWorkBuffer[REGISTRY_PATH_SIZE / 2];
UNICODE_STRING RegWork;
uint16_t RegControlSetBuffer[REGISTRY_PATH_SIZE / 2];
UNICODE_STRING RegControlSet;
char RegTextBuffer[REG_TEXT_BUFFER_SIZE];
char RegInstanceBuffer[REG_TEXT_BUFFER_SIZE];

// What the query routine captured of one value: its type, its whole length, and as many bytes as
// the capture holds. The driver owns this storage; the registry decides nothing about where
// bytes go.
struct REG_CAPTURE {
  ULONG Found;
  ULONG Type;
  ULONG Length;
  uint8_t Data[REG_CAPTURE_SIZE];
};

void RegReset(UNICODE_STRING* s, uint16_t* buffer) {
  NdisZeroMemory(buffer, REGISTRY_PATH_SIZE);
  s->Buffer = buffer;
  s->Length = 0;
  s->MaximumLength = REGISTRY_PATH_SIZE;
}

// Units of a path up to its NUL; -1 when there is no NUL within the path's room (a path that does
// not fit, which neither reads nor writes may use).
int32_t RegPathUnits(const UNICODE_STRING* path) {
  if (path == nullptr || path->Buffer == nullptr) return -1;
  int32_t room = path->MaximumLength / 2;
  for (int32_t n = 0; n < room; n++) {
    if (path->Buffer[n] == 0) return n;
  }
  return -1;
}

// The text of a NUL-terminated path in a UNICODE_STRING of its own buffer's room; false when the
// path has no NUL within its room or does not fit the work buffer.
bool RegCopyPath(UNICODE_STRING* to, uint16_t* buffer, const UNICODE_STRING* from) {
  RegReset(to, buffer);
  int32_t n = RegPathUnits(from);
  if (n < 0 || n > static_cast<int32_t>(REGISTRY_PATH_SIZE / 2 - 1)) return false;
  for (int32_t i = 0; i < n; i++) buffer[i] = from->Buffer[i];
  to->Length = static_cast<USHORT>(2 * n);
  return true;
}

// The composed path becomes the adapter's path; a path that could not be composed leaves it
// empty, so that the adapter's value routines fail instead of touching another key.
void RegStore(UNICODE_STRING* path, const UNICODE_STRING* composed, bool ok) {
  USHORT room = path->MaximumLength;
  NdisZeroMemory(path->Buffer, room);
  path->Length = 0;
  if (!ok || composed->Length + 2u > room) return;
  for (USHORT i = 0; i < composed->Length / 2; i++) path->Buffer[i] = composed->Buffer[i];
  path->Length = composed->Length;
}

// Queries text for a path builder. Result as RegQueryValue's.
int32_t RegQueryText(UNICODE_STRING* key, const char* name, char* text) {
  uint32_t length = REG_TEXT_BUFFER_SIZE;
  NdisZeroMemory(text, REG_TEXT_BUFFER_SIZE);
  return RegQueryValue(key, name, &length, text, 1);
}

// Folds a query result into a builder's outcome: pool memory failing outranks a value missing.
void RegNote(int32_t* outcome, int32_t result) {
  if (result == REG_RESULT_NO_PATH) *outcome = REG_RESULT_NO_PATH;
  else if (result != REG_RESULT_OK && *outcome == REG_RESULT_OK) *outcome = REG_RESULT_FAILED;
}

int32_t RegBuildClassNetPath(UNICODE_STRING* path, const char* instance) {
  RegReset(&RegWork, RegWorkBuffer);
  bool ok = RegAppendAnsi(&RegWork, "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\Class\\Net\\");
  ok = ok && RegAppendAnsi(&RegWork, instance != nullptr ? instance : "");
  RegStore(path, &RegWork, ok);
  return ok ? REG_RESULT_OK : REG_RESULT_FAILED;
}

int32_t RegBuildParametersPath(UNICODE_STRING* path, const UNICODE_STRING* service) {
  int32_t outcome = REG_RESULT_OK;
  bool ok = RegCopyPath(&RegWork, RegWorkBuffer, service) && RegAppendAnsi(&RegWork, "\\Linkage");
  if (ok) RegNote(&outcome, RegQueryText(&RegWork, "Bind", RegTextBuffer));
  ok = ok && outcome == REG_RESULT_OK;
  // "\Device\" and the 7-letter service name are skipped: the rest is the instance's suffix.
  uint32_t n = 0;
  while (n < 15 && RegTextBuffer[n] != 0) n++;
  ok = ok && n == 15;
  ok = ok && RegCopyPath(&RegWork, RegWorkBuffer, service);
  ok = ok && RegAppendAnsi(&RegWork, RegTextBuffer + 15);
  ok = ok && RegAppendAnsi(&RegWork, "\\Parameters");
  RegStore(path, &RegWork, ok);
  if (!ok && outcome == REG_RESULT_OK) outcome = REG_RESULT_FAILED;
  return outcome;
}

int32_t RegBuildClassKeyPath(UNICODE_STRING* path, const UNICODE_STRING* service) {
  int32_t outcome = REG_RESULT_OK;
  TraceMarker(TRACE_MARK_FLAVOUR5);
  bool ok = RegCopyPath(&RegControlSet, RegControlSetBuffer, service);
  RegCutAtLast(&RegControlSet, '\\');
  RegCutAtLast(&RegControlSet, '\\');
  TraceMarker(TRACE_MARK_FLAVOUR5);
  ok = ok && RegCopyPath(&RegWork, RegWorkBuffer, service) && RegAppendAnsi(&RegWork, "\\Enum");
  if (ok) RegNote(&outcome, RegQueryText(&RegWork, "0", RegInstanceBuffer));
  ok = ok && outcome == REG_RESULT_OK;
  TraceMarker(TRACE_MARK_FLAVOUR5);
  ok = ok && RegCopyPath(&RegWork, RegWorkBuffer, &RegControlSet);
  ok = ok && RegAppendAnsi(&RegWork, "\\Enum\\");
  ok = ok && RegAppendAnsi(&RegWork, RegInstanceBuffer);
  if (ok) RegNote(&outcome, RegQueryText(&RegWork, "Driver", RegTextBuffer));
  ok = ok && outcome == REG_RESULT_OK;
  TraceMarker(TRACE_MARK_FLAVOUR5);
  ok = ok && RegCopyPath(&RegWork, RegWorkBuffer, &RegControlSet);
  ok = ok && RegAppendAnsi(&RegWork, "\\Control\\Class\\");
  ok = ok && RegAppendAnsi(&RegWork, RegTextBuffer);
  RegStore(path, &RegWork, ok);
  TraceMarker(TRACE_MARK_FLAVOUR5);
  if (!ok && outcome == REG_RESULT_OK) outcome = REG_RESULT_FAILED;
  return outcome;
}

// The query routine: keeps the value's type and length and copies what fits the capture.
NTSTATUS NTAPI RegCaptureValue(PWSTR, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID, PVOID EntryContext) {
  REG_CAPTURE* c = static_cast<REG_CAPTURE*>(EntryContext);
  c->Found = 1;
  c->Type = ValueType;
  c->Length = ValueLength;
  ULONG n = ValueLength < REG_CAPTURE_SIZE ? ValueLength : REG_CAPTURE_SIZE;
  if (n != 0 && ValueData != nullptr) NdisMoveMemory(c->Data, ValueData, n);
  return STATUS_SUCCESS;
}

// Units of captured text up to its NUL (at most what was captured).
uint32_t RegCapturedUnits(const REG_CAPTURE* c) {
  uint32_t bytes = c->Length < REG_CAPTURE_SIZE ? c->Length : REG_CAPTURE_SIZE;
  uint32_t n = 0;
  while (2 * n + 1 < bytes && (c->Data[2 * n] | c->Data[2 * n + 1]) != 0) n++;
  return n;
}

// Puts text of `units` UTF-16 units into the caller's 128 bytes: narrowed to 8-bit characters or
// as UTF-16, with its NUL. False when the text and its NUL do not fit.
bool RegPutText(const uint16_t* text, uint32_t units, uint8_t* destination, uint32_t narrow, uint32_t* length) {
  if (narrow) {
    if (units + 1 > REG_QUERY_TEXT_SIZE) return false;
    for (uint32_t i = 0; i < units; i++) destination[i] = static_cast<uint8_t>(text[i] & 0xFF);
    destination[units] = 0;
    *length = units;
    return true;
  }
  if (2 * units + 2 > REG_QUERY_TEXT_SIZE) return false;
  NdisMoveMemory(destination, text, 2 * units);
  destination[2 * units] = 0;
  destination[2 * units + 1] = 0;
  *length = 2 * units;
  return true;
}

// Converts what was captured into the caller's form: a number (length 4 or less) or text.
bool RegConvert(const REG_CAPTURE* c, uint32_t* length, uint8_t* destination, uint32_t narrow) {
  uint16_t text[REG_CAPTURE_SIZE / 2];
  uint32_t units;
  if (c->Type == REG_DWORD && c->Length == 4) {
    uint32_t number;
    NdisMoveMemory(&number, c->Data, 4);
    if (*length <= 4) {
      NdisMoveMemory(destination, &number, 4);
      *length = 4;
      return true;
    }
    char digits[MIB_DECIMAL_TEXT_SIZE];
    units = MibFormatDecimal(digits, number);
    for (uint32_t i = 0; i < units; i++) text[i] = static_cast<uint8_t>(digits[i]);
  } else if (c->Type == REG_SZ && c->Length <= REG_CAPTURE_SIZE) {
    units = RegCapturedUnits(c);
    NdisMoveMemory(text, c->Data, 2 * units);
    if (*length <= 4) {
      UNICODE_STRING u = {static_cast<USHORT>(2 * units), static_cast<USHORT>(2 * units), text};
      uint32_t number = MibParseUnicodeNumber(&u);
      NdisMoveMemory(destination, &number, 4);
      *length = 4;
      return true;
    }
  } else {
    // Binary data, lists, anything else, and text longer than any reply can hold.
    return false;
  }
  return RegPutText(text, units, destination, narrow, length);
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

int32_t RegBuildAdapterKeyPath(UNICODE_STRING* path, const UNICODE_STRING* driver_path, uint32_t flavour,
                               const char* instance_key_name) {
  SystemFlavour = flavour;
  switch (flavour) {
    case REG_FLAVOUR_9X: return RegBuildClassNetPath(path, instance_key_name);
    case REG_FLAVOUR_NT4: return RegBuildParametersPath(path, driver_path);
    case REG_FLAVOUR_2000: return RegBuildClassKeyPath(path, driver_path);
    default: {
      bool ok = RegCopyPath(&RegWork, RegWorkBuffer, driver_path);
      RegStore(path, &RegWork, ok);
      return ok ? REG_RESULT_OK : REG_RESULT_FAILED;
    }
  }
}

int32_t RegQueryValue(UNICODE_STRING* path, const char* name, uint32_t* length, void* destination,
                      uint32_t narrow) {
  if (path == nullptr || path->Buffer == nullptr) return REG_RESULT_NO_PATH;
  TraceMarker(TRACE_MARK_CONFIG);
  int32_t units = RegPathUnits(path);
  if (units <= 0) {
    *length = 0;
    return REG_RESULT_FAILED;
  }
  ULONG copy_size = 2 * static_cast<ULONG>(units) + 2;
  auto* table = static_cast<RTL_QUERY_REGISTRY_TABLE*>(
      ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(RTL_QUERY_REGISTRY_TABLE), REG_POOL_TAG));
  auto* copy = static_cast<uint16_t*>(ExAllocatePoolWithTag(NonPagedPool, copy_size, REG_POOL_TAG));
  auto* capture = static_cast<REG_CAPTURE*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(REG_CAPTURE), REG_POOL_TAG));
  if (table == nullptr || copy == nullptr || capture == nullptr) {
    if (table != nullptr) ExFreePool(table);
    if (copy != nullptr) ExFreePool(copy);
    if (capture != nullptr) ExFreePool(capture);
    return REG_RESULT_NO_PATH;
  }
  NdisMoveMemory(copy, path->Buffer, copy_size - 2);
  copy[units] = 0;
  NdisZeroMemory(table, 2 * sizeof(RTL_QUERY_REGISTRY_TABLE));
  NdisZeroMemory(capture, sizeof(REG_CAPTURE));

  ANSI_STRING ansi;
  UNICODE_STRING wide_name = {0, 0, nullptr};
  RtlInitAnsiString(&ansi, name);
  int32_t result = REG_RESULT_NO_PATH;
  if (RtlAnsiStringToUnicodeString(&wide_name, &ansi, TRUE) == STATUS_SUCCESS) {
    // A routine sees the stored type and length; the value lands in the capture, never at an
    // address the type or the caller's data could choose.
    table[0].QueryRoutine = RegCaptureValue;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = wide_name.Buffer;
    table[0].EntryContext = capture;
    table[0].DefaultType = REG_NONE;
    NTSTATUS s = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, copy, table, nullptr, nullptr);
    if (NT_SUCCESS(s) && capture->Found && RegConvert(capture, length, static_cast<uint8_t*>(destination), narrow)) {
      result = REG_RESULT_OK;
    } else {
      *length = 0;
      result = REG_RESULT_FAILED;
    }
    RtlFreeUnicodeString(&wide_name);
  }
  ExFreePool(table);
  ExFreePool(copy);
  ExFreePool(capture);
  return result;
}

int32_t RegWriteValue(UNICODE_STRING* path, const char* name, uint32_t* length, const void* value) {
  if (RegPathUnits(path) <= 0) {
    *length = 0;
    return REG_RESULT_FAILED;
  }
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
        // The value's whole text, up to its NUL, within the 128 bytes a value may hold.
        const char* t = static_cast<const char*>(value);
        USHORT n = 0;
        while (n < REG_QUERY_TEXT_SIZE && t[n] != 0) n++;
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
  if (RegPathUnits(path) <= 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path->Buffer, name->Buffer, REG_BINARY, data, length);
}
