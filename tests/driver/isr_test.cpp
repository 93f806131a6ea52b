// Cause capture and classification, the ISR's answer, and the card debug channels.
#include <gtest/gtest.h>

#include "attached_fixture.h"
#include "diag/carddebug.h"
#include "datapath/datapath.h"
#include "miniport/miniport.h"
#include "diag/trace.h"
#include "card/window.h"

namespace {

using IsrTest = AttachedTest;

// Each call takes one cause out of PendingCauses and returns its class, which is the bit's own
// value. Bit 0x20 goes before 0x10, so 0x00F0 gives 32, 16, 64 and 128, and then 256 for nothing
// left.
TEST_F(IsrTest, CausesAreClassifiedInPriorityOrder) {
  a()->PendingCauses = 0x00F0;
  std::vector<uint32_t> classes;
  for (int i = 0; i < 5; i++) classes.push_back(IsrNextEvent(a()));
  EXPECT_EQ(classes, (std::vector<uint32_t>{32, 16, 64, 128, 256}));
  EXPECT_EQ(a()->LastEventClass, 256u);
  // Bit 0x0002 stays out of the classes: after 32 and 16 the third call already answers 256.
  a()->PendingCauses = 0x0030 | 0x0002;  // a doorbell bit is never a cause
  EXPECT_EQ(IsrNextEvent(a()), 32u);
  EXPECT_EQ(IsrNextEvent(a()), 16u);
  EXPECT_EQ(IsrNextEvent(a()), 256u);
}

// Writing the latched bits back acknowledges them, so a capture that finds none has no reason to
// write.
TEST_F(IsrTest, CaptureWritesBackOnlyWhenACauseIsSet) {
  // Draining first clears the way for a capture that finds no cause.
  TraceDrainCardDebug(a());  // the firmware's banner is the only cause pending
  uint16_t ring_before = ControlIndex;
  host.bus().start_recording();
  IsrCaptureCauses(a());
  ASSERT_EQ(host.bus().record().size(), 1u);  // one read, no write
  // Each capture advances the index by one, whether or not a cause was found. The cast lets the
  // expected value wrap from 0xFFFF to 0 as the 16-bit index does.
  EXPECT_EQ(ControlIndex, static_cast<uint16_t>(ring_before + 1));
  EXPECT_EQ(a()->PendingCauses, 0);
  card->set_latch(0x00A0);
  host.bus().clear_record();
  IsrCaptureCauses(a());
  ASSERT_EQ(host.bus().record().size(), 2u);
  uint16_t read = host.bus().record()[0].value;
  // The low four bits are written as 0. They include doorbell bit 0x0002, which an acknowledgement
  // must not ring.
  EXPECT_EQ(host.bus().record()[1].value, read & 0xFFF0);
  EXPECT_EQ(a()->PendingCauses, 0x00A0);
  EXPECT_EQ(card->control() & 0x00A0, 0);  // the latches were acknowledged
}

// The ISR claims the interrupt and asks for the handler in every case; what varies is whether it
// captures causes. It does not while the handler is active and either InService is set or the last
// class was a real cause such as 16. With the last class 0 or 256 it captures again.
TEST_F(IsrTest, IsrAlwaysClaimsAndAsksForTheHandler) {
  BINDING_RECORD b{};
  b.Adapter = a();
  struct Case { uint8_t dpc; uint8_t service; uint32_t last; bool reads; };
  const Case cases[] = {{0, 0, 0, true}, {1, 1, 0, false}, {1, 0, 16, false}, {1, 0, 256, true}, {1, 0, 0, true}};
  for (const Case& c : cases) {
    a()->DpcActive = c.dpc;
    a()->InService = c.service;
    a()->LastEventClass = c.last;
    BOOLEAN recognized = FALSE, queue = FALSE;
    host.bus().clear_record();
    host.bus().start_recording();
    MiniportISR(&recognized, &queue, &b);
    EXPECT_TRUE(recognized);
    EXPECT_TRUE(queue);
    bool read = false;
    // An access at port 0x120 is the sign that the causes were captured.
    for (const auto& x : host.bus().record()) read = read || x.port == 0x120;
    EXPECT_EQ(read, c.reads);
    if (c.reads) EXPECT_EQ(a()->InService, 1);
  }
  // The last case leaves the flag at 1, so it is cleared before the fixture gets the record back.
  a()->DpcActive = 0;
}

// Both debug queues are byte rings with the same layout: write index in word 0, read index in word
// 1, size in bytes in word 2 and data from word 3, two bytes to a word, low byte first.
class CardDebugTest : public AttachedTest {
 protected:
  uint16_t out() { return a()->HiControlBlock[HI_CB_DEBUG_OUT_QUEUE]; }
  uint16_t in() { return a()->HiControlBlock[HI_CB_DEBUG_IN_QUEUE]; }
};

// Read index 98 and write index 3 in a ring of 100 leave bytes 98, 99, 0, 1 and 2 to move.
TEST_F(CardDebugTest, DrainWrapsAroundAndWritesTheReadIndexBack) {
  set_qword(static_cast<uint16_t>(out() + 2), 100);
  set_qword(static_cast<uint16_t>(out() + 1), 98);
  set_qword(out(), 3);
  // The letter follows from the position: 98 % 26 = 20 gives 'u', 99 gives 'v', and 0 to 2 give
  // "abc".
  for (uint32_t k : {98u, 99u, 0u, 1u, 2u}) card->set_byte(2u * (0x10000u | (out() + 3u + k / 2)) + (k & 1), static_cast<uint8_t>('a' + k % 26));
  // The host ring wraps in the same drain: five bytes from 4094 end at 4099 % 4096 = 3.
  DebugHostWriteIndex = DebugHostReadIndex = 4094;
  TraceDrainCardDebug(a());
  EXPECT_EQ(qword(static_cast<uint16_t>(out() + 1)), 3);
  EXPECT_EQ(DebugHostWriteIndex, 3);
  std::string got;
  for (uint16_t i = 4094; i != DebugHostWriteIndex; i = static_cast<uint16_t>((i + 1) % 4096)) got += static_cast<char>(DebugHostRing[i]);
  EXPECT_EQ(got, "uvabc");
  // Equal indices: nothing moves, the read index is written back unchanged.
  host.bus().start_recording();
  TraceDrainCardDebug(a());
  EXPECT_EQ(DebugHostWriteIndex, 3);
  EXPECT_TRUE(host.bus().record().back().write);
  for (const auto& x : host.bus().record()) EXPECT_EQ(x.via, host::Via::Instruction);
}

// One byte stays free because equal indices mean an empty ring. With size 16 and both indices at
// 0, 15 of the 20 bytes fit.
TEST_F(CardDebugTest, InputStopsOneShortOfFullAndAlwaysRingsTheDoorbell) {
  set_qword(static_cast<uint16_t>(in() + 2), 16);
  set_qword(in(), 0);
  set_qword(static_cast<uint16_t>(in() + 1), 0);
  uint8_t bytes[20];
  for (int i = 0; i < 20; i++) bytes[i] = static_cast<uint8_t>('A' + i);
  EXPECT_EQ(TraceWriteCardDebugInput(a(), bytes, 20), 15);
  EXPECT_EQ(qword(in()), 15);
  // Three bytes from write index 5: the high half of word 3 + 2, both halves of word 3 + 3.
  set_qword(in(), 5);
  set_qword(static_cast<uint16_t>(in() + 1), 0);
  // The preset word shows that a write to the high half keeps the low half: 0x1234 becomes 0xAA34.
  set_qword(static_cast<uint16_t>(in() + 5), 0x1234);
  const uint8_t three[3] = {0xAA, 0xBB, 0xCC};
  host.bus().start_recording();
  EXPECT_EQ(TraceWriteCardDebugInput(a(), three, 3), 3);
  EXPECT_EQ(qword(static_cast<uint16_t>(in() + 5)), 0xAA34);
  EXPECT_EQ(qword(static_cast<uint16_t>(in() + 6)), 0xCCBB);
  EXPECT_EQ(host.bus().record().back().value & CTRL_DEBUG_IN_DOORBELL, CTRL_DEBUG_IN_DOORBELL);
  // Cleared so that the doorbell seen next can only come from the call with no bytes.
  host.bus().clear_record();
  EXPECT_EQ(TraceWriteCardDebugInput(a(), three, 0), 0);
  EXPECT_EQ(host.bus().record().back().value & CTRL_DEBUG_IN_DOORBELL, CTRL_DEBUG_IN_DOORBELL);
}

// Sizes and indices come from card memory. A size of 0, or an index of 40 in a ring of 16, makes
// the driver leave the queue alone and does not lead it outside the ring.
TEST_F(CardDebugTest, UnusableQueuesAreSkipped) {
  set_qword(static_cast<uint16_t>(out() + 2), 0);
  uint16_t before = DebugHostWriteIndex;
  TraceDrainCardDebug(a());
  EXPECT_EQ(DebugHostWriteIndex, before);
  set_qword(static_cast<uint16_t>(in() + 2), 16);
  set_qword(in(), 40);  // beyond the size
  uint8_t b = 'x';
  EXPECT_EQ(TraceWriteCardDebugInput(a(), &b, 1), 0);
  EXPECT_EQ(qword(in()), 40);
}

TEST_F(CardDebugTest, TheFirmwareMonitorAnswersOnItsOutput) {
  const char line[] = "ver\n";
  // Four bytes are sent, without the string's NUL.
  EXPECT_EQ(TraceWriteCardDebugInput(a(), reinterpret_cast<const uint8_t*>(line), 4), 4);
  TraceDrainCardDebug(a());
  std::string got;
  for (uint16_t i = DebugHostReadIndex; i != DebugHostWriteIndex; i = static_cast<uint16_t>((i + 1) % 4096)) got += static_cast<char>(DebugHostRing[i]);
  // The start banner had not been drained yet, so it comes out ahead of the answer in the same
  // pass.
  EXPECT_NE(got.find("firmware 3.00 ready"), std::string::npos);
  EXPECT_NE(got.find("WAVHOP FHSS MAC firmware 3.00\r\n"), std::string::npos);
}

}  // namespace
