// Host-interface control block and queues, against the emulated card's firmware and, where a
// queue state is hard to reach, with the card's words set by hand.
#include <gtest/gtest.h>

#include "attached_fixture.h"
#include "card/window.h"

namespace {

using HostInterfaceTest = AttachedTest;

// HiAttach works as a poll: it reports "not ready" until the booted firmware has replaced the
// start vector in word 0 with its control block, and the same call then succeeds.
TEST_F(HostInterfaceTest, AttachBeforeAndAfterTheControlBlock) {
  make_card();
  EXPECT_EQ(HiFindControlBlock(a()), HI_STATUS_NOT_ATTACHED);
  ASSERT_EQ(FwBootCard(a()), 0);
  EXPECT_EQ(HiAttach(a()), HI_STATUS_NOT_READY);  // word 0 still holds the start vector
  EXPECT_EQ(a()->HiState, HI_STATE_ATTACHING);
  EXPECT_EQ(a()->HiControlBlock[HI_CB_SIGNATURE], 0x00EA);
  // The clock has to move between the two attaches, because the firmware publishes its block some
  // time after the boot.
  host.advance(200'000'000);
  EXPECT_EQ(HiAttach(a()), HI_STATUS_OK);
  EXPECT_EQ(a()->HiState, HI_STATE_READY);
  EXPECT_EQ(a()->HiControlBlock[HI_CB_BANK], 1);
  // Nine slots give eight usable buffers. Taking starts at 0 and stops when it meets the confirm
  // index at 8, so slots 0 to 7 can be handed out.
  EXPECT_EQ(a()->BufferQueueSize, 9);
  EXPECT_EQ(a()->FreeTakeIndex, 0);
  EXPECT_EQ(a()->ConfirmReadIndex, 8);
  EXPECT_EQ(card->control() & CTRL_BANK, CTRL_BANK);  // the queue bank stays selected
}

// A missing queue does not make HiAttach fail. Only HiState tells, so callers have to look at the
// state, and HiMibGet refuses by it.
TEST_F(HostInterfaceTest, MissingOrUnusableQueueLeavesStateTwo) {
  for (int missing : {4, 5, 6, 7}) {
    emu::CardFaults f;
    f.firmware.missing_queue = missing;
    boot({}, f);
    EXPECT_EQ(a()->HiState, HI_STATE_QUEUE_MISSING) << missing;
    MIB_RECORD r{};
    EXPECT_EQ(HiMibGet(a(), &r), HI_STATUS_NOT_READY);
  }
  // A buffer queue whose size the driver cannot divide by counts as missing too.
  boot({}, {});
  // Word 1 of the descriptor is the queue's size. The indices wrap modulo this size, so 0 cannot
  // be used.
  set_qword(static_cast<uint16_t>(fw().buffer_queue() + 1), 0);
  EXPECT_EQ(HiAttach(a()), HI_STATUS_OK);
  EXPECT_EQ(a()->HiState, HI_STATE_QUEUE_MISSING);
}

// The entries start at word 4 and word 3 is the card's copy of the take index. With size 8 and
// take index 7, slot 7 is handed out and (7 + 1) % 8 = 0 goes into both the record and word 3.
TEST_F(HostInterfaceTest, TakeFreeBufferWrapsAndStopsWhenNoneIsFree) {
  a()->BufferQueueSize = 8;
  a()->FreeTakeIndex = 7;
  a()->ConfirmReadIndex = 2;
  uint16_t desc = fw().buffer_queue();
  set_qword(static_cast<uint16_t>(desc + 4 + 7), 0x1234);
  uint16_t buffer = 0;
  ASSERT_EQ(HiTakeFreeBuffer(a(), &buffer), 0);
  EXPECT_EQ(buffer, 0x1234);
  EXPECT_EQ(a()->FreeTakeIndex, 0);
  EXPECT_EQ(qword(static_cast<uint16_t>(desc + 3)), 0);
  // Take index equal to confirm index means that no buffer is free. The driver knows this from its
  // own record, so it answers 1 without touching the bus.
  a()->FreeTakeIndex = 2;
  host.bus().start_recording();
  EXPECT_EQ(HiTakeFreeBuffer(a(), &buffer), 1);
  EXPECT_TRUE(host.bus().record().empty());
}

// A confirm that nobody waits for is consumed, not left at the head of the queue, where it would
// block those behind it.
TEST_F(HostInterfaceTest, TakeConfirmPassesOverAnotherBuffersConfirm) {
  uint16_t buffer = 0;
  ASSERT_EQ(HiTakeFreeBuffer(a(), &buffer), 0);
  uint8_t record[HI_REQUEST_SIZE] = {HI_REQ_START};
  ASSERT_EQ(HiPostRequest(a(), buffer, record), HI_STATUS_OK);
  host.advance(10'000'000);
  a()->DataRequestBuffer = static_cast<uint16_t>(buffer + 1);  // the data path waits for another
  uint16_t before = a()->ConfirmReadIndex;
  EXPECT_EQ(HiTakeConfirm(a()), HI_STATUS_NO_CONFIRM);
  // The index moves although the call reports no confirm. From the 8 an attach leaves, it becomes
  // (8 + 1) % 9 = 0.
  EXPECT_EQ(a()->ConfirmReadIndex, (before + 1) % 9);
  EXPECT_EQ(HiTakeConfirm(a()), HI_STATUS_NO_CONFIRM);  // and now the queue is empty
  EXPECT_EQ(a()->ConfirmReadIndex, (before + 1) % 9);
}

// Both paths share one confirm queue. The management wait copies a confirm for DataRequestBuffer
// into DataConfirm and sets DataConfirmHeld, and the next HiTakeConfirm delivers that copy.
TEST_F(HostInterfaceTest, DataConfirmMetDuringAManagementWaitIsKept) {
  // The data path posts first; then a management request waits and meets its confirm.
  uint16_t data_buffer = 0;
  ASSERT_EQ(HiTakeFreeBuffer(a(), &data_buffer), 0);
  // Bytes 4 and 5 are the attribute id, low byte first: 0x0040, the station address. Its answer
  // differs from that of 0x0201 below, so mixed-up confirms would show.
  uint8_t data_record[HI_REQUEST_SIZE] = {HI_REQ_MIB_GET, 0, 0, 0, 0x40, 0};
  // This has to be set before the management wait. Otherwise the confirm would be passed over as
  // another buffer's.
  a()->DataRequestBuffer = data_buffer;
  ASSERT_EQ(HiPostRequest(a(), data_buffer, data_record), HI_STATUS_OK);
  MIB_RECORD r{};
  r.AttributeId = 0x0201;
  ASSERT_EQ(HiMibGet(a(), &r), HI_STATUS_OK);
  EXPECT_EQ(r.Value[0], 0x10);
  EXPECT_EQ(a()->DataConfirmHeld, 1);
  EXPECT_EQ(HiTakeConfirm(a()), HI_STATUS_OK);
  EXPECT_EQ(HiWordOf(a()->DataConfirm, 0), HI_REQ_MIB_GET);
  EXPECT_EQ(a()->DataConfirm[6], 0x02);  // the station address's first byte
  EXPECT_EQ(a()->DataConfirmHeld, 0);
  // A held confirm is delivered once.
  EXPECT_EQ(HiTakeConfirm(a()), HI_STATUS_NO_CONFIRM);
}

// Follows one indication through the driver: take it from the queue, gather its fragments into
// RxData, then give its buffer back through the return queue.
TEST_F(HostInterfaceTest, IndicationQueueTakeReturnAndCopy) {
  uint16_t ind = fw().indication_queue();
  uint16_t ret = fw().return_queue();
  host.bus().clear_record();
  host.bus().start_recording();
  EXPECT_EQ(HiTakeIndication(a()), HI_STATUS_NO_INDICATION);
  for (const auto& x : host.bus().record()) EXPECT_FALSE(x.write && x.port == 0x124);  // no memory written
  host.bus().stop_recording();

  // A fragment-list indication from the firmware, its list rewritten to 14, 1000 and 500 bytes.
  ASSERT_TRUE(fw().indicate(std::vector<uint8_t>(1514, 0), true));
  uint16_t n = qword(static_cast<uint16_t>(ind + 1));
  // The entry is at word 4 plus the read index in word 3. It is looked up before the take, which
  // moves that index on.
  uint16_t buffer = qword(static_cast<uint16_t>(ind + 4 + qword(static_cast<uint16_t>(ind + 3))));
  // Word 2 of the buffer points to the fragment list: a count in word 0, then a length and an
  // address for each fragment from word 2 on.
  uint16_t list = qword(static_cast<uint16_t>(buffer + 2));
  uint16_t data = qword(static_cast<uint16_t>(list + 3));
  uint16_t lengths[3] = {14, 1000, 500};
  set_qword(list, 3);
  uint16_t at = data;
  uint8_t expected[1514];
  size_t e = 0;
  for (int k = 0; k < 3; k++) {
    set_qword(static_cast<uint16_t>(list + 2 + 2 * k), lengths[k]);
    set_qword(static_cast<uint16_t>(list + 3 + 2 * k), at);
    for (uint16_t i = 0; i < lengths[k]; i++) {
      // The fragments start at 0, 50 and 100, so a swapped or repeated fragment would show in the
      // comparison.
      uint8_t b = static_cast<uint8_t>(k * 50 + i);
      card->set_byte(2u * (0x10000u | at) + i, b);
      expected[e++] = b;
    }
    // Addresses count words, so an odd length would round up. Here 14, 1000 and 500 bytes take 7,
    // 500 and 250 words.
    at = static_cast<uint16_t>(at + (lengths[k] + 1) / 2);
  }
  ASSERT_EQ(HiTakeIndication(a()), HI_STATUS_OK);
  EXPECT_EQ(a()->IndicationBuffer, buffer);
  EXPECT_EQ(qword(static_cast<uint16_t>(ind + 3)), 1 % n);
  ASSERT_EQ(HiCopyIndicationFragments(a()), HI_STATUS_OK);
  EXPECT_EQ(a()->RxDataLength, 1514);
  EXPECT_EQ(std::vector<uint8_t>(a()->RxData, a()->RxData + 1514), std::vector<uint8_t>(expected, expected + 1514));

  // Handing back at write index N - 1 wraps to 0.
  set_qword(static_cast<uint16_t>(ret + 2), static_cast<uint16_t>(n - 1));
  set_qword(static_cast<uint16_t>(ret + 3), static_cast<uint16_t>(n - 1));
  ASSERT_EQ(HiReturnIndication(a(), 0x0777), HI_STATUS_OK);
  EXPECT_EQ(qword(static_cast<uint16_t>(buffer + 1)), 0x0777);
  EXPECT_EQ(qword(static_cast<uint16_t>(ret + 4 + n - 1)), buffer);
  EXPECT_EQ(qword(static_cast<uint16_t>(ret + 2)), 0);
}

// The lengths come from card memory, so both copy routines have to check them before writing to
// RxData. A refusal also sets RxDataLength to 0.
TEST_F(HostInterfaceTest, IndicationLengthsFromTheCardAreBounded) {
  const uint16_t list = 0xF020;
  // word2 is the data length for code 0x8001 and the address of the fragment list for 0x8010. The
  // twelve fragments make only 120 bytes, so their count is what is refused. Each 700-byte
  // fragment would fit alone, but three make 2100.
  struct Case { const char* name; uint16_t code; uint16_t word2; uint16_t count; uint16_t each; };
  const Case cases[] = {
      {"one block longer than RxData", 0x8001, 2049, 0, 0},
      {"twelve fragments", 0x8010, list, 12, 10},
      {"fragments adding up past RxData", 0x8010, list, 3, 700},
  };
  for (const Case& c : cases) {
    std::memset(a()->IndicationHeader, 0, sizeof a()->IndicationHeader);
    a()->IndicationHeader[0] = static_cast<uint8_t>(c.code);
    a()->IndicationHeader[1] = static_cast<uint8_t>(c.code >> 8);
    a()->IndicationHeader[4] = static_cast<uint8_t>(c.word2);
    a()->IndicationHeader[5] = static_cast<uint8_t>(c.word2 >> 8);
    a()->IndicationHeader[6] = 0x00;
    a()->IndicationHeader[7] = 0xF1;
    set_qword(list, c.count);
    for (uint16_t k = 0; k < 11; k++) {
      set_qword(static_cast<uint16_t>(list + 2 + 2 * k), c.each);
      set_qword(static_cast<uint16_t>(list + 3 + 2 * k), 0xF100);
    }
    // A leftover length, which would survive if a refusal did not clear it.
    a()->RxDataLength = 77;
    uint16_t s = c.code == 0x8001 ? HiCopyIndicationData(a()) : HiCopyIndicationFragments(a());
    EXPECT_EQ(s, HI_STATUS_BAD_INDICATION) << c.name;
    EXPECT_EQ(a()->RxDataLength, 0) << c.name;
  }
}

}  // namespace
