// Power save between a card's MAC and the access point: the station dozes once its linger after
// traffic is over, the access point holds its frames and names it in the TIM, the station polls
// them one by one (More Data) at the beacons it listens for, group frames wait for the DTIM, and
// traffic of its own wakes it and brings everything held at once. And roaming: a station picks the
// access point it hears best, leaves one whose signal falls under its threshold or whose beacons
// stop, and the access points of the network carry each other's frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "access_point.h"
#include "card.h"
#include "host_fixture.h"
#include "mib_ids.h"

namespace {

namespace mib = emu::mib;

const emu::Mac kBssid = {2, 0xA0, 0, 0, 0, 1};
const emu::Mac kBssid2 = {2, 0xA0, 0, 0, 0, 2};
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kBeaconNs = 100 * emu::TU_NS;

// What a station's MIB says of its power management (the card's defaults where not given).
struct PowerSetting {
  uint16_t mode = 1;  // u16PowerSavingControlMode: 0 awake, 1 power save
  uint16_t listen_interval = 0;
  bool receive_dtims = true;
  uint16_t linger_periods = 4;
};

// The frames of one kind on the air, with their times.
struct AirLog : emu::AirObserver {
  std::vector<std::pair<uint8_t, uint64_t>> frames;
  void frame(uint64_t start_ns, const std::vector<uint8_t>& record) override {
    if (record.size() > 24) frames.emplace_back(record[24], start_ns);
  }
  size_t count(uint8_t type) const {
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.first == type; }));
  }
};

class PowerSaveTest : public HostTest {
 protected:
  // An access point (its DTIM period given) and two stations, A and B, associated with it; B with
  // the power setting given, A always awake.
  // A signal between an access point (0 or 1) and a station (0 or 1), both ways, set before the
  // stations start.
  struct Signal {
    int ap, station, value;
  };
  void Start(const PowerSetting& b, uint8_t dtim_period = 1, bool second_access_point = false,
             const std::vector<Signal>& signals = {}, int scan_type = 1) {
    medium = std::make_unique<emu::Medium>(host.clock(), emu::AirSettings{});
    medium->set_observer(&air);
    ap = std::make_unique<emu::AccessPoint>(*medium, kBssid, "net", 0, 100, 100, dtim_period);
    if (second_access_point) {
      ap2 = std::make_unique<emu::AccessPoint>(*medium, kBssid2, "net", 0, 100, 100, dtim_period);
      ap->join(&ds);
      ap2->join(&ds);
    }

    for (int i = 0; i < 2; i++) {
      emu::CardSettings cs;
      cs.firmware.station_address[5] = static_cast<uint8_t>(i + 1);
      auto& card = cards.emplace_back(std::make_unique<emu::Card>(host.clock(), host.bus(), cs));
      card->join_air(medium.get());
      card->start_firmware_now();
      emu::Mib& m = card->firmware()->mib();
      std::memcpy(m.by_name("sHI_DesiredESSID")->value, "net", 4);
      m.by_name("boInfrastructure")->value[0] = 1;
      const PowerSetting p = i == 1 ? b : PowerSetting{0};
      m.put16(mib::u16PowerSavingControlMode, p.mode);
      m.put16(mib::u16ListenInterval, p.listen_interval);
      m.by_name("boReceiveDTIMS")->value[0] = p.receive_dtims ? 1 : 0;
      m.put16(mib::u16LingerPeriods, p.linger_periods);
      if (scan_type >= 0) m.put16(mib::u16ScanType, static_cast<uint16_t>(scan_type));
    }
    for (const Signal& s : signals) SetSignal(s.ap, s.station, s.value);
    for (auto& card : cards) card->firmware()->radio().start();
    started_ns = host.clock().now_ns();
    if (scan_type < 0) return;  // the caller watches the scan
    host.advance(300 * kMs);
    ASSERT_TRUE(A().joined());
    ASSERT_TRUE(B().joined());
  }
  void SetSignal(int ap_index, int station, int value) {
    const emu::Mac a = ap_index == 0 ? kBssid : kBssid2, s = MacOf(station);
    medium->channel().set_signal(a, s, value);
    medium->channel().set_signal(s, a, value);
  }
  emu::FirmwareMac& A() { return cards[0]->firmware()->radio(); }
  emu::FirmwareMac& B() { return cards[1]->firmware()->radio(); }
  emu::Mac MacOf(int i) { return cards[static_cast<size_t>(i)]->firmware()->radio().mac(); }
  uint32_t Received(int i, const char* counter = "u32RxFragmentCount") {
    return cards[static_cast<size_t>(i)]->firmware()->mib().counter(counter);
  }
  // A 100-byte frame from one station to another (or to everyone).
  void Send(int from, const emu::Mac& to) {
    std::vector<uint8_t> eth(100, 0x5A);
    emu::Mac src = MacOf(from);
    std::memcpy(eth.data(), to.data(), 6);
    std::memcpy(eth.data() + 6, src.data(), 6);
    eth[12] = 0x88;
    eth[13] = 0xB5;
    cards[static_cast<size_t>(from)]->firmware()->radio().send(eth, [](bool) {});
  }
  // Advances until B has received `frames` in all (by `counter`), a millisecond at a time; the
  // virtual time it took, or UINT64_MAX past `bound_ns`.
  uint64_t UntilBReceives(uint32_t frames, uint64_t bound_ns, const char* counter = "u32RxFragmentCount") {
    const uint64_t start = host.clock().now_ns();
    while (Received(1, counter) < frames) {
      if (host.clock().now_ns() - start > bound_ns) return UINT64_MAX;
      host.advance(kMs);
    }
    return host.clock().now_ns() - start;
  }
  // Advances until B dozes and the access point holds its frames.
  void UntilBDozes() {
    for (int i = 0; i < 2000 && !(B().dozing() && ap->dozing(MacOf(1))); i++) host.advance(kMs);
    ASSERT_TRUE(B().dozing());
    ASSERT_TRUE(ap->dozing(MacOf(1)));
  }
  // Advances until B has woken for a beacon and dozes again: the next beacon is a period away.
  void UntilBDozesAfterABeacon() {
    UntilBDozes();
    const uint64_t dozes = B().dozes();
    for (int i = 0; i < 2000 && B().dozes() == dozes; i++) host.advance(kMs);
    ASSERT_GT(B().dozes(), dozes);
  }

