// Booting the emulated card by hand through its ports, and each boot fault.
#include <gtest/gtest.h>

#include "card.h"
#include "host_fixture.h"

namespace {

// The tests bring the emulated card up through its three ports, one stage at a time: start_loader,
// enter_mailbox, download_main, then jump. The order matters, since each stage relies on the bank
// and the handshake words the one before left behind. Polling moves the virtual clock, so a limit
// on reads is also a time limit. The fault tests run the same stages with a CardFaults setting or
// a damaged step and check where the boot stops or what comes back.
constexpr uint32_t kBase = 0x120;
constexpr uint32_t CTRL = kBase, ADDR = kBase + 2, DATA = kBase + 4;
constexpr uint64_t kMs = 1'000'000;

class BootTest : public HostTest {
 protected:
  void make(emu::CardFaults faults = {}, emu::CardSettings s = {}) {
    // Without this the old card would still exist while the new one is constructed on the same
    // bus.
    card.reset();
    card = std::make_unique<emu::Card>(host.clock(), host.bus(), s, faults);
    ASSERT_TRUE(card->insert(kBase));
  }
  uint16_t in(uint32_t port) { return host.bus().read(port, 16, host::Via::Hal); }
  void out(uint32_t port, uint16_t v) { host.bus().write(port, 16, v, host::Via::Hal); }
  // The other control bits are written back as read; any nonzero b selects bank 1.
  void bank(uint32_t b) { out(CTRL, static_cast<uint16_t>((in(CTRL) & ~emu::CARD_BANK) | (b ? emu::CARD_BANK : 0))); }
  uint16_t read_word(uint16_t w) { out(ADDR, w); return in(DATA); }
  void write_word(uint16_t w, uint16_t v) { out(ADDR, w); out(DATA, v); }
  // Takes a byte address but sends only the low 16 bits of the word address, so the right bank
  // must already be selected. Byte 0x3F810 is word 0x1FC08, sent as 0xFC08 with bank 1.
  void write_byte(uint32_t b, uint8_t v) {
    uint16_t w = read_word(static_cast<uint16_t>(b / 2));
    w = b & 1 ? static_cast<uint16_t>((w & 0xFF) | v << 8) : static_cast<uint16_t>((w & 0xFF00) | v);
    write_word(static_cast<uint16_t>(b / 2), w);
  }
  // Polls a word of the selected bank for a value, up to a limit of reads (1 us each).
  bool wait_word(uint16_t w, uint16_t value, uint64_t max_reads) {
    for (uint64_t i = 0; i < max_reads; i++) if (read_word(w) == value) return true;
    return false;
  }

