// What the cards' MIB sets on the air, through the driver: the hopping of their network and the
// rate their frames go at.
#include <gtest/gtest.h>

#include <set>

#include "air_fixture.h"
#include "mib/mib.h"

namespace {

using HoppingTest = AirTest;

// The MIB reached as the driver's own callers reach it: under the adapter's lock, while the
// machine's deferred handler may be taking confirms from the same queue.
int32_t MibGet(ADAPTER_RECORD* a, const char* name, uint32_t* value) {
  NdisAcquireSpinLock(&a->AdapterLock);
  int32_t r = MibGetByName(a, name, value, 4);
  NdisReleaseSpinLock(&a->AdapterLock);
  return r;
}

int32_t MibSet(ADAPTER_RECORD* a, const char* name, const char* value) {
  NdisAcquireSpinLock(&a->AdapterLock);
  int32_t r = MibSetByName(a, name, value, 0);
  NdisReleaseSpinLock(&a->AdapterLock);
  return r;
}

// The second member of an ad-hoc network takes the first one's sequence (the first began it when
// it joined), so both are on the same channel at every moment; the channel the MIB reports is the
// air's and moves on every u16DwellTime.
TEST_F(HoppingTest, AdHocMembersHopAsOneAndTheMibSaysWhere) {
  Node& a = station();
  host.advance(77'000'000);  // not a whole dwell: the second would be out of step by itself
  Node& b = station();
  const emu::FirmwareMac* fa = &a.card->firmware()->radio();
  const emu::FirmwareMac* fb = &b.card->firmware()->radio();
  ASSERT_TRUE(fa->joined());
  ASSERT_TRUE(fb->joined());
  const emu::Hopping ha = medium->channel().hopping(fa), hb = medium->channel().hopping(fb);
  EXPECT_EQ(ha.epoch_ns, hb.epoch_ns);
  EXPECT_EQ(ha.pattern, hb.pattern);
  EXPECT_EQ(ha.dwell_ns, 200 * 1'024'000u);  // the driver's registry default
  std::set<uint32_t> channels;
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(medium->channel().channel_of(fa), medium->channel().channel_of(fb));
    uint32_t channel = 0, index = 0, pattern = 0;
    ASSERT_EQ(MibGet(a.adapter, "u16CurrentChannelNumber", &channel), 1);
    ASSERT_EQ(MibGet(a.adapter, "u16CurrentIndex", &index), 1);
    ASSERT_EQ(MibGet(b.adapter, "u16CurrentPattern", &pattern), 1);
    EXPECT_EQ(channel, medium->channel().channel_of(fa));
    EXPECT_EQ(index, emu::hop_index(ha, host.clock().now_ns()));
    EXPECT_EQ(pattern, ha.pattern);
    channels.insert(channel);
    host.advance(90'000'000);
  }
  EXPECT_GE(channels.size(), 3u);
}

using RateSetTest = AirTest;

// A station whose operational rate set a utility narrows to 1 Mbit/s sends its frames at that
// rate: the same frame holds the air nearly twice as long (the preambles and ACKs stay as they are).
TEST_F(RateSetTest, ACardNarrowedToOneMbitSendsAtOneMbit) {
  Node& a = station();
  Node& b = station();
  auto air_time_of_one_frame = [&](uint8_t seed) {
    const uint64_t before = medium->stats().busy_ns;
    EXPECT_EQ(send(a, frame(a, b.adapter->CurrentAddress, 1514, seed)), NDIS_STATUS_PENDING);
    host.advance(60'000'000);
    EXPECT_EQ(b.miniport->protocol.received.size(), seed);
    return medium->stats().busy_ns - before;
  };
  const uint64_t at_two = air_time_of_one_frame(1);
  // The set as a utility writes it: its bytes name rates in Mbit/s.
  ASSERT_EQ(MibSet(a.adapter, "sHIsetOfu8OperationalRateSet", "\x01"), 1);
  const uint64_t at_one = air_time_of_one_frame(2);
  EXPECT_GT(static_cast<double>(at_one), 1.6 * static_cast<double>(at_two)) << at_one << " ns against " << at_two;
  EXPECT_LT(static_cast<double>(at_one), 2.0 * static_cast<double>(at_two));
}

}  // namespace