  AirLog air;
  uint64_t started_ns = 0;
  emu::DistributionSystem ds;  // before the access points, which leave it as they go
  std::unique_ptr<emu::Medium> medium;
  std::unique_ptr<emu::AccessPoint> ap, ap2;
  std::vector<std::unique_ptr<emu::Card>> cards;
};

// A lone frame is polled and the station stays in power save; a polled frame with more behind it
// (More Data) is traffic: the station leaves power save, takes the rest at once and lingers.
TEST_F(PowerSaveTest, AStationInPowerSaveDozesAfterItsLingerAndPollsWhatIsHeldForIt) {
  Start(PowerSetting{});
  EXPECT_EQ(B().association_id(), ap->association_id(MacOf(1)));
  EXPECT_NE(B().association_id(), 0);
  // It lingers awake four beacon periods after joining, then tells the access point and dozes.
  const uint64_t joined_at = host.clock().now_ns();
  UntilBDozes();
  EXPECT_GE(host.clock().now_ns() - joined_at + 300 * kMs, 4 * kBeaconNs);
  EXPECT_TRUE(B().in_power_save());
  // One frame for it is held, not sent; the next beacon's TIM names it, it polls, takes it and
  // goes back to sleep in power save.
  uint32_t before = Received(1);
  Send(0, MacOf(1));
  host.advance(20 * kMs);
  EXPECT_EQ(ap->held_for(MacOf(1)) + (Received(1) - before), 1u);
  uint64_t took = UntilBReceives(before + 1, 3 * kBeaconNs);
  ASSERT_NE(took, UINT64_MAX);
  EXPECT_LE(took, kBeaconNs + 40 * kMs) << "delivered at the first beacon after it was held";
  EXPECT_EQ(ap->polls_answered(), 1u);
  EXPECT_EQ(B().polls(), 1u);
  host.advance(10 * kMs);
  EXPECT_TRUE(B().dozing());
  EXPECT_TRUE(B().in_power_save());
  // Three: the first polled, with More Data; the station leaves power save and takes the others
  // without polling, then lingers awake.
  UntilBDozesAfterABeacon();
  before = Received(1);
  for (int i = 0; i < 3; i++) Send(0, MacOf(1));
  took = UntilBReceives(before + 3, 3 * kBeaconNs);
  ASSERT_NE(took, UINT64_MAX);
  EXPECT_LE(took, kBeaconNs + 40 * kMs);
  EXPECT_EQ(B().polls(), 2u);
  EXPECT_FALSE(B().in_power_save());
  EXPECT_EQ(ap->held_for(MacOf(1)), 0u);
  host.advance(2 * kBeaconNs);
  EXPECT_FALSE(B().dozing()) << "within its linger";
  UntilBDozes();
}

