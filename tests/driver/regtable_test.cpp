// The registry parameter table: its contents, the read pass and the write pass.
#include <gtest/gtest.h>

#include <cstring>

#include "attached_fixture.h"
#include "mib/mib.h"
#include "mib/regtable.h"
#include "mib_ids.h"

namespace {

// Values travel from an adapter's registry key into the parameter table in the read pass, and from
// the table towards the card in the write pass, so a test stores values, runs the read pass and
// then the write pass. Results are checked in three places: the debug log, the table entry's value
// and present flag, and the attributes and request count of the card's firmware. A separate shape
// test compares the table with the attribute catalogue.
class RegTableTest : public AttachedTest {
 protected:
  void SetUp() override {
    AttachedTest::SetUp();
    miniport = &host.add_adapter();
    // Values must be stored under this adapter's own key, because the read pass opens its
    // configuration through the same adapter.
    key = miniport->setup.config_key;
  }
  // A failed open returns from this helper only, as ASSERT leaves just the enclosing function; the
  // calling test carries on without a pass.
  void read_pass() {
    NDIS_STATUS s;
    NDIS_HANDLE config;
    NdisOpenConfiguration(&s, &config, &miniport->wrapper_context);
    ASSERT_EQ(s, NDIS_STATUS_SUCCESS);
    MibReadRegistryTable(config);
    NdisCloseConfiguration(config);
  }
  struct Found { const MIB_REG_GROUP* group; uint32_t index; };
  // Gives the first match, so a name present in several groups resolves to the earliest one. An
  // unknown name gives a null group, which the tests use unchecked, so they must ask for names the
  // table has.
  Found find(const char* name) {
    for (const MIB_REG_GROUP* g = MibRegistryTable; g->Entries; g++)
      for (uint32_t i = 0; i < g->EntryCount; i++)
        if (std::strcmp(MibRegEntry(g, i)->Name, name) == 0) return {g, i};
    return {nullptr, 0};
  }
  host::Miniport* miniport = nullptr;
  std::string key;
};

TEST(RegTableShapeTest, TenGroupsEveryAttributeOnce) {
  const uint32_t counts[10] = {17, 36, 26, 6, 5, 1, 8, 3, 1, 3};
  // Bytes in the value field of each group's entries. Several groups share a width, so a group is
  // identified by its position and not by its width.
  const uint32_t widths[10] = {1, 2, 4, 16, 17, 32, 6, 16, 16, 32};
  std::map<std::string, int> seen;
  uint32_t g = 0;
  for (const MIB_REG_GROUP* p = MibRegistryTable; p->Entries; p++, g++) {
    EXPECT_EQ(p->EntryCount, counts[g]);
    EXPECT_EQ(p->Width, widths[g]);
    EXPECT_STREQ(MibRegEntry(p, 0)->Name, "sIEEEaddrStationId");
    // Entries are packed: their fields are read by value, never bound to a reference.
    EXPECT_EQ(uint16_t{MibRegEntry(p, 0)->Access}, 0);
    for (uint32_t i = 0; i < p->EntryCount; i++) {
      const MIB_REG_ENTRY_HEAD* e = MibRegEntry(p, i);
      seen[e->Name]++;
      const MIB_ENTRY* c = MibFindByName(e->Name);
      ASSERT_NE(c, nullptr);
      // The table repeats the catalogue's id, size and protection, the last in the upper 16 bits
      // of TypeCode. A change to one side alone fails here.
      EXPECT_EQ(c->AttributeId, uint16_t{e->AttributeId}) << e->Name;
      EXPECT_EQ(c->Size, static_cast<uint16_t>(e->Size)) << e->Name;
      EXPECT_EQ(uint32_t{e->TypeCode} >> 16, c->Protected) << e->Name;
    }
  }
  EXPECT_EQ(g, 10u);
  // The counts add up to 106 entries. The station id takes ten of them, one in each group, which
  // leaves 96 other names and 97 distinct ones.
  EXPECT_EQ(seen.size(), 97u);
  EXPECT_EQ(seen["sIEEEaddrStationId"], 10);
  uint32_t width;
  const uint8_t* d = MibRegFindDefault(4097, &width);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(std::vector<uint8_t>(d, d + 4), (std::vector<uint8_t>{0x11, 0x20, 0x13, 0x18}));
  d = MibRegFindDefault(39, &width);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d)), "Quorvantis");
}

TEST_F(RegTableTest, NothingInTheRegistryLogsAndWritesNothing) {
  read_pass();
  MibWriteRegistryTable(a());
  EXPECT_EQ(host.verifier().debug_log(), "");
  EXPECT_EQ(fw().requests_taken(), 0u);
}

