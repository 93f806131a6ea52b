// Fragmentation on the air: MPDUs above the sender's threshold go as fragments, each
// acknowledged; the receiver drops repeats and puts the MSDU together once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "air.h"
#include "machine/clock.h"

namespace {

std::vector<uint8_t> Mpdu(size_t bytes, uint16_t sequence) {
  emu::Mac to = {2, 0, 0, 0, 0, 2}, from = {2, 0, 0, 0, 0, 1};
  auto f = emu::ethernet_to_wlan({}, 0, to, from, to, sequence);
  f.resize(bytes);
  for (size_t i = emu::WLAN_HEADER; i < bytes; i++) f[i] = static_cast<uint8_t>(i * 13 + sequence);
  return f;
}

uint8_t FragmentNumber(const std::vector<uint8_t>& f) { return f[22] & 0x0F; }
bool More(const std::vector<uint8_t>& f) { return f[1] & emu::WLAN_MORE_FRAGMENTS; }

TEST(FragmentTest, AnMpduIsCutIntoEqualEvenPartsWithinTheThreshold) {
  struct Case {
    size_t bytes;
    uint32_t threshold;
    size_t fragments;
  } cases[] = {
      {1532, 400, 5},         // a 1514-byte Ethernet frame at the MIB's default: 372-byte parts
      {396, 400, 1},          // fits with its FCS
      {397, 400, 2},          // one byte over
      {1532, UINT32_MAX, 1},  // no threshold
      {2000, 40, 16},         // never more than the fragment number allows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, threshold " << c.threshold);
    auto mpdu = Mpdu(c.bytes, 7);
    auto parts = emu::fragment_mpdu(mpdu, c.threshold, 4);
    ASSERT_EQ(parts.size(), c.fragments);
    std::vector<uint8_t> body;
    for (size_t i = 0; i < parts.size(); i++) {
      EXPECT_EQ(FragmentNumber(parts[i]), i);
      EXPECT_EQ(More(parts[i]), i + 1 < parts.size());
      EXPECT_EQ((parts[i][22] | parts[i][23] << 8) >> 4, 7);  // one sequence number
      if (c.fragments > 1 && c.fragments < 16) EXPECT_LE(parts[i].size() + 4, c.threshold);
      if (i + 1 < parts.size()) EXPECT_EQ((parts[i].size() - emu::WLAN_HEADER) % 2, 0u);
      body.insert(body.end(), parts[i].begin() + emu::WLAN_HEADER, parts[i].end());
    }
    EXPECT_EQ(body, std::vector<uint8_t>(mpdu.begin() + emu::WLAN_HEADER, mpdu.end()));
  }
}

TEST(ReassemblyTest, FragmentsInOrderMakeTheMsduOnceAndRepeatsAreDropped) {
  using Outcome = emu::Reassembly::Outcome;
  const uint64_t lifetime = 524'288'000;
  auto mpdu = Mpdu(1200, 9);
  auto parts = emu::fragment_mpdu(mpdu, 400, 4);
  ASSERT_EQ(parts.size(), 4u);
  auto retried = [](std::vector<uint8_t> f) {
    f[1] |= emu::WLAN_RETRY;
    return f;
  };
  struct Step {
    std::vector<uint8_t> frame;
    Outcome outcome;
  };
  std::vector<Step> steps = {
      {parts[0], Outcome::Partial},
      {retried(parts[0]), Outcome::Duplicate},  // its ACK was lost: the sender tried again
      {parts[1], Outcome::Partial},
      {parts[2], Outcome::Partial},
      {parts[3], Outcome::Whole},
      {retried(parts[3]), Outcome::Duplicate},
  };
  emu::Reassembly r;
  std::vector<uint8_t> whole;
  uint64_t t = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(r.take(steps[i].frame, t += 1'000'000, lifetime, &whole), steps[i].outcome) << "step " << i;
  }
  EXPECT_EQ(whole, mpdu);
  // A missing fragment drops the MSDU: the rest never makes a frame of the wrong bytes.
  auto next = emu::fragment_mpdu(Mpdu(1200, 10), 400, 4);
  EXPECT_EQ(r.take(next[0], t += 1'000'000, lifetime, &whole), Outcome::Partial);
  EXPECT_EQ(r.take(next[2], t += 1'000'000, lifetime, &whole), Outcome::Dropped);
  EXPECT_EQ(r.take(next[3], t += 1'000'000, lifetime, &whole), Outcome::Dropped);
  // A retry long after the frame it repeats is no longer taken for a repeat.
  EXPECT_EQ(r.take(retried(parts[3]), t + lifetime, lifetime, &whole), Outcome::Dropped);
}