TEST_F(PowerSaveTest, AStationContinuouslyAwakeNeverDozesAndTakesFramesAtOnce) {
  Start(PowerSetting{0});
  const uint32_t before = Received(1);
  host.advance(10 * kBeaconNs);
  EXPECT_FALSE(B().dozing());
  EXPECT_FALSE(ap->dozing(MacOf(1)));
  Send(0, MacOf(1));
  EXPECT_LE(UntilBReceives(before + 1, kBeaconNs), 10 * kMs);
  EXPECT_EQ(B().dozes(), 0u);
  EXPECT_EQ(B().polls(), 0u);
}

// The beacons it wakes for: the listen interval's (counted from the last beacon it woke for), and
// with boReceiveDTIMS every DTIM's.
TEST_F(PowerSaveTest, ItWakesForTheBeaconsItsListenIntervalAndTheDtimsName) {
  struct Case {
    uint16_t listen_interval;
    bool receive_dtims;
    uint8_t dtim_period;
    uint64_t wakes_per_30_beacons;
  } cases[] = {{1, false, 1, 30},
               {3, false, 1, 10},
               {5, false, 3, 6},
               {5, true, 3, 10},  // the DTIMs, every third beacon, come before every fifth
               {2, true, 3, 20}};  // two beacons after a DTIM, then the DTIM one after that
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "listen interval " << c.listen_interval << ", DTIMs "
                                    << c.receive_dtims << ", DTIM period " << int(c.dtim_period));
    cards.clear();
    ap.reset();
    medium.reset();
    PowerSetting p;
    p.listen_interval = c.listen_interval;
    p.receive_dtims = c.receive_dtims;
    Start(p, c.dtim_period);
    UntilBDozes();
    const uint64_t before = B().dozes();
    host.advance(30 * kBeaconNs);
    // Each wake ends in a doze; a window of 30 beacons holds one more or one less at its edges.
    const uint64_t wakes = B().dozes() - before;
    EXPECT_NEAR(static_cast<double>(wakes), static_cast<double>(c.wakes_per_30_beacons), 1.0);
    EXPECT_EQ(B().polls(), 0u);  // nothing held: no poll
  }
}

