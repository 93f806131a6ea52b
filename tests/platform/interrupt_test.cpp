// Interrupt delivery, DPCs, timers, IRQL and the verifier's lock checks.
#include <gtest/gtest.h>

#include "interrupt_fixture.h"

namespace {

TEST_F(InterruptTest, LevelInterruptRunsDisableThenHandleThenEnable) {
  dev.ctrl = 0x0200;
  dev.raise();
  // The DIRQL part ran at once; the deferred part waits for the host loop.
  ASSERT_EQ(toy::calls, (std::vector<std::string>{"disable@12"}));
  host.run_until_idle();
  EXPECT_EQ(toy::calls, (std::vector<std::string>{"disable@12", "handle@2", "enable@2"}));
  EXPECT_EQ(dev.ctrl, 0x0200);
}

TEST_F(InterruptTest, LineStillHighAfterEnableInterruptsAgain) {
  int handled = 0;
  toy::hooks.handle_interrupt = [&] {
    // Leaves the cause set the first time: the line rises again at the enable.
    if (++handled == 2) WRITE_PORT_USHORT(0x120, READ_PORT_USHORT(0x120) & ~0x0010);
  };
  dev.ctrl = 0x0200;
  dev.raise();
  host.run_until_idle();
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(toy::calls.size(), 6u);
}

TEST_F(InterruptTest, InterruptPreemptsDriverCodeBetweenPortAccesses) {
  dev.ctrl = 0x0200;
  host.clock().schedule_in(5500, [&] { dev.raise(); });
  // Driver code at DISPATCH_LEVEL busy-reading a port: the DIRQL part lands in the middle.
  std::vector<int> seen_at;
  NdisAcquireSpinLock(&lock);
  for (int i = 0; i < 10; i++) {
    READ_PORT_USHORT(0x6000);
    if (!toy::calls.empty() && seen_at.empty()) seen_at.push_back(i);
  }
  NdisReleaseSpinLock(&lock);
  ASSERT_EQ(seen_at, std::vector<int>{5});
  // The deferred part runs on the machine's own processor meanwhile, not inside the lock's holder.
  EXPECT_EQ(toy::calls, (std::vector<std::string>{"disable@12", "handle@2", "enable@2"}));
}

// The host's own processor takes the interrupt while it waits for another machine's long work:
// the deferred part is queued as the ISR ends and runs on its machine then, not after the other
// machine is done.
TEST_F(InterruptTest, TheDeferredPartOfAnInterruptTheHostLoopTakesDoesNotWaitForOtherMachines) {
  host::Miniport& other = host.add_adapter(host::AdapterSetup{});  // a machine of its own
  ASSERT_NE(other.machine, m->machine);
  uint64_t handled_at = 0;
  toy::hooks.handle_interrupt = [&] {
    handled_at = host.clock().now_ns();
    WRITE_PORT_USHORT(0x120, READ_PORT_USHORT(0x120) & ~0x0010);
  };
  dev.ctrl = 0x0200;
  uint64_t start = host.clock().now_ns();
  host.clock().schedule_in(100'000, [&] { dev.raise(); });
  host.run_on_machine(*other.machine, [] { KeStallExecutionProcessor(500); });
  ASSERT_EQ(toy::calls, (std::vector<std::string>{"disable@12", "handle@2", "enable@2"}));
  EXPECT_LT(handled_at - start, 110'000u) << "the deferred part waited for the other machine";
}

struct SyncContext {
  IrqDevice* dev;
  size_t calls_inside;
};

BOOLEAN NTAPI RaiseInsideSynchronize(PVOID p) {
  auto* c = static_cast<SyncContext*>(p);
  c->dev->raise();
  READ_PORT_USHORT(0x120);
  c->calls_inside = toy::calls.size();
  return TRUE;
}

VOID NTAPI CallTimerHook(PVOID, PVOID, PVOID, PVOID) { toy::hooks.timer(); }

TEST_F(InterruptTest, SynchronizeWithInterruptHoldsTheInterruptOff) {
  dev.ctrl = 0x0200;
  SyncContext ctx{&dev, 0};
  NdisMSynchronizeWithInterrupt(&intr, RaiseInsideSynchronize, &ctx);
  EXPECT_EQ(ctx.calls_inside, 0u);
  EXPECT_EQ(toy::calls, (std::vector<std::string>{"disable@12"}));
}

TEST_F(InterruptTest, TimerFiresOnceAndSetRestartsItsPeriod) {
  int fired = 0;
  toy::hooks.timer = [&] { fired++; };
  NdisMInitializeTimer(&timer, handle, CallTimerHook, nullptr);
  NdisSetTimer(&timer, 30);
  host.advance(20'000'000);
  NdisSetTimer(&timer, 30);  // restarts: now due at 50 ms
  host.advance(25'000'000);
  EXPECT_EQ(fired, 0);
  host.advance(5'000'000);
  EXPECT_EQ(fired, 1);
  host.advance(100'000'000);
  EXPECT_EQ(fired, 1);  // one-shot
  NdisSetTimer(&timer, 10);
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&timer, &cancelled);
  EXPECT_TRUE(cancelled);
  host.advance(20'000'000);
  EXPECT_EQ(fired, 1);
}

// A port the driver holds no range of is another device's: an access to it is reported.
TEST_F(InterruptTest, VerifierCatchesAPortOutsideTheRegisteredRanges) {
  host.call_thread(*m, "a utility's call", [] {
    READ_PORT_USHORT(0x126);  // the last word of the range
    READ_PORT_USHORT(0x128);  // just past it
  });
  auto v = take_violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("port access at 0x128 outside every port range the driver registered"), std::string::npos) << v[0];
}

// Handing something up to the protocol with a spin lock held is reported: the protocol may call
// straight back into the driver, which would take the lock again.
TEST_F(InterruptTest, VerifierCatchesACallUpWithALockHeld) {
  NdisMEthIndicateReceiveComplete(handle);
  EXPECT_TRUE(take_violations().empty());
  NdisAcquireSpinLock(&lock);
  NdisMEthIndicateReceiveComplete(handle);
  NdisReleaseSpinLock(&lock);
  auto v = take_violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("NdisMEthIndicateReceiveComplete with a spin lock of the driver held"), std::string::npos) << v[0];
}

