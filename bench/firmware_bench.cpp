// Firmware loading: the reader's rate over the main image, and a whole FwBootCard against the
// emulated card (port accesses and virtual time as counters, host CPU as the benchmark's time).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "firmware/boot.h"
#include "card.h"
#include "firmware/hex.h"
#include "host/host.h"

namespace {

void BM_WalkMainImage(benchmark::State& state) {
  auto a = std::make_unique<ADAPTER_RECORD>();
  // FwBootCard's counterpart here needs no card: the walk keeps its cursor and the current record
  // in these fields, so one zeroed record serves every iteration once HexStartWalk points it back
  // at the text.
  std::memset(a.get(), 0, sizeof(ADAPTER_RECORD));
  uint64_t records = 0;
  for (auto _ : state) {
    HexStartWalk(a.get(), FwMainImageText);
    while (HexNextRecord(a.get())) {
      benchmark::DoNotOptimize(HexParseRecord(a.get()));
      records++;
    }
  }
  // The byte rate rests on this fixed figure per walk, so a main image of another length needs a
  // new figure here.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 308534);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkMainImage)->Unit(benchmark::kMillisecond);

void BM_FwBootCard(benchmark::State& state) {
  uint64_t accesses = 0, virtual_ns = 0;
  for (auto _ : state) {
    host::Host h;
    emu::Card card(h.clock(), h.bus());
    card.insert(0x120);
    auto a = std::make_unique<ADAPTER_RECORD>();
    // Zero leaves InterruptRegistered clear, so CardReadModifyWrite runs its step directly instead
    // of synchronizing on an interrupt object that was never registered.
    std::memset(a.get(), 0, sizeof(ADAPTER_RECORD));
    // Must equal the address given to insert, or the port accesses miss the emulated card.
    a->PortBase = 0x120;
    // The counters start after setup, whereas the host CPU time also includes building the host,
    // card and record.
    uint64_t n0 = h.bus().access_count(), t0 = h.clock().now_ns();
    if (FwBootCard(a.get()) != 0) state.SkipWithError("boot failed");
    accesses += h.bus().access_count() - n0;
    virtual_ns += h.clock().now_ns() - t0;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["port_accesses"] = static_cast<double>(accesses) / n;
  state.counters["virtual_ms"] = static_cast<double>(virtual_ns) / n / 1e6;
}
BENCHMARK(BM_FwBootCard)->Unit(benchmark::kMillisecond);

}  // namespace
