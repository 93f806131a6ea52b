// The committed firmware images: reproducible by the generator, and of the structure the driver
// is built for.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hex_image.h"
#include "imagegen.h"

namespace {

// Opens in binary mode so that line endings reach the comparison byte for byte. A file that cannot
// be opened yields an empty string, so a missing image shows up as a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ImagesTest, GeneratorReproducesTheCommittedFiles) {
  EXPECT_EQ(imagegen::loader_image(), read_file(WAVHOP_IMAGES_DIR "/loader.hex"));
  EXPECT_EQ(imagegen::main_image(), read_file(WAVHOP_IMAGES_DIR "/main.hex"));
}

TEST(ImagesTest, BuiltInImagesAreTheCommittedFiles) {
  EXPECT_EQ(emu::builtin_loader_text(), read_file(WAVHOP_IMAGES_DIR "/loader.hex"));
  EXPECT_EQ(emu::builtin_main_text(), read_file(WAVHOP_IMAGES_DIR "/main.hex"));
}

// Contiguous runs of data, as (first, last) byte addresses.
std::vector<std::pair<uint32_t, uint32_t>> runs(const emu::HexImage& img) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& r : img.records) {
    // Inclusive end: a 16-byte record at 0x1000 ends at 0x100F, so one at 0x1010 extends the run.
    // This needs a record of at least one byte.
    uint32_t last = r.address + static_cast<uint32_t>(r.bytes.size()) - 1;
    if (!out.empty() && out.back().second + 1 == r.address) out.back().second = last;
    else out.emplace_back(r.address, last);
  }
  return out;
}

TEST(ImagesTest, StructureAsTheDriverExpects) {
  const emu::HexImage& loader = emu::builtin_loader();
  const emu::HexImage& main = emu::builtin_main();
  EXPECT_EQ(emu::builtin_loader_text().size(), 3719u);
  EXPECT_EQ(emu::builtin_main_text().size(), 308534u);
  EXPECT_EQ(loader.records.size(), 87u);
  EXPECT_EQ(main.records.size(), 7173u);
  // The four runs listed below add up to this: 0x511 + 2 + 4 + 0x21 is 1297 + 2 + 4 + 33 = 1336
  // bytes.
  EXPECT_EQ(loader.data_bytes(), 1336u);
  EXPECT_EQ(main.data_bytes(), 114388u);
  EXPECT_EQ(runs(loader), (std::vector<std::pair<uint32_t, uint32_t>>{
                              {0x01000, 0x01510}, {0x01512, 0x01513}, {0x01520, 0x01523}, {0x0FF00, 0x0FF20}}));
  auto main_runs = runs(main);
  EXPECT_EQ(main_runs.size(), 13u);
  EXPECT_EQ(main_runs.front().first, 0x00400u);
  EXPECT_EQ(main_runs.back().second, 0x3B881u);
  // Segment times 16 plus offset gives the entry: 0x0FF0:0000 is 0xFF00, the start of the loader's
  // last run, and 0x0040:0000 is 0x400, where the main image begins.
  EXPECT_EQ(loader.start_cs, 0x0FF0);
  EXPECT_EQ(loader.start_ip, 0x0000);
  EXPECT_EQ(main.start_cs, 0x0040);
  EXPECT_EQ(main.start_ip, 0x0000);
  for (const emu::HexImage* img : {&loader, &main}) {
    uint32_t prev_end = 0;
    for (const auto& r : img->records) {
      EXPECT_LE(r.bytes.size(), 16u);
      EXPECT_GE(r.address, prev_end);  // ascending, no overlap
      prev_end = r.address + static_cast<uint32_t>(r.bytes.size());
    }
  }
  // Recognisable headers at the entries.
  auto text_at = [](const emu::HexImage& img, size_t rec) {
    return std::string(img.records[rec].bytes.begin(), img.records[rec].bytes.end());
  };
  EXPECT_NE((text_at(main, 0) + text_at(main, 1)).find("WAVHOP FHSS MAC FIRMWARE 3.00"), std::string::npos);
  // At up to 16 bytes a record the first three runs take 82 + 1 + 1 records, so index 84 opens the
  // run at 0xFF00.
  EXPECT_NE((text_at(loader, 84) + text_at(loader, 85)).find("LOADER ENTRY"), std::string::npos);
}

}  // namespace
