// The Intel HEX image reader: cuts the next record out of an image text and parses it, checking
// its checksum. All reader state lives in the adapter record.
//
// An image text is records back to back (':', count, address, type, data, checksum in upper-case
// hex digits), ended by one byte 0xFF and a NUL that the reader never reaches.
#pragma once

#include <cstdint>

#include "core/adapter.h"

// HexParseRecord results.
constexpr int32_t HEX_OK = 0;
constexpr int32_t HEX_ERROR_SHORT = 1;      // empty, or ends before the checksum is complete
constexpr int32_t HEX_ERROR_NO_COLON = 2;   // the first character is not ':'
constexpr int32_t HEX_ERROR_CHARACTER = 3;  // not an upper-case hex digit (or CR, LF, space)
constexpr int32_t HEX_ERROR_TOO_LONG = 4;   // the record text did not fit HexRecordText
constexpr int32_t HEX_ERROR_CHECKSUM = 6;   // the checksum byte differs

constexpr uint8_t HEX_TEXT_END = 0xFF;

// Record types.
constexpr int32_t HEX_TYPE_DATA = 0;
constexpr int32_t HEX_TYPE_END = 1;
constexpr int32_t HEX_TYPE_SEGMENT = 2;
constexpr int32_t HEX_TYPE_START = 3;

// Starts a walk at the first ':' of the text; a text with none yields no record.
void HexStartWalk(ADAPTER_RECORD* a, const uint8_t* text);
char* HexNextRecord(ADAPTER_RECORD* a);
uint32_t HexNextChar(ADAPTER_RECORD* a);
int32_t HexParseRecord(ADAPTER_RECORD* a);
