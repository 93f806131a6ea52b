// Data rates on the air: a unicast frame at the highest rate both ends have, a group frame at the
// highest basic rate, control frames at the base rate.
#include <gtest/gtest.h>

#include <vector>

#include "air.h"
#include "machine/clock.h"

namespace {

struct Radio : emu::Station {
  emu::Mac address;
  uint8_t rate_mask = emu::RATE_1M | emu::RATE_2M;
  emu::Mac mac() const override { return address; }
  bool on_air() const override { return true; }
  std::string network() const override { return "r"; }
  uint16_t hop_set() const override { return 0; }
  uint8_t rates() const override { return rate_mask; }
  void receive(const std::vector<uint8_t>&, bool) override {}
};

TEST(RateTest, AFrameGoesAtTheHighestRateItsEndsShare) {
  using emu::RATE_1M;
  using emu::RATE_2M;
  struct Case {
    const char* what;
    uint8_t sender, basic, receiver;
    bool group;
    uint64_t ns_per_bit;
  };
  const Case cases[] = {
      {"both have 2 Mbit/s", RATE_1M | RATE_2M, RATE_1M | RATE_2M, RATE_1M | RATE_2M, false, 500},
      {"the sender has only 1 Mbit/s", RATE_1M, RATE_1M, RATE_1M | RATE_2M, false, 1000},
      {"the receiver has only 1 Mbit/s", RATE_1M | RATE_2M, RATE_1M | RATE_2M, RATE_1M, false, 1000},
      {"group, basic set 1 and 2", RATE_1M | RATE_2M, RATE_1M | RATE_2M, RATE_1M, true, 500},
      {"group, basic set 1", RATE_1M | RATE_2M, RATE_1M, RATE_1M | RATE_2M, true, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::Clock clock;
    emu::Medium medium(clock, emu::AirSettings{});
    Radio a, b;
    a.address = {2, 0, 0, 0, 0, 1};
    b.address = {2, 0, 0, 0, 0, 2};
    b.rate_mask = c.receiver;
    medium.attach(&a);
    medium.attach(&b);
    const emu::PhyTiming& phy = medium.phy();
    // On an air idle since 0 and with no backoff, a frame queued on a slot boundary goes at once.
    const uint64_t t0 = phy.difs_ns + 200 * phy.slot_ns;
    clock.advance(t0);
    emu::TxParams p;
    p.cw_min = p.cw_max = 0;
    p.rates = c.sender;
    p.basic_rates = c.basic;
    const emu::Mac everyone{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> mpdu = emu::ethernet_to_wlan({}, 0, c.group ? everyone : b.address, a.address, b.address, 1);
    mpdu.resize(1000);
    uint64_t done_at = 0;
    medium.transmit(&a, mpdu, p, [&](const emu::TxReport& r) {
      EXPECT_TRUE(r.delivered);
      done_at = clock.now_ns();
    });
    clock.advance(50'000'000);
    // The ACK of a unicast frame, SIFS after it, at the base rate.
    const uint64_t ack = c.group ? 0 : phy.sifs_ns + phy.control_ns(phy.ack_bits);
    EXPECT_EQ(done_at - t0, phy.data_ns(mpdu.size(), c.ns_per_bit) + ack);
  }
}

}  // namespace