TEST_F(InterruptTest, VerifierCatchesLockMistakes) {
  NdisAcquireSpinLock(&lock);
  NdisAcquireSpinLock(&lock);
  NdisReleaseSpinLock(&lock);
  NdisReleaseSpinLock(&lock);
  auto v = take_violations();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NE(v[0].find("already held"), std::string::npos);
  EXPECT_NE(v[1].find("not held"), std::string::npos);
  EXPECT_EQ(host.irql(), PASSIVE_LEVEL);

  // A lock taken at DIRQL and a Dpr acquire below DISPATCH_LEVEL.
  toy::hooks.disable_interrupt = [this] {
    NdisAcquireSpinLock(&lock);
    NdisReleaseSpinLock(&lock);
    WRITE_PORT_USHORT(0x120, 0);
  };
  dev.ctrl = 0x0200;
  dev.raise();
  NdisDprAcquireSpinLock(&lock);
  NdisDprReleaseSpinLock(&lock);
  v = take_violations();
  ASSERT_GE(v.size(), 2u);
  EXPECT_NE(v[0].find("at DIRQL"), std::string::npos);
  EXPECT_NE(v.back().find("NdisDprAcquireSpinLock called at IRQL 0"), std::string::npos);
}

TEST_F(InterruptTest, VerifierCatchesAHandlerReturningWithALockHeld) {
  toy::hooks.handle_interrupt = [this] {
    NdisDprAcquireSpinLock(&lock);
    WRITE_PORT_USHORT(0x120, READ_PORT_USHORT(0x120) & ~0x0010);
  };
  dev.ctrl = 0x0200;
  dev.raise();
  host.run_until_idle();
  auto v = take_violations();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0], "MiniportHandleInterrupt returned holding a spin lock");
  NdisDprReleaseSpinLock(&lock);  // at PASSIVE: the wrong level for the Dpr form
  take_violations();
}

TEST_F(InterruptTest, InterleaveRunsAnotherCallAtTheNextRelease) {
  std::vector<std::string> order;
  host.interleave_on_release([&] {
    order.push_back("other@" + std::to_string(KeGetCurrentIrql()));
    NdisDprAcquireSpinLock(&lock);  // the lock is free at this moment
    NdisDprReleaseSpinLock(&lock);
  });
  NdisAcquireSpinLock(&lock);
  order.push_back("held");
  NdisReleaseSpinLock(&lock);
  order.push_back("after");
  EXPECT_EQ(order, (std::vector<std::string>{"held", "other@2", "after"}));
}

TEST_F(InterruptTest, PendingFromAHandlerThatMayNotPendIsCaught) {
  ULONG r, n;
  host.set(*m, OID_GEN_SUPPORTED_LIST, nullptr, 0, &r, &n);  // the toy's set handler returns PENDING
  auto v = take_violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("PENDING"), std::string::npos);
}

TEST_F(InterruptTest, HaltThatLeaksIsCaught) {
  toy::hooks.halt = [this] {  // forgets the lock
    NdisMDeregisterInterrupt(&intr);
    NdisMDeregisterIoPortRange(handle, 0x120, 8, port_base);
  };
  host.halt(*m);
  auto v = take_violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], "spin lock still allocated after MiniportHalt");
}

}  // namespace

namespace {

// An ASSERT that fails is a verifier violation on the host, naming the expression and its place.
TEST(AssertTest, AFailedAssertionIsAViolation) {
  host::Host h;
  int queue_index = 5, queue_size = 4;
  ASSERT(queue_index < queue_size);
  ASSERT(queue_size > 0);
  ASSERT_EQ(h.verifier().violations().size(), 1u);
  EXPECT_NE(h.verifier().violations()[0].what.find("ASSERT failed: queue_index < queue_size at "), std::string::npos)
      << h.verifier().violations()[0].what;
}

}  // namespace

namespace {

// NDIS halts the adapter on the other processor while this one is inside the interrupt's DIRQL
// part: the deregistration waits for the ISR to finish, and the interrupt object outlives it.
TEST_F(InterruptTest, DeregistrationWaitsForAnIsrOnTheOtherProcessor) {
  bool halted = false;
  toy::hooks.disable_interrupt = [this, &halted] {
    uint16_t v = READ_PORT_USHORT(0x120);
    // The other processor halts the adapter now; this one is still at DIRQL.
    host.run_on_other_processor([this, &halted] {
      host.halt(*m);
      halted = true;
    });
    EXPECT_FALSE(halted);  // the halt waits in NdisMDeregisterInterrupt
    WRITE_PORT_USHORT(0x120, v & 0xFDFF);
  };
  dev.ctrl = 0x0200;
  dev.raise();
  host.run_until_idle();
  EXPECT_TRUE(halted);
  EXPECT_EQ(toy::calls.front(), "disable@12");
}

}  // namespace
