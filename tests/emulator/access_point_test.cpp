// The emulated access point's relay queue: bounded, dropping at the tail when full, giving up a
// relay nobody acknowledges, and telling each dropped frame with its cause.
#include <gtest/gtest.h>

#include <map>

#include "access_point.h"
#include "machine/clock.h"

namespace {

const emu::Mac kBssid = {2, 0xA0, 0, 0, 0, 1};
const emu::Mac kFrom = {2, 0, 0, 0, 0, 1};
const emu::Mac kAbsent = {2, 0, 0, 0, 0, 9};  // nobody on the air has this address

// A frame from a station to the distribution system, for a station that is not there.
std::vector<uint8_t> ToDs(uint16_t sequence) {
  std::vector<uint8_t> eth(60, 0);
  std::copy(kAbsent.begin(), kAbsent.end(), eth.begin());
  std::copy(kFrom.begin(), kFrom.end(), eth.begin() + 6);
  eth[12] = 0x88;
  eth[13] = 0xB5;
  eth[14] = static_cast<uint8_t>(sequence);
  return emu::ethernet_to_wlan(eth, emu::WLAN_TO_DS, kBssid, kFrom, kAbsent, sequence);
}

TEST(AccessPointTest, AFullRelayQueueDropsAtTheTailAndUnansweredRelaysAreGivenUp) {
  host::Clock clock;
  emu::Medium medium(clock, emu::AirSettings{});
  emu::AccessPoint ap(medium, kBssid, "net", 0);
  std::map<emu::AccessPoint::Drop, std::vector<uint8_t>> first_sequence_dropped;
  std::map<emu::AccessPoint::Drop, size_t> drops;
  ap.set_drop_observer([&](const std::vector<uint8_t>& mpdu, emu::AccessPoint::Drop why) {
    if (drops[why]++ == 0) first_sequence_dropped[why] = emu::wlan_to_ethernet(mpdu);
  });
  const size_t offered = emu::AccessPoint::kRelayQueueFrames + 10;
  for (uint16_t i = 0; i < offered; i++) ap.receive(ToDs(i), true);
  EXPECT_EQ(ap.queued_relays().size(), emu::AccessPoint::kRelayQueueFrames);
  EXPECT_EQ(ap.dropped_queue_full(), 10u);
  EXPECT_EQ(drops[emu::AccessPoint::Drop::QueueFull], 10u);
  // The tail went: the first frame dropped is the first that found the queue full.
  EXPECT_EQ(first_sequence_dropped[emu::AccessPoint::Drop::QueueFull][14], emu::AccessPoint::kRelayQueueFrames);
  // Nobody acknowledges: each relay is tried to its limit and given up, and the queue empties.
  clock.advance(60'000'000'000ull);
  EXPECT_TRUE(ap.queued_relays().empty());
  EXPECT_EQ(ap.relays_given_up(), emu::AccessPoint::kRelayQueueFrames);
  EXPECT_EQ(drops[emu::AccessPoint::Drop::GivenUp], emu::AccessPoint::kRelayQueueFrames);
  EXPECT_EQ(first_sequence_dropped[emu::AccessPoint::Drop::GivenUp][14], 0);
  // Room again: the next frame is queued.
  ap.receive(ToDs(500), true);
  EXPECT_EQ(ap.queued_relays().size(), 1u);
}

}  // namespace
