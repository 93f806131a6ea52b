// A host with one emulated card in its slot and a zeroed adapter record whose window is the
// card's, for driver operations tested below the NDIS handlers.
#pragma once

#include <cstring>
#include <memory>

#include "core/adapter.h"
#include "card.h"
#include "host_fixture.h"

class CardTest : public HostTest {
 protected:
  static constexpr uint32_t kBase = 0x120;
  void SetUp() override { make_card(); }
  void make_card(emu::CardSettings s = {}, emu::CardFaults f = {}) {
    card.reset();
    card = std::make_unique<emu::Card>(host.clock(), host.bus(), s, f);
    ASSERT_TRUE(card->insert(kBase));
    adapter = std::make_unique<ADAPTER_RECORD>();
    std::memset(adapter.get(), 0, sizeof(ADAPTER_RECORD));
    adapter->PortBase = kBase;
    adapter->IoBaseAddress = kBase;
    // The driver-wide lock DriverEntry would have made (the debug ring's drain takes it).
    if (!driver_lock_) {
      NdisAllocateSpinLock(&DriverLock);
      driver_lock_ = true;
    }
  }
  void TearDown() override {
    if (driver_lock_) NdisFreeSpinLock(&DriverLock);
    driver_lock_ = false;
    HostTest::TearDown();
    if (card) {
      EXPECT_EQ(card->driver_errors(), 0u) << (card->error_log().empty() ? "" : card->error_log()[0]);
    }
  }
  ADAPTER_RECORD* a() { return adapter.get(); }
  std::unique_ptr<emu::Card> card;
  std::unique_ptr<ADAPTER_RECORD> adapter;
  bool driver_lock_ = false;
};
