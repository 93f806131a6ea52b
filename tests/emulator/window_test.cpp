// The card's port window, read like a data sheet: write a register, step, read, compare.
#include <gtest/gtest.h>

#include "card.h"
#include "host_fixture.h"

namespace {

constexpr uint32_t kBase = 0x120;
constexpr uint32_t CTRL = kBase, ADDR = kBase + 2, DATA = kBase + 4;

class WindowTest : public HostTest {
 protected:
  // The base fixture is built first, so its clock and bus exist when the card is constructed, and
  // the card is destroyed before them. settings() is static because it runs while card is still
  // being constructed.
  WindowTest() : card(host.clock(), host.bus(), settings()) { card.insert(kBase); }
  static emu::CardSettings settings() {
    emu::CardSettings s;
    s.seed = 7;
    return s;
  }
  uint16_t in(uint32_t port) { return host.bus().read(port, 16, host::Via::Hal); }
  void out(uint32_t port, uint16_t v) { host.bus().write(port, 16, v, host::Via::Hal); }
  emu::Card card;
};

TEST_F(WindowTest, DataAccessesAdvanceTheAddressRegister) {
  out(ADDR, 0x1000);
  out(DATA, 0x1111);
  out(DATA, 0x2222);
  // The register counts words: two 16-bit writes move it from 0x1000 to 0x1002.
  EXPECT_EQ(in(ADDR), 0x1002);
  out(ADDR, 0x1000);
  EXPECT_EQ(in(DATA), 0x1111);
  EXPECT_EQ(in(DATA), 0x2222);
  EXPECT_EQ(in(ADDR), 0x1002);
  // The end of a bank wraps to its start.
  out(ADDR, 0xFFFF);
  in(DATA);
  EXPECT_EQ(in(ADDR), 0x0000);
}

TEST_F(WindowTest, BankBitSelectsTheHalfOfMemory) {
  out(ADDR, 0x0010);
  out(DATA, 0xAAAA);
  out(CTRL, emu::CARD_BANK);
  // Set again after the bank switch, since the data write above moved the register on to 0x0011.
  // With the bank bit set, 0x0010 means word 0x10010.
  out(ADDR, 0x0010);
  out(DATA, 0xBBBB);
  EXPECT_EQ(card.word(0x00010), 0xAAAA);
  EXPECT_EQ(card.word(0x10010), 0xBBBB);
  out(CTRL, 0);
  out(ADDR, 0x0010);
  EXPECT_EQ(in(DATA), 0xAAAA);
}

TEST_F(WindowTest, BytesAreLittleEndianHalvesOfWords) {
  card.set_word(0x0002, 0xAB34);
  EXPECT_EQ(card.byte(4), 0x34);
  EXPECT_EQ(card.byte(5), 0xAB);
  card.set_byte(7, 0xCD);
  // Byte 7 is the high half of word 3 (7 = 2 * 3 + 1). The mask leaves out the low half, which the
  // test does not set.
  EXPECT_EQ(card.word(0x0003) & 0xFF00, 0xCD00);
}

TEST_F(WindowTest, ControlRegisterBitsBehaveAsDecided) {
  out(CTRL, 0xFFFF);
  // Doorbells and unused bits read 0; plain bits read back; the run bit started the processor.
  EXPECT_EQ(in(CTRL), 0x0100 | 0x0200 | 0x0800 | 0x1000 | 0x8000);
  out(CTRL, 0);
  EXPECT_EQ(in(CTRL), 0);
  EXPECT_EQ(card.state(), emu::CpuState::Held);
}

TEST_F(WindowTest, UndecodedPortAndEmptySlot) {
  out(kBase + 6, 0x1234);
  EXPECT_EQ(in(kBase + 6), 0xFFFF);
  // One for the write and one for the read of the port at offset 6.
  EXPECT_EQ(card.driver_errors(), 2u);
  card.remove();
  EXPECT_EQ(in(CTRL), 0xFFFF);
  EXPECT_EQ(in(ADDR), 0xFFFF);
  EXPECT_EQ(in(DATA), 0xFFFF);
}

TEST_F(WindowTest, StuckAddressRegisterFault) {
  card.faults().address_stuck = true;
  out(ADDR, 0);
  in(DATA);
  EXPECT_EQ(in(ADDR), 0);  // a probe that expects 1 here fails
}

TEST_F(WindowTest, SmallCardHasNoBankOne) {
  emu::CardSettings s;
  // 0x20000 bytes are 0x10000 words, exactly bank 0, so the bank 1 write below has nowhere to land
  // and the read gives 0xFFFF.
  s.memory_size = 0x20000;
  card.remove();
  emu::Card small(host.clock(), host.bus(), s);
  ASSERT_TRUE(small.insert(0x200));
  host.bus().write(0x200, 16, emu::CARD_BANK, host::Via::Hal);
  host.bus().write(0x202, 16, 5, host::Via::Hal);
  host.bus().write(0x204, 16, 0x1234, host::Via::Hal);
  host.bus().write(0x202, 16, 5, host::Via::Hal);
  EXPECT_EQ(host.bus().read(0x204, 16, host::Via::Hal), 0xFFFF);
}

}  // namespace

namespace {

TEST_F(WindowTest, InterruptLineFollowsEnableAndCauses) {
  // The cause is latched before the enable bit is set, to show that the latch alone does not raise
  // the line.
  card.set_latch(emu::CARD_CAUSE_CONFIRM);
  EXPECT_FALSE(host.bus().irq(9));
  out(CTRL, emu::CARD_INT_ENABLE);  // writing 0 to the latch leaves it
  EXPECT_TRUE(host.bus().irq(9));
  EXPECT_EQ(in(CTRL), emu::CARD_INT_ENABLE | emu::CARD_CAUSE_CONFIRM);
  out(CTRL, emu::CARD_INT_ENABLE | emu::CARD_CAUSE_CONFIRM);  // writing 1 clears it
  EXPECT_FALSE(host.bus().irq(9));
  EXPECT_EQ(in(CTRL), emu::CARD_INT_ENABLE);
}

}  // namespace
