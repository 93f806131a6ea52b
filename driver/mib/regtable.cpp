/*
 * Holds registry keywords in groups of one field width each, fills them from the adapter's
 * configuration and sends the values found to the card. MibReadRegistryTable has to run before
 * MibWriteRegistryTable, which sends only entries marked Present. Values go as decimal text to
 * MibSetByName, so the MIB catalogue decides their final size. The table is one for the whole
 * driver: a second read overwrites what the first one stored.
 */
#include "mib/regtable.h"

#include "mib/mib.h"
#include "diag/trace.h"

#include "mib/regtable_entries.inc"

// Records count, stride and width from the array's own type, because the group keeps its entries
// as an untyped pointer.
#define MIB_REG_GROUP_OF(g) \
  {sizeof(g) / sizeof((g)[0]), sizeof((g)[0]), (g), sizeof((g)[0].Default)}

// The null Entries of the last row ends each walk. Order matters: the first MIB_REG_NUMERIC_GROUPS
// rows are read as numbers, the rest as text.
const MIB_REG_GROUP MibRegistryTable[MIB_REG_GROUPS + 1] = {
    MIB_REG_GROUP_OF(MibRegGroup0), MIB_REG_GROUP_OF(MibRegGroup1), MIB_REG_GROUP_OF(MibRegGroup2),
    MIB_REG_GROUP_OF(MibRegGroup3), MIB_REG_GROUP_OF(MibRegGroup4), MIB_REG_GROUP_OF(MibRegGroup5),
    MIB_REG_GROUP_OF(MibRegGroup6), MIB_REG_GROUP_OF(MibRegGroup7), MIB_REG_GROUP_OF(MibRegGroup8),
    MIB_REG_GROUP_OF(MibRegGroup9), {0, 0, nullptr, 0}};

namespace {

// The accessors compute field offsets by hand: head, default, one Present byte, value. These
// checks fail the build if padding breaks that layout; for a width of 17, Present lies 17 bytes
// past the head and Value 18.
constexpr size_t kHeadSize = sizeof(MIB_REG_ENTRY_HEAD);
static_assert(offsetof(MIB_REG_ENTRY<6>, Default) == kHeadSize);
static_assert(offsetof(MIB_REG_ENTRY<17>, Present) == kHeadSize + 17);
static_assert(offsetof(MIB_REG_ENTRY<17>, Value) == kHeadSize + 18);

uint8_t* EntryBytes(const MIB_REG_GROUP* group, uint32_t index) {
  return static_cast<uint8_t*>(group->Entries) + size_t{group->EntryStride} * index;
}

// The attributes the bring-up sets from its own keywords; the write pass leaves them alone.
const uint16_t MibRegSkipIds[11] = {3, 25, 32, 54, 55, 56, 73, 82, 513, 4115, 4140};

// The list is in decimal while the MIB catalogue uses hex: 4115 is 0x1013, boInfrastructure.
bool Skipped(uint16_t id) {
  for (uint16_t s : MibRegSkipIds) {
    if (s == id) return true;
  }
  return false;
}

// "XX XX ... " for the bytes of an entry's value that lie within its own L-byte field.
void LogValue(const char* prefix, const MIB_REG_GROUP* group, uint32_t index) {
  static const char hex[] = "0123456789ABCDEF";
  // Three characters a byte and the NUL, so a group's Width must not exceed 32.
  char text[3 * 32 + 1];
  const MIB_REG_ENTRY_HEAD* e = MibRegEntry(group, index);
  const uint8_t* v = MibRegValue(group, index);
  uint32_t n = static_cast<uint32_t>(e->Size) < group->Width ? static_cast<uint32_t>(e->Size) : group->Width;
  for (uint32_t i = 0; i < n; i++) {
    text[3 * i] = hex[v[i] >> 4];
    text[3 * i + 1] = hex[v[i] & 15];
    text[3 * i + 2] = ' ';
  }
  text[3 * n] = 0;
  // Each piece is handed over as text, never as a format.
  DbgPrint("%s", prefix);
  DbgPrint("%s", e->Name);
  DbgPrint("%s", "], Value : [");
  DbgPrint("%s", text);
  DbgPrint("%s", "]\n");
}

}  // namespace

MIB_REG_ENTRY_HEAD* MibRegEntry(const MIB_REG_GROUP* group, uint32_t index) {
  return reinterpret_cast<MIB_REG_ENTRY_HEAD*>(EntryBytes(group, index));
}
uint8_t* MibRegDefault(const MIB_REG_GROUP* group, uint32_t index) { return EntryBytes(group, index) + kHeadSize; }
uint8_t* MibRegPresent(const MIB_REG_GROUP* group, uint32_t index) {
  return EntryBytes(group, index) + kHeadSize + group->Width;
}
uint8_t* MibRegValue(const MIB_REG_GROUP* group, uint32_t index) {
  return EntryBytes(group, index) + kHeadSize + group->Width + 1;
}

