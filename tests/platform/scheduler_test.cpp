// The scheduler's one rule for taking an interrupt, and a processor's state through a wait.
#include <gtest/gtest.h>

#include <string>

#include "machine/scheduler.h"

namespace {

using host::InterruptLine;
using host::Processor;
using host::ProcessorState;

// Counts what the scheduler asks of the interrupt side; takes nothing itself.
struct NoService : host::InterruptService {
  int taken = 0;
  void take(InterruptLine& l) override {
    taken++;
    l.dpc_queued = true;  // as the host does: not taken again before its deferred part
  }
  void looping(Processor&) override {}
};

struct SchedulerRig {
  host::Clock clock;
  host::Bus bus{clock};
  NoService service;
  host::Scheduler s{clock, bus, service};
  host::Machine& m0 = s.add_machine();
  host::Machine& m1 = s.add_machine();
};

struct TakeCase {
  const char* name;
  bool line_high;
  bool dpc_queued;
  uint8_t irql;             // the processor's
  bool other_machine;       // the line belongs to machine 1, the processor works for machine 0
  uint8_t sibling_irql;     // machine 0's own processor, beside processor 0 serving machine 0
  bool in_interrupt;
  bool expected;
};

TEST(SchedulerTest, OneRuleSaysWhetherAProcessorMayTakeAnInterrupt) {
  const TakeCase cases[] = {
      {"a high line below its level on its machine", true, false, 0, false, 0, false, true},
      {"at DISPATCH_LEVEL, still below the line's", true, false, 2, false, 0, false, true},
      {"the line low", false, false, 0, false, 0, false, false},
      {"its deferred part still queued", true, true, 0, false, 0, false, false},
      {"the processor at the line's level", true, false, 12, false, 0, false, false},
      {"another machine's line", true, false, 0, true, 0, false, false},
      {"another processor of the machine at the level", true, false, 0, false, 12, false, false},
      {"inside an interrupt already", true, false, 0, false, 0, true, false},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerRig r;
    InterruptLine line;
    line.line = 5;
    line.dirql = 12;
    line.machine = c.other_machine ? &r.m1 : &r.m0;
    line.dpc_queued = c.dpc_queued;
    r.s.connect(line);
    Processor& p0 = r.s.caller();
    p0.serving = &r.m0;
    p0.irql = c.irql;
    p0.in_interrupt = c.in_interrupt;
    r.m0.cpu->irql = c.sibling_irql;
    r.bus.set_irq(5, c.line_high);  // a raised line is taken at once where the rule allows
    const int taken_on_raise = r.service.taken;
    line.dpc_queued = c.dpc_queued;
    EXPECT_EQ(r.s.may_take(p0, line), c.expected);
    EXPECT_EQ(taken_on_raise, c.expected ? 1 : 0);
    r.s.disconnect(&line);
    r.bus.set_irq(5, false);
  }
}

TEST(SchedulerTest, AShutDownSchedulerTakesNoInterrupt) {
  SchedulerRig r;
  InterruptLine line;
  line.line = 3;
  line.dirql = 12;
  line.machine = &r.m0;
  r.s.connect(line);
  r.s.shut_down();
  r.bus.set_irq(3, true);
  EXPECT_FALSE(r.s.may_take(r.s.caller(), line));
  EXPECT_EQ(r.service.taken, 0);
  r.s.disconnect(&line);
}

TEST(SchedulerTest, AWaitIsItsOwnStateAndTheStateBeforeItComesBack) {
  SchedulerRig r;
  Processor& p0 = r.s.caller();
  ASSERT_EQ(p0.state, ProcessorState::Running);
  ProcessorState during = ProcessorState::Idle;
  uint64_t until = 0;
  // Work on machine 0's own processor looks at processor 0 while it waits.
  r.m0.cpu->work.push_back([&] {
    during = p0.state;
    until = p0.until_ns;
  });
  r.s.wait_until(5000);
  EXPECT_EQ(during, ProcessorState::Waiting);
  EXPECT_EQ(until, 5000u);
  EXPECT_EQ(p0.state, ProcessorState::Running);
  EXPECT_EQ(r.clock.now_ns(), 5000u);
  EXPECT_EQ(r.m0.cpu->state, ProcessorState::Idle);
}

}  // namespace
