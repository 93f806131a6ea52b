// The MIB catalogue, lookups, value encoding and the number and text helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "attached_fixture.h"
#include "mib/mib.h"
#include "mib_ids.h"

namespace {

// Checks the driver's MIB catalogue, its lookups and its text and value helpers on their own, then
// sets and gets attributes by name through the firmware of an attached adapter. Lookups return
// pointers into one contiguous table, and row_of turns such a pointer into an index by subtracting
// entry 0, or gives -1 for null. The expected rows therefore pin the order of the table as well as
// the match. The last two tests take the adapter from a() and the emulated card from fw(), and
// compare what the driver reports with what the firmware holds or counts.
int32_t row_of(const MIB_ENTRY* e) {
  return e == nullptr ? -1 : static_cast<int32_t>(e - MibCatalogueEntry(0));
}

// Each ordered pair is compared over the length of the first name, so a prefix is caught in either
// direction. Lookup accepts prefixes, so a full name that began another name would match two rows.
TEST(MibCatalogueTest, NinetySevenEntriesNoNameAPrefixOfAnother) {
  ASSERT_EQ(MibCatalogueCount(), 97u);
  for (uint32_t i = 0; i < 97; i++) {
    const MIB_ENTRY* e = MibCatalogueEntry(i);
    for (uint32_t j = 0; j < 97; j++) {
      if (i == j) continue;
      const MIB_ENTRY* f = MibCatalogueEntry(j);
      EXPECT_NE(std::strncmp(e->Name, f->Name, std::strlen(e->Name)), 0) << e->Name << " / " << f->Name;
      EXPECT_NE(e->AttributeId, f->AttributeId);
    }
    // The name's prefix agrees with the size.
    std::string n = e->Name;
    // rfind(x, 0) == 0 means "starts with x". A want of 0 marks a name whose prefix says nothing
    // about size, such as the s names, and skips the check.
    uint16_t want = n.rfind("bo", 0) == 0 || n.rfind("u8", 0) == 0 ? 1 : n.rfind("u16", 0) == 0 ? 2 : n.rfind("u32", 0) == 0 ? 4 : 0;
    if (want) EXPECT_EQ(e->Size, want) << n;
  }
  EXPECT_STREQ(MibCatalogueEntry(0)->Description, " Station ID");
  EXPECT_STREQ(MibCatalogueEntry(40)->Description, "5OO kbits/s");
  int protected_count = 0;
  for (uint32_t i = 0; i < 97; i++) protected_count += MibCatalogueEntry(i)->Protected;
  EXPECT_EQ(protected_count, 6);
}

TEST(MibCatalogueTest, LookupByNameAndPrefix) {
  struct Case { const char* query; int32_t row; };
  // Where several names share a prefix the lowest row wins: u16C gives row 7 although row 44
  // matches it too. Matching respects case, a query longer than the name fails, and the empty text
  // finds nothing although it begins every name.
  const Case cases[] = {
      {"u16RTSthreshold", 25}, {"u16RTS", 25}, {"u8TxPower", 49}, {"sIEEEaddrGroup", 10},
      {"u16C", 7}, {"u16Current", 44}, {"s", 0}, {"", -1}, {"U16RTSthreshold", -1},
      {"u16RTSthresholdX", -1}, {"sHI_DesiredESSID", 62},
  };
  for (const Case& c : cases) EXPECT_EQ(row_of(MibFindByName(c.query)), c.row) << c.query;
}

TEST(MibCatalogueTest, LookupById) {
  struct Case { uint32_t id; int32_t row; };
  // The low 16 bits of 0x10026 are 38, the id of row 25, so a lookup that cut the id to 16 bits
  // would wrongly find it.
  const Case cases[] = {{38, 25}, {4097, 96}, {2, -1}, {0x10026, -1}, {0x40, 9}};
  for (const Case& c : cases) EXPECT_EQ(row_of(MibFindById(c.id)), c.row) << c.id;
}

TEST(MibHelpersTest, ParseNumber) {
  struct Case { const char* text; uint32_t value; };
  // Parsing stops at the first character that is no digit and keeps what it has. An x switches to
  // hex only after zeros: 00x5 is 5, but 10x5 stops at 10. Values wrap at 32 bits, so 4294967296
  // becomes 0.
  const Case cases[] = {
      {"123", 123}, {"00123", 123}, {"0x1F", 31}, {"0X1f", 31}, {"00x5", 5}, {"10x5", 10},
      {"12ab", 12}, {"0x1G", 1}, {"x12", 0}, {"0x", 0}, {"-5", 0}, {" 5", 0},
      {"4294967296", 0}, {"4294967295", 4294967295u}, {"0", 0}, {"0xFFFFFFFF", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(MibParseNumber(c.text), c.value) << c.text;
}

TEST(MibHelpersTest, FormatDecimal) {
  struct Case { uint32_t value; const char* text; };
  const Case cases[] = {{0, "0"}, {7, "7"}, {100, "100"}, {1000000000, "1000000000"},
                        {4294967295u, "4294967295"}, {1024, "1024"}, {10, "10"}};
  for (const Case& c : cases) {
    // Ten digits of the largest value and the NUL need exactly 11 bytes. The returned length
    // leaves out the NUL.
    char buf[11];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(MibFormatDecimal(buf, c.value), std::strlen(c.text)) << c.value;
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(MibHelpersTest, ParseAddressText) {
  struct Case { const char* text; uint8_t address[6]; };
  // Each pair of characters makes one byte and ends at its first bad digit: 0G gives 0x00 and A:
  // gives 0x0A.
  const Case cases[] = {
      {"0012AB345678", {0x00, 0x12, 0xAB, 0x34, 0x56, 0x78}},
      {"0G12ab3456A:", {0x00, 0x12, 0xAB, 0x34, 0x56, 0x0A}},
      {"0012AB", {0x00, 0x12, 0xAB, 0, 0, 0}},  // short: the missing pairs are 0
      {"1", {0x01, 0, 0, 0, 0, 0}},
      {"", {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The text is put at the very end of a buffer, so a read past its NUL would be caught.
    std::vector<char> buf(std::strlen(c.text) + 1);
    std::memcpy(buf.data(), c.text, buf.size());
    uint8_t out[6];
    // The fill is not 0, so a byte left unwritten for a short text would show.
    std::memset(out, 0xEE, 6);
    MibParseAddressText(out, buf.data());
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(c.address, c.address + 6)) << c.text;
  }
  EXPECT_EQ(MibParseHexDigits("ff", 0), 0u);
  EXPECT_EQ(MibParseHexDigits("fF9", 3), 0xFF9u);
}

TEST(MibHelpersTest, EncodeAndDecodeBySize) {
  MIB_RECORD r{};
  MibEncodeValue(MibFindByName("u16RTSthreshold"), &r, "0x0BB8");
  EXPECT_EQ(r.AttributeId, emu::mib::u16RTSthreshold);  // the driver's table and the card's agree
  EXPECT_EQ(r.Value[0], 0xB8);
  EXPECT_EQ(r.Value[1], 0x0B);
  MibEncodeValue(MibFindByName("sIEEEaddrDesiredBSSID"), &r, "0012AB345678");
  EXPECT_EQ(std::vector<uint8_t>(r.Value, r.Value + 6), (std::vector<uint8_t>{0x00, 0x12, 0xAB, 0x34, 0x56, 0x78}));
  // With the record filled first, the NUL after abc must come from the encoder.
  std::memset(&r, 0xEE, sizeof r);
  MibEncodeValue(MibFindByName("sHI_DesiredESSID"), &r, "abc");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.Value), 4), std::string("abc\0", 4));
  // A text longer than Value fills it and stops there.
  struct { MIB_RECORD r; uint8_t guard[8]; } g;
  // The guard lies right behind the record, so a write past Value would change it. The 40
  // characters are cut to 32, which leaves no room for a NUL.
  std::memset(&g, 0xEE, sizeof g);
  MibEncodeValue(MibFindByName("sHI_DesiredESSID"), &g.r, std::string(40, 'q').c_str());
  EXPECT_EQ(g.r.Value[31], 'q');
  EXPECT_EQ(g.guard[0], 0xEE);

  MIB_RECORD v{};
  v.Value[0] = 0xFF;
  v.Value[1] = 0x01;
  uint32_t out = 0;
  // The entry's size decides how many bytes count, not the 4 the caller offers: one byte gives
  // 255, two give 0x01FF, low byte first.
  MibDecodeValue(MibFindByName("u8CFPperiod"), &v, &out, 4);
  EXPECT_EQ(out, 255u);
  MibDecodeValue(MibFindByName("u16CWmin"), &v, &out, 4);
  EXPECT_EQ(out, 0x01FFu);
  uint8_t big[64];
  std::memset(big, 0xEE, sizeof big);
  MibDecodeValue(MibFindByName("sHI_ESSID"), &v, big, 64);  // more than Value holds: cut to 32
  EXPECT_EQ(big[0], 0xFF);
  EXPECT_EQ(big[32], 0xEE);
}

TEST(MibHelpersTest, UnicodeConversionsKeepRoomForTheNul) {
  uint16_t w[200];
  for (int i = 0; i < 200; i++) w[i] = '7';
  // The lengths count bytes, so 200 units make 400. The text has no NUL, and only Length ends it.
  NDIS_STRING s{400, 400, w};
  EXPECT_EQ(MibParseUnicodeNumber(&s), MibParseNumber(std::string(128, '7').c_str()));
  char buf[8];
  std::memset(buf, 'z', sizeof buf);
  NDIS_ANSI_STRING d{0, 8, buf};
  EXPECT_STREQ(MibUnicodeToAnsi(&s, &d), "7777777");
  EXPECT_EQ(d.MaximumLength, 8);
}

using MibByNameTest = AttachedTest;

TEST_F(MibByNameTest, SetAndGetThroughTheFirmware) {
  EXPECT_EQ(MibSetByName(a(), "u16RTSthreshold", "0x0BB8", 0), 1);
  uint32_t v = 0;
  EXPECT_EQ(MibGetByName(a(), "u16RTS", &v, 4), 1);
  EXPECT_EQ(v, 3000u);
  EXPECT_EQ(MibSetByName(a(), "sIEEEaddrDesiredBSSID", "0012AB345678", 0), 1);
  uint8_t addr[6];
  EXPECT_EQ(MibGetByName(a(), "sIEEEaddrDesiredBSSID", addr, 6), 1);
  EXPECT_EQ(addr[2], 0xAB);
  EXPECT_EQ(MibSetByName(a(), "sHI_DesiredESSID", "net", 0), 1);
  char ssid[32];
  EXPECT_EQ(MibGetByName(a(), "sHI_DesiredESSID", ssid, 32), 1);
  EXPECT_STREQ(ssid, "net");
  // The count of requests shows that the protected and the unknown name are turned down in the
  // driver, before the firmware is asked.
  uint64_t before = fw().requests_taken();
  EXPECT_EQ(MibSetByName(a(), "u8TxPowerA", "5", 0), 0);  // protected: no request
  EXPECT_EQ(MibSetByName(a(), "nosuch", "5", 0), 0);
  EXPECT_EQ(fw().requests_taken(), before);
  EXPECT_EQ(MibSetByName(a(), "u8TxPowerA", "5", 1), 1);  // forced
  EXPECT_EQ(MibSetByName(a(), "u32TxFragmentCount", "5", 0), 0);  // refused by the firmware
  uint32_t untouched = 0xABCD;
  // A refused get must leave the caller's buffer as it was.
  fw().faults().refuse_code = HI_REQ_MIB_GET;
  EXPECT_EQ(MibGetByName(a(), "u16RTSthreshold", &untouched, 4), 0);
  EXPECT_EQ(untouched, 0xABCDu);
}

TEST_F(MibByNameTest, EveryWritableAttributeRoundTrips) {
  for (uint32_t i = 0; i < MibCatalogueCount(); i++) {
    const MIB_ENTRY* e = MibCatalogueEntry(i);
    const emu::Mib::Attribute* fa = fw().mib().attribute(e->AttributeId);
    ASSERT_NE(fa, nullptr) << e->Name;
    EXPECT_EQ(fa->size, e->Size) << e->Name;
    // Sizes are compared above this line, so the skipped rows still have theirs checked.
    if (fa->read_only || e->Protected || e->AttributeId == 0x0201) continue;
    const char* text = e->Size == 6 ? "0A0B0C0D0E0F" : e->Size > 6 ? "xyz" : "1";
    EXPECT_EQ(MibSetByName(a(), e->Name, text, 0), 1) << e->Name;
    uint8_t out[32] = {};
    EXPECT_EQ(MibGetByName(a(), e->Name, out, 32), 1) << e->Name;
    if (e->Size <= 4) EXPECT_EQ(out[0], 1) << e->Name;
    if (e->Size == 6) EXPECT_EQ(out[5], 0x0F) << e->Name;
    if (e->Size > 6) EXPECT_STREQ(reinterpret_cast<char*>(out), "xyz") << e->Name;
  }
}

}  // namespace
