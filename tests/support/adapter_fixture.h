// The whole driver loaded into a host, with emulated cards in slots and adapters brought up
// through MiniportInitialize as NDIS would.
#pragma once

#include <memory>
#include <vector>

#include "card.h"
#include "driver_under_test.h"
#include "host_fixture.h"
#include "miniport/miniport.h"

// A host of its own with the driver loaded and a card at 0x120, for tables of cases that each
// want a freshly loaded driver. Its adapter reads its configuration from the Parameters key.
struct FreshHost {
  host::Host h;
  emu::Card card;
  host::Miniport* m = nullptr;
  explicit FreshHost(emu::CardFaults faults = {}, bool inserted = true) : card(h.clock(), h.bus(), {}, faults) {
    if (inserted) card.insert(0x120);
    EXPECT_EQ(h.load_driver(DriverUnderTest(h)), 0);
  }
  host::Registry& registry() { return h.registry(); }
  // The adapter, added on first use so that the configuration can be written before it.
  host::Miniport& adapter() {
    if (!m) {
      host::AdapterSetup setup;
      setup.config_key = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters";
      m = &h.add_adapter(setup);
    }
    return *m;
  }
};

class AdapterTest : public HostTest {
 protected:
  void SetUp() override { ASSERT_EQ(host.load_driver(DriverUnderTest(host)), 0); }
  void TearDown() override {
    HostTest::TearDown();
    for (auto& c : cards) {
      EXPECT_EQ(c->driver_errors(), 0u) << (c->error_log().empty() ? "" : c->error_log()[0]);
    }
  }
  emu::Card& insert_card(uint32_t base = 0x120, unsigned irq = 9, emu::CardSettings s = {}, emu::CardFaults f = {}) {
    s.irq_line = irq;
    cards.push_back(std::make_unique<emu::Card>(host.clock(), host.bus(), s, f));
    EXPECT_TRUE(cards.back()->insert(base));
    return *cards.back();
  }
  host::Miniport& adapter(const std::string& key = kParameters) {
    host::AdapterSetup setup;
    setup.config_key = key;
    return host.add_adapter(setup);
  }
  // The adapter record behind a miniport that came up.
  static ADAPTER_RECORD* record(host::Miniport& m) { return static_cast<BINDING_RECORD*>(m.context)->Adapter; }

  static constexpr const char* kParameters =
      "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters";
  std::vector<std::unique_ptr<emu::Card>> cards;
};
