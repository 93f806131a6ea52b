// The air's contention against the saturation analysis of the DCF, and the MIB's say over it.
#include <gtest/gtest.h>

#include <algorithm>

#include "air.h"
#include "air_bench.h"

namespace {

DcfSetting Setting(uint32_t n, bool rts, uint32_t cw_min, uint32_t cw_max, bool chain = false) {
  DcfSetting s;
  s.stations = n;
  s.rts = rts;
  s.cw_min = cw_min;
  s.cw_max = cw_max;
  s.phy = AnalysisPhy();
  s.busy_counts_as_slot = chain;
  return s;
}

TEST(SaturationModelTest, OneStationNeverCollidesAndSendsWithTheMeanOfItsFirstWindow) {
  DcfModel m = SaturationModel(Setting(1, false, 31, 255));
  EXPECT_NEAR(m.collision_probability, 0.0, 1e-12);
  EXPECT_NEAR(m.tau, 2.0 / 33.0, 1e-12);
}

// A few points of the classic analysis, loosely: the benchmark holds the full table.
TEST(SaturationRunTest, TheAirFollowsTheAnalysis) {
  struct Case {
    DcfSetting setting;
    double tolerance;
  } cases[] = {
      {Setting(1, false, 31, 255), 0.02},   {Setting(10, false, 31, 255), 0.03},
      {Setting(20, true, 15, 1023), 0.03},  {Setting(50, false, 127, 1023), 0.03},
      {Setting(50, false, 15, 1023, true), 0.03},
  };
  for (const Case& c : cases) {
    DcfModel m = SaturationModel(c.setting);
    DcfMeasured r = SaturationRun(c.setting, 100, 7);
    SCOPED_TRACE(testing::Message() << c.setting.stations << (c.setting.rts ? " rts " : " basic ") << c.setting.cw_min
                                    << "/" << c.setting.cw_max << (c.setting.busy_counts_as_slot ? " chain" : ""));
    EXPECT_NEAR(r.throughput / m.throughput, 1.0, c.tolerance);
    EXPECT_NEAR(r.collision_probability, m.collision_probability, 0.03);
  }
}

// Two radios on one network, each with frames for the other.
class Pair : public ::testing::Test {
 protected:
  struct Radio : emu::Station {
    emu::Mac address;
    uint32_t received = 0;
    emu::Mac mac() const override { return address; }
    bool on_air() const override { return true; }
    std::string network() const override { return "pair"; }
    uint16_t hop_set() const override { return 0; }
    void receive(const std::vector<uint8_t>&, bool ok) override { received += ok; }
  };
  void SetUp() override {
    a.address = {2, 0, 0, 0, 0, 1};
    b.address = {2, 0, 0, 0, 0, 2};
    medium.attach(&a);
    medium.attach(&b);
  }
  std::vector<uint8_t> frame(const emu::Mac& to, const emu::Mac& from, size_t bytes) {
    auto f = emu::ethernet_to_wlan({}, 0, to, from, to, 0);
    f.resize(bytes);
    return f;
  }
  host::Clock clock;
  emu::Medium medium{clock, emu::AirSettings{}};
  Radio a, b;
};

TEST_F(Pair, TwoSendersWithAWindowOfOneSlotCollideEveryTimeAndGiveUpAtTheirLimit) {
  emu::TxParams p;
  p.cw_min = p.cw_max = 0;  // both always draw slot 0
  p.short_retry_limit = 3;
  std::vector<std::pair<bool, uint32_t>> outcomes;
  auto done = [&](const emu::TxReport& r) { outcomes.emplace_back(r.delivered, r.retries); };
  medium.transmit(&a, frame(b.address, a.address, 100), p, done);
  medium.transmit(&b, frame(a.address, b.address, 100), p, done);
  clock.advance(1'000'000'000);
  ASSERT_EQ(outcomes.size(), 2u);
  for (auto [delivered, retries] : outcomes) {
    EXPECT_FALSE(delivered);
    EXPECT_EQ(retries, 3u);
  }
  EXPECT_EQ(a.received + b.received, 0u);
  EXPECT_EQ(medium.stats().collisions, 4u);  // the first try and three retries, together each time
  EXPECT_EQ(medium.stats().collided_frames, 8u);
}

TEST_F(Pair, AFrameAboveTheRtsThresholdGoesAfterRtsAndCountsLongRetries) {
  emu::TxParams p;
  p.rts_threshold = 500;
  p.long_retry_limit = 2;
  p.short_retry_limit = 9;
  medium.channel().set_link(a.address, b.address, 1.0, 0);  // the data frame never arrives
  emu::TxReport report;
  report.retries = 99;
  medium.transmit(&a, frame(b.address, a.address, 1000), p, [&](const emu::TxReport& r) { report = r; });
  // b's frame comes while a's RTS is on the air (frames queued together on an idle medium would
  // both go DIFS later and collide).
  clock.advance(medium.phy().difs_ns + 1);
  bool small_delivered = false;
  medium.transmit(&b, frame(a.address, b.address, 400), p, [&](const emu::TxReport& r) { small_delivered = r.delivered; });
  clock.advance(1'000'000'000);
  EXPECT_EQ(report.retries, 2u);      // the long limit, not the short
  EXPECT_EQ(medium.stats().rts, 3u);  // one RTS per try of the long frame, none for the short one
  EXPECT_EQ(medium.stats().cts, 3u);  // each answered: the data frame was what got lost
  // The sender is told of each of its RTS and whether a CTS answered it.
  EXPECT_EQ(report.rts_answered, 3u);
  EXPECT_EQ(report.rts_unanswered, 0u);
  EXPECT_TRUE(small_delivered);
}

TEST_F(Pair, ACountFrozenByAnotherSendersFrameResumesWhereItStopped) {
  // Two frames from a and one from b: whatever the draws, every frame goes, in some order, and
  // the medium never carries two at once unless their counts ended together.
  emu::TxParams p;
  p.cw_min = 31;
  p.cw_max = 255;
  int done = 0;
  for (int i = 0; i < 2; i++) medium.transmit(&a, frame(b.address, a.address, 300), p, [&](const emu::TxReport& r) { done += r.delivered; });
  medium.transmit(&b, frame(a.address, b.address, 300), p, [&](const emu::TxReport& r) { done += r.delivered; });
  clock.advance(1'000'000'000);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(b.received, 2u);
  EXPECT_EQ(a.received, 1u);
  EXPECT_EQ(medium.stats().frames, 3u + medium.stats().collided_frames);
}

// The DCF's access rule: a frame that finds the medium idle for DIFS and no backoff owed goes at
// once; every transmission is followed by a backoff (the post-backoff), which a frame queued
// meanwhile waits for and which, run out, owes nothing.
TEST_F(Pair, AFrameOnAnIdleMediumGoesAtOnceAndEveryTransmissionOwesABackoff) {
  emu::TxParams p;  // CWmin 15
  const emu::PhyTiming& phy = medium.phy();
  const uint64_t exchange = phy.data_ns(100) + phy.sifs_ns + phy.control_ns(phy.ack_bits);
  std::vector<uint64_t> a_starts, b_starts;
  auto send = [&](Radio& from, Radio& to, std::vector<uint64_t>& starts) {
    medium.transmit(&from, frame(to.address, from.address, 100), p, [&, exchange](const emu::TxReport& r) {
      EXPECT_TRUE(r.delivered);
      starts.push_back(clock.now_ns() - exchange);
    });
  };
  // Silence since the start, then again long after the first frame's post-backoff.
  for (int i = 0; i < 2; i++) {
    clock.advance(10'000'000);
    const uint64_t queued = clock.now_ns();
    send(a, b, a_starts);
    clock.advance(10'000'000);
    ASSERT_EQ(a_starts.size(), i + 1u);
    EXPECT_EQ(a_starts.back(), queued);
  }
  // Back to back: the second of two frames queued together waits DIFS and a drawn backoff.
  std::vector<uint64_t> slots;
  for (int i = 0; i < 8; i++) {
    a_starts.clear();
    send(a, b, a_starts);
    send(a, b, a_starts);
    clock.advance(10'000'000);
    ASSERT_EQ(a_starts.size(), 2u);
    const uint64_t gap = a_starts[1] - (a_starts[0] + exchange) - phy.difs_ns;
    EXPECT_EQ(gap % phy.slot_ns, 0u);
    slots.push_back(gap / phy.slot_ns);
  }
  EXPECT_LE(*std::max_element(slots.begin(), slots.end()), p.cw_min);
  EXPECT_GT(*std::max_element(slots.begin(), slots.end()), 0u) << "the second frame never drew a backoff";
  // A frame that comes before the medium has been idle DIFS (b owes nothing) goes when DIFS is
  // complete; one that comes while the medium is busy backs off on the slot grid after DIFS.
  a_starts.clear();
  send(a, b, a_starts);
  clock.advance(exchange + phy.difs_ns / 2);
  send(b, a, b_starts);
  clock.advance(10'000'000);
  ASSERT_EQ(b_starts.size(), 1u);
  EXPECT_EQ(b_starts[0], a_starts[0] + exchange + phy.difs_ns);
  a_starts.clear();
  b_starts.clear();
  send(a, b, a_starts);
  clock.advance(phy.slot_ns);
  send(b, a, b_starts);
  clock.advance(10'000'000);
  ASSERT_EQ(b_starts.size(), 1u);
  EXPECT_GE(b_starts[0], a_starts[0] + exchange + phy.difs_ns);
  EXPECT_EQ((b_starts[0] - (a_starts[0] + exchange + phy.difs_ns)) % phy.slot_ns, 0u);
}

}  // namespace

namespace {

TEST_F(Pair, ASenderThatLeavesBeforeItsCountEndsDoesNotStopTheOthers) {
  Radio c;
  c.address = {2, 0, 0, 0, 0, 3};
  medium.attach(&c);
  emu::TxParams first, later;
  first.cw_min = first.cw_max = 0;  // c's count would end at once
  later.cw_min = later.cw_max = 1023;
  bool delivered = false;
  medium.transmit(&c, frame(b.address, c.address, 100), first, nullptr);
  medium.transmit(&a, frame(b.address, a.address, 100), later, [&](const emu::TxReport& r) { delivered = r.delivered; });
  medium.detach(&c);
  clock.advance(1'000'000'000);
  EXPECT_TRUE(delivered);
  EXPECT_EQ(b.received, 1u);
}

}  // namespace

namespace {

// Who hears whom: a station hidden from a sender defers to nothing of it, and their frames meet
// at the receiver that hears both.
TEST_F(Pair, AStationHiddenFromTheSenderCollidesWithItAtTheReceiver) {
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "c hidden from a" : "everyone hears everyone");
    host::Clock clk;
    emu::Medium air(clk, emu::AirSettings{});
    Radio ra, rb, rc;
    ra.address = {2, 0, 0, 0, 0, 1};
    rb.address = {2, 0, 0, 0, 0, 2};
    rc.address = {2, 0, 0, 0, 0, 3};
    for (Radio* r : {&ra, &rb, &rc}) air.attach(r);
    if (hidden) {
      air.channel().set_hearing(ra.address, rc.address, false);
      air.channel().set_hearing(rc.address, ra.address, false);
    }
    emu::TxParams slow, eager;
    eager.cw_min = 0;  // c sends at the first slot its medium allows
    eager.cw_max = 31;
    int delivered = 0;
    auto done = [&](const emu::TxReport& r) { delivered += r.delivered; };
    air.transmit(&ra, frame(rb.address, ra.address, 1500), slow, done);  // about 6 ms on the air
    clk.advance(2'000'000);
    air.transmit(&rc, frame(rb.address, rc.address, 100), eager, done);
    clk.advance(1'000'000'000);
    if (hidden) {
      // Each retry of a's long frame is likely met by one of c's: a may give up.
      EXPECT_GE(air.collided_of(&ra), 1u);
      EXPECT_GE(air.collided_of(&rc), 1u);
      EXPECT_EQ(rb.received, static_cast<uint32_t>(delivered));
    } else {
      EXPECT_EQ(air.collided_of(&ra), 0u);
      EXPECT_EQ(air.collided_of(&rc), 0u);
      EXPECT_EQ(delivered, 2);
      EXPECT_EQ(rb.received, 2u);
    }
  }
}

// The classic case for RTS/CTS: two saturated senders hidden from each other, one receiver. Sent
// plainly, most long frames meet at the receiver; after RTS/CTS, the CTS the receiver sends sets
// the hidden sender's NAV and only the short RTS can collide.
TEST(HiddenPairTest, RtsCtsRecoversWhatHiddenSendersLose) {
  struct Sink : emu::Station {
    explicit Sink(emu::Medium& m) : medium(m) { medium.attach(this); }
    ~Sink() override { medium.detach(this); }
    emu::Mac mac() const override { return {2, 0, 0, 0, 0, 0xFF}; }
    bool on_air() const override { return true; }
    std::string network() const override { return "hidden"; }
    uint16_t hop_set() const override { return 0; }
    void receive(const std::vector<uint8_t>&, bool) override {}
    emu::Medium& medium;
  };
  auto run = [](bool hidden, bool rts) {
    host::Clock clock;
    emu::Medium medium(clock, emu::AirSettings{});
    Sink sink(medium);
    emu::TxParams p;
    p.rts_threshold = rts ? 0 : 3000;
    emu::Mac a = {2, 0, 0, 0, 0, 1}, c = {2, 0, 0, 0, 0, 3};
    if (hidden) {
      medium.channel().set_hearing(a, c, false);
      medium.channel().set_hearing(c, a, false);
    }
    emu::Saturator sa(medium, a, sink.mac(), "hidden", 0, 1500, p);
    emu::Saturator sc(medium, c, sink.mac(), "hidden", 0, 1500, p);
    clock.advance(20'000'000'000);
    sa.stop();
    sc.stop();
    return sa.delivered() + sc.delivered();
  };
  uint64_t heard_basic = run(false, false), hidden_basic = run(true, false), hidden_rts = run(true, true);
  SCOPED_TRACE(testing::Message() << "delivered in 20 s: everyone hears " << heard_basic << ", hidden basic "
                                  << hidden_basic << ", hidden with RTS/CTS " << hidden_rts);
  EXPECT_LT(hidden_basic * 2, heard_basic);
  EXPECT_GT(hidden_rts * 10, heard_basic * 7);
}

}  // namespace
