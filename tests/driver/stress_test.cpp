// Stress: long two-way traffic with random sizes, bursts and buffer chains; reset storms during
// traffic; initialize/halt cycles with traffic and with sends pending. Randomized from a seed that
// a failure prints.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "air_fixture.h"
#include "card/window.h"
#include "datapath/datapath.h"
#include "ledger.h"
#include "utility.h"

namespace {

class StressTest : public AirTest {
 protected:
  // A ledger frame cut into a random chain of buffers, zero-length ones included.
  NDIS_PACKET* chained(const std::vector<uint8_t>& f, std::mt19937_64& rng) {
    std::vector<std::vector<uint8_t>> chain;
    size_t at = 0;
    while (at < f.size()) {
      if (rng() % 4 == 0) chain.emplace_back();
      size_t n = std::min<size_t>(f.size() - at, 1 + rng() % 400);
      chain.emplace_back(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
      at += n;
    }
    if (rng() % 2) chain.emplace_back();
    return host.make_packet(chain);
  }
  struct Flow {
    std::map<NDIS_PACKET*, uint32_t> in_flight;
    size_t completions = 0, received = 0;
  };
  // Takes completions and receptions of every node into the ledger.
  void collect() {
    for (size_t i = 0; i < nodes.size(); i++) {
      host::Protocol& p = nodes[i].miniport->protocol;
      for (; flows[i].completions < p.completions.size(); flows[i].completions++) {
        auto [packet, status] = p.completions[flows[i].completions];
        auto it = flows[i].in_flight.find(packet);
        if (it == flows[i].in_flight.end()) continue;
        ledger.completed(static_cast<uint8_t>(i), it->second, OutcomeOf(status));
        flows[i].in_flight.erase(it);
      }
      for (; flows[i].received < p.received.size(); flows[i].received++) ledger.received(p.received[flows[i].received].bytes);
    }
  }
  void send_burst(size_t from, size_t count, std::mt19937_64& rng) {
    Node& a = nodes[from];
    Node& b = nodes[1 - from];
    for (size_t k = 0; k < count; k++) {
      uint32_t seq;
      auto f = ledger.make(static_cast<uint8_t>(from), b.adapter->CurrentAddress, a.adapter->CurrentAddress,
                           60 + rng() % 1455, &seq);
      NDIS_PACKET* p = chained(f, rng);
      NDIS_STATUS s = host.send(*a.miniport, p);
      if (s == NDIS_STATUS_PENDING) flows[from].in_flight[p] = seq;
      else ledger.completed(static_cast<uint8_t>(from), seq, OutcomeOf(s));
    }
  }
  // Random two-way traffic for `span_ns` of virtual time: a side drawn at each turn sends a burst
  // of 1 to `burst` frames while fewer than `cap` of its own are out, then a gap of 1 to `gap_ms`
  // ms, `between` (when given), and the ledger takes what came.
  void traffic(std::mt19937_64& rng, uint64_t span_ns, size_t cap, uint32_t burst, uint32_t gap_ms,
               const std::function<void()>& between = {}) {
    uint64_t end = host.clock().now_ns() + span_ns;
    while (host.clock().now_ns() < end) {
      size_t from = rng() % 2;
      if (flows[from].in_flight.size() < cap) send_burst(from, 1 + rng() % burst, rng);
      host.advance(1'000'000 * (1 + rng() % gap_ms));
      if (between) between();
      collect();
    }
  }
  // 5 s for what is on its way; the ledger's account then.
  LedgerSummary settle() {
    host.advance(5'000'000'000ull);
    collect();
    return ledger.summary();
  }
  // The first of the ledger's problems, for a failure's message.
  std::string first_problem() {
    auto problems = ledger.problems();
    return problems.empty() ? "" : problems[0];
  }
  Ledger ledger;
  std::vector<Flow> flows = std::vector<Flow>(2);
};

TEST_F(StressTest, LongTwoWayTrafficWithRandomSizesBurstsAndChains) {
  const uint64_t seed = 4242;
  std::mt19937_64 rng(seed);
  station();
  station();
  traffic(rng, 60'000'000'000ull, 40, 20, 50);  // a virtual minute
  LedgerSummary s = settle();
  EXPECT_TRUE(s.balanced()) << "seed " << seed << ": " << first_problem();
  EXPECT_EQ(s.delivered, s.sent) << "seed " << seed;
  EXPECT_GT(s.sent, 2000u);
}

TEST_F(StressTest, ResetStormsDuringTraffic) {
  const uint64_t seed = 777;
  std::mt19937_64 rng(seed);
  station();
  station();
  uint64_t resets = 0;
  traffic(rng, 10'000'000'000ull, 30, 10, 20, [&] {
    if (rng() % 3 == 0) {
      host.reset(*nodes[rng() % 2].miniport);
      resets++;
    }
  });
  LedgerSummary s = settle();
  EXPECT_GT(resets, 100u);
  EXPECT_GT(s.completed_aborted, 0u);
  EXPECT_TRUE(s.balanced()) << "seed " << seed << ": " << first_problem();
  for (Node& n : nodes) {
    EXPECT_EQ(n.adapter->SendQueueHead, nullptr);
    EXPECT_EQ(n.adapter->TxState, TX_IDLE);
  }
  // Traffic flows again after the storm.
  uint64_t before = s.delivered;
  send_burst(0, 5, rng);
  host.advance(500'000'000);
  collect();
  EXPECT_EQ(ledger.summary().delivered, before + 5);
}

// Another processor acts at a high rate at every point the target allows it: timers firing, a
// second handler instance, queries, sets, private requests, resets and hang checks, all meeting
// the traffic's unlocked moments. Nothing may be lost, duplicated or corrupted.
TEST_F(StressTest, AnotherProcessorActsThroughoutTheTraffic) {
  const uint64_t seed = 31337;
  std::mt19937_64 rng(seed);
  station();
  station();
  host::OtherProcessor plan;
  plan.seed = seed;
  plan.rate = 0.05;
  AddUtilityWork(plan);
  host.set_other_processor(plan);
  traffic(rng, 20'000'000'000ull, 30, 10, 20);
  host.clear_other_processor();
  LedgerSummary s = settle();
  const host::OtherProcessorStats& stats = host.other_processor_stats();
  EXPECT_GT(stats.acts, 200u) << "seed " << seed;
  EXPECT_GT(stats.by_work.at(host::OtherWork::Reset), 10u) << "seed " << seed;
  EXPECT_TRUE(s.balanced()) << "seed " << seed << ": " << first_problem();
  EXPECT_EQ(s.pending, 0u) << "seed " << seed;
  for (Node& n : nodes) {
    EXPECT_EQ(n.adapter->SendQueueHead, nullptr) << "seed " << seed;
    EXPECT_EQ(n.adapter->TxState, TX_IDLE) << "seed " << seed;
    EXPECT_EQ(n.card->driver_errors(), 0u) << "seed " << seed;
  }
}

TEST_F(StressTest, HundredInitializeHaltCyclesWithTrafficAndPendingSends) {
  const uint64_t seed = 99;
  std::mt19937_64 rng(seed);
  station();
  Node& b = station();
  Node& a = nodes[0];
  for (int cycle = 0; cycle < 100; cycle++) {
    send_burst(0, 1 + rng() % 6, rng);
    host.advance(1'000'000 * (rng() % 30));  // some complete, some are still pending at halt
    if (cycle % 2 == 0) {
      // The card stops interrupting: no deferred handler drains the queue during the halt's
      // settle, so what is still queued is given back aborted.
      uint32_t control = 0x200 + CARD_PORT_CONTROL;
      uint16_t v = host.bus().read(control, 16, host::Via::Instruction);
      host.bus().write(control, 16, static_cast<uint16_t>(v & ~CTRL_INT_ENABLE), host::Via::Instruction);
    }
    host.halt(*a.miniport);
    ASSERT_TRUE(a.miniport->ports.empty()) << "cycle " << cycle;
    ASSERT_EQ(a.miniport->interrupt, nullptr) << "cycle " << cycle;
    ASSERT_EQ(host.initialize(*a.miniport), NDIS_STATUS_SUCCESS) << "cycle " << cycle;
    a.adapter = record(*a.miniport);
    host.advance(50'000'000);  // the MAC joins again
    collect();
  }
  host.advance(2'000'000'000);
  collect();
  LedgerSummary s = ledger.summary();
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(s.duplicated, 0u);
  EXPECT_EQ(s.corrupt, 0u);
  EXPECT_EQ(s.lost, 0u) << "seed " << seed;
  EXPECT_GT(s.completed_aborted, 0u);
  host.halt(*a.miniport);
  host.halt(*b.miniport);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
  EXPECT_EQ(host.verifier().live_spin_locks(), 1u);
  // TearDown halts what is up: bring both up again for it.
  ASSERT_EQ(host.initialize(*a.miniport), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(host.initialize(*b.miniport), NDIS_STATUS_SUCCESS);
}

}  // namespace
