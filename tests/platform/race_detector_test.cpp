// The race detector over the processors: a switch between them orders nothing, the edges the host
// announces do. This file is instrumented like the driver in the detector's build (its counter
// bumps are what it judges); elsewhere the tests skip.
#include <gtest/gtest.h>

#include <cstdlib>

#include "interrupt_fixture.h"
#include "machine/race.h"

namespace {

int g_counter = 0;

void Bump(NDIS_SPIN_LOCK* lock) {
  if (lock != nullptr) NdisAcquireSpinLock(lock);
  g_counter++;
  if (lock != nullptr) NdisReleaseSpinLock(lock);
}

using RaceDetectorTest = InterruptTest;

// A counter bumped on the machine's processor and then on the caller's: reported unless something
// the real machine has orders the two (the run's schedule orders them either way).
TEST_F(RaceDetectorTest, ACounterTwoProcessorsBumpRacesUnlessAnEdgeOrdersThem) {
  if (!host::race::kOn) GTEST_SKIP() << "built without the race detector";
  // Each case in a process of its own, started afresh: the detector stops judging in a child
  // forked from a process with fibers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> run;
    bool reported;
  } cases[] = {
      {"no lock", [] {}, true},
      {"both under the lock", [this] { locked = true; }, false},
      {"the deferred part after its ISR",
       [this] {
         toy::hooks.disable_interrupt = [] {
           Bump(nullptr);
           WRITE_PORT_USHORT(0x120, READ_PORT_USHORT(0x120) & 0xFDFF);
         };
         toy::hooks.handle_interrupt = [] {
           Bump(nullptr);
           WRITE_PORT_USHORT(0x120, READ_PORT_USHORT(0x120) & ~0x0010);
         };
         dev.ctrl = 0x0200;
         dev.raise();
         host.run_until_idle();
         std::exit(0);
       },
       false},
  };
  for (const Case& c : cases) {
    auto body = [&] {
      c.run();
      NDIS_SPIN_LOCK* l = locked ? &lock : nullptr;
      host.run_on_machine(*m->machine, [l] { Bump(l); });
      Bump(l);
      std::exit(0);
    };
    if (c.reported) {
      EXPECT_EXIT(body(), testing::ExitedWithCode(66), "ThreadSanitizer: data race") << c.name;
    } else {
      EXPECT_EXIT(body(), testing::ExitedWithCode(0), "") << c.name;
    }
  }
}

}  // namespace