// A lossy link: fragments are lost and retried after a new backoff; the receiver ends with the
// MSDU, exactly once, and the air carried every fragment at least once.
TEST(FragmentTest, LostFragmentsAreRetriedAndTheReceiverGetsTheFrameOnce) {
  struct Receiver : emu::Station {
    emu::Reassembly reassembly;
    std::vector<std::vector<uint8_t>> whole;
    host::Clock* clock = nullptr;
    emu::Mac mac() const override { return {2, 0, 0, 0, 0, 2}; }
    bool on_air() const override { return true; }
    std::string network() const override { return "f"; }
    uint16_t hop_set() const override { return 0; }
    void receive(const std::vector<uint8_t>& f, bool ok) override {
      std::vector<uint8_t> msdu;
      if (ok && reassembly.take(f, clock->now_ns(), 524'288'000, &msdu) == emu::Reassembly::Outcome::Whole)
        whole.push_back(msdu);
    }
  };
  struct Sender : emu::Station {
    emu::Mac mac() const override { return {2, 0, 0, 0, 0, 1}; }
    bool on_air() const override { return true; }
    std::string network() const override { return "f"; }
    uint16_t hop_set() const override { return 0; }
    void receive(const std::vector<uint8_t>&, bool) override {}
  };
  for (uint64_t seed = 1; seed <= 5; seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    host::Clock clock;
    emu::AirSettings settings;
    settings.seed = seed;
    emu::Medium medium(clock, settings);
    Receiver r;
    r.clock = &clock;
    Sender s;
    medium.attach(&r);
    medium.attach(&s);
    medium.channel().set_link(s.mac(), r.mac(), 0.3, 0);
    emu::TxParams p;
    p.fragment_threshold = 400;
    p.short_retry_limit = 30;
    bool delivered = false;
    uint32_t retries = 0, fragments = 0;
    auto mpdu = Mpdu(1532, 3);
    medium.transmit(&s, mpdu, p, [&](const emu::TxReport& report) {
      delivered = report.delivered;
      retries = report.retries;
      fragments = report.fragments;
    });
    clock.advance(2'000'000'000);
    EXPECT_TRUE(delivered);
    ASSERT_EQ(r.whole.size(), 1u);
    EXPECT_EQ(r.whole[0], mpdu);
    EXPECT_GE(medium.stats().frames, 5u + retries);
    EXPECT_EQ(medium.stats().acks, 5u);
    EXPECT_EQ(fragments, 5u);  // the sender is told how many it went as
  }
}

}  // namespace

#if WAVHOP_PCAP
namespace {

// A radio of network "f" on a hopping set, for the captures.
struct Radio : emu::Station {
  emu::Mac address;
  uint16_t set = 0;
  emu::Mac mac() const override { return address; }
  bool on_air() const override { return true; }
  std::string network() const override { return "f"; }
  uint16_t hop_set() const override { return set; }
  void receive(const std::vector<uint8_t>&, bool) override {}
};

// The capture shows the air as a monitor would: fragments with their numbers and More Fragments,
// and the frames lost to a collision flagged with a bad FCS in their radiotap header.
TEST(FragmentCaptureTest, FragmentsAndCollisionsShowInACleanCapture) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  std::string path = testing::TempDir() + "fragments.pcap";
  {
    host::Clock clock;
    emu::AirSettings settings;
    settings.pcap_path = path;
    emu::Medium medium(clock, settings);
    Radio a, b, c;
    a.address = {2, 0, 0, 0, 0, 1};
    b.address = {2, 0, 0, 0, 0, 2};
    c.address = {2, 0, 0, 0, 0, 3};
    for (Radio* r : {&a, &b, &c}) medium.attach(r);
    emu::TxParams fragmenting, eager;
    fragmenting.fragment_threshold = 400;
    eager.cw_min = eager.cw_max = 0;
    eager.short_retry_limit = 1;
    medium.transmit(&a, Mpdu(1532, 1), fragmenting, nullptr);
    clock.advance(100'000'000);
    // Two frames whose counts end in the same slot.
    auto to_b = Mpdu(300, 2);
    auto from_c = to_b;
    std::memcpy(from_c.data() + 10, c.address.data(), 6);
    medium.transmit(&a, to_b, eager, nullptr);
    medium.transmit(&c, from_c, eager, nullptr);
    clock.advance(100'000'000);
    EXPECT_GE(medium.stats().collisions, 1u);
  }
  std::string out = path + ".txt";
  ASSERT_EQ(std::system(("tshark -r " + path + " -V > " + out + " 2>&1").c_str()), 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("Malformed"), std::string::npos);
  EXPECT_NE(text.find("More Fragments: More fragments follow"), std::string::npos) << text.substr(0, 3000);
  EXPECT_NE(text.find("Fragment number: 4"), std::string::npos);
  EXPECT_NE(text.find("Bad FCS: True"), std::string::npos);
}

