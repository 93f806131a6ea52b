// Card memory window: the exact port sequences of each operation, on the recording bus.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "card/window.h"

namespace {

// Each test prepares an emulated card, calls the card window functions and compares the port
// accesses on the bus with a literal list. The three constants are the control, address and data
// ports. record() comes right before the call under test, so preparation stays out of the list,
// and ops() reduces what followed to direction, port and value. Reads and changes made through the
// card object itself do not appear on the bus, so they can be mixed in freely.
constexpr uint32_t C = 0x120, A = 0x122, D = 0x124;

// Reads compare by direction and port alone, so the expected lists put 0 as a read's value.
struct Op {
  char dir;  // 'r' or 'w'
  uint32_t port;
  uint16_t value;  // checked for writes only
  bool operator==(const Op& o) const {
    return dir == o.dir && port == o.port && (dir == 'r' || value == o.value);
  }
};
std::ostream& operator<<(std::ostream& os, const Op& o) {
  return os << o.dir << std::hex << " 0x" << o.port << "=0x" << o.value;
}

class WindowSeqTest : public CardTest {
 protected:
  void record() {
    host.bus().clear_record();
    host.bus().start_recording();
  }
  std::vector<Op> ops() {
    std::vector<Op> out;
    for (const auto& x : host.bus().record()) out.push_back({x.write ? 'w' : 'r', x.port, x.value});
    return out;
  }
  // The index counts from the last record(), as in ops(), so via(i) tells how ops()[i] was made.
  host::Via via(size_t i) { return host.bus().record()[i].via; }
};

TEST_F(WindowSeqTest, SetControlBitsKeepsRunEnableBankAndClearsCausesAndDoorbells) {
  // Run, enable, two causes (latched), a doorbell: what the driver read back is what matters.
  CardWriteControl(a(), CTRL_INT_ENABLE | CTRL_BANK);
  // Latched bits show up in a control read. Writing the value back as read would include 0x00A0,
  // which the expected write leaves out.
  card->set_latch(0x00A0);
  record();
  CardSetControlBits(a(), CTRL_REQUEST_DOORBELL);
  EXPECT_EQ(ops(), (std::vector<Op>{{'r', C, 0}, {'w', C, CTRL_INT_ENABLE | CTRL_BANK | CTRL_REQUEST_DOORBELL}}));
}

TEST_F(WindowSeqTest, SelectBankSetsOrClearsOnlyTheBankBit) {
  CardWriteControl(a(), CTRL_INT_ENABLE | 0x8000);
  card->set_latch(0x0020);
  record();
  // Bit 16 of the word address picks the bank: 0x1FFF8 sets the bank bit, 0x0FFF8 clears it. Both
  // calls drop the latched 0x0020 and keep 0x8000.
  CardSelectBank(a(), 0x1FFF8);
  CardSelectBank(a(), 0x0FFF8);
  EXPECT_EQ(ops(), (std::vector<Op>{{'r', C, 0}, {'w', C, CTRL_INT_ENABLE | 0x8000 | CTRL_BANK},
                                    {'r', C, 0}, {'w', C, CTRL_INT_ENABLE | 0x8000}}));
}

TEST_F(WindowSeqTest, ByteAccessesAddressTheRightHalf) {
  card->set_word(2, 0xAB34);
  record();
  // Byte 5 is the high half of word 2, byte 4 its low half.
  EXPECT_EQ(CardReadByte(a(), 5), 0xAB);
  EXPECT_EQ(CardReadByte(a(), 4), 0x34);
  EXPECT_EQ(ops(), (std::vector<Op>{{'w', A, 2}, {'r', D, 0}, {'w', A, 2}, {'r', D, 0}}));

  card->set_word(2, 0x1234);
  record();
  CardWriteByte(a(), 2, CARD_HALF_HIGH, 0xAB);
  EXPECT_EQ(card->word(2), 0xAB34);
  // A byte write reads the word, replaces one half and writes it back. Address 2 is sent twice
  // because a data access moves the address register on by one.
  EXPECT_EQ(ops(), (std::vector<Op>{{'w', A, 2}, {'r', D, 0}, {'w', A, 2}, {'w', D, 0xAB34}}));
  EXPECT_EQ(card->address_register(), 3);
}

TEST_F(WindowSeqTest, ReadBlockOfOddLengthEndsWithOneByteRead) {
  for (uint16_t i = 0; i < 3; i++) card->set_word(0x100 + i, static_cast<uint16_t>(0x1111 * (i + 1)));
  uint8_t buf[5] = {};
  record();
  CardReadBlock(a(), 0x100, buf, 5);
  // The two whole words follow one address write. The fifth byte takes a new address, 0x102, and a
  // read of the full word, of which the low half is kept.
  EXPECT_EQ(ops(), (std::vector<Op>{{'w', A, 0x100}, {'r', D, 0}, {'r', D, 0}, {'w', A, 0x102}, {'r', D, 0}}));
  EXPECT_EQ(via(1), host::Via::HalBuffered);
  EXPECT_EQ(via(2), host::Via::HalBuffered);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{0x11, 0x11, 0x22, 0x22, 0x33}));

  uint8_t by_word[5] = {};
  record();
  CardReadBlockByWord(a(), 0x100, by_word, 5);
  EXPECT_EQ(ops(), (std::vector<Op>{{'w', A, 0x100}, {'r', D, 0}, {'w', A, 0x101}, {'r', D, 0},
                                    {'w', A, 0x102}, {'r', D, 0}}));
  EXPECT_EQ(std::vector<uint8_t>(by_word, by_word + 5), std::vector<uint8_t>(buf, buf + 5));
}

