// The Intel HEX reader: result codes, walks over the built-in images, and an objcopy image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "core/adapter.h"
#include "firmware/boot.h"
#include "firmware/hex.h"
#include "image_report.h"

namespace {

class HexTest : public ::testing::Test {
 protected:
  HexTest() { std::memset(&rec, 0, sizeof rec); }
  // Parses one record text as HexNextRecord would have cut it.
  int32_t parse(const std::string& text) {
    std::string t = text + "\xFF";
    HexStartWalk(&rec, reinterpret_cast<const uint8_t*>(t.c_str()));
    if (t[0] != ':') {  // a text not starting with ':' is handed to the parser as it stands
      std::strncpy(rec.HexRecordText, text.c_str(), sizeof rec.HexRecordText - 1);
      rec.HexRecordTooLong = 0;
      return HexParseRecord(&rec);
    }
    if (!HexNextRecord(&rec)) return -100;
    return HexParseRecord(&rec);
  }
  ADAPTER_RECORD rec;
};

TEST_F(HexTest, ResultCodes) {
  struct Case { const char* text; int32_t code; };
  const Case cases[] = {
      {":00000001FF", HEX_OK},
      {":00000001FE", HEX_ERROR_CHECKSUM},
      {":10010000214601360121470136007EFE09D2190140", HEX_OK},
      {":10010000214601360121470136007efe09d2190140", HEX_ERROR_CHARACTER},
      {":020000020100", HEX_ERROR_SHORT},          // segment record without its checksum
      {":1001000021460136", HEX_ERROR_SHORT},      // cut off in its data
      {"", HEX_ERROR_SHORT},
      {"X00000001FF", HEX_ERROR_NO_COLON},
      {" \r\n:00000001FF", HEX_OK},
      {":00000001FF1", HEX_ERROR_CHARACTER},       // a digit after the checksum
      {":00000001FF\r\n", HEX_OK},
      {":0000G001FF", HEX_ERROR_CHARACTER},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.code) << c.text;
}

TEST_F(HexTest, EndRecordFieldsAndBlanksAnywhere) {
  ASSERT_EQ(parse(":00000001FF"), HEX_OK);
  EXPECT_EQ(rec.HexRecordType, 1);
  EXPECT_EQ(rec.HexRecordAddress, 0);
  EXPECT_EQ(rec.HexDataCount, 0);
  // CR, LF and spaces between any two characters, also inside a byte, change nothing.
  ASSERT_EQ(parse(":1\r0 0\n10000214 6 01360121470136007EFE09D21901 4 0"), HEX_OK);
  EXPECT_EQ(rec.HexDataCount, 16);
  EXPECT_EQ(rec.HexRecordAddress, 0x0100);
  EXPECT_EQ(rec.HexData[0], 0x21);
  EXPECT_EQ(rec.HexData[15], 0x01);
}

TEST_F(HexTest, OverlongRecordIsRejectedNotCut) {
  // 60 data bytes: 131 characters, more than the 127 HexRecordText holds.
  std::string r = ":3C000000";
  uint8_t sum = 0x3C;
  for (int i = 0; i < 60; i++) { r += "00"; }
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02X", static_cast<uint8_t>(0x100 - sum) & 0xFF);
  r += cs;
  std::string text = r + ":00000001FF\xFF";
  HexStartWalk(&rec, reinterpret_cast<const uint8_t*>(text.c_str()));
  ASSERT_NE(HexNextRecord(&rec), nullptr);
  EXPECT_EQ(std::strlen(rec.HexRecordText), 127u);
  EXPECT_EQ(HexParseRecord(&rec), HEX_ERROR_TOO_LONG);
  // The walk goes on at the next record, not in the middle of the long one.
  ASSERT_NE(HexNextRecord(&rec), nullptr);
  EXPECT_STREQ(rec.HexRecordText, ":00000001FF");
  EXPECT_EQ(HexParseRecord(&rec), HEX_OK);
}

TEST_F(HexTest, WalkReturnsEachRecordOnceThenNullForever) {
  std::string text = ":020000020100FB:00000001FF\xFF";
  HexStartWalk(&rec, reinterpret_cast<const uint8_t*>(text.c_str()));
  ASSERT_NE(HexNextRecord(&rec), nullptr);
  EXPECT_STREQ(rec.HexRecordText, ":020000020100FB");
  ASSERT_NE(HexNextRecord(&rec), nullptr);
  EXPECT_STREQ(rec.HexRecordText, ":00000001FF");
  EXPECT_EQ(HexNextRecord(&rec), nullptr);
  EXPECT_EQ(HexNextRecord(&rec), nullptr);
}

TEST_F(HexTest, BuiltInImagesHaveTheirExactStructure) {
  ImageSummary l = SummarizeImage(FwLoaderImageText);
  EXPECT_EQ(l.error, HEX_OK);
  EXPECT_EQ(l.text_length, 3719u);
  EXPECT_EQ(l.records, 93u);
  EXPECT_EQ(l.types, (std::map<int32_t, uint32_t>{{0, 87}, {1, 1}, {2, 4}, {3, 1}}));
  EXPECT_EQ(l.data_bytes, 1336u);
  EXPECT_EQ(l.segments, (std::vector<uint16_t>{0x0100, 0x0151, 0x0152, 0x0FF0}));
  EXPECT_EQ(l.runs, (std::vector<std::pair<uint32_t, uint32_t>>{
                        {0x01000, 0x01510}, {0x01512, 0x01513}, {0x01520, 0x01523}, {0x0FF00, 0x0FF20}}));
  EXPECT_EQ(l.start_cs, 0x0FF0);
  EXPECT_EQ(l.start_ip, 0x0000);

  ImageSummary m = SummarizeImage(FwMainImageText);
  EXPECT_EQ(m.error, HEX_OK);
  EXPECT_EQ(m.text_length, 308534u);
  EXPECT_EQ(m.records, 7230u);
  EXPECT_EQ(m.types, (std::map<int32_t, uint32_t>{{0, 7173}, {1, 1}, {2, 55}, {3, 1}}));
  EXPECT_EQ(m.data_bytes, 114388u);
  EXPECT_EQ(m.segments.size(), 55u);
  EXPECT_EQ(m.segments.front(), 0x0040);
  EXPECT_EQ(m.segments.back(), 0x3B00);
  EXPECT_EQ(m.runs.size(), 13u);
  EXPECT_EQ(m.runs.front().first, 0x00400u);
  EXPECT_EQ(m.runs.back().second, 0x3B881u);
  EXPECT_EQ(m.start_cs, 0x0040);
  EXPECT_EQ(m.start_ip, 0x0000);
  // The terminators the build adds: 0xFF, then a NUL the reader never reaches.
  EXPECT_EQ(FwMainImageText[308534], 0xFF);
  EXPECT_EQ(FwMainImageText[308535], 0x00);
}

TEST_F(HexTest, ObjcopyImageDecodesToTheBinary) {
  std::mt19937 rng(2024);
  std::vector<uint8_t> bin(20000);
  for (auto& b : bin) b = static_cast<uint8_t>(rng());
  std::string dir = ::testing::TempDir();
  std::string bin_path = dir + "/wavhop_objcopy.bin", hex_path = dir + "/wavhop_objcopy.hex";
  std::ofstream(bin_path, std::ios::binary).write(reinterpret_cast<const char*>(bin.data()),
                                                  static_cast<std::streamsize>(bin.size()));
  std::string cmd = "objcopy -I binary -O ihex " + bin_path + " " + hex_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::stringstream ss;
  ss << std::ifstream(hex_path, std::ios::binary).rdbuf();
  std::string text = ss.str() + "\xFF";  // lines with their line ends, as objcopy wrote them
  std::vector<uint8_t> decoded(bin.size(), 0);
  HexStartWalk(&rec, reinterpret_cast<const uint8_t*>(text.c_str()));
  int end_records = 0;
  while (HexNextRecord(&rec)) {
    ASSERT_EQ(HexParseRecord(&rec), HEX_OK) << rec.HexRecordText;
    if (rec.HexRecordType == HEX_TYPE_END) end_records++;
    if (rec.HexRecordType != HEX_TYPE_DATA) continue;
    for (int32_t i = 0; i < rec.HexDataCount; i++) decoded.at(static_cast<size_t>(rec.HexRecordAddress + i)) = rec.HexData[i];
  }
  EXPECT_EQ(end_records, 1);
  EXPECT_EQ(decoded, bin);
}

}  // namespace