TEST_F(PowerSaveTest, GroupFramesWaitForTheDtimWhileAStationDozes) {
  Start(PowerSetting{}, 3);
  UntilBDozes();
  const uint32_t before = Received(1, "u32MulticastRxCount");
  Send(0, emu::Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // Held until the DTIM beacon, at most three beacon periods; then the station, awake for the DTIM,
  // takes it.
  const uint64_t took = UntilBReceives(before + 1, 4 * kBeaconNs, "u32MulticastRxCount");
  ASSERT_NE(took, UINT64_MAX);
  EXPECT_LE(took, 3 * kBeaconNs + 40 * kMs);
  EXPECT_EQ(ap->group_frames_after_dtim(), 1u);
  EXPECT_EQ(B().polls(), 0u);  // group frames are not polled
}

TEST_F(PowerSaveTest, TrafficOfItsOwnWakesItAndBringsWhatWasHeldAtOnce) {
  Start(PowerSetting{});
  UntilBDozes();
  const uint32_t before = Received(1);
  for (int i = 0; i < 3; i++) Send(0, MacOf(1));
  host.advance(5 * kMs);
  ASSERT_EQ(ap->held_for(MacOf(1)), 3u);
  // Its own frame goes without the power management bit: the access point sends all three.
  Send(1, MacOf(0));
  EXPECT_FALSE(B().dozing());
  EXPECT_FALSE(B().in_power_save());
  EXPECT_LE(UntilBReceives(before + 3, kBeaconNs), 30 * kMs);
  EXPECT_EQ(B().polls(), 0u);
  EXPECT_FALSE(ap->dozing(MacOf(1)));
}

TEST_F(PowerSaveTest, WhatIsHeldForOneStationIsBoundedAndTheRestDropped) {
  Start(PowerSetting{});
  UntilBDozesAfterABeacon();
  const size_t limit = emu::AccessPoint::kPowerSaveFramesPerStation;
  uint64_t dropped = 0;
  ap->set_drop_observer([&](const std::vector<uint8_t>&, emu::AccessPoint::Drop why) {
    if (why == emu::AccessPoint::Drop::QueueFull) dropped++;
  });
  const uint32_t before = Received(1);
  // A's frames reach the access point before the next beacon; it holds the first `limit`.
  for (size_t i = 0; i < limit + 8; i++) Send(0, MacOf(1));
  host.advance(80 * kMs);
  EXPECT_EQ(ap->held_for(MacOf(1)), limit);
  EXPECT_EQ(Received(1), before);
  EXPECT_EQ(dropped, 8u);
  // The first comes by a poll, with More Data: the station leaves power save and takes the rest.
  ASSERT_NE(UntilBReceives(before + static_cast<uint32_t>(limit), 4 * kBeaconNs), UINT64_MAX);
  EXPECT_EQ(ap->polls_answered(), 1u);
}

TEST_F(PowerSaveTest, AStationAssociatesWithTheAccessPointItHearsBest) {
  Start(PowerSetting{0}, 1, true, {{0, 0, 20}, {1, 0, 50}, {0, 1, 50}, {1, 1, 20}});
  EXPECT_EQ(A().bssid(), kBssid2);
  EXPECT_EQ(B().bssid(), kBssid);
  EXPECT_TRUE(ap2->has_station(MacOf(0)));
  EXPECT_FALSE(ap->has_station(MacOf(0)));
}

// Its access point's beacons under u32RSSIthr's first byte (17), three in a row: it reassociates
// with another access point of its network heard above the threshold, and only then.
TEST_F(PowerSaveTest, AStationUnderItsThresholdReassociatesWithABetterAccessPoint) {
  struct Case {
    int current, other;
    bool roams;
  } cases[] = {{10, 50, true}, {10, 16, false}, {17, 50, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.current << " against " << c.other);
    cards.clear();
    ap.reset();
    ap2.reset();
    medium.reset();
    Start(PowerSetting{0}, 1, true, {{0, 1, 50}, {1, 1, 30}});
    ASSERT_EQ(B().bssid(), kBssid);
    SetSignal(0, 1, c.current);
    SetSignal(1, 1, c.other);
    host.advance(6 * kBeaconNs);
    EXPECT_EQ(B().roams(), c.roams ? 1u : 0u);
    EXPECT_EQ(B().bssid(), c.roams ? kBssid2 : kBssid);
    EXPECT_TRUE(B().joined());
    EXPECT_EQ(ap2->has_station(MacOf(1)), c.roams);
    EXPECT_EQ(ap->has_station(MacOf(1)), !c.roams) << "the access point it left forgets it";
  }
}

TEST_F(PowerSaveTest, AccessPointsOfOneNetworkCarryEachOthersFramesOverTheirWire) {
  Start(PowerSetting{0}, 1, true, {{0, 0, 50}, {1, 0, 20}, {0, 1, 20}, {1, 1, 50}});
  ASSERT_EQ(A().bssid(), kBssid);
  ASSERT_EQ(B().bssid(), kBssid2);
  const uint32_t before = Received(1);
  Send(0, MacOf(1));
  EXPECT_NE(UntilBReceives(before + 1, kBeaconNs), UINT64_MAX);
  EXPECT_EQ(ap->forwarded(), 0u) << "the first hands it on over the wire";
  EXPECT_EQ(ap2->forwarded(), 1u) << "the second sends it to its station";
  EXPECT_EQ(ap->dropped_not_associated() + ap2->dropped_not_associated(), 0u);
}

TEST_F(PowerSaveTest, WhatWasHeldForAStationThatMovedIsHandedToItsNewAccessPoint) {
  Start(PowerSetting{}, 1, true, {{0, 1, 50}, {1, 1, 30}});
  UntilBDozesAfterABeacon();
  const uint32_t before = Received(1);
  for (int i = 0; i < 3; i++) Send(0, MacOf(1));
  host.advance(20 * kMs);
  ASSERT_EQ(ap->held_for(MacOf(1)), 3u);
  // Out of AP1's reach: its beacons stop, B takes it for gone, associates with AP2, and AP1 hands
  // over what it held.
  medium->channel().set_hearing(kBssid, MacOf(1), false);
  medium->channel().set_hearing(MacOf(1), kBssid, false);
  EXPECT_NE(UntilBReceives(before + 3, 12 * kBeaconNs), UINT64_MAX);
  EXPECT_EQ(B().access_points_lost(), 1u);
  EXPECT_EQ(B().bssid(), kBssid2);
  EXPECT_EQ(ap->held_for(MacOf(1)), 0u);
  EXPECT_FALSE(ap->has_station(MacOf(1)));
}

TEST_F(PowerSaveTest, AStationWhoseAccessPointWentAwayAssociatesWithAnotherOfItsNetwork) {
  Start(PowerSetting{}, 1, true);
  ASSERT_EQ(B().bssid(), kBssid) << "the first access point of the network is found first";
  UntilBDozes();
  ap->off();
  // Eight beacons it listens for go missing (about 820 ms), then it scans and finds the other.
  host.advance(700 * kMs);
  EXPECT_EQ(B().access_points_lost(), 0u);
  host.advance(600 * kMs);
  EXPECT_EQ(B().access_points_lost(), 1u);
  ASSERT_TRUE(B().joined());
  EXPECT_EQ(B().bssid(), (emu::Mac{2, 0xA0, 0, 0, 0, 2}));
  EXPECT_NE(ap2->association_id(MacOf(1)), 0);
  // A, awake, lost it too; through the second, a frame from A reaches B.
  ASSERT_EQ(A().bssid(), B().bssid());
  const uint32_t before = Received(1);
  Send(0, MacOf(1));
  EXPECT_NE(UntilBReceives(before + 1, 3 * kBeaconNs), UINT64_MAX);
}

// An access point relays to the stations associated with it only: a frame for one that went to
// another access point is dropped, and said so.
TEST_F(PowerSaveTest, AFrameForAStationAssociatedElsewhereIsDroppedAndSaidSo) {
  Start(PowerSetting{0}, 1, true);
  std::vector<emu::AccessPoint::Drop> drops;
  ap->set_drop_observer([&](const std::vector<uint8_t>&, emu::AccessPoint::Drop why) { drops.push_back(why); });
  // A sends to an address that never associated with A's access point: it is dropped there.
  Send(0, emu::Mac{2, 0, 0x5A, 0, 0, 9});
  host.advance(50 * kMs);
  EXPECT_EQ(ap->dropped_not_associated(), 1u);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], emu::AccessPoint::Drop::NotAssociated);
  EXPECT_EQ(ap->forwarded(), 0u);
}