  // Loader into bank 0, vectors at the top of every 64 KB block, release, handshake.
  bool start_loader() {
    // Holds the processor and selects bank 0 while the loader is written.
    out(CTRL, 0);
    const emu::HexImage& loader = emu::builtin_loader();
    for (const auto& r : loader.records)
      for (size_t i = 0; i < r.bytes.size(); i++) write_byte(r.address + static_cast<uint32_t>(i), r.bytes[i]);
    // Cleared before the release, so that a 1 read here later comes from the loader and not from
    // old memory.
    write_word(0x4000, 0);
    // An x86 far jump, low byte first: 0xEA, the offset, the segment. With ip 0x1234 and cs 0x5678
    // the words are 0x34EA, 0x7812 and 0x0056.
    const uint16_t vec[8] = {static_cast<uint16_t>(0xEA | (loader.start_ip & 0xFF) << 8),
                             static_cast<uint16_t>(loader.start_ip >> 8 | (loader.start_cs & 0xFF) << 8),
                             static_cast<uint16_t>(loader.start_cs >> 8), 0, 0, 0, 0, 0};
    // Bank 0 comes last because the handshake word at 0x4000 is polled there.
    for (uint32_t b : {1u, 0u}) {
      bank(b);
      for (uint16_t k = 0; k < 8; k++) { write_word(0xFFF8 + k, vec[k]); write_word(0x7FF8 + k, vec[k]); }
    }
    out(CTRL, in(CTRL) | emu::CARD_CPU_RUN);
    return wait_word(0x4000, 1, 100 * 1000);
  }
  bool enter_mailbox(uint32_t work_address) {
    write_word(0x4006, static_cast<uint16_t>(work_address));
    write_word(0x4007, static_cast<uint16_t>(work_address >> 16));
    // The work address must be complete before this word tells the loader to go on. The mailbox
    // answers in bank 1, which stays selected for the commands that follow.
    write_word(0x4000, 2);
    bank(1);
    return wait_word(0xFC00, 1, 100 * 1000);
  }
  // One mailbox command with bank 1 selected; returns the answer word (0 when none came).
  uint16_t command(uint16_t cmd, uint32_t linear, const std::vector<uint8_t>& data, uint16_t count) {
    write_word(0xFC01, count);
    write_word(0xFC06, static_cast<uint16_t>(linear));
    write_word(0xFC07, static_cast<uint16_t>(linear >> 16));
    for (size_t i = 0; i < data.size(); i++) write_byte(0x3F810 + static_cast<uint32_t>(i), data[i]);
    // The command word goes last, when count, address and data are in place. Whatever differs from
    // it afterwards is the answer: 4 for a 3, 6 for a 5, 0xFFFF for a refusal.
    write_word(0xFC00, cmd);
    for (int i = 0; i < 100000; i++) {
      uint16_t w = read_word(0xFC00);
      if (w != cmd) return w;
    }
    return 0;
  }
  void jump(uint32_t linear) {
    write_word(0xFC06, static_cast<uint16_t>(linear));
    write_word(0xFC07, static_cast<uint16_t>(linear >> 16));
    write_word(0xFC00, 7);
  }
  std::vector<uint8_t> data_area(size_t n) {
    std::vector<uint8_t> out_bytes;
    for (size_t i = 0; i < n; i++) {
      uint16_t w = read_word(static_cast<uint16_t>((0x3F810 + i) / 2));
      // The data area starts at an even byte, so an odd i is the high half of its word.
      out_bytes.push_back(static_cast<uint8_t>(i & 1 ? w >> 8 : w));
    }
    return out_bytes;
  }
  // The whole main image through the mailbox, every record read back.
  void download_main(int* mismatches) {
    *mismatches = 0;
    for (const auto& r : emu::builtin_main().records) {
      uint16_t n = static_cast<uint16_t>(r.bytes.size());
      ASSERT_EQ(command(3, r.address, r.bytes, n), 4);
      ASSERT_EQ(command(5, r.address, {}, n), 6);
      // Differences are counted, not asserted, and go out through the pointer because the ASSERT
      // macros need a void function.
      if (data_area(n) != r.bytes) (*mismatches)++;
    }
  }

