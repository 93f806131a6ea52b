// Emulated cards on one medium, each brought up through the whole driver: the setting of the
// data-path tests.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "air.h"

class AirTest : public AdapterTest {
 protected:
  struct Node {
    emu::Card* card;
    host::Miniport* miniport;
    ADAPTER_RECORD* adapter;
  };
  void SetUp() override {
    AdapterTest::SetUp();
    medium = std::make_unique<emu::Medium>(host.clock(), air);
  }
  // The cards' radios leave the medium before it goes.
  ~AirTest() override { cards.clear(); }
  void TearDown() override {
    for (Node& n : nodes) {
      if (n.miniport->initialized) host.halt(*n.miniport);
    }
    AdapterTest::TearDown();
  }
  // A station: a card at its own window and interrupt, configured by keywords, brought up.
  Node& station(bool infrastructure = false, emu::CardSettings s = {}, emu::CardFaults f = {}) {
    unsigned i = static_cast<unsigned>(nodes.size());
    s.seed = 100 + i;
    s.firmware.station_address[5] = static_cast<uint8_t>(0x10 + i);
    uint32_t base = 0x200 + 0x20 * i;
    emu::Card& card = insert_card(base, 5 + i, s, f);
    card.join_air(medium.get());
    std::string key = std::string(kParameters) + std::to_string(i);
    host.registry().set_dword(key, "IoBaseAddress", base);
    host.registry().set_dword(key, "InterruptNumber", 5 + i);
    host.registry().set_dword(key, "boInfrastructure", infrastructure ? 1 : 0);
    host::Miniport& m = adapter(key);
    EXPECT_EQ(host.initialize(m), NDIS_STATUS_SUCCESS);
    nodes.push_back(Node{&card, &m, record(m)});
    // Let the MAC join its network: with an access point, its scan (passive by the driver's
    // default: a beacon period and more) and its association, at most half a second.
    host.advance(50'000'000);
    for (int k = 0; infrastructure && k < 45 && !card.firmware()->radio().joined(); k++) host.advance(10'000'000);
    return nodes.back();
  }
  // An Ethernet frame from one node to another (or to a group address), payload bytes counting.
  std::vector<uint8_t> frame(const Node& from, const uint8_t* to, size_t length, uint8_t seed = 0) {
    std::vector<uint8_t> f(length);
    std::memcpy(f.data(), to, 6);
    std::memcpy(f.data() + 6, from.adapter->CurrentAddress, 6);
    f[12] = 0x88;  // the local experimental EtherType
    f[13] = 0xB5;
    for (size_t i = 14; i < length; i++) f[i] = static_cast<uint8_t>(seed + i * 7);
    return f;
  }
  NDIS_STATUS send(Node& from, const std::vector<uint8_t>& f) {
    return host.send(*from.miniport, host.make_packet({f}));
  }
  emu::AirSettings air;
  std::unique_ptr<emu::Medium> medium;
  std::deque<Node> nodes;  // references to nodes stay valid as more are added
};
