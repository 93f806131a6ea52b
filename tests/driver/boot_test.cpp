// Boot and download against the emulated card: success, every failure code, every bounded wait.
#include <gtest/gtest.h>

#include <deque>

#include "firmware/boot.h"
#include "driver_fixture.h"
#include "firmware/hex.h"
#include "imagegen.h"
#include "card/window.h"

namespace {

// The emulated host's clock counts nanoseconds, so 200 * kMs advances it by 200'000'000.
constexpr uint64_t kMs = 1'000'000;

class FwBootTest : public CardTest {
 protected:
  // FwLoaderImage and FwMainImage are globals that outlive the test, while the strings in texts
  // die with the fixture. Without this reset the next test would boot from freed memory.
  void TearDown() override {
    FwLoaderImage = FwLoaderImageText;
    FwMainImage = FwMainImageText;
    CardTest::TearDown();
  }
  // An image text with its terminators, kept alive for the test.
  const uint8_t* image(const std::string& text) {
    // The reader stops at the 0xFF, so a variant without its end record still has a place where
    // the walk ends.
    texts.push_back(text + "\xFF" + std::string(1, '\0'));
    return reinterpret_cast<const uint8_t*>(texts.back().c_str());
  }
  std::string main_text() {
    // 308534 is the length without the 0xFF and NUL behind it, so the string ends exactly with the
    // end record. The variants that cut or change the last characters rely on that.
    return std::string(reinterpret_cast<const char*>(FwMainImageText), 308534);
  }
  // Adding at the back of a deque leaves the existing strings where they are, so pointers handed
  // out earlier stay valid. A vector could move them when it grows.
  std::deque<std::string> texts;
};

TEST_F(FwBootTest, BootsTheCardAndTheFirmwarePublishesItsControlBlock) {
  uint64_t t0 = host.clock().now_ns();
  ASSERT_EQ(FwBootCard(a()), 0);
  EXPECT_EQ(a()->FwLastError, FW_OK);
  EXPECT_EQ(a()->CardMemorySize, 0x40000u);
  EXPECT_EQ(a()->CardUpperMemorySize, 0u);
  EXPECT_EQ(a()->CardMemoryMax, 0u);
  EXPECT_EQ(a()->MailboxByteAddress, 0x3F800u);
  EXPECT_EQ(a()->MailboxWord, 0xFC00);
  EXPECT_EQ(a()->LoaderWorkAddress, 0x40000u - 8192);
  EXPECT_EQ(card->loader_work_address(), 0x40000u - 8192);
  EXPECT_EQ(a()->FwStartLinear, 0x00400u);
  // Two commands for each of the 7173 data records, plus one that goes out only when the walk has
  // ended without an error and a start record was seen; MainImageVariants shows the count without
  // it.
  EXPECT_EQ(card->mailbox_commands(), 2u * 7173 + 1);
  host.advance(1 * kMs);
  EXPECT_EQ(card->state(), emu::CpuState::FirmwareStarting);
  // The mailbox's bank stays selected.
  EXPECT_EQ(card->control() & CTRL_BANK, CTRL_BANK);
  host.advance(200 * kMs);
  EXPECT_TRUE(card->control_block_published());
  EXPECT_GT(host.clock().now_ns() - t0, 20 * kMs);
}

TEST_F(FwBootTest, StartVectorAtTheTopOfEveryBlock) {
  ASSERT_EQ(FwLoadLoaderImage(a()), FW_OK);
  // A silent loader ends the boot at the handshake, before any record of the main image is sent,
  // so the vectors can be read as the loader's load left them.
  card->faults().loader_silent = true;
  FwBootCard(a());
  EXPECT_EQ(a()->FwLastError, FW_ERROR_NO_HANDSHAKE);
  // Byte addresses of the last 16 bytes of each 64 KB block; word() takes word indexes, hence the
  // halving. Low byte first, the words read EA 00 00 F0 0F 00, an x86 far jump to 0FF0:0000, which
  // is the loader image's start address.
  for (uint32_t block : {0x0FFF0u, 0x1FFF0u, 0x2FFF0u, 0x3FFF0u}) {
    EXPECT_EQ(card->word(block / 2), 0x00EA) << block;
    EXPECT_EQ(card->word(block / 2 + 1), 0xF000) << block;
    EXPECT_EQ(card->word(block / 2 + 2), 0x000F) << block;
    for (uint32_t k = 3; k < 8; k++) EXPECT_EQ(card->word(block / 2 + k), 0) << block;
  }
}

TEST_F(FwBootTest, UpperMemorySizeEntersTheWorkAddress) {
  emu::CardSettings s;
  s.upper_memory_size = 0x80000;
  make_card(s);
  // The work address is set before the wait for the mailbox, so the boot may fail there and still
  // leave it to check: 0x40000 + 0x80000 - 8192 = 0xBE000.
  card->faults().mailbox_never_ready = true;
  FwBootCard(a());
  EXPECT_EQ(a()->CardMemoryMax, 0x80000u);
  EXPECT_EQ(a()->LoaderWorkAddress, 0x40000u + 0x80000u - 8192);
}

TEST_F(FwBootTest, EachBoundedWaitFailsWithItsOwnCode) {
  struct Case { const char* name; emu::CardFaults faults; int32_t code; };
  std::vector<Case> cases(3);
  cases[0] = {"loader silent", {}, FW_ERROR_NO_HANDSHAKE};
  cases[0].faults.loader_silent = true;
  cases[1] = {"no mailbox", {}, FW_ERROR_NO_MAILBOX};
  cases[1].faults.mailbox_never_ready = true;
  cases[2] = {"no answer", {}, FW_ERROR_NO_ANSWER};
  // A full download takes over 14000 commands, so silence after 100 falls in the middle of it.
  cases[2].faults.mailbox_silent_after = 100;
  for (const Case& c : cases) {
    make_card({}, c.faults);
    EXPECT_EQ(FwBootCard(a()), 1) << c.name;
    EXPECT_EQ(a()->FwLastError, c.code) << c.name;
  }
}

TEST_F(FwBootTest, LateAnswersWithinTheBoundStillBoot) {
  emu::CardFaults f;
  f.mailbox_late_ns = 20'000;  // twice the normal answer time
  make_card({}, f);
  EXPECT_EQ(FwBootCard(a()), 0);
}

TEST_F(FwBootTest, ReadBackMismatchStopsBeforeTheNextRecord) {
  emu::CardFaults f;
  // The index counts from 0, so 10 means the 11th record.
  f.corrupt_readback_at = 10;
  make_card({}, f);
  EXPECT_EQ(FwBootCard(a()), 1);
  EXPECT_EQ(a()->FwLastError, FW_ERROR_READBACK);
  EXPECT_EQ(card->mailbox_commands(), 2u * 11);  // the 11th record was the last one sent
}

TEST_F(FwBootTest, MainImageVariants) {
  std::string m = main_text();
  std::string no_end = m.substr(0, m.size() - 11);                   // without ":00000001FF"
  size_t start = m.find(":04000003");
  // A start record is 19 characters: the colon, 8 for count, address and type, 8 for CS and IP, 2
  // for the checksum.
  std::string no_start = m.substr(0, start) + m.substr(start + 19);  // without the start record
  std::string short_segment = m;
  // The checksum is right (01 + 02 + 01 + FC = 0x100), so the record fails for its length and not
  // for its sum.
  short_segment.replace(0, 15, ":0100000201FC");                     // first segment record, 1 byte
  std::string bad_checksum = m;
  bad_checksum[bad_checksum.size() - 1] = 'E';                       // ":00000001FE"
  struct Case { const char* name; std::string text; int32_t code; uint64_t commands; };
  // Records are sent as they are read: an error in the last record comes after all 7173 data
  // records are on the card, one in the first segment record before any.
  const Case cases[] = {
      {"no end record", no_end, FW_ERROR_NO_END, 2u * 7173},
      {"no start record", no_start, FW_OK, 2u * 7173},
      {"short segment", short_segment, FW_ERROR_SHORT_ADDRESS, 0},
      {"bad checksum", bad_checksum, HEX_ERROR_CHECKSUM, 2u * 7173},
      {"empty", "", FW_ERROR_NO_END, 0},
  };
  for (const Case& c : cases) {
    make_card();
    FwMainImage = image(c.text);
    EXPECT_EQ(FwBootCard(a()), c.code == FW_OK ? 0 : 1) << c.name;
    EXPECT_EQ(a()->FwLastError, c.code) << c.name;
    EXPECT_EQ(card->mailbox_commands(), c.commands) << c.name;
  }
}

TEST_F(FwBootTest, LoaderImageVariants) {
  std::string l = imagegen::loader_image();
  std::string no_end = l.substr(0, l.size() - 11);
  std::string short_segment = l;
  short_segment.replace(0, 15, ":0100000201FC");
  struct Case { const char* name; std::string text; int32_t code; };
  const Case cases[] = {
      {"no end record is still accepted", no_end, FW_OK},
      {"short segment", short_segment, FW_ERROR_SHORT_ADDRESS},
      {"lower-case digits", ":00000001ff", HEX_ERROR_CHARACTER},
  };
  for (const Case& c : cases) {
    make_card();
    FwLoaderImage = image(c.text);
    EXPECT_EQ(FwLoadLoaderImage(a()), c.code) << c.name;
  }
  // A loader that fails leaves the processor held.
  make_card();
  FwLoaderImage = image(short_segment);
  EXPECT_EQ(FwBootCard(a()), 1);
  EXPECT_EQ(card->state(), emu::CpuState::Held);
}

TEST_F(FwBootTest, SecondBootAfterTheFirstLeftBankOneSelected) {
  // The first boot leaves CTRL_BANK set, so the second starts from a different control state than
  // a fresh card's.
  ASSERT_EQ(FwBootCard(a()), 0);
  host.advance(200 * kMs);
  ASSERT_EQ(FwBootCard(a()), 0);
  host.advance(200 * kMs);
  EXPECT_TRUE(card->control_block_published());
}

}  // namespace
