/*
 * Sets a simulated air against an analytic model of stations that always have a frame to send.
 * RunAirBench turns its options into one setting per access method and station count, then gives
 * each to SaturationModel, which only calculates, and to SaturationRun, which simulates on a clock
 * and medium of its own. Both return a collision probability and a throughput normalized to the
 * air's bit time, so the two can be compared directly. The contention window is checked before
 * either runs.
 */
#include "air_bench.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "report_json.h"

#include "cli_checks.h"
#include "commands.h"

// DIFS is SIFS plus two slots: 28 + 2 * 50 = 128 us. The FCS counts zero bytes here because the
// header's bits already hold it; a value here would count it twice.
emu::PhyTiming AnalysisPhy() {
  emu::PhyTiming p;
  p.slot_ns = 50'000;
  p.sifs_ns = 28'000;
  p.difs_ns = 128'000;
  p.preamble_ns = 128'000;
  p.propagation_ns = 1'000;
  p.data_ns_per_bit = 1'000;
  p.whitening = false;
  p.control_ns_per_bit = 1'000;
  p.ack_bits = 112;
  p.rts_bits = 160;
  p.cts_bits = 112;
  p.fcs_bytes = 0;
  return p;
}

DcfModel SaturationModel(const DcfSetting& s) {
  const double W = s.cw_min + 1.0;
  // The number of times the window doubles: 31 and 1023 give W = 32 and m = log2(1024 / 32) = 5.
  // Rounding hides a ratio that is no power of two, so RunAirBench refuses one first.
  const int m = static_cast<int>(std::lround(std::log2((s.cw_max + 1.0) / W)));
  const double n = s.stations;
  // tau(p) = 2 / (W + 1 + p W sum_{k<m} (2p)^k), the closed form without its pole at p = 1/2.
  auto tau_of = [&](double p) {
    double sum = 0, term = 1;
    for (int k = 0; k < m; k++, term *= 2 * p) sum += term;
    return 2 / (W + 1 + p * W * sum);
  };
  // p = 1 - (1 - tau(p))^(n-1): the difference grows with p, so bisection finds the root.
  double lo = 0, hi = 1;
  // The difference is at most 0 at p = 0 and above 0 at p = 1, so the root stays bracketed. With
  // one station the power is 1 and hi halves down to practically 0: nobody to collide with.
  for (int i = 0; i < 200; i++) {
    double mid = (lo + hi) / 2;
    double f = mid - (1 - std::pow(1 - tau_of(mid), n - 1));
    (f < 0 ? lo : hi) = mid;
  }
  DcfModel r;
  r.collision_probability = (lo + hi) / 2;
  r.tau = tau_of(r.collision_probability);
  const emu::PhyTiming& phy = s.phy;
  const double bit = static_cast<double>(phy.data_ns_per_bit);
  const double H = static_cast<double>(phy.preamble_ns) + s.mac_header_bits * bit;
  const double P = s.payload_bits * bit;
  const double ack = static_cast<double>(phy.control_ns(phy.ack_bits));
  const double rts = static_cast<double>(phy.control_ns(phy.rts_bits));
  const double cts = static_cast<double>(phy.control_ns(phy.cts_bits));
  const double sifs = static_cast<double>(phy.sifs_ns), difs = static_cast<double>(phy.difs_ns);
  const double delta = static_cast<double>(phy.propagation_ns), sigma = static_cast<double>(phy.slot_ns);
  double ts, tc;
  // Time the air is taken by a success (ts) and by a collision (tc). With RTS a collision costs
  // only the short RTS; without it, the whole frame.
  if (s.rts) {
    ts = rts + sifs + delta + cts + sifs + delta + H + P + sifs + delta + ack + difs + delta;
    tc = rts + difs + delta;
  } else {
    ts = H + P + sifs + delta + ack + difs + delta;
    tc = H + P + difs + delta;
  }
  // ptr is the chance that a slot holds a transmission, ps that such a transmission is alone. At
  // least one station is needed, since ptr is a divisor.
  double ptr = 1 - std::pow(1 - r.tau, n);
  double ps = n * r.tau * std::pow(1 - r.tau, n - 1) / ptr;
  // Mean payload time per slot over the mean slot length, whether idle, success or collision.
  r.throughput = ps * ptr * P / ((1 - ptr) * sigma + ptr * ps * ts + ptr * (1 - ps) * tc);
  return r;
}

namespace {

// The address the saturators send to. It ignores what it receives, since deliveries are counted at
// the senders. It detaches in its destructor, so the medium must outlive it.
class Sink : public emu::Station {
 public:
  explicit Sink(emu::Medium& medium) : medium_(medium) { medium_.attach(this); }
  ~Sink() override { medium_.detach(this); }
  emu::Mac mac() const override { return {0x02, 0xBE, 0xFF, 0xFF, 0xFF, 0xFF}; }
  bool on_air() const override { return true; }
  std::string network() const override { return "analysis"; }
  uint16_t hop_set() const override { return 0; }
  void receive(const std::vector<uint8_t>&, bool) override {}