// Returns a pointer into the table itself, not a copy. When no entry has the id the result is null
// and width is not written.
const uint8_t* MibRegFindDefault(uint16_t attribute_id, uint32_t* width) {
  for (const MIB_REG_GROUP* g = MibRegistryTable; g->Entries != nullptr; g++) {
    for (uint32_t i = 0; i < g->EntryCount; i++) {
      if (MibRegEntry(g, i)->AttributeId == attribute_id) {
        *width = g->Width;
        return MibRegDefault(g, i);
      }
    }
  }
  return nullptr;
}

void MibReadRegistryTable(NDIS_HANDLE configuration) {
  TraceMarker(TRACE_MARK_CONFIG);
  uint32_t group_index = 0;
  for (const MIB_REG_GROUP* g = MibRegistryTable; g->Entries != nullptr; g++, group_index++) {
    bool numeric = group_index < MIB_REG_NUMERIC_GROUPS;
    for (uint32_t i = 0; i < g->EntryCount; i++) {
      MIB_REG_ENTRY_HEAD* e = MibRegEntry(g, i);
      uint8_t* present = MibRegPresent(g, i);
      uint8_t* value = MibRegValue(g, i);
      *present = 0;
      // Keywords are widened on the stack and cut to MIB_REG_KEYWORD_SIZE - 1 characters, leaving
      // a unit for the NUL.
      uint16_t wide[MIB_REG_KEYWORD_SIZE];
      uint32_t n = 0;
      for (; n < MIB_REG_KEYWORD_SIZE - 1 && e->Name[n] != 0; n++) {
        wide[n] = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(e->Name[n])));
      }
      wide[n] = 0;
      NDIS_STRING keyword;
      keyword.Buffer = wide;
      keyword.Length = static_cast<USHORT>(2 * n + 2);
      keyword.MaximumLength = 2 * MIB_REG_KEYWORD_SIZE;
      NDIS_STATUS status;
      PNDIS_CONFIGURATION_PARAMETER p = nullptr;
      NdisReadConfiguration(&status, &p, configuration, &keyword,
                            numeric ? NdisParameterHexInteger : NdisParameterString);
      value[0] = 0;
      // An absent keyword keeps Present at 0, so the write pass leaves the card's own setting
      // alone.
      if (status != NDIS_STATUS_SUCCESS) continue;
      if (numeric) {
        uint32_t number;
        bool have = true;
        if (p->ParameterType == NdisParameterInteger || p->ParameterType == NdisParameterHexInteger) {
          number = p->ParameterData.IntegerData;
        } else if (p->ParameterType == NdisParameterString) {
          // A number that arrives as text is decimal unless it starts with 0x, even though the hex
          // type was asked for.
          number = MibParseUnicodeNumber(&p->ParameterData.StringData);
        } else {
          have = false;
          number = 0;
        }
        if (have) {
          *present = 1;
          // Low byte first, cut to the field: 300 in a width of 2 is stored as 2C 01. The shift is
          // valid for widths up to 4, so wider groups must not be placed among the numeric ones.
          for (uint32_t b = 0; b < g->Width; b++) value[b] = static_cast<uint8_t>(number >> (8 * b));
        }
      } else if (p->ParameterType == NdisParameterString) {
        NDIS_ANSI_STRING ansi;
        ansi.Buffer = reinterpret_cast<char*>(value);
        ansi.Length = 0;
        // The smaller of Size and Width keeps the conversion inside this entry's field. Present
        // stays 0 for text, as the write pass would turn its bytes into a number.
        ansi.MaximumLength = static_cast<USHORT>(static_cast<uint32_t>(e->Size) < g->Width ? e->Size : g->Width);
        NdisUnicodeStringToAnsiString(&ansi, &p->ParameterData.StringData);
      }
      LogValue("Read Registry : [", g, i);
    }
  }
  TraceMarker(TRACE_MARK_CONFIG);
}

void MibWriteRegistryTable(ADAPTER_RECORD* a) {
  TraceMarker(TRACE_MARK_CONFIG);
  for (const MIB_REG_GROUP* g = MibRegistryTable; g->Entries != nullptr; g++) {
    for (uint32_t i = 0; i < g->EntryCount; i++) {
      MIB_REG_ENTRY_HEAD* e = MibRegEntry(g, i);
      // Needs both a value found in the registry and an Access of 1 or 2.
      if (*MibRegPresent(g, i) != 1 || (e->Access != 1 && e->Access != 2)) continue;
      LogValue("Card Write, Registry : [", g, i);
      // Tested after the log line, so the trace also shows values that are not sent from here.
      if (Skipped(e->AttributeId)) continue;
      const uint8_t* v = MibRegValue(g, i);
      uint32_t number = 0;
      // Rebuilds the number from its bytes, 2C 01 giving 300 again; the limit of 4 keeps the shift
      // within 32 bits.
      for (uint32_t b = 0; b < g->Width && b < 4; b++) number |= uint32_t{v[b]} << (8 * b);
      char text[MIB_DECIMAL_TEXT_SIZE];
      MibFormatDecimal(text, number);
      // Force is 0, so protected attributes are refused. The result is not used: one refusal
      // doesn't stop the remaining entries.
      MibSetByName(a, e->Name, text, 0);
    }
  }
  TraceMarker(TRACE_MARK_CONFIG);
}
