// What power save costs a station's traffic, against staying awake: ping round trips through the
// access point at several intervals, and one-way goodput, both in the air's virtual time. Two
// stations associate with one access point; both take the power setting measured (the driver's
// keywords' defaults: power save, sixteen linger periods). The other side answers a ping the moment its
// firmware takes the request, so the figures are the air's and the MACs' alone.
//
//   wavhop_power_bench [--pings N] [--seconds S]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access_point.h"
#include "card.h"
#include "host/host.h"
#include "mib_ids.h"

namespace {

namespace mib = emu::mib;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStepNs = 100'000;  // how finely a reception is looked for
// A ping not answered within this long is counted lost.
constexpr uint64_t kPingTimeoutNs = 2'000 * kMs;

struct Mode {
  const char* name;
  uint16_t power_saving;  // u16PowerSavingControlMode
  uint16_t listen_interval;
  uint8_t dtim_period;
  uint16_t linger_periods;
};

// An access point and two associated stations, A and B, with the mode's power setting.
class World {
 public:
  explicit World(const Mode& m) : medium_(host_.clock(), emu::AirSettings{}),
                                  ap_(medium_, {2, 0xA0, 0, 0, 0, 1}, "net", 0, 100, 100, m.dtim_period) {
    for (int i = 0; i < 2; i++) {
      emu::CardSettings cs;
      cs.firmware.station_address[5] = static_cast<uint8_t>(i + 1);
      auto& card = cards_.emplace_back(std::make_unique<emu::Card>(host_.clock(), host_.bus(), cs));
      card->join_air(&medium_);
      card->start_firmware_now();
      emu::Mib& b = card->firmware()->mib();
      std::memcpy(b.by_name("sHI_DesiredESSID")->value, "net", 4);
      b.by_name("boInfrastructure")->value[0] = 1;
      b.put16(mib::u16PowerSavingControlMode, m.power_saving);
      b.put16(mib::u16ListenInterval, m.listen_interval);
      b.put16(mib::u16LingerPeriods, m.linger_periods);
      card->firmware()->radio().start();
    }
    host_.advance(3'000 * kMs);  // associated, and past the linger: dozing where power save is on
  }
  uint32_t received(int i) { return cards_[static_cast<size_t>(i)]->firmware()->mib().counter("u32RxFragmentCount"); }
  void send(int from, size_t bytes) {
    std::vector<uint8_t> eth(bytes, 0x5A);
    const emu::Mac to = radio(1 - from).mac(), src = radio(from).mac();
    std::memcpy(eth.data(), to.data(), 6);
    std::memcpy(eth.data() + 6, src.data(), 6);
    eth[12] = 0x88;
    eth[13] = 0xB5;
    radio(from).send(eth, [](bool) {});
  }
  // Advances until station i has received `count` frames in all; false past the bound.
  bool until_received(int i, uint32_t count, uint64_t bound_ns) {
    const uint64_t end = now() + bound_ns;
    while (received(i) < count) {
      if (now() >= end) return false;
      host_.advance(kStepNs);
    }
    return true;
  }
  uint64_t now() { return host_.clock().now_ns(); }
  void advance(uint64_t ns) { host_.advance(ns); }

 private:
  emu::FirmwareMac& radio(int i) { return cards_[static_cast<size_t>(i)]->firmware()->radio(); }
  host::Host host_;
  emu::Medium medium_;
  emu::AccessPoint ap_;
  std::vector<std::unique_ptr<emu::Card>> cards_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// `count` pings of 64 bytes from A to B, one every `interval_ns`: their round trips in ms.
void Pings(const Mode& m, uint64_t interval_ns, int count) {
  World w(m);
  std::vector<double> rtt;
  int lost = 0;
  for (int i = 0; i < count; i++) {
    const uint64_t start = w.now();
    const uint32_t a = w.received(0), b = w.received(1);
    w.send(0, 98);  // an Ethernet frame carrying a 64-byte ICMP echo
    bool ok = w.until_received(1, b + 1, kPingTimeoutNs);
    if (ok) {
      w.send(1, 98);
      ok = w.until_received(0, a + 1, kPingTimeoutNs - (w.now() - start));
    }
    if (ok) rtt.push_back(static_cast<double>(w.now() - start) / 1e6);
    else lost++;
    if (w.now() < start + interval_ns) w.advance(start + interval_ns - w.now());
  }
  double mean = 0;
  for (double r : rtt) mean += r;
  mean = rtt.empty() ? 0 : mean / static_cast<double>(rtt.size());
  std::printf("%-34s ping every %5.1f s  %4zu answered %2d lost  rtt ms: min %6.1f  p50 %6.1f  p90 %6.1f  max %6.1f  mean %6.1f\n",
              m.name, static_cast<double>(interval_ns) / 1e9, rtt.size(), lost, Percentile(rtt, 0), Percentile(rtt, 0.5),
              Percentile(rtt, 0.9), Percentile(rtt, 1.0), mean);
}

// A sends 1514-byte frames to B for `seconds`, four outstanding at a time.
void Goodput(const Mode& m, double seconds) {
  World w(m);
  const uint64_t end = w.now() + static_cast<uint64_t>(seconds * 1e9);
  const uint32_t base = w.received(1);
  uint32_t sent = 0;
  while (w.now() < end) {
    while (sent - (w.received(1) - base) < 4) {
      w.send(0, 1514);
      sent++;
    }
    w.advance(kStepNs);
  }
  const double mbit = static_cast<double>(w.received(1) - base) * 1500 * 8 / seconds / 1e6;
  std::printf("%-34s one way, 1514-byte frames: %.3f Mbit/s\n", m.name, mbit);
}

}  // namespace

int main(int argc, char** argv) {
  int pings = 50;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pings") == 0) pings = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[i + 1]));
  }
  const Mode modes[] = {{"continuously awake (mode 0)", 0, 0, 1, 16},
                        {"power save, the driver's default", 1, 0, 1, 16},
                        {"power save, linger 4, listen 3", 1, 3, 3, 4}};
  std::printf("virtual time; each ping answered as soon as the firmware takes it\n");
  for (const Mode& m : modes)
    for (uint64_t interval : {200 * kMs, 1'000 * kMs, 2'000 * kMs, 5'000 * kMs}) Pings(m, interval, pings);
  for (const Mode& m : modes) Goodput(m, seconds);
  return 0;
}
