// Reset and interrupt masking.
#include <gtest/gtest.h>

#include "adapter_fixture.h"
#include "datapath/datapath.h"
#include "diag/trace.h"
#include "card/window.h"

namespace {

class ResetTest : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    emu::CardFaults f;
    f.firmware.withhold_code = HI_REQ_TX_ALLOC;  // exchanges wait in state 2
    card = &insert_card(0x120, 9, {}, f);
    m = &adapter();
    ASSERT_EQ(host.initialize(*m), NDIS_STATUS_SUCCESS);
    a = record(*m);
  }
  void TearDown() override {
    host.halt(*m);
    AdapterTest::TearDown();
  }
  NDIS_PACKET* packet(size_t n = 100) { return host.make_packet({std::vector<uint8_t>(n, 0x11)}); }
  emu::Card* card = nullptr;
  host::Miniport* m = nullptr;
  ADAPTER_RECORD* a = nullptr;
};

TEST_F(ResetTest, DropsQueuedPacketsBackToNdisAndIdlesTheTransmitter) {
  NDIS_PACKET* p[3] = {packet(), packet(), packet()};
  for (NDIS_PACKET* x : p) EXPECT_EQ(host.send(*m, x), NDIS_STATUS_PENDING);
  EXPECT_EQ(a->TxState, TX_AWAIT_ALLOCATE);
  BOOLEAN addressing = TRUE;
  EXPECT_EQ(host.reset(*m, &addressing), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(addressing);
  EXPECT_EQ(a->SendQueueHead, nullptr);
  EXPECT_EQ(a->SendQueueTail, nullptr);
  EXPECT_EQ(a->TxState, TX_IDLE);
  EXPECT_EQ(a->ResetInProgress, 0);
  ASSERT_EQ(m->protocol.completions.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(m->protocol.completions[i].first, p[i]);
    EXPECT_EQ(m->protocol.completions[i].second, NDIS_STATUS_REQUEST_ABORTED);
  }
  // An empty queue gives the same results.
  EXPECT_EQ(host.reset(*m, &addressing), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->TxState, TX_IDLE);
  EXPECT_EQ(m->protocol.completions.size(), 3u);
}

TEST_F(ResetTest, SendDuringTheResetMomentIsRefused) {
  NDIS_PACKET* p = packet();
  NDIS_STATUS during = 0;
  host.interleave_on_release([&] { during = host.send(*m, p); });
  EXPECT_EQ(host.reset(*m), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(during, NDIS_STATUS_RESET_IN_PROGRESS);
  ASSERT_EQ(m->protocol.completions.size(), 1u);
  EXPECT_EQ(m->protocol.completions[0].second, NDIS_STATUS_RESET_IN_PROGRESS);
}

TEST_F(ResetTest, ResetWhileAResetRuns) {
  NDIS_STATUS nested = 0;
  host.interleave_on_release([&] { nested = host.reset(*m); });
  EXPECT_EQ(host.reset(*m), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(nested, NDIS_STATUS_RESET_IN_PROGRESS);
}

TEST_F(ResetTest, HaltCompletesWhatIsStillQueued) {
  NDIS_PACKET* p = packet();
  EXPECT_EQ(host.send(*m, p), NDIS_STATUS_PENDING);
  host.halt(*m);
  ASSERT_EQ(m->protocol.completions.size(), 1u);
  EXPECT_EQ(m->protocol.completions[0].second, NDIS_STATUS_REQUEST_ABORTED);
  // TearDown halts again: bring it up once more for that.
  ASSERT_EQ(host.initialize(*m), NDIS_STATUS_SUCCESS);
}

// The retry timer fires while its machine's processor is busy at DISPATCH_LEVEL: its routine is
// queued, so halt's cancel comes too late (FALSE, as the kernel says) and the routine runs all
// the same once the processor is free. Halt waits for that run before the records it uses go.
TEST_F(ResetTest, HaltWaitsForATimerRoutineItsCancelCameTooLateFor) {
  NDIS_SPIN_LOCK held;
  NdisAllocateSpinLock(&held);
  host::TimerObject* timer = static_cast<host::TimerObject*>(a->RetryTimer.HostObject);
  ASSERT_NE(timer, nullptr);
  bool cancel_came_late = false;
  // At halt's first lock release the machine's processor takes a lock of its own and keeps it 3 s;
  // 50 ms in (past halt's first cancel) it arms the retry timer as the transmit path does.
  host.interleave_on_release([&] {
    NdisAcquireSpinLock(&held);
    KeStallExecutionProcessor(50'000);
    NdisAcquireSpinLock(&a->AdapterLock);
    a->RetryTimerArmed = 1;
    NdisSetTimer(&a->RetryTimer, 100);
    NdisReleaseSpinLock(&a->AdapterLock);
    KeStallExecutionProcessor(1'000'000);
    // Fired and queued behind this processor's DISPATCH_LEVEL work: a cancel now is too late.
    cancel_came_late = timer->dpc_queued && !timer->armed;
    KeStallExecutionProcessor(2'000'000);
    NdisReleaseSpinLock(&held);
  });
  host.halt(*m);
  EXPECT_TRUE(cancel_came_late) << "the schedule did not queue the routine before halt's last cancel";
  EXPECT_FALSE(timer->dpc_queued) << "halt returned while the timer's routine was still to run";
  EXPECT_TRUE(host.verifier().violations().empty());
  NdisFreeSpinLock(&held);
  // TearDown halts again: bring it up once more for that.
  ASSERT_EQ(host.initialize(*m), NDIS_STATUS_SUCCESS);
}

TEST_F(ResetTest, MaskingWritesTheRegisterBackAsRead) {
  // Every bit but the enable is written back as read, the bank included.
  struct Case { uint16_t start; uint16_t disabled; uint16_t enabled; };
  host.bus().start_recording();
  for (Case c : {Case{CTRL_CPU_RUN | CTRL_INT_ENABLE, CTRL_CPU_RUN, CTRL_CPU_RUN | CTRL_INT_ENABLE},
                 Case{CTRL_CPU_RUN | CTRL_INT_ENABLE | CTRL_BANK, CTRL_CPU_RUN | CTRL_BANK,
                      CTRL_CPU_RUN | CTRL_INT_ENABLE | CTRL_BANK}}) {
    CardWriteControl(a, c.start);
    host.bus().clear_record();
    MiniportDisableInterrupt(a->Binding);
    EXPECT_EQ(host.bus().record().back().value, c.disabled);
    host.bus().clear_record();
    MiniportEnableInterrupt(a->Binding);
    EXPECT_EQ(host.bus().record().back().value, c.enabled);
    // Enabling an enabled register writes it unchanged.
    host.bus().clear_record();
    MiniportEnableInterrupt(a->Binding);
    EXPECT_EQ(host.bus().record().back().value, c.enabled);
  }
}

}  // namespace
