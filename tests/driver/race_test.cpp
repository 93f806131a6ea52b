// The data path when another processor acts at the moments the target allows: a reset during the
// deferred handler, a send between the handler's unlock and its timer, a management wait that
// meets a data confirm, lost confirms and refused posts.
#include <gtest/gtest.h>

#include "air_fixture.h"
#include "datapath/datapath.h"
#include "hostif/hostif.h"
#include "management/private.h"
#include "private_client.h"
#include "card/window.h"

namespace {

class RaceTest : public AirTest {
 protected:
  // The payloads the protocol of a node received, in order.
  static std::vector<std::vector<uint8_t>> received(const Node& n) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : n.miniport->protocol.received) out.push_back(f.bytes);
    return out;
  }
  // Re-arms itself at every spin-lock release until `when` holds there; then runs `what`.
  void at_first_release_where(std::function<bool()> when, std::function<void()> what) {
    host.interleave_on_release([this, when, what] {
      if (when()) what();
      else at_first_release_where(when, what);
    });
  }
  uint32_t card_word(const Node& n, uint32_t cb_index, uint16_t offset) {
    const ADAPTER_RECORD* a = n.adapter;
    return uint32_t{a->HiControlBlock[HI_CB_BANK]} << 16 | static_cast<uint16_t>(a->HiControlBlock[cb_index] + offset);
  }
};

// A handler run during the reset's unlocked moment stages a frame it may not indicate; the next
// run indicates it before it takes another.
TEST_F(RaceTest, AFrameStagedDuringAResetIsIndicatedNotOverwritten) {
  Node& a = station();
  Node& b = station();
  // Frames wait in a's indication queue: its card may not interrupt for now.
  uint32_t control = 0x200 + CARD_PORT_CONTROL;
  host.bus().write(control, 16, static_cast<uint16_t>(host.bus().read(control, 16, host::Via::Instruction) & ~CTRL_INT_ENABLE), host::Via::Instruction);
  auto f1 = frame(b, a.adapter->CurrentAddress, 200, 1);
  auto f2 = frame(b, a.adapter->CurrentAddress, 300, 2);
  send(b, f1);
  send(b, f2);
  host.advance(100'000'000);
  ASSERT_TRUE(received(a).empty());
  host.interleave_on_release([&] { host.run_other(*a.miniport, host::OtherWork::DeferredHandler); });
  EXPECT_EQ(host.reset(*a.miniport), NDIS_STATUS_SUCCESS);
  host.advance(100'000'000);
  EXPECT_EQ(received(a), (std::vector<std::vector<uint8_t>>{f1, f2}));
}

