// Cards on a hopping air: members of a network hop as one, and the MIB reports where they are.
#include <gtest/gtest.h>

#include <set>

#include "air_fixture.h"
#include "mib/mib.h"

namespace {

using HoppingTest = AirTest;

// The second member of an ad-hoc network takes the first one's sequence (the first began it when
// it joined), so both are on the same channel at every moment; the channel the MIB reports is the
// air's and moves on every u16DwellTime.
TEST_F(HoppingTest, AdHocMembersHopAsOneAndTheMibSaysWhere) {
  Node& a = station();
  host.advance(77'000'000);  // not a whole dwell: the second would be out of step by itself
  Node& b = station();
  const emu::Firmware* fa = a.card->firmware();
  const emu::Firmware* fb = b.card->firmware();
  ASSERT_TRUE(fa->joined());
  ASSERT_TRUE(fb->joined());
  const emu::Hopping ha = medium->hopping(fa), hb = medium->hopping(fb);
  EXPECT_EQ(ha.epoch_ns, hb.epoch_ns);
  EXPECT_EQ(ha.pattern, hb.pattern);
  EXPECT_EQ(ha.dwell_ns, 200 * 1'024'000u);  // the driver's registry default
  std::set<uint32_t> channels;
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(medium->channel_of(fa), medium->channel_of(fb));
    uint32_t channel = 0, index = 0, pattern = 0;
    ASSERT_EQ(MibGetByName(a.adapter, "u16CurrentChannelNumber", &channel, 4), 1);
    ASSERT_EQ(MibGetByName(a.adapter, "u16CurrentIndex", &index, 4), 1);
    ASSERT_EQ(MibGetByName(b.adapter, "u16CurrentPattern", &pattern, 4), 1);
    EXPECT_EQ(channel, medium->channel_of(fa));
    EXPECT_EQ(index, emu::hop_index(ha, host.clock().now_ns()));
    EXPECT_EQ(pattern, ha.pattern);
    channels.insert(channel);
    host.advance(90'000'000);
  }
  EXPECT_GE(channels.size(), 3u);
}

}  // namespace
