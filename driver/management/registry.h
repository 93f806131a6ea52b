// Registry access by system flavour: the adapter's own key path, and single values under it.
//
// Length convention of the value routines: the caller passes a u32 length by reference; 4 or less
// means an integer (a u32 at the destination or value), above 4 means text (8-bit, NUL-terminated).
// RegQueryValue writes at most 128 bytes at its destination, whatever the registry holds: the
// value is taken into storage of the driver's own, by a query routine that sees its type, and
// converted from there. A REG_DWORD gives its number, or its decimal text; a REG_SZ its text, or
// the number it spells; any other type, or text that does not fit 128 bytes, fails.
//
// The Rtl registry services run at PASSIVE_LEVEL only; so must RegQueryValue and RegWriteValue.
#pragma once

#include <cstdint>

#include "core/adapter.h"

constexpr uint32_t REG_FLAVOUR_9X = 3;
constexpr uint32_t REG_FLAVOUR_NT4 = 4;
constexpr uint32_t REG_FLAVOUR_2000 = 5;

constexpr int32_t REG_RESULT_OK = 0;
constexpr int32_t REG_RESULT_NO_PATH = 1;  // no path, or no pool memory
constexpr int32_t REG_RESULT_FAILED = 2;   // absent, unreadable, or not written

constexpr USHORT REG_QUERY_TEXT_SIZE = 128;    // bytes a query's reply may fill, NUL included
constexpr ULONG REG_CAPTURE_SIZE = 256;        // bytes of a value a query takes in: 127 units and the NUL
constexpr uint32_t REG_TEXT_BUFFER_SIZE = 256;
constexpr ULONG REG_POOL_TAG = 0x206B6444;     // "Ddk "

// Composes an adapter's own key path (its buffer of REGISTRY_PATH_SIZE bytes) from the driver's
// registry path, which it leaves unchanged. REG_RESULT_OK when composed; REG_RESULT_NO_PATH when
// pool memory failed; REG_RESULT_FAILED when a value the layout needs is missing or the path does
// not fit: the path is then empty, and the value routines fail on it.
int32_t RegBuildAdapterKeyPath(UNICODE_STRING* path, const UNICODE_STRING* driver_path, uint32_t flavour,
                               const char* instance_key_name);
int32_t RegQueryValue(UNICODE_STRING* path, const char* name, uint32_t* length, void* destination,
                      uint32_t narrow);
int32_t RegWriteValue(UNICODE_STRING* path, const char* name, uint32_t* length, const void* value);
NTSTATUS RegWriteBinary(UNICODE_STRING* path, UNICODE_STRING* name, uint32_t length, void* data);
// Appends 8-bit text, one UTF-16 unit a byte, and a NUL unit. Returns 0, and appends nothing,
// when the text and its NUL would not fit MaximumLength.
int32_t RegAppendAnsi(UNICODE_STRING* string, const char* text);
void RegCutAtLast(UNICODE_STRING* string, uint16_t character);
