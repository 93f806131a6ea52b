// MIB attribute catalogue and access by name; the number and text helpers shared with the
// registry table, the OID handlers and the registry access.
#pragma once

#include <cstdint>

#include "core/adapter.h"

struct MIB_ENTRY {
  uint16_t AttributeId;
  uint16_t Size;            // 1, 2, 4 (numbers), 6 (address), 16, 17, 32 (byte strings)
  const char* Name;         // unique, no name a prefix of another
  const char* Description;  // for display only
  uint16_t Protected;       // 1: MibSetByName refuses unless forced
  uint16_t Category;
};

constexpr uint32_t MIB_DECIMAL_TEXT_SIZE = 11;         // ten digits and the NUL
constexpr uint32_t MIB_UNICODE_NUMBER_SIZE = 128;

uint32_t MibCatalogueCount();
const MIB_ENTRY* MibCatalogueEntry(uint32_t row);
const MIB_ENTRY* MibFindByName(const char* name);
const MIB_ENTRY* MibFindById(uint32_t id);
int32_t MibCompareName(const char* query, const char* name, int32_t count);
// A MIB set or get of the table's entry (null: refused, 0), through the card's host interface;
// 1 when the card took it. The by-name forms find the entry first.
int32_t MibSetEntry(ADAPTER_RECORD* a, const MIB_ENTRY* entry, const char* text, int32_t force);
int32_t MibGetEntry(ADAPTER_RECORD* a, const MIB_ENTRY* entry, void* output, int32_t length);
int32_t MibSetByName(ADAPTER_RECORD* a, const char* name, const char* text, int32_t force);
int32_t MibGetByName(ADAPTER_RECORD* a, const char* name, void* output, int32_t length);
void MibEncodeValue(const MIB_ENTRY* entry, MIB_RECORD* record, const char* text);
void MibDecodeValue(const MIB_ENTRY* entry, const MIB_RECORD* record, void* output, int32_t length);
uint16_t MibFormatDecimal(char* buffer, uint32_t value);
uint32_t MibParseNumber(const char* text);
uint32_t MibParseHexDigits(const char* text, int32_t count);
void MibParseAddressText(uint8_t* address, const char* text);
uint32_t MibParseUnicodeNumber(const NDIS_STRING* string);
char* MibUnicodeToAnsi(const NDIS_STRING* source, NDIS_ANSI_STRING* destination);
