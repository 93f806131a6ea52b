// The registry parameter table: every catalogue attribute once more, grouped by value width, with
// its default, and the value the registry supplied for it at initialization.
#pragma once

#include <cstdint>

#include "core/adapter.h"

// Entries are packed without gaps, as the table's layout fixes them (16 + 2L + 1 bytes on the
// target, whose pointers are 4 bytes).
#pragma pack(push, 1)
struct MIB_REG_ENTRY_HEAD {
  uint16_t AttributeId;
  int16_t Size;       // the catalogue's Size (6 for the leading sIEEEaddrStationId entries)
  const char* Name;   // also the registry value name
  uint32_t TypeCode;  // low 16 bits: the group's type code; high 16 bits: 1 when protected
  uint16_t Access;    // 1 or 2: the kept value is written to the card; 0: never
  uint16_t Category;
};

// One entry of a group of width L. Walked generically through the group's EntryStride.
template <int L>
struct MIB_REG_ENTRY {
  MIB_REG_ENTRY_HEAD Head;
  uint8_t Default[L];
  uint8_t Present;
  uint8_t Value[L];
};
#pragma pack(pop)
static_assert(sizeof(MIB_REG_ENTRY_HEAD) == 12 + sizeof(const char*));
static_assert(sizeof(MIB_REG_ENTRY<1>) == sizeof(MIB_REG_ENTRY_HEAD) + 2 * 1 + 1);
static_assert(sizeof(MIB_REG_ENTRY<17>) == sizeof(MIB_REG_ENTRY_HEAD) + 2 * 17 + 1);

struct MIB_REG_GROUP {
  uint32_t EntryCount;
  uint32_t EntryStride;
  void* Entries;  // null ends the table
  uint32_t Width;  // L
};

extern const MIB_REG_GROUP MibRegistryTable[];
constexpr uint32_t MIB_REG_GROUPS = 10;
constexpr uint32_t MIB_REG_NUMERIC_GROUPS = 3;  // groups 0 to 2
constexpr uint32_t MIB_REG_KEYWORD_SIZE = 128;   // wide characters

// Field access for an entry of a group.
MIB_REG_ENTRY_HEAD* MibRegEntry(const MIB_REG_GROUP* group, uint32_t index);
uint8_t* MibRegDefault(const MIB_REG_GROUP* group, uint32_t index);
uint8_t* MibRegPresent(const MIB_REG_GROUP* group, uint32_t index);
uint8_t* MibRegValue(const MIB_REG_GROUP* group, uint32_t index);
// The first entry, in group then entry order, with the id; its default and width.
const uint8_t* MibRegFindDefault(uint16_t attribute_id, uint32_t* width);

void MibReadRegistryTable(NDIS_HANDLE configuration);
void MibWriteRegistryTable(ADAPTER_RECORD* a);