 private:
  emu::Medium& medium_;
};

}  // namespace

DcfMeasured SaturationRun(const DcfSetting& s, uint64_t seconds, uint64_t seed) {
  host::Clock clock;
  emu::AirSettings air;
  air.seed = seed;
  air.phy = s.phy;
  air.busy_counts_as_slot = s.busy_counts_as_slot;
  DcfMeasured r;
  {
    emu::Medium medium(clock, air);
    Sink sink(medium);
    emu::TxParams params;
    params.cw_min = s.cw_min;
    params.cw_max = s.cw_max;
    params.short_retry_limit = params.long_retry_limit = UINT32_MAX / 2;  // the analysis retries forever
    params.rts_threshold = s.rts ? 0 : UINT32_MAX;
    // Header and payload bits as the analysis counts them; the FCS is in the header's bits.
    size_t bytes = (s.mac_header_bits + s.payload_bits) / 8;
    std::vector<std::unique_ptr<emu::Saturator>> stations;
    for (uint32_t i = 0; i < s.stations; i++) {
      // The index fills the last two bytes (258 gives 1, 2), so addresses stay distinct up to
      // 65,536 stations.
      emu::Mac mac = {0x02, 0xBE, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      stations.push_back(std::make_unique<emu::Saturator>(medium, mac, sink.mac(), "analysis", 0, bytes, params));
    }
    uint64_t end = seconds * 1'000'000'000ull;
    clock.advance_to(end);
    uint64_t collided = 0;
    for (auto& st : stations) {
      r.delivered += st->delivered();
      r.attempts += medium.attempts_of(st.get());
      collided += medium.collided_of(st.get());
    }
    // Pooled over stations, not a mean of their ratios: 10 of 100 and 60 of 300 give 0.175, not
    // 0.15.
    r.collision_probability = r.attempts ? static_cast<double>(collided) / static_cast<double>(r.attempts) : 0;
    // Payload only: 100 frames of 8,000 bits at 1,000 ns a bit in one second give 0.8.
    r.throughput = static_cast<double>(r.delivered) * s.payload_bits * static_cast<double>(s.phy.data_ns_per_bit) /
                   static_cast<double>(end);
    stations.clear();
  }
  return r;
}

int RunAirBench(const AirBenchOptions& o) {
  std::vector<DcfSetting> settings;
  for (const std::string& access : o.access) {
    for (uint32_t n : o.stations) {
      DcfSetting s;
      s.stations = n;
      s.rts = access == "rts";
      s.cw_min = o.cw_min;
      s.cw_max = o.cw_max;
      s.phy = AnalysisPhy();
      // Changes the simulation only; the model does not read it.
      s.busy_counts_as_slot = o.chain;
      settings.push_back(s);
    }
  }
  double w = o.cw_min + 1.0, ratio = (o.cw_max + 1.0) / w;
  // A ratio below 1 needs its own test: 0.5 has the whole logarithm -1 and would pass the second.
  if (ratio < 1 || std::fabs(std::log2(ratio) - std::round(std::log2(ratio))) > 1e-9) {
    std::fprintf(stderr, "wavhop air-bench: CWmax + 1 must be CWmin + 1 times a power of two (the analysis's 2^m W)\n");
    return EXIT_USAGE;
  }
  nlohmann::json out = nlohmann::json::array();
  if (!o.json) {
    std::printf("saturation throughput of the air against the analysis (%llu virtual s a point, seed %llu)\n",
                static_cast<unsigned long long>(o.seconds), static_cast<unsigned long long>(o.seed));
    std::printf("stations access cwmin cwmax  throughput   model   diff  collision p  model p\n");
  }
  for (const DcfSetting& s : settings) {
    DcfModel m = SaturationModel(s);
    DcfMeasured r = SaturationRun(s, o.seconds, o.seed);
    if (o.json) {
      // Throughputs are normalized: payload bits delivered per bit time of the air.
      out.push_back({{"stations", s.stations}, {"access", s.rts ? "rts" : "basic"}, {"cw_min", s.cw_min},
                     {"cw_max", s.cw_max}, {"normalized_throughput", r.throughput},
                     {"collision_probability", r.collision_probability},
                     {"model_normalized_throughput", m.throughput},
                     {"model_collision_probability", m.collision_probability}});
    } else {
      std::printf("%8u %-6s %5u %5u  %10.4f  %6.4f %+5.1f%%  %11.4f  %7.4f\n", s.stations, s.rts ? "rts" : "basic",
                  s.cw_min, s.cw_max, r.throughput, m.throughput, (r.throughput / m.throughput - 1) * 100,
                  r.collision_probability, m.collision_probability);
      // Shows each row as its run ends, even through a pipe.
      std::fflush(stdout);
    }
  }
  if (o.json) {
    nlohmann::json doc = report_json::Document("air-bench");
    doc["seed"] = o.seed;
    doc["virtual_ms_per_point"] = o.seconds * 1000;
    doc["busy_counts_as_slot"] = o.chain;
    doc["points"] = out;
    std::printf("%s\n", doc.dump(2).c_str());
  }
  return EXIT_DONE;
}