TEST_F(WindowSeqTest, WritesChangeOnlyTheNamedBytes) {
  struct Case { uint32_t byte_address; uint16_t count; };
  // The cases mix even and odd starts and lengths. Six bytes at 0x501 take the high half of word
  // 0x280, words 0x281 and 0x282, and the low half of 0x283.
  const Case cases[] = {{0x200, 1}, {7, 3}, {0x301, 1}, {0x400, 6}, {0x501, 6}, {0x600, 0}};
  for (const Case& c : cases) {
    // The 0xEE fill reaches past both ends of the range checked below, so a stray write shows. A
    // case's address must be at least 4, or the unsigned subtractions wrap.
    for (uint32_t w = c.byte_address / 2 - 2; w < c.byte_address / 2 + 8; w++) card->set_word(w, 0xEEEE);
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    record();
    CardWriteBytes(a(), c.byte_address, data, c.count);
    if (c.count == 0) {
      EXPECT_TRUE(ops().empty());
    }
    for (uint32_t b = c.byte_address - 4; b < c.byte_address + 12; b++) {
      bool inside = b >= c.byte_address && b < c.byte_address + c.count;
      uint8_t want = inside ? data[b - c.byte_address] : 0xEE;
      EXPECT_EQ(card->byte(b), want) << "write at " << c.byte_address << " count " << c.count << " byte " << b;
    }
    uint8_t back[8] = {};
    record();
    CardReadBytes(a(), c.byte_address, back, c.count);
    if (c.count == 0) {
      EXPECT_TRUE(ops().empty());
    }
    EXPECT_EQ(std::vector<uint8_t>(back, back + c.count), std::vector<uint8_t>(data, data + c.count));
  }
}

TEST_F(WindowSeqTest, LeaveHiBankRestoresExactlyWhatEnterRead) {
  a()->HiControlBlock[HI_CB_BANK] = 1;
  CardWriteControl(a(), CTRL_CPU_RUN | CTRL_INT_ENABLE);
  card->set_latch(0x0080);
  NdisAllocateSpinLock(&a()->AdapterLock);
  record();
  NdisAcquireSpinLock(&a()->AdapterLock);  // the window's owner
  CardEnterHiBank(a());
  CardSetControlBits(a(), CTRL_REQUEST_DOORBELL);  // a doorbell between the two
  CardLeaveHiBank(a());
  NdisReleaseSpinLock(&a()->AdapterLock);
  NdisFreeSpinLock(&a()->AdapterLock);
  auto o = ops();
  // The saved value includes the latched 0x0080. Entering drops that bit when it sets the bank,
  // but leaving writes it back.
  uint16_t saved = CTRL_CPU_RUN | CTRL_INT_ENABLE | 0x0080;
  // Entering makes the first three accesses, the doorbell two and leaving one. The doorbell's own
  // read and write do not alter what leaving restores.
  ASSERT_EQ(o.size(), 6u);
  EXPECT_EQ(via(0), host::Via::Instruction);
  EXPECT_EQ(o[2], (Op{'w', C, static_cast<uint16_t>(CTRL_CPU_RUN | CTRL_INT_ENABLE | CTRL_BANK)}));
  EXPECT_EQ(o[5], (Op{'w', C, saved}));
  EXPECT_EQ(via(5), host::Via::Instruction);
  EXPECT_EQ(a()->SavedControl, saved);
}

// The window belongs to AdapterLock's holder: another lock raises the level just as well, and
// is still not the right to the window.
TEST_F(WindowSeqTest, EnteringTheBankWithoutAdapterLockIsCaught) {
  NDIS_SPIN_LOCK other;
  NdisAllocateSpinLock(&a()->AdapterLock);
  NdisAllocateSpinLock(&other);
  NdisAcquireSpinLock(&other);
  CardEnterHiBank(a());
  CardLeaveHiBank(a());
  NdisReleaseSpinLock(&other);
  auto v = take_violations();
  // The pair gives one violation, not one per call.
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("ASSERT failed: HostSpinLockHeldHere(&(a->AdapterLock))"), std::string::npos) << v[0];
  NdisAcquireSpinLock(&a()->AdapterLock);
  CardEnterHiBank(a());
  CardLeaveHiBank(a());
  NdisReleaseSpinLock(&a()->AdapterLock);
  EXPECT_TRUE(take_violations().empty());
  NdisFreeSpinLock(&other);
  NdisFreeSpinLock(&a()->AdapterLock);
}

TEST_F(WindowSeqTest, DirectFormsUseTheProcessorsInstructions) {
  record();
  CardWriteByteDirect(a(), 0x10, CARD_HALF_HIGH, 0x5A);
  EXPECT_EQ(CardReadByteDirect(a(), 0x10, CARD_HALF_HIGH), 0x5A);
  for (const auto& x : host.bus().record()) EXPECT_EQ(x.via, host::Via::Instruction);
  // Four accesses for the byte write and two for the read.
  EXPECT_EQ(ops().size(), 6u);
}

}  // namespace