TEST_F(RegTableTest, IntegerAndStringAnswersGiveTheSameValue) {
  for (bool as_string : {false, true}) {
    // The log is compared as a whole below, so lines from the previous round have to go first.
    host.verifier().clear_debug_log();
    // Numeric entries are read as hexadecimal: text holds them as an installation file does.
    if (as_string) host.registry().set_string(key, "u16RTSthreshold", "5DC");
    else host.registry().set_dword(key, "u16RTSthreshold", 1500);
    read_pass();
    Found f = find("u16RTSthreshold");
    EXPECT_EQ(*MibRegPresent(f.group, f.index), 1);
    // Both forms mean 0x05DC, stored low byte first: DC, then 05.
    EXPECT_EQ(MibRegValue(f.group, f.index)[0], 0xDC);
    EXPECT_EQ(MibRegValue(f.group, f.index)[1], 0x05);
    MibWriteRegistryTable(a());
    EXPECT_EQ(host.verifier().debug_log(),
              "Read Registry : [u16RTSthreshold], Value : [DC 05 ]\n"
              "Card Write, Registry : [u16RTSthreshold], Value : [DC 05 ]\n");
    EXPECT_EQ(fw().mib().attribute(emu::mib::u16RTSthreshold)->value[0], 0xDC);
  }
}

TEST_F(RegTableTest, WritePassSkipsKeywordsProtectedAndAccessZero) {
  host.registry().set_dword(key, "u8TxPowerA", 9);         // Access 1, protected
  host.registry().set_dword(key, "u16BeaconPeriod", 300);  // skip list
  host.registry().set_dword(key, "u16LingerPeriods", 7);   // written here
  host.registry().set_dword(key, "u16MPDUMaxLength", 99);  // Access 0
  host.registry().set_string(key, "sHI_ESSID", std::string(40, 'e'));  // text group
  read_pass();
  MibWriteRegistryTable(a());
  const std::string log = host.verifier().debug_log();
  // A Card Write line is no proof that the card was written: this protected attribute and the
  // skipped one below are logged too. The attribute values and the request count further down
  // settle what was sent.
  EXPECT_NE(log.find("Card Write, Registry : [u8TxPowerA], Value : [09 ]"), std::string::npos);
  EXPECT_NE(log.find("Card Write, Registry : [u16BeaconPeriod], Value : [2C 01 ]"), std::string::npos);
  EXPECT_NE(log.find("Card Write, Registry : [u16LingerPeriods]"), std::string::npos);
  EXPECT_NE(log.find("Read Registry : [u16MPDUMaxLength], Value : [63 00 ]"), std::string::npos);
  EXPECT_EQ(log.find("Card Write, Registry : [u16MPDUMaxLength]"), std::string::npos);
  EXPECT_NE(log.find("Read Registry : [sHI_ESSID], Value : [65 65"), std::string::npos);
  EXPECT_EQ(log.find("Card Write, Registry : [sHI_ESSID]"), std::string::npos);
  EXPECT_EQ(fw().mib().attribute(548)->value[0], 64);   // not written
  EXPECT_EQ(fw().mib().attribute(56)->value[0], 100);   // not written here
  EXPECT_EQ(fw().mib().attribute(4124)->value[0], 7);   // written
  Found f = find("sHI_ESSID");
  // Text is converted into the table but not marked present, which is why the write pass has no
  // line for it.
  EXPECT_EQ(*MibRegPresent(f.group, f.index), 0);
  EXPECT_EQ(MibRegValue(f.group, f.index)[31], 'e');  // at most Size bytes converted
  EXPECT_EQ(fw().requests_taken(), 1u);               // only u16LingerPeriods reached the card
}

TEST_F(RegTableTest, StationIdEntriesStayWithinTheirFields) {
  // Each byte differs and the lowest comes first, so the log shows how many were taken: 01 for a
  // field of one byte, 01 02 03 04 for a field of four.
  host.registry().set_dword(key, "sIEEEaddrStationId", 0x04030201);
  read_pass();
  // Logged once per group, with as many bytes as the group's field holds (at most 6).
  const std::string log = host.verifier().debug_log();
  EXPECT_NE(log.find("[sIEEEaddrStationId], Value : [01 ]"), std::string::npos);
  EXPECT_NE(log.find("[sIEEEaddrStationId], Value : [01 02 03 04 ]"), std::string::npos);
  size_t lines = 0;
  // Moving one character past each match keeps the search from finding the same line again.
  for (size_t p = 0; (p = log.find("Read Registry : [sIEEEaddrStationId]", p)) != std::string::npos; p++) lines++;
  EXPECT_EQ(lines, 10u);  // once per group: an integer in a text group is logged, not kept
}

}  // namespace
