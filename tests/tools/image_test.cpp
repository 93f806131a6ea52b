// The driver's shipped PE32 image in the host: the loader's checks on damaged files, and (in the
// 32-bit build) the image bringing stations up and carrying traffic exactly as the linked driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "loader/image.h"
#include "scenario.h"

namespace {

std::vector<uint8_t> ReadImage() {
  std::ifstream in(WAVHOP_IMAGE_FILE, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t U32(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v;
  std::memcpy(&v, &f[at], 4);
  return v;
}
void PutU32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = ReadImage();
    if (file.empty()) GTEST_SKIP() << "no driver image at " << WAVHOP_IMAGE_FILE << " (target/build-image makes it)";
    pe = U32(file, 0x3C);
    sections = pe + 24 + (file[pe + 20] | file[pe + 21] << 8);
  }
  // The file offset of a section header by name.
  size_t section(const char* name) {
    uint16_t count = static_cast<uint16_t>(file[pe + 6] | file[pe + 7] << 8);
    for (uint16_t i = 0; i < count; i++) {
      if (std::strncmp(reinterpret_cast<const char*>(&file[sections + 40u * i]), name, 8) == 0) return sections + 40u * i;
    }
    ADD_FAILURE() << "no section " << name;
    return sections;
  }
  std::vector<uint8_t> file;
  size_t pe = 0, sections = 0;
};

// Each damage is refused with a reason that names it, before any code of the image runs.
TEST_F(ImageTest, DamagedImagesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"truncated inside the headers", [](std::vector<uint8_t>& f) { f.resize(0x100); }, "outside the file"},
      {"truncated inside a section", [](std::vector<uint8_t>& f) { f.resize(f.size() / 2); }, "outside the file"},
      {"not MZ", [](std::vector<uint8_t>& f) { f[0] = 'X'; }, "no MZ header"},
      {"another machine", [this](std::vector<uint8_t>& f) { f[pe + 4] = 0x64; f[pe + 5] = 0x86; }, "is not i386"},
      {"a section outside the file",
       [this](std::vector<uint8_t>& f) { PutU32(f, section(".data") + 20, static_cast<uint32_t>(f.size())); },
       "section .data lies outside the file"},
      {"the entry point in .data",
       [this](std::vector<uint8_t>& f) { PutU32(f, pe + 24 + 16, U32(f, section(".data") + 12)); },
       "is not in the code of an executable section"},
      {"the entry point in the headers", [this](std::vector<uint8_t>& f) { PutU32(f, pe + 24 + 16, 0x10); },
       "is not in the code of an executable section"},
      {"ImageBase 0", [this](std::vector<uint8_t>& f) { PutU32(f, pe + 24 + 28, 0); }, "ImageBase 0x0 is not"},
      {"ImageBase unaligned", [this](std::vector<uint8_t>& f) { PutU32(f, pe + 24 + 28, 0x10001); }, "ImageBase 0x10001"},
      {"ImageBase at the top", [this](std::vector<uint8_t>& f) { PutU32(f, pe + 24 + 28, 0xFFFF0000); },
       "with room for the image below 4 GB"},
      {"a section at 0", [this](std::vector<uint8_t>& f) { PutU32(f, section(".data") + 12, 0); }, "lies in the headers"},
      {"sections overlapping",
       [this](std::vector<uint8_t>& f) { PutU32(f, section(".data") + 12, U32(f, section(".text") + 12) + 0x100); },
       "sections .text and .data overlap"},
      {".text not executable",
       [this](std::vector<uint8_t>& f) { PutU32(f, section(".text") + 36, U32(f, section(".text") + 36) & ~0x20000000u); },
       "is not in the code of an executable section"},
      {".text without bytes", [this](std::vector<uint8_t>& f) { PutU32(f, section(".text") + 16, 0); },
       "executable section .text has no bytes in the file"},
      {"an import directory of size 0", [this](std::vector<uint8_t>& f) { PutU32(f, pe + 24 + 96 + 8 + 4, 0); },
       "the image imports nothing"},
      {"an import address table at 0",
       [this](std::vector<uint8_t>& f) { PutU32(f, U32(f, section(".idata") + 20) + 16, 0); }, "in the headers"},
      {"a relocation page of 0xFFFFFFFF",
       [this](std::vector<uint8_t>& f) { PutU32(f, U32(f, section(".reloc") + 20), 0xFFFFFFFF); },
       "outside the image's sections"},
      {"a section name of raw bytes",
       [this](std::vector<uint8_t>& f) {
         std::memcpy(&f[section(".data")], "\x01\xFF\n\x1B", 4);
         PutU32(f, section(".data") + 8 + 4 /* its address */, 0);
       },
       "section \\x01\\xFF\\x0A\\x1Ba lies in the headers"},
      {"an import the host lacks",
       [](std::vector<uint8_t>& f) {
         const char name[] = "NdisSetTimer";
         auto at = std::search(f.begin(), f.end(), name, name + sizeof name);  // with its NUL
         ASSERT_NE(at, f.end());
         *(at + sizeof name - 2) = 'x';
       },
       "NDIS.SYS!NdisSetTimex, which the host does not provide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = file;
    c.damage(f);
    host::LoadedImage image;
    std::string error;
    EXPECT_FALSE(host::LoadDriverImageBytes(f, &image, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_LT(error.size(), 300u) << "a refusal is one bounded line";
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(image.base, nullptr);
    // The checks alone, as the 64-bit build and the fuzzer make them, say the same.
    std::string checked;
    EXPECT_FALSE(host::CheckDriverImageBytes(f, &checked));
    EXPECT_EQ(checked, error);
  }
}

// Thousands of import descriptors sharing one table are refused at their bound, not bound one by
// one for ever.
TEST_F(ImageTest, AnImportFloodIsRefusedAtItsBound) {
  std::vector<uint8_t> f = file;
  const uint32_t idata_raw = U32(f, section(".idata") + 20);
  const uint32_t rdata_raw = U32(f, section(".rdata") + 20), rdata_rva = U32(f, section(".rdata") + 12);
  const uint32_t copies = 6000;
  ASSERT_LT((copies + 1) * 20, U32(f, section(".rdata") + 16));
  // The first descriptor 6,000 times over in .rdata, closed by an empty one; the directory there.
  for (uint32_t d = 0; d < copies; d++) std::copy_n(f.begin() + idata_raw, 20, f.begin() + rdata_raw + 20 * d);
  std::fill_n(f.begin() + rdata_raw + 20 * copies, 20, 0);
  PutU32(f, pe + 24 + 96 + 8, rdata_rva);
  PutU32(f, pe + 24 + 96 + 8 + 4, (copies + 1) * 20);
  std::string error;
  EXPECT_FALSE(host::CheckDriverImageBytes(f, &error));
  EXPECT_TRUE(error.find("more than 64 modules") != std::string::npos || error.find("more than 1024 imports") != std::string::npos)
      << error;
}

// The whole image loads where it lands: every HIGHLOW fixup applied, every import bound to the
// host's own service of that name. The 64-bit build checks all of it and then refuses to run it.
TEST_F(ImageTest, TheImageIsRelocatedAndBoundOrRefusedByWidth) {
  host::LoadedImage image;
  std::string error;
  bool loaded = host::LoadDriverImageBytes(file, &image, &error);
  if (!host::ImagesRunHere()) {
    EXPECT_FALSE(loaded);
    EXPECT_NE(error.find("64-bit"), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(loaded) << error;
  EXPECT_GT(image.relocations, 100u);
  EXPECT_EQ(image.imports.size(), 49u);
  EXPECT_NE(reinterpret_cast<uintptr_t>(image.base), image.preferred_base);  // relocated, not by luck
  host::UnloadDriverImage(&image);
}

// Two stations brought up by the image and passing the demo's traffic: the same bring-up, the same
// frames, the same counters as the linked driver, to the port access and the nanosecond.
TEST_F(ImageTest, TheImageRunsTheDemoAsTheLinkedDriverDoes) {
  if (!host::ImagesRunHere()) GTEST_SKIP() << "the 64-bit build does not run 32-bit images";
  host::LoadedImage image;
  std::string error;
  ASSERT_TRUE(host::LoadDriverImageBytes(file, &image, &error)) << error;
  auto run = [&](bool from_image) {
    ScenarioOptions o;
    o.frames = 30;
    o.loss = 0.05;
    if (from_image) {
      o.driver_entry = image.entry;
      for (const auto& s : image.sections) {
        if (s.writable) o.driver_data.push_back({image.base + s.rva, s.size});
      }
    }
    Scenario sc(o);
    EXPECT_TRUE(sc.bring_up());
    sc.run_traffic();
    ScenarioResult r = sc.result();
    sc.halt_all();
    EXPECT_EQ(sc.host().verifier().violations().size(), 0u);
    return r;
  };
  ScenarioResult linked = run(false);
  ScenarioResult loaded = run(true);
  ASSERT_EQ(linked.stations.size(), loaded.stations.size());
  for (size_t i = 0; i < linked.stations.size(); i++) {
    SCOPED_TRACE(linked.stations[i].name);
    EXPECT_EQ(loaded.stations[i].bring_up.total_ms, linked.stations[i].bring_up.total_ms);
    EXPECT_EQ(loaded.stations[i].bring_up.total_accesses, linked.stations[i].bring_up.total_accesses);
    EXPECT_EQ(loaded.stations[i].oid, linked.stations[i].oid);
    EXPECT_EQ(loaded.stations[i].mib, linked.stations[i].mib);
    EXPECT_EQ(loaded.stations[i].card_debug, linked.stations[i].card_debug);
  }
  EXPECT_EQ(loaded.ledger.delivered, linked.ledger.delivered);
  EXPECT_EQ(loaded.ledger.lost, 0u);
  EXPECT_EQ(loaded.traffic_ms, linked.traffic_ms);
}

}  // namespace

