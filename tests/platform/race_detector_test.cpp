// The race detector over the processors: a switch between them orders nothing, the edges the host
// announces do. This file is instrumented like the driver in the detector's build (its counter
// bumps are what it judges); elsewhere the tests skip.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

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

// A record whose fields carry the driver's lock keys.
struct Keyed {
  uint32_t counter;      // (a)
  uint32_t isr_read;     // (i)
  uint32_t dpc_read;     // (x)
  uint32_t driver_wide;  // (d)
  uint32_t set_once;     // (c)
};
const HOST_LOCK_KEY kKeys[] = {
    {"counter", offsetof(Keyed, counter), 4, 'a'},         {"isr_read", offsetof(Keyed, isr_read), 4, 'i'},
    {"dpc_read", offsetof(Keyed, dpc_read), 4, 'x'},       {"driver_wide", offsetof(Keyed, driver_wide), 4, 'd'},
    {"set_once", offsetof(Keyed, set_once), 4, 'c'},
};

// Every access to a keyed field is judged at once against the locks its processor holds: no
// second processor has to come near for an unlocked bump to be named.
TEST_F(RaceDetectorTest, EveryAccessIsJudgedByItsFieldsLockKey) {
  if (!host::race::kOn) GTEST_SKIP() << "built without the race detector";
  NDIS_SPIN_LOCK driver_lock{};
  NdisAllocateSpinLock(&driver_lock);
  void* memory = nullptr;
  ASSERT_EQ(NdisAllocateMemory(&memory, sizeof(Keyed), 0, ~0ull), NDIS_STATUS_SUCCESS);
  volatile Keyed* k = static_cast<Keyed*>(memory);
  HostLockKeyedRecord(memory, sizeof(Keyed), "KEYED", kKeys, 5, &lock, &driver_lock);
  struct Case {
    const char* name;
    KIRQL level;
    NDIS_SPIN_LOCK* held;
    std::function<void()> touch;
    const char* reported;  // null: nothing
  } cases[] = {
      {"(a) bumped under its lock", PASSIVE_LEVEL, &lock, [k] { k->counter = k->counter + 1; }, nullptr},
      {"(a) bumped after the lock is dropped", DISPATCH_LEVEL, nullptr, [k] { k->counter = k->counter + 1; },
       "KEYED.counter (a) read without its record's lock"},
      {"(a) under the driver-wide lock only", PASSIVE_LEVEL, &driver_lock, [k] { k->counter = 7; },
       "KEYED.counter (a) written without its record's lock"},
      {"(i) read by the ISR", 9, nullptr, [k] { (void)k->isr_read; }, nullptr},
      {"(i) read below the interrupt's level", DISPATCH_LEVEL, nullptr, [k] { (void)k->isr_read; },
       "KEYED.isr_read (i) read without its record's lock"},
      {"(i) written by the ISR", 9, nullptr, [k] { k->isr_read = 1; },
       "KEYED.isr_read (i) written without its record's lock"},
      {"(x) read unlocked", DISPATCH_LEVEL, nullptr, [k] { (void)k->dpc_read; }, nullptr},
      {"(x) written unlocked", DISPATCH_LEVEL, nullptr, [k] { k->dpc_read = 1; },
       "KEYED.dpc_read (x) written without its record's lock"},
      {"(d) under the driver-wide lock", PASSIVE_LEVEL, &driver_lock, [k] { k->driver_wide = 1; }, nullptr},
      {"(d) under the record's lock", PASSIVE_LEVEL, &lock, [k] { k->driver_wide = 2; },
       "KEYED.driver_wide (d) written without the driver-wide lock"},
      {"(c) unlocked", PASSIVE_LEVEL, nullptr, [k] { k->set_once = 1; }, nullptr},
  };
  for (const Case& c : cases) {
    if (c.held != nullptr) NdisAcquireSpinLock(c.held);
    KIRQL was = host.scheduler().running().irql;
    if (c.level > was) host.ndis().set_irql(c.level);
    c.touch();
    if (c.level > was) host.ndis().set_irql(was);
    if (c.held != nullptr) NdisReleaseSpinLock(c.held);
    std::vector<std::string> seen = take_violations();
    if (c.reported == nullptr) {
      EXPECT_TRUE(seen.empty()) << c.name << ": " << (seen.empty() ? "" : seen[0]);
    } else {
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_NE(seen[0].find(c.reported), std::string::npos) << c.name << ": " << seen[0];
      EXPECT_NE(seen[0].find("race_detector_test.cpp"), std::string::npos) << c.name << ": " << seen[0];
    }
  }
  NdisFreeMemory(memory, sizeof(Keyed), 0);
  NdisFreeSpinLock(&driver_lock);
}

}  // namespace
