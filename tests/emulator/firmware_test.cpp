// The firmware's contract, driven by raw queue words, and the air between emulated stations.
#include <gtest/gtest.h>

#if WAVHOP_PCAP
#include <pcap/pcap.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "air.h"
#include "card.h"
#include "card_queues.h"
#include "host_fixture.h"
#include "mib_ids.h"

namespace {

using namespace emu_test;
namespace mib = emu::mib;

class FirmwareTest : public HostTest {
 protected:
  void SetUp() override {
    card = std::make_unique<emu::Card>(host.clock(), host.bus());
    card->insert(0x120);
    card->start_firmware_now();
    fw = card->firmware();
    q = std::make_unique<CardQueues>(*card);
  }
  std::unique_ptr<emu::Card> card;
  emu::Firmware* fw = nullptr;
  std::unique_ptr<CardQueues> q;
};

TEST_F(FirmwareTest, ControlBlockAndQueueLayout) {
  EXPECT_EQ(card->word(emu::CARD_CONTROL_BLOCK_WORD), 1);      // the firmware is ready
  EXPECT_EQ(card->word(emu::CARD_CONTROL_BLOCK_WORD + 1), 1);  // the queues lie in bank 1
  EXPECT_EQ(card->word(emu::CARD_CONTROL_BLOCK_WORD + 4), fw->request_queue());
  EXPECT_EQ(q->word(fw->buffer_queue(), layout::RING_SIZE), 9);
  EXPECT_EQ(q->word(fw->buffer_queue(), layout::RING_WRITE), 8);  // every buffer free
  EXPECT_EQ(q->word(fw->debug_out_queue(), layout::BYTES_SIZE), 1024);
  // The queue area lies above the main image and below the control block.
  EXPECT_GT(0x10000u | fw->debug_out_queue(), 0x3B881u / 2);
}

TEST_F(FirmwareTest, RequestConfirmedInItsBufferOnTheBufferQueue) {
  std::vector<uint16_t> get = MibGet(mib::sIEEEaddrMAC);
  get[layout::REQ_STATUS] = 0xBEEF;  // the confirm overwrites it
  uint16_t buffer = q->post(0, get);
  host.advance(1'000'000);
  EXPECT_EQ(q->word(buffer, layout::REQ_STATUS), emu::FW_STATUS_OK);
  EXPECT_EQ(q->word(buffer, layout::REQ_MIB_VALUE), 0x0002);  // the station address's first bytes
  uint16_t bq = fw->buffer_queue();
  EXPECT_EQ(q->word(bq, layout::RING_WRITE), 0);  // advanced from 8, wrapping at 9
  EXPECT_EQ(q->entry(bq, 8), buffer);             // the buffer at the old write position
  EXPECT_EQ(card->control() & emu::CARD_CAUSE_CONFIRM, emu::CARD_CAUSE_CONFIRM);
  EXPECT_EQ(card->driver_errors(), 0u);
}

// The operational rate set names rates in Mbit/s; what the card takes follows it.
TEST_F(FirmwareTest, TheOperationalRateSetGivesTheRatesTheCardTakes) {
  struct Case {
    std::vector<uint8_t> set;
    uint8_t rates;
  };
  const Case cases[] = {
      {{0x01, 0x02}, emu::RATE_1M | emu::RATE_2M},  // the MIB's default
      {{0x02, 0x01}, emu::RATE_1M | emu::RATE_2M},
      {{0x01}, emu::RATE_1M},
      {{0x02}, emu::RATE_2M},
      {{0x05, 0x02}, emu::RATE_2M},  // no rate of this PHY
      {{0x00, 0x02}, emu::RATE_1M},  // empty: the base rate
  };
  emu::Mib::Attribute* set = fw->mib().by_name("sHIsetOfu8OperationalRateSet");
  ASSERT_NE(set, nullptr);
  for (const Case& c : cases) {
    std::memset(set->value, 0, sizeof set->value);
    std::memcpy(set->value, c.set.data(), c.set.size());
    EXPECT_EQ(fw->radio().rates(), c.rates) << testing::PrintToString(c.set);
  }
}

TEST_F(FirmwareTest, StatusWords) {
  struct Case { std::vector<uint16_t> request; uint16_t status; };
  const Case cases[] = {
      {MibGet(0x0002), emu::FW_STATUS_UNKNOWN_ATTRIBUTE},
      {MibSet(mib::u32TxFragmentCount, 5), emu::FW_STATUS_READ_ONLY},
      {MibSet(mib::u8CurrentRegDomain, 0x33), emu::FW_STATUS_BAD_VALUE},  // not a code of the standard
      {{99, 0}, emu::FW_STATUS_UNKNOWN_REQUEST},
      {Allocate(5000), emu::FW_STATUS_BAD_VALUE},
      {Send(0x1234, 60), emu::FW_STATUS_BAD_VALUE},  // not an allocated buffer
  };
  uint16_t entry = 0;
  for (const Case& c : cases) {
    uint16_t buffer = q->post(entry++, c.request);
    host.advance(1'000'000);
    EXPECT_EQ(q->word(buffer, layout::REQ_STATUS), c.status) << c.request[0];
  }
  EXPECT_EQ(card->driver_errors(), 1u);  // the send from a buffer never allocated
}

TEST_F(FirmwareTest, ABufferThatIsNotARequestBufferIsADriverError) {
  q->produce(fw->request_queue(), 0x1234);
  q->ring_doorbell(emu::CARD_REQUEST_DOORBELL);
  host.advance(1'000'000);
  EXPECT_EQ(card->driver_errors(), 1u);
  EXPECT_EQ(fw->confirms_given(), 0u);
}

TEST_F(FirmwareTest, IndicationsAreReusedOnlyAfterTheirReturn) {
  uint16_t iq = fw->indication_queue(), rq = fw->return_queue();
  int taken = 0;
  while (fw->indicate(std::vector<uint8_t>(100, 1))) taken++;
  EXPECT_GT(taken, 0);
  EXPECT_EQ(fw->frames_dropped(), 1u);
  EXPECT_EQ(card->control() & emu::CARD_CAUSE_INDICATION, emu::CARD_CAUSE_INDICATION);
  // Take one and hand it back: room for one more.
  uint16_t read = q->word(iq, layout::RING_READ);
  uint16_t buffer = q->entry(iq, read);
  EXPECT_EQ(q->word(buffer, layout::IND_CODE), layout::IND_RX_SINGLE);
  EXPECT_EQ(q->word(buffer, layout::IND_SINGLE_LENGTH), 100);
  q->set(iq, layout::RING_READ, static_cast<uint16_t>((read + 1) % q->word(iq, layout::RING_SIZE)));
  q->produce(rq, buffer);
  q->ring_doorbell(emu::CARD_RETURN_DOORBELL);
  EXPECT_TRUE(fw->indicate(std::vector<uint8_t>(100, 2)));
  EXPECT_EQ(card->driver_errors(), 0u);
}

TEST(AirTimingTest, OneSenderOf1514ByteFramesReachesAbout167Mbits) {
  // Per frame: DIFS, mean backoff, the data frame (24 + 8 + 1500 bytes), SIFS and the ACK.
  double mean_backoff = 7.5 * emu::AIR_SLOT_NS;
  double per_frame = emu::AIR_DIFS_NS + mean_backoff + emu::air_time_ns(24 + 8 + 1500) + emu::AIR_SIFS_NS +
                     emu::ack_time_ns();
  double goodput = 1514 * 8 / (per_frame / 1e9) / 1e6;
  EXPECT_NEAR(goodput, 1.67, 0.05);
}

// A station with a fixed address that records what it hears.
struct Listener : emu::Station {
  emu::Mac address;
  std::string net = "n";
  std::vector<std::vector<uint8_t>> heard;
  emu::Mac mac() const override { return address; }
  bool on_air() const override { return true; }
  std::string network() const override { return net; }
  uint16_t hop_set() const override { return 0; }
  void receive(const std::vector<uint8_t>& f, bool ok) override {
    if (ok) heard.push_back(f);
  }
};

TEST(AirTest, MediumTimingCountersAndSeeds) {
  auto run = [](uint64_t seed) {
    host::Clock clock;
    emu::AirSettings s;
    s.seed = seed;
    s.loss = 0.2;
    emu::Medium m(clock, s);
    Listener a, b;
    a.address = {2, 0, 0, 0, 0, 1};
    b.address = {2, 0, 0, 0, 0, 2};
    m.attach(&a);
    m.attach(&b);
    int delivered = 0;
    std::vector<uint8_t> eth(1514, 0);
    std::memcpy(eth.data(), b.address.data(), 6);
    for (int i = 0; i < 100; i++) {
      m.transmit(&a, emu::ethernet_to_wlan(eth, 0, b.address, a.address, a.address, static_cast<uint16_t>(i)), 7,
                 [&](const emu::TxReport& r) { delivered += r.delivered; });
    }
    clock.advance(2'000'000'000);
    return std::make_tuple(delivered, m.stats().frames, m.stats().lost, b.heard.size(), clock.now_ns());
  };
  auto r1 = run(7), r2 = run(7), r3 = run(8);
  EXPECT_EQ(r1, r2);
  EXPECT_NE(std::get<1>(r1), std::get<1>(r3));
  EXPECT_EQ(std::get<0>(r1), 100);               // 7 retries beat 20% loss
  EXPECT_GT(std::get<1>(r1), 100u);              // but retries were needed
  EXPECT_EQ(std::get<3>(r1), 100u);              // every frame heard once (a lost one was not heard)
}

TEST(AirTest, EthernetAndWlanFramesConvertBothWays) {
  emu::Mac da = {2, 0, 0, 0, 0, 2}, sa = {2, 0, 0, 0, 0, 1}, bss = {2, 0xB5, 1, 2, 3, 4};
  std::vector<uint8_t> eth2(60, 0x33);
  std::memcpy(eth2.data(), da.data(), 6);
  std::memcpy(eth2.data() + 6, sa.data(), 6);
  eth2[12] = 0x08;
  eth2[13] = 0x06;
  auto f = emu::ethernet_to_wlan(eth2, 0, da, sa, bss, 5);
  EXPECT_EQ(f[24], 0xAA);  // LLC/SNAP
  EXPECT_EQ(f[30], 0x08);
  EXPECT_EQ(emu::wlan_to_ethernet(f), eth2);
  // An 802.3 frame with a length field keeps its LLC body as it is.
  std::vector<uint8_t> eth3(14 + 46, 0x42);
  std::memcpy(eth3.data(), da.data(), 6);
  std::memcpy(eth3.data() + 6, sa.data(), 6);
  eth3[12] = 0;
  eth3[13] = 46;
  auto g = emu::ethernet_to_wlan(eth3, emu::WLAN_TO_DS, bss, sa, da, 6);
  EXPECT_EQ(g.size(), 24u + 46u);
  EXPECT_EQ(emu::wlan_to_ethernet(g), eth3);
}

#if WAVHOP_PCAP
// An IBSS has no access point: at each target beacon time one member sends the beacon, the one
// whose random delay ends first; the others hear it and keep theirs. The period is the MIB's.
TEST(IbssBeaconTest, OneMemberBeaconsEachPeriod) {
  struct BeaconEar : emu::Station {
    std::vector<std::pair<uint64_t, emu::Mac>> beacons;  // time, sender
    host::Clock* clock = nullptr;
    uint16_t set = 0;
    emu::Mac mac() const override { return {2, 0, 0, 0, 0, 0x77}; }
    bool on_air() const override { return true; }
    std::string network() const override { return "ibss"; }
    uint16_t hop_set() const override { return set; }
    void receive(const std::vector<uint8_t>& f, bool ok) override {
      if (!ok || f.size() < 36 || emu::Header(f).type() != emu::WLAN_FC_BEACON) return;
      EXPECT_EQ(f[34] & 0x03, 0x02);  // capability: IBSS, not ESS
      emu::Mac sa;
      std::memcpy(sa.data(), emu::Header(f).transmitter(), 6);
      beacons.emplace_back(clock->now_ns(), sa);
    }
  };
  for (uint16_t period_tu : {100, 50}) {
    SCOPED_TRACE(testing::Message() << "u16BeaconPeriod " << period_tu);
    host::Host h;
    emu::Medium medium(h.clock(), emu::AirSettings{});
    std::vector<std::unique_ptr<emu::Card>> cards;
    for (int i = 0; i < 3; i++) {
      emu::CardSettings cs;
      cs.firmware.station_address[5] = static_cast<uint8_t>(i + 1);
      cs.seed = 40 + static_cast<uint64_t>(i);
      cards.push_back(std::make_unique<emu::Card>(h.clock(), h.bus(), cs));
      cards.back()->join_air(&medium);
      cards.back()->start_firmware_now();
      auto* fw = cards.back()->firmware();
      std::memcpy(fw->mib().by_name("sHI_DesiredESSID")->value, "ibss", 5);
      fw->mib().by_name("u16BeaconPeriod")->value[0] = static_cast<uint8_t>(period_tu);
      fw->mib().by_name("u16BeaconPeriod")->value[1] = 0;
      CardQueues(*cards.back()).post(0, StartRequest());
    }
    BeaconEar ear;
    ear.clock = &h.clock();
    ear.set = cards[0]->firmware()->radio().hop_set();
    medium.attach(&ear);
    h.advance(500'000'000);
    ear.beacons.clear();
    const uint64_t period_ns = uint64_t{period_tu} * 1'024'000, span_ns = 40 * period_ns;
    uint64_t from = h.clock().now_ns();
    h.advance(span_ns);
    medium.detach(&ear);
    std::map<uint64_t, int> per_period;
    std::set<emu::Mac> senders;
    for (auto& [t, sa] : ear.beacons) {
      per_period[(t - 1) / period_ns]++;
      senders.insert(sa);
    }
    // Every period has its beacon; two only where two delays ended in the same slot.
    EXPECT_GE(per_period.size(), 39u);
    size_t doubled = 0;
    for (auto& [k, n] : per_period) doubled += n > 1;
    EXPECT_LE(doubled, 4u);
    EXPECT_GE(senders.size(), 2u);  // the beacon goes round the members
    (void)from;
  }
}

TEST(CaptureTest, TwoStationsAndAnAccessPointInACleanCapture) {
  std::string path = ::testing::TempDir() + "/wavhop_air.pcap";
  {
    host::Host h;
    emu::AirSettings s;
    s.pcap_path = path;
    emu::Medium medium(h.clock(), s);
    emu::AccessPoint ap(medium, {2, 0xA0, 0, 0, 0, 1}, "net", 0);
    std::vector<std::unique_ptr<emu::Card>> cards;
    for (int i = 0; i < 2; i++) {
      emu::CardSettings cs;
      cs.firmware.station_address[5] = static_cast<uint8_t>(i + 1);
      cards.push_back(std::make_unique<emu::Card>(h.clock(), h.bus(), cs));
      cards.back()->join_air(&medium);
      cards.back()->start_firmware_now();
      auto* fw = cards.back()->firmware();
      auto* ssid = fw->mib().by_name("sHI_DesiredESSID");
      std::memcpy(ssid->value, "net", 4);
      fw->mib().by_name("boInfrastructure")->value[0] = 1;
    }
    // Start both MACs through their request queues, then send one frame from the first.
    for (auto& c : cards) CardQueues(*c).post(0, StartRequest());
    h.advance(300'000'000);
    ASSERT_TRUE(cards[0]->firmware()->radio().joined());
    std::vector<uint8_t> eth(200, 0x5A);
    const uint8_t to[6] = {0x02, 0x00, 0x5A, 0x00, 0x00, 0x02};
    std::memcpy(eth.data(), to, 6);
    std::memcpy(eth.data() + 6, cards[0]->firmware()->mib().attribute(mib::sIEEEaddrMAC)->value, 6);
    eth[12] = 0x88;  // the local experimental EtherType: no dissector finds fault with it
    eth[13] = 0xB5;
    // Through the firmware's own send path: allocate, write, send.
    CardQueues q(*cards[0]);
    uint16_t b32 = q.post(1, Allocate(200));
    h.advance(1'000'000);
    uint16_t txbuf = q.word(b32, layout::REQ_ALLOC_LENGTH);  // the confirm's address
    ASSERT_NE(txbuf, 0);
    q.write_frame(txbuf, eth);
    q.post(2, Send(txbuf, 200));
    h.advance(50'000'000);
    EXPECT_EQ(cards[1]->firmware()->mib().counter("u32RxFragmentCount"), 1u);
    EXPECT_EQ(ap.forwarded(), 1u);
  }
  // Read the capture back: beacons, each station's active scan (a probe request, broadcast, and
  // the response, acknowledged) and association (request, response, an ACK each), the frame to
  // the AP (ToDS), its ACK, the frame from it (FromDS) and its ACK.
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  EXPECT_EQ(pcap_datalink(p), DLT_IEEE802_11_RADIO);
  pcap_pkthdr* hdr;
  const u_char* record;
  int beacons = 0, to_ds = 0, from_ds = 0, acks = 0, requests = 0, responses = 0, probes = 0, answers = 0;
  while (pcap_next_ex(p, &hdr, &record) == 1) {
    // The radiotap header: its length, TSFT (the frame's first bit, in us) and the flags (no bad
    // FCS here: nothing collided).
    uint16_t radiotap = static_cast<uint16_t>(record[2] | record[3] << 8);
    ASSERT_EQ(radiotap, 24u);
    uint64_t tsft_us = 0;
    for (int i = 7; i >= 0; i--) tsft_us = tsft_us << 8 | record[8 + i];
    const uint64_t stamp_us = uint64_t(hdr->ts.tv_sec) * 1000000 + uint64_t(hdr->ts.tv_usec);
    EXPECT_EQ(stamp_us, tsft_us) << "the record's time is the frame's start, as its TSFT (epoch 0 here)";
    EXPECT_EQ(record[16] & 0x40, 0);
    const u_char* data = record + radiotap;
    if (data[0] == emu::WLAN_FC_BEACON) beacons++;
    if (data[0] == emu::WLAN_FC_ACK) acks++;
    if (data[0] == emu::WLAN_FC_ASSOC_REQUEST) requests++;
    if (data[0] == emu::WLAN_FC_ASSOC_RESPONSE) responses++;
    if (data[0] == emu::WLAN_FC_PROBE_REQUEST) probes++;
    if (data[0] == emu::WLAN_FC_PROBE_RESPONSE) answers++;
    if (data[0] == emu::WLAN_FC_DATA && (data[1] & 3) == emu::WLAN_TO_DS) to_ds++;
    if (data[0] == emu::WLAN_FC_DATA && (data[1] & 3) == emu::WLAN_FROM_DS) from_ds++;
  }
  pcap_close(p);
  EXPECT_GT(beacons, 0);
  EXPECT_EQ(to_ds, 1);
  EXPECT_EQ(from_ds, 1);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(responses, 2);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(acks, 2 + 2 * 3);
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  std::string out = path + ".txt";
  std::string cmd = "tshark -r " + path + " -V > " + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("Malformed"), std::string::npos);
  EXPECT_EQ(text.find("Expert Info (Warning"), std::string::npos) << text.substr(0, 2000);
  EXPECT_EQ(text.find("Bogus"), std::string::npos);
  EXPECT_NE(text.find("SSID: \"net\""), std::string::npos);
}
#else
TEST(CaptureTest, TwoStationsAndAnAccessPointInACleanCapture) {
  GTEST_SKIP() << "this build has no capture writer (libpcap is left out of the 32-bit build)";
}
#endif
}  // namespace