// Once request 33 is posted the frame may be on the air: a lost confirm 33 completes the packet
// as failed and never sends the frame again. A lost confirm 32 (nothing sent) restarts.
TEST_F(RaceTest, ALostConfirm33NeverSendsTheFrameTwice) {
  Node& a = station();
  Node& b = station();
  a.card->firmware()->faults().withhold_code = HI_REQ_TX_SEND;
  a.card->firmware()->faults().withhold_count = 1;
  auto f = frame(a, b.adapter->CurrentAddress, 500);
  send(a, f);
  host.advance(5'000'000'000);
  EXPECT_EQ(received(b), std::vector<std::vector<uint8_t>>{f});
  ASSERT_EQ(a.miniport->protocol.completions.size(), 1u);
  EXPECT_EQ(a.miniport->protocol.completions[0].second, NDIS_STATUS_FAILURE);
  EXPECT_EQ(a.adapter->XmitErrorCount, 1u);
  // The path goes on.
  send(a, f);
  host.advance(1'000'000'000);
  ASSERT_EQ(a.miniport->protocol.completions.size(), 2u);
  EXPECT_EQ(a.miniport->protocol.completions[1].second, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(received(b).size(), 2u);
  EXPECT_EQ(a.adapter->TxState, TX_IDLE);
}

// A management wait keeps the data confirm it meets; a reset ends that exchange, so the kept
// confirm (and its card buffer, sized for another frame) is never applied to the next one.
TEST_F(RaceTest, AConfirmFromBeforeAResetIsNotAppliedAfterIt) {
  Node& a = station();
  Node& b = station();
  // a's card may not interrupt for now: no deferred handler takes the confirm before the wait.
  uint32_t control = 0x200 + CARD_PORT_CONTROL;
  uint16_t enabled = host.bus().read(control, 16, host::Via::Instruction);
  host.bus().write(control, 16, static_cast<uint16_t>(enabled & ~CTRL_INT_ENABLE), host::Via::Instruction);
  NDIS_PACKET* small = host.make_packet({frame(a, b.adapter->CurrentAddress, 60)});
  ASSERT_EQ(host.send(*a.miniport, small), NDIS_STATUS_PENDING);
  PRIV_RECORD r = PrivateRecord(PRIV_MIB_GET, "u16RTSthreshold");
  ULONG w = 0, n = 0;
  ASSERT_EQ(host.query(*a.miniport, OID_VENDOR_PRIVATE, &r, sizeof r, &w, &n), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(a.adapter->DataConfirmHeld, 1);  // the wait met confirm 32 of the small frame
  host.bus().write(control, 16, enabled, host::Via::Instruction);
  EXPECT_EQ(host.reset(*a.miniport), NDIS_STATUS_SUCCESS);
  auto big = frame(a, b.adapter->CurrentAddress, 1514, 3);
  send(a, big);
  host.advance(1'000'000'000);
  EXPECT_EQ(a.card->driver_errors(), 0u);
  EXPECT_EQ(received(b), std::vector<std::vector<uint8_t>>{big});
  ASSERT_EQ(a.miniport->protocol.completions.size(), 2u);
  EXPECT_EQ(a.miniport->protocol.completions[0].second, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(a.miniport->protocol.completions[1].second, NDIS_STATUS_SUCCESS);
}

// The handler's pause after a burst arms RetryTimer after its unlock; a send in between posts
// request 32. If that confirm is lost, its deadline must still bring the exchange back.
TEST_F(RaceTest, TheConfirmDeadlineSurvivesTheBurstPause) {
  Node& a = station();
  Node& b = station();
  for (int i = 0; i < 20; i++) send(a, frame(a, b.adapter->CurrentAddress, 100, static_cast<uint8_t>(i)));
  bool sent = false;
  at_first_release_where(
      [&] { return a.adapter->TxState == TX_ALLOCATE && a.adapter->SendQueueHead != nullptr && !a.adapter->DpcActive &&
                   a.adapter->XmitOkCount >= TX_BURST_LIMIT; },
      [&] {
        a.card->firmware()->faults().withhold_code = HI_REQ_TX_ALLOC;
        a.card->firmware()->faults().withhold_count = 1;
        host.send(*a.miniport, host.make_packet({frame(a, b.adapter->CurrentAddress, 100, 99)}));
        sent = true;
      });
  host.advance(10'000'000'000);
  ASSERT_TRUE(sent);
  EXPECT_EQ(a.miniport->protocol.completions.size(), 21u);
  EXPECT_EQ(received(b).size(), 21u);
  EXPECT_EQ(a.adapter->TxState, TX_IDLE);
}

// A request queue the driver cannot index refuses the post before a request buffer is taken:
// none is lost, and the frame goes once the queue is whole again.
TEST_F(RaceTest, ARefusedPostKeepsItsRequestBuffer) {
  Node& a = station();
  Node& b = station();
  uint32_t read = card_word(a, HI_CB_REQUEST_QUEUE, HI_DESC_READ);
  uint16_t saved = a.card->word(read);
  a.card->set_word(read, 0x7FFF);
  uint16_t take_before = a.adapter->FreeTakeIndex;
  auto f = frame(a, b.adapter->CurrentAddress, 100);
  send(a, f);
  host.advance(50'000'000);
  EXPECT_EQ(a.adapter->FreeTakeIndex, take_before);
  a.card->set_word(read, saved);
  host.advance(1'000'000'000);
  EXPECT_EQ(received(b), std::vector<std::vector<uint8_t>>{f});
  ASSERT_EQ(a.miniport->protocol.completions.size(), 1u);
  EXPECT_EQ(a.miniport->protocol.completions[0].second, NDIS_STATUS_SUCCESS);
}

// A reset abandons an exchange whose confirm the card has not given yet. When that stale confirm
// and the next exchange's wait together in the buffer queue, one handler run takes the second
// behind the first: no interrupt would come again for it, and the frame would wait for the
// confirm deadline.
TEST_F(RaceTest, AStaleConfirmDoesNotHideTheNextExchangesConfirm) {
  Node& a = station();
  Node& b = station();
  // a's card may not interrupt for now: its confirms wait in the buffer queue.
  uint32_t control = 0x200 + CARD_PORT_CONTROL;
  uint16_t enabled = host.bus().read(control, 16, host::Via::Instruction);
  host.bus().write(control, 16, static_cast<uint16_t>(enabled & ~CTRL_INT_ENABLE), host::Via::Instruction);
  auto f1 = frame(a, b.adapter->CurrentAddress, 200, 1);
  send(a, f1);  // request 32 posted; its confirm stays queued
  host.advance(5'000'000);
  EXPECT_EQ(host.reset(*a.miniport), NDIS_STATUS_SUCCESS);
  auto f2 = frame(a, b.adapter->CurrentAddress, 300, 2);
  send(a, f2);  // a new request 32, confirmed behind the stale one
  host.advance(5'000'000);
  ASSERT_EQ(a.adapter->TxState, TX_AWAIT_ALLOCATE);
  // One run of the handler, as the one interrupt both confirms raised would bring.
  ASSERT_TRUE(host.run_other(*a.miniport, host::OtherWork::DeferredHandler));
  EXPECT_EQ(a.adapter->TxState, TX_AWAIT_SEND);  // confirm 32 taken, request 33 posted
  host.bus().write(control, 16, enabled, host::Via::Instruction);
  host.advance(200'000'000);
  ASSERT_EQ(a.miniport->protocol.completions.size(), 2u);
  EXPECT_EQ(a.miniport->protocol.completions[0].second, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(a.miniport->protocol.completions[1].second, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(received(b), std::vector<std::vector<uint8_t>>{f2});
}

// The deferred handler drops AdapterLock for every call into NDIS. A management request another
// processor makes then reads the MIB through the card's window: it must find the window free (the
// bank left, the address register its own) and read the value a quiet adapter reads.
class WindowRaceTest : public RaceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowRaceTest, AManagementRequestDuringACallIntoNdisFindsTheWindowFree) {
  const bool a_receives = GetParam();  // else a sends; the request comes during its completion
  Node& a = station();
  Node& b = station();
  auto mib_get = [&] {
    PRIV_RECORD r = PrivateRecord(PRIV_MIB_GET, "u16RTSthreshold");
    ULONG w = 0, n = 0;
    EXPECT_EQ(host.query(*a.miniport, OID_VENDOR_PRIVATE, &r, sizeof r, &w, &n), NDIS_STATUS_SUCCESS);
    uint16_t v = 0;
    std::memcpy(&v, r.Data, 2);
    return r.Length == 2 ? int32_t{v} : -1;
  };
  int32_t quiet = mib_get();
  ASSERT_GT(quiet, 0);
  int32_t during = -1;
  std::vector<uint8_t> f;
  if (a_receives) {
    at_first_release_where([&] { return a.adapter->DpcActive && a.adapter->RxStaged; }, [&] { during = mib_get(); });
    f = frame(b, a.adapter->CurrentAddress, 300, 5);
    send(b, f);
  } else {
    at_first_release_where(
        [&] { return a.adapter->DpcActive && a.adapter->TxState == TX_AWAIT_SEND && a.adapter->SendQueueHead == nullptr; },
        [&] { during = mib_get(); });
    f = frame(a, b.adapter->CurrentAddress, 300, 5);
    send(a, f);
  }
  host.advance(200'000'000);
  EXPECT_EQ(during, quiet);
  EXPECT_EQ(received(a_receives ? a : b), std::vector<std::vector<uint8_t>>{f});
  EXPECT_FALSE(a.adapter->HiBankEntered);
}

INSTANTIATE_TEST_SUITE_P(DuringThe, WindowRaceTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ReceiveIndication" : "SendCompletion"; });

}  // namespace

namespace {

// The deferred handler goes on running on the machine's own processor while MiniportHalt waits
// for the card to settle: the frames still queued go out, and each exchange arms the retry
// timer after halt cancelled it. No timer may outlive the adapter.
TEST_F(RaceTest, AHaltWhoseSettleSendsOnLeavesNoTimerArmed) {
  Node& a = station();
  Node& b = station();
  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t i = 0; i < 8; i++) {
    sent.push_back(frame(a, b.adapter->CurrentAddress, 1000, i));
    send(a, sent.back());
  }
  host.halt(*a.miniport);  // the verifier names a timer left pending
  host.advance(1'000'000'000);
  ASSERT_EQ(a.miniport->protocol.completions.size(), 8u);
  EXPECT_EQ(received(b), sent);  // the settle let every frame go, in order
  ASSERT_EQ(host.initialize(*a.miniport), NDIS_STATUS_SUCCESS);  // TearDown halts it
}

}  // namespace