using ScanTest = PowerSaveTest;

// An active scan probes (after u32ProbeDelay) and is done after u32ScanMaxChannelTime once an
// access point answered; a passive one sends nothing and waits for a beacon, then listens that
// long for the others. Either ends in an association with the access point heard.
TEST_F(ScanTest, AScanProbesOrListensAsItsTypeSaysAndEndsInAnAssociation) {
  struct Case {
    uint16_t type;
    size_t probes;
    uint64_t joined_by_ns;  // after the MACs started
  } cases[] = {{0, 2, 10 * kMs + 51 * kMs + 20 * kMs},              // scan delay, max channel time, association
               {1, 0, 10 * kMs + kBeaconNs + 51 * kMs + 40 * kMs}};  // and a beacon period at most
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "u16ScanType " << c.type);
    cards.clear();
    ap.reset();
    medium.reset();
    air.frames.clear();
    Start(PowerSetting{0}, 1, false, {}, -1);
    for (auto& card : cards) card->firmware()->mib().put16(mib::u16ScanType, c.type);
    while (!(A().joined() && B().joined()) && host.clock().now_ns() - started_ns < 2 * c.joined_by_ns) host.advance(kMs);
    EXPECT_TRUE(A().joined() && B().joined());
    EXPECT_LE(host.clock().now_ns() - started_ns, c.joined_by_ns);
    // Not before the scan could end: the longest channel time after the scan began.
    EXPECT_GE(host.clock().now_ns() - started_ns, 10 * kMs + 51 * kMs);
    EXPECT_EQ(air.count(emu::WLAN_FC_PROBE_REQUEST), c.probes);
    EXPECT_EQ(air.count(emu::WLAN_FC_PROBE_RESPONSE), c.probes);
    EXPECT_EQ(A().scans(), 1u);
  }
}

// Nobody answers: an active scan ends at u32ScanMinChannelTime and is tried again 100 ms later.
TEST_F(ScanTest, AnActiveScanNobodyAnswersEndsAtTheShortestChannelTimeAndIsTriedAgain) {
  Start(PowerSetting{0}, 1, false, {}, -1);
  ap->off();
  for (auto& card : cards) card->firmware()->mib().put16(mib::u16ScanType, 0);
  host.advance(10 * kMs + 4 * kMs);
  EXPECT_TRUE(A().scanning()) << "probing, within the shortest channel time";
  host.advance(3 * kMs);
  EXPECT_FALSE(A().scanning()) << "nothing heard by 5 TU: the scan is over";
  host.advance(500 * kMs);
  EXPECT_FALSE(A().joined());
  EXPECT_GE(A().scans(), 5u);
  EXPECT_LE(A().scans(), 6u);
}

}  // namespace
