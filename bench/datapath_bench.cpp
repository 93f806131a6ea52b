// The bring-up through MiniportInitialize, the air model alone, and frames through the whole
// driver between two emulated cards. Virtual time and port accesses are counters; host CPU is the
// benchmark's own time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "air.h"
#include "card.h"
#include "firmware.h"
#include "host/host.h"
#include "miniport/miniport.h"

namespace {

const char* kKey = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters";

void BM_BringUp(benchmark::State& state) {
  uint64_t accesses = 0, virtual_ns = 0;
  for (auto _ : state) {
    host::Host h;
    emu::Card card(h.clock(), h.bus());
    card.insert(0x120);
    h.load_driver(DriverEntry);
    host::AdapterSetup setup;
    setup.config_key = kKey;
    host::Miniport& m = h.add_adapter(setup);
    uint64_t n0 = h.bus().access_count(), t0 = h.clock().now_ns();
    if (h.initialize(m) != NDIS_STATUS_SUCCESS) state.SkipWithError("bring-up failed");
    accesses += h.bus().access_count() - n0;
    virtual_ns += h.clock().now_ns() - t0;
    state.PauseTiming();
    h.halt(m);
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["port_accesses"] = static_cast<double>(accesses) / n;
  state.counters["virtual_ms"] = static_cast<double>(virtual_ns) / n / 1e6;
}
BENCHMARK(BM_BringUp)->Unit(benchmark::kMillisecond);

struct Sink : emu::Station {
  emu::Mac address;
  emu::Mac mac() const override { return address; }
  bool on_air() const override { return true; }
  std::string network() const override { return "n"; }
  uint16_t hop_set() const override { return 0; }
  void receive(const std::vector<uint8_t>&, bool) override {}
};

void BM_AirFrames(benchmark::State& state) {
  host::Clock clock;
  emu::Medium medium(clock, emu::AirSettings{});
  Sink a, b;
  a.address = {2, 0, 0, 0, 0, 1};
  b.address = {2, 0, 0, 0, 0, 2};
  medium.attach(&a);
  medium.attach(&b);
  std::vector<uint8_t> eth(static_cast<size_t>(state.range(0)), 0);
  std::memcpy(eth.data(), b.address.data(), 6);
  eth[12] = 0x88;  // Ethernet II, the local experimental type
  eth[13] = 0xB5;
  // As the cards send: fragments above their MIB's default threshold.
  emu::TxParams params;
  params.fragment_threshold = emu::FW_DEFAULT_FRAGMENT_THRESHOLD;
  uint64_t frames = 0, t0 = clock.now_ns();
  for (auto _ : state) {
    bool done = false;
    medium.transmit(&a, emu::ethernet_to_wlan(eth, 0, b.address, a.address, a.address, 0), params,
                    [&](const emu::TxReport&) { done = true; });
    while (!done) clock.advance_to(clock.next_event_ns());
    frames++;
  }
  clock.advance(emu::AIR_SIFS_NS + emu::ack_time_ns());  // the last frame's ACK
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  double seconds = static_cast<double>(clock.now_ns() - t0) / 1e9;
  state.counters["goodput_Mbit"] = static_cast<double>(frames) * static_cast<double>(eth.size()) * 8 / seconds / 1e6;
}
BENCHMARK(BM_AirFrames)->Arg(60)->Arg(1514);

// Two cards brought up ad hoc through the driver on one air; frames of `bytes` from the first to
// the second.
struct DriverPair {
  host::Host h;
  emu::Medium medium{h.clock(), emu::AirSettings{}};
  std::unique_ptr<emu::Card> cards[2];
  host::Miniport* m[2] = {};
  std::vector<uint8_t> eth;
  bool up = true;
  explicit DriverPair(size_t bytes) {
    h.load_driver(DriverEntry);
    for (int i = 0; i < 2; i++) {
      emu::CardSettings s;
      s.irq_line = 5 + static_cast<unsigned>(i);
      s.firmware.station_address[5] = static_cast<uint8_t>(i + 1);
      cards[i] = std::make_unique<emu::Card>(h.clock(), h.bus(), s);
      cards[i]->insert(0x200 + 0x20 * static_cast<uint32_t>(i));
      cards[i]->join_air(&medium);
      std::string key = std::string(kKey) + std::to_string(i);
      h.registry().set_dword(key, "IoBaseAddress", 0x200 + 0x20 * static_cast<uint32_t>(i));
      h.registry().set_dword(key, "InterruptNumber", 5 + static_cast<uint32_t>(i));
      h.registry().set_dword(key, "boInfrastructure", 0);
      host::AdapterSetup setup;
      setup.config_key = key;
      m[i] = &h.add_adapter(setup);
      up = up && h.initialize(*m[i]) == NDIS_STATUS_SUCCESS;
    }
    h.advance(50'000'000);
    eth.assign(bytes, 0x11);
    std::memcpy(eth.data(), cards[1]->firmware()->mib().attribute(0x0040)->value, 6);
    eth[12] = 0x88;
    eth[13] = 0xB5;
  }
  ~DriverPair() {
    for (auto* x : m) {
      if (x != nullptr && x->initialized) h.halt(*x);
    }
  }
  // Sends n frames at once (the driver queues what the card cannot take yet) and waits for the
  // last to arrive; completed packets go back to the host. Returns the last delivery's time.
  uint64_t burst(size_t n) {
    size_t before = m[1]->protocol.received.size();
    for (size_t i = 0; i < n; i++) h.send(*m[0], h.make_packet({eth}));
    while (m[1]->protocol.received.size() < before + n) h.advance(200'000);
    for (auto [packet, status] : m[0]->protocol.completions) h.release_packet(packet);
    m[0]->protocol.completions.clear();
    m[0]->protocol.completion_times_ns.clear();
    return m[1]->protocol.received.back().at_ns;
  }
};

void BM_DriverFrames(benchmark::State& state) {
  DriverPair p(static_cast<size_t>(state.range(0)));
  if (!p.up) state.SkipWithError("bring-up failed");
  uint64_t t0 = p.h.clock().now_ns(), n0 = p.h.bus().access_count(), frames = 0, last = t0;
  for (auto _ : state) {
    last = p.burst(1);
    frames++;
  }
  // The run ends at the last delivery (the host's loop steps past it).
  double seconds = static_cast<double>(last - t0) / 1e9;
  state.counters["virtual_goodput_Mbit"] = static_cast<double>(frames) * static_cast<double>(p.eth.size()) * 8 / seconds / 1e6;
  state.counters["port_accesses/frame"] = static_cast<double>(p.h.bus().access_count() - n0) / static_cast<double>(frames);
}
BENCHMARK(BM_DriverFrames)->Arg(60)->Arg(1514)->Unit(benchmark::kMicrosecond);

// Bursts of 20 frames, each followed by 100 ms of silence: the driver sends 17 back to back, then
// waits for its 30 ms pause timer before the rest, a wait that the next send of a steady stream
// cuts short. burst_ms is a burst's first send to its last delivery.
void BM_DriverBursts(benchmark::State& state) {
  constexpr size_t kBurst = 20;
  DriverPair p(static_cast<size_t>(state.range(0)));
  if (!p.up) state.SkipWithError("bring-up failed");
  uint64_t burst_ns = 0, bursts = 0;
  for (auto _ : state) {
    const uint64_t start = p.h.clock().now_ns();
    burst_ns += p.burst(kBurst) - start;
    bursts++;
    p.h.advance(100'000'000);
  }
  const double per_burst = static_cast<double>(burst_ns) / static_cast<double>(bursts);
  state.counters["burst_ms"] = per_burst / 1e6;
  state.counters["burst_goodput_Mbit"] = static_cast<double>(kBurst * p.eth.size()) * 8 / per_burst * 1e3;
}
BENCHMARK(BM_DriverBursts)->Arg(60)->Arg(1514)->Unit(benchmark::kMillisecond);

}  // namespace