  std::unique_ptr<emu::Card> card;
};

TEST_F(BootTest, ByHandFromHeldProcessorToPublishedControlBlock) {
  make();
  ASSERT_TRUE(start_loader());
  EXPECT_EQ(read_word(0x4004), 0x0000);
  EXPECT_EQ(read_word(0x4005), 0x0004);  // 0x40000 bytes
  EXPECT_EQ(read_word(0x4002), 0);
  ASSERT_TRUE(enter_mailbox(0x3E000));
  EXPECT_EQ(card->loader_work_address(), 0x3E000u);
  int mismatches;
  download_main(&mismatches);
  EXPECT_EQ(mismatches, 0);
  jump(emu::builtin_main().start_linear());
  host.advance(1 * kMs);
  EXPECT_EQ(card->state(), emu::CpuState::FirmwareStarting);
  EXPECT_EQ(read_word(0xFC00), 7);  // a jump has no answer
  // Taken 1 ms after the jump, so the 140 ms below are counted from a moment when the firmware was
  // already starting.
  uint64_t started = host.clock().now_ns();
  host.advance(200 * kMs);
  ASSERT_TRUE(card->control_block_published());
  EXPECT_GE(card->published_at_ns() - started, 140 * kMs);
  EXPECT_EQ(read_word(0xFFF8), 1);  // signature, bank 1 still selected
  EXPECT_EQ(read_word(0xFFF9), 1);
  EXPECT_EQ(card->driver_errors(), 0u);
}

TEST_F(BootTest, ProcessorHangsWithoutAnIntactLoader) {
  make();
  out(CTRL, 0);
  out(CTRL, emu::CARD_CPU_RUN);  // nothing written: random memory at the vector
  host.advance(50 * kMs);
  EXPECT_EQ(card->state(), emu::CpuState::Hung);
}

TEST_F(BootTest, MainFirmwareDoesNotStartWithOneByteChanged) {
  make();
  ASSERT_TRUE(start_loader());
  ASSERT_TRUE(enter_mailbox(0x3E000));
  int mismatches;
  download_main(&mismatches);
  // Change one byte of the image in card memory behind the loader's back.
  const auto& r = emu::builtin_main().records[3000];
  // The XOR makes the byte differ whatever it was.
  card->set_byte(r.address + 5, static_cast<uint8_t>(r.bytes[5] ^ 0x01));
  jump(emu::builtin_main().start_linear());
  host.advance(300 * kMs);
  EXPECT_EQ(card->state(), emu::CpuState::Hung);
  EXPECT_FALSE(card->control_block_published());
}

TEST_F(BootTest, LoaderRefusesCommandsOutsideItsBounds) {
  make();
  ASSERT_TRUE(start_loader());
  ASSERT_TRUE(enter_mailbox(0x3E000));
  struct Case { uint16_t cmd; uint32_t linear; uint16_t count; };
  // From 0x3F810 to the end of memory at 0x40000 there are 2032 bytes, one fewer than the first
  // count. The second range would end at 0x40010, and the third covers the command words from
  // 0x3F800.
  const Case cases[] = {
      {3, 0x1000, 2033},     // beyond the data area
      {5, 0x3FFF0, 32},      // beyond memory
      {3, 0x3F7F0, 32},      // over the mailbox itself
  };
  for (const Case& c : cases) EXPECT_EQ(command(c.cmd, c.linear, {}, c.count), 0xFFFF) << c.linear;
  // Each refusal counts as a driver error, and the loader still answers the next command.
  EXPECT_EQ(card->driver_errors(), 3u);
}

TEST_F(BootTest, LoaderFaults) {
  {
    emu::CardFaults f;
    f.loader_silent = true;
    make(f);
    // The handshake word stays 0, so the poll runs through its whole limit.
    EXPECT_FALSE(start_loader());
    EXPECT_EQ(card->state(), emu::CpuState::LoaderProbing);
  }
  {
    emu::CardFaults f;
    f.mailbox_never_ready = true;
    make(f);
    ASSERT_TRUE(start_loader());
    EXPECT_FALSE(enter_mailbox(0x3E000));
  }
  {
    emu::CardFaults f;
    f.reported_memory_size = 0x20000;
    make(f);
    ASSERT_TRUE(start_loader());
    // The high word of the size: 0x20000 gives 2 where an unaltered card gives 4.
    EXPECT_EQ(read_word(0x4005), 0x0002);
  }
}

TEST_F(BootTest, MailboxFaults) {
  emu::CardFaults f;
  f.mailbox_late_ns = 5 * kMs;
  // Three commands are answered, the write and both read-backs. The read-back to corrupt is
  // counted from 0.
  f.mailbox_silent_after = 3;
  f.corrupt_readback_at = 0;
  make(f);
  ASSERT_TRUE(start_loader());
  ASSERT_TRUE(enter_mailbox(0x3E000));
  std::vector<uint8_t> bytes(16, 0x5A);
  uint64_t t0 = host.clock().now_ns();
  EXPECT_EQ(command(3, 0x400, bytes, 16), 4);
  EXPECT_GE(host.clock().now_ns() - t0, 5 * kMs);  // late
  EXPECT_EQ(command(5, 0x400, {}, 16), 6);
  EXPECT_NE(data_area(16), bytes);  // the first read-back has one byte flipped
  EXPECT_EQ(command(5, 0x400, {}, 16), 6);
  EXPECT_EQ(data_area(16), bytes);  // only that one
  // 0 means that the poll limit ran out.
  EXPECT_EQ(command(3, 0x400, bytes, 16), 0);  // the fourth command is never answered
}

TEST_F(BootTest, FaultsReproduceFromTheSeed) {
  auto flipped = [&](uint64_t seed) {
    emu::CardFaults f;
    f.corrupt_readback_at = 0;
    emu::CardSettings s;
    s.seed = seed;
    make(f, s);
    EXPECT_TRUE(start_loader());
    EXPECT_TRUE(enter_mailbox(0x3E000));
    // With zeros written, a flipped bit is the only nonzero one in the result.
    std::vector<uint8_t> bytes(16, 0);
    command(3, 0x400, bytes, 16);
    command(5, 0x400, {}, 16);
    return data_area(16);
  };
  auto a = flipped(42);
  // The clock is not set back between the runs, so the same seed must give the same flip at a
  // later virtual time.
  auto b = flipped(42);
  EXPECT_EQ(a, b);
}

}  // namespace