// What a dissector reads in a capture: an FHSS PHY (the channel a 2 GHz GFSK one, at 2400 + n
// MHz, the hop set and pattern of the sender), and in every frame the Duration its hearers set
// their NAV by: the RTS the CTS, the frame and its ACK; the CTS the frame and its ACK; a fragment
// its ACK and the next fragment with its ACK; the last fragment (or a whole frame) its ACK; the
// last ACK nothing.
TEST(FragmentCaptureTest, ADissectorReadsAnFhssPhyAndTheDurationsTheNavUses) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  std::string path = testing::TempDir() + "durations.pcap";
  const emu::PhyTiming phy;
  emu::Hopping hop;
  uint16_t channel = 0;
  {
    host::Clock clock;
    emu::AirSettings settings;
    settings.pcap_path = path;
    emu::Medium medium(clock, settings);
    Radio a, b;
    a.address = {2, 0, 0, 0, 0, 1};
    b.address = {2, 0, 0, 0, 0, 2};
    a.set = b.set = 2;
    for (Radio* r : {&a, &b}) medium.attach(r);
    hop = medium.channel().hopping(&a);
    channel = medium.channel().channel_of(&a);
    emu::TxParams rts, fragmenting;
    rts.rts_threshold = 500;
    fragmenting.fragment_threshold = 400;
    medium.transmit(&a, Mpdu(600, 1), rts, nullptr);
    clock.advance(100'000'000);
    medium.transmit(&a, Mpdu(1532, 2), fragmenting, nullptr);
    clock.advance(100'000'000);
  }
  auto us = [](uint64_t ns) { return (ns + 999) / 1000; };
  const uint64_t ack = phy.control_ns(phy.ack_bits), cts = phy.control_ns(phy.cts_bits);
  const uint64_t fragment = phy.data_ns(400 - phy.fcs_bytes), last = phy.data_ns(1532 - 4 * (400 - 28));
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"0x001b", us(3 * phy.sifs_ns + cts + phy.data_ns(600) + ack)},  // RTS
      {"0x001c", us(2 * phy.sifs_ns + phy.data_ns(600) + ack)},        // CTS
      {"0x0020", us(phy.sifs_ns + ack)},                               // the frame
      {"0x001d", 0},                                                   // its ACK
      {"0x0020", us(3 * phy.sifs_ns + 2 * ack + fragment)},            // fragments 0 to 2
      {"0x001d", us(2 * phy.sifs_ns + ack + fragment)},
      {"0x0020", us(3 * phy.sifs_ns + 2 * ack + fragment)},
      {"0x001d", us(2 * phy.sifs_ns + ack + fragment)},
      {"0x0020", us(3 * phy.sifs_ns + 2 * ack + fragment)},
      {"0x001d", us(2 * phy.sifs_ns + ack + fragment)},
      {"0x0020", us(3 * phy.sifs_ns + 2 * ack + last)},                // fragment 3, before the short last
      {"0x001d", us(2 * phy.sifs_ns + ack + last)},
      {"0x0020", us(phy.sifs_ns + ack)},                               // the last fragment
      {"0x001d", 0},
  };
  std::string out = path + ".txt";
  ASSERT_EQ(std::system(("tshark -r " + path +
                         " -T fields -e wlan.fc.type_subtype -e wlan.duration -e wlan_radio.phy"
                         " -e radiotap.channel.freq -e radiotap.fhss.hopset -e radiotap.fhss.pattern > " +
                         out + " 2>/dev/null")
                            .c_str()),
            0);
  std::ifstream in(out);
  std::string subtype;
  uint64_t duration, phy_type, mhz, set, pattern;
  size_t i = 0;
  while (in >> subtype >> duration >> phy_type >> mhz >> set >> pattern) {
    SCOPED_TRACE(testing::Message() << "frame " << i + 1);
    EXPECT_EQ(phy_type, 1u);  // the dissector's "802.11 FHSS"
    EXPECT_EQ(mhz, 2400u + channel);
    EXPECT_EQ(set, hop.set);
    EXPECT_EQ(pattern, hop.pattern);
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(subtype, expected[i].first);
    EXPECT_EQ(duration, expected[i].second);
    i++;
  }
  EXPECT_EQ(i, expected.size());
}

}  // namespace
#endif
