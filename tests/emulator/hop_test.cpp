// Frequency hopping on the air: the sequences, and two networks that meet only where their hops
// coincide.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "air.h"
#include "machine/clock.h"

namespace {

constexpr uint64_t kTu = 1'024'000;

TEST(HopSequenceTest, APatternVisitsEveryChannelOnceAndTwoPatternsNeverShareAnIndex) {
  for (uint16_t pattern : {0, 1, 2, 40, 77}) {
    emu::Hopping h{static_cast<uint16_t>(pattern % 3), pattern, 10 * kTu, 0};
    std::set<uint16_t> channels;
    for (uint16_t i = 0; i < emu::HOP_CHANNELS; i++) {
      uint16_t c = emu::hop_channel(h, i * h.dwell_ns + 5);
      EXPECT_GE(c, emu::HOP_FIRST_CHANNEL);
      EXPECT_LT(c, emu::HOP_FIRST_CHANNEL + emu::HOP_CHANNELS);
      EXPECT_EQ(emu::hop_index(h, i * h.dwell_ns + 5), i);
      channels.insert(c);
    }
    EXPECT_EQ(channels.size(), emu::HOP_CHANNELS) << "pattern " << pattern;
    // The index wraps after the last channel.
    EXPECT_EQ(emu::hop_channel(h, emu::HOP_CHANNELS * h.dwell_ns + 5), emu::hop_channel(h, 5));
  }
  for (uint64_t t = 0; t < 200 * kTu; t += 7 * kTu) {
    emu::Hopping a{0, 3, 10 * kTu, 0}, b{1, 4, 10 * kTu, 0};
    EXPECT_NE(emu::hop_channel(a, t), emu::hop_channel(b, t)) << t;
  }
  // A network's pattern belongs to its set, and is the same for every member that computes it.
  for (const char* name : {"alpha", "beta", "Quorvantis_Test", ""}) {
    for (uint16_t set : {0, 1, 2}) {
      uint16_t p = emu::hop_pattern_for(name, set);
      EXPECT_EQ(p % 3, set);
      EXPECT_LT(p, 3 * emu::HOP_PATTERNS_PER_SET);
      EXPECT_EQ(p, emu::hop_pattern_for(name, set));
    }
  }
  // Without a dwell time a sequence stands still at index 0.
  emu::Hopping still{0, 6, 0, 0};
  EXPECT_EQ(emu::hop_index(still, 123 * kTu), 0);
}

// A radio that records the frames it hears of one sender, with when each began.
struct Listener : emu::Station {
  emu::Mac address;
  std::string net;
  emu::Mac watched{};
  host::Clock* clock = nullptr;
  uint64_t frame_ns = 0;
  std::vector<uint64_t> heard;  // start times
  emu::Mac mac() const override { return address; }
  bool on_air() const override { return true; }
  std::string network() const override { return net; }
  uint16_t hop_set() const override { return 0; }
  void receive(const std::vector<uint8_t>& f, bool) override {
    if (f.size() >= 16 && std::memcmp(f.data() + 10, watched.data(), 6) == 0)
      heard.push_back(clock->now_ns() - frame_ns);
  }
};

constexpr uint16_t kDwellTu = 10;
constexpr uint64_t kSpanNs = 2 * emu::HOP_CHANNELS * kDwellTu * kTu;  // two full cycles

// Time two sequences spend on one channel in [from, from + span), sampled every 0.1 ms.
uint64_t TimeTogether(const emu::Hopping& a, const emu::Hopping& b, uint64_t from, uint64_t span) {
  uint64_t ns = 0;
  for (uint64_t t = from; t < from + span; t += 100'000)
    ns += emu::hop_channel(a, t) == emu::hop_channel(b, t) ? 100'000 : 0;
  return ns;
}

// When a network "beta" begun `apart` after "alpha" (both from 0) spends a dwell or more on one
// channel with it over the span after the start.
uint64_t ApartToMeet() {
  const emu::Hopping a{0, emu::hop_pattern_for("alpha", 0), kDwellTu * kTu, 0};
  for (uint64_t apart = 1'000'000;; apart += 1'000'000) {
    const emu::Hopping b{0, emu::hop_pattern_for("beta", 0), kDwellTu * kTu, apart};
    if (TimeTogether(a, b, apart, kSpanNs) >= kDwellTu * kTu) return apart;
  }
}

// Two infrastructure networks on different patterns of one set, each with a saturating station
// (alpha's broadcasting).
// Started together, their indexes stay equal and they never meet; started apart, a listener of one
// hears the other's frames, but only while both are on the same channel.
TEST(HopTest, TwoNetworksMeetOnlyWhereTheirHopsCoincide) {
  struct Case {
    const char* what;
    uint64_t second_start_ns;
    bool meet;
  };
  const Case cases[] = {
      {"started together", 0, false},
      {"started apart", ApartToMeet(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", " << c.second_start_ns << " ns");
    host::Clock clock;
    emu::Medium medium(clock, emu::AirSettings{});
    const emu::Mac ap_a{2, 0xA0, 0, 0, 0, 1}, ap_b{2, 0xB0, 0, 0, 0, 1};
    const emu::Mac sat_a{2, 0xA0, 0, 0, 0, 2}, sat_b{2, 0xB0, 0, 0, 0, 2};
    const uint16_t dwell_tu = kDwellTu;
    emu::AccessPoint a(medium, ap_a, "alpha", 0, 100, dwell_tu);
    clock.advance(c.second_start_ns);
    emu::AccessPoint b(medium, ap_b, "beta", 0, 100, dwell_tu);
    ASSERT_NE(medium.channel().hopping(&a).pattern, medium.channel().hopping(&b).pattern);
    const size_t bytes = 500;
    // Alpha's station broadcasts, so that every radio on its channel receives what it sends.
    const emu::Mac everyone{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    emu::Saturator sa(medium, sat_a, everyone, "alpha", 0, bytes, emu::TxParams{});
    emu::Saturator sb(medium, sat_b, ap_b, "beta", 0, bytes, emu::TxParams{});
    Listener ear;
    ear.address = {2, 0xB0, 0, 0, 0, 3};
    ear.net = "beta";
    ear.watched = sat_a;
    ear.clock = &clock;
    ear.frame_ns = medium.phy().data_ns(bytes) + medium.phy().propagation_ns;
    medium.attach(&ear);
    // The saturators and the listener follow their access points' hopping.
    EXPECT_EQ(medium.channel().channel_of(&sa), medium.channel().channel_of(&a));
    EXPECT_EQ(medium.channel().channel_of(&ear), medium.channel().channel_of(&b));
    const uint64_t from = clock.now_ns();
    const emu::Hopping ha = medium.channel().hopping(&a), hb = medium.channel().hopping(&b);
    const uint64_t together_ns = TimeTogether(ha, hb, from, kSpanNs);
    clock.advance(kSpanNs);
    medium.detach(&ear);
    for (uint64_t t : ear.heard) {
      EXPECT_EQ(emu::hop_channel(ha, t), emu::hop_channel(hb, t)) << "heard at " << t;
    }
    if (c.meet) {
      ASSERT_GT(together_ns, 10 * kTu) << "the case needs the hops to coincide";
      EXPECT_GT(ear.heard.size(), 0u);
    } else {
      EXPECT_EQ(together_ns, 0u);
      EXPECT_EQ(ear.heard.size(), 0u);
    }
    EXPECT_GT(sa.delivered(), 300u);
    EXPECT_GT(sb.delivered(), 300u);
  }
}

}  // namespace

namespace {

// A receiver that keeps a hopping sequence (as a card that began its network does) and records
// when each data frame it takes ends.
struct Keeper : emu::Station {
  emu::Hopping hop;
  host::Clock* clock = nullptr;
  std::vector<std::pair<uint64_t, size_t>> frames;  // end, MPDU bytes
  emu::Mac mac() const override { return {2, 0xC0, 0, 0, 0, 1}; }
  bool on_air() const override { return true; }
  std::string network() const override { return "dwell"; }
  uint16_t hop_set() const override { return 0; }
  std::optional<emu::Hopping> own_hopping() const override { return hop; }
  void receive(const std::vector<uint8_t>& f, bool ok) override {
    if (ok && f.size() >= emu::WLAN_HEADER && (f[0] & 0xFC) == emu::WLAN_FC_DATA)
      frames.emplace_back(clock->now_ns(), f.size());
  }
};

// An exchange is begun only if it ends in the dwell it begins in: every frame and its ACK lie in
// one dwell, whole frames and each fragment of a burst alike; a frame too long for any dwell still
// goes, rather than waiting for ever.
TEST(DwellTest, NoExchangeRunsAcrossTheEndOfADwell) {
  struct Case {
    const char* what;
    uint16_t dwell_tu;
    size_t bytes;
    uint32_t fragment_threshold;
    bool fits;
  };
  const Case cases[] = {
      {"whole frames", 10, 1000, UINT32_MAX, true},
      {"fragments", 10, 1500, 400, true},
      {"longer than a dwell", 2, 1500, UINT32_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::Clock clock;
    emu::Medium medium(clock, emu::AirSettings{});
    Keeper keeper;
    keeper.clock = &clock;
    keeper.hop = {0, emu::hop_pattern_for("dwell", 0), c.dwell_tu * kTu, 1'000'000};
    medium.attach(&keeper);
    emu::TxParams p;
    p.fragment_threshold = c.fragment_threshold;
    emu::Saturator sender(medium, {2, 0xC0, 0, 0, 0, 2}, keeper.mac(), "dwell", 0, c.bytes, p);
    clock.advance(2'000'000'000);
    medium.detach(&keeper);
    const emu::PhyTiming& phy = medium.phy();
    size_t across = 0;
    for (auto [end, bytes] : keeper.frames) {
      const uint64_t start = end - phy.data_ns(bytes), ack_end = end + phy.sifs_ns + phy.control_ns(phy.ack_bits);
      across += emu::hop_index(keeper.hop, start) != emu::hop_index(keeper.hop, ack_end - 1);
    }
    EXPECT_GT(sender.delivered(), 100u);
    if (c.fits) EXPECT_EQ(across, 0u) << "of " << keeper.frames.size();
  }
}

}  // namespace
