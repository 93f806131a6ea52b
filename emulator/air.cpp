#include "air.h"

#if WAVHOP_PCAP
#include <pcap/pcap.h>
#endif

#include <algorithm>
#include <cstring>

namespace emu {

#if WAVHOP_PCAP
struct Medium::Pcap {
  pcap_t* handle = nullptr;
  pcap_dumper_t* dumper = nullptr;
  ~Pcap() {
    if (dumper) pcap_dump_close(dumper);
    if (handle) pcap_close(handle);
  }
};
const bool kCaptureAvailable = true;
#else
struct Medium::Pcap {};
const bool kCaptureAvailable = false;
#endif

uint64_t air_time_ns(size_t mpdu_bytes) {
  // Payload bits at 2 Mbit/s (500 ns a bit) with 33/32 whitening.
  uint64_t bits = (mpdu_bytes + AIR_FCS_BYTES) * 8;
  return AIR_PREAMBLE_NS + bits * 500 * 33 / 32;
}

uint64_t ack_time_ns() { return AIR_PREAMBLE_NS + uint64_t{AIR_ACK_BYTES} * 8 * 1000; }

bool is_group(const uint8_t* address) { return (address[0] & 1) != 0; }

Medium::Medium(host::Clock& clock, AirSettings settings) : clock_(clock), settings_(settings), rng_(settings.seed) {
#if WAVHOP_PCAP
  if (!settings_.pcap_path.empty()) {
    pcap_ = std::make_unique<Pcap>();
    pcap_->handle = pcap_open_dead(DLT_IEEE802_11, 65535);
    if (pcap_->handle) pcap_->dumper = pcap_dump_open(pcap_->handle, settings_.pcap_path.c_str());
  }
#endif
}

Medium::~Medium() {
  for (auto id : events_) clock_.cancel(id);
}

void Medium::attach(Station* s) {
  if (std::find(stations_.begin(), stations_.end(), s) == stations_.end()) stations_.push_back(s);
}

void Medium::detach(Station* s) {
  std::erase(stations_, s);
  // Frames of a station that left are dropped unsent (their callbacks are not run).
  std::erase_if(queue_, [s](const Job& j) { return j.from == s; });
}

bool Medium::hears(const Station* a, const Station* b) const {
  return a != b && a->on_air() && b->on_air() && a->network() == b->network() && a->hop_set() == b->hop_set();
}

Station* Medium::access_point(const std::string& network, uint16_t hop_set) const {
  for (Station* s : stations_) {
    if (s->is_access_point() && s->on_air() && s->network() == network && s->hop_set() == hop_set) return s;
  }
  return nullptr;
}

void Medium::set_link(const Mac& from, const Mac& to, double loss, double corruption) {
  links_[{from, to}] = Link{loss, corruption};
}

Medium::Link Medium::link(const Mac& from, const Mac& to) const {
  auto it = links_.find({from, to});
  return it != links_.end() ? it->second : Link{settings_.loss, settings_.corruption};
}

void Medium::capture(const std::vector<uint8_t>& mpdu) {
#if WAVHOP_PCAP
  if (!pcap_ || !pcap_->dumper) return;
  pcap_pkthdr h{};
  uint64_t us = clock_.now_ns() / 1000;
  h.ts.tv_sec = static_cast<time_t>(us / 1000000);
  h.ts.tv_usec = static_cast<suseconds_t>(us % 1000000);
  h.caplen = h.len = static_cast<bpf_u_int32>(mpdu.size());
  pcap_dump(reinterpret_cast<u_char*>(pcap_->dumper), &h, mpdu.data());
  pcap_dump_flush(pcap_->dumper);
#else
  (void)mpdu;
#endif
}

void Medium::transmit(Station* from, std::vector<uint8_t> mpdu, uint32_t retry_limit,
                      std::function<void(bool, uint32_t)> done) {
  queue_.push_back(Job{from, std::move(mpdu), retry_limit, 0, std::move(done)});
  next();
}

void Medium::next() {
  if (busy_ || queue_.empty()) return;
  Job job = std::move(queue_.front());
  queue_.erase(queue_.begin());
  start(std::move(job));
}

void Medium::start(Job job) {
  busy_ = true;
  uint32_t cw = std::min<uint32_t>(((AIR_CW_MIN + 1) << std::min<uint32_t>(job.retries, 6)) - 1, AIR_CW_MAX);
  uint64_t backoff = (rng_() % (cw + 1)) * AIR_SLOT_NS;
  uint64_t begin = std::max(clock_.now_ns(), busy_until_) + AIR_DIFS_NS + backoff;
  uint64_t end = begin + air_time_ns(job.mpdu.size());
  stats_.busy_ns += end - begin;
  std::erase_if(events_, [this](host::Clock::EventId id) { return !clock_.pending(id); });
  auto shared = std::make_shared<Job>(std::move(job));
  events_.push_back(clock_.schedule_at(end, [this, shared] { finish(std::move(*shared)); }));
}

void Medium::finish(Job job) {
  stats_.frames++;
  capture(job.mpdu);
  const uint8_t* a1 = job.mpdu.data() + 4;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::pair<Station*, bool>> deliveries;
  bool acked = false;
  if (is_group(a1)) {
    for (Station* s : stations_) {
      if (!hears(job.from, s)) continue;
      Link l = link(job.from->mac(), s->mac());
      if (uniform(rng_) < l.loss) {
        stats_.lost++;
        continue;
      }
      bool corrupt = uniform(rng_) < l.corruption;
      if (corrupt) stats_.corrupted++;
      deliveries.emplace_back(s, !corrupt);
    }
    acked = true;
    busy_until_ = clock_.now_ns();
  } else {
    Station* dest = nullptr;
    for (Station* s : stations_) {
      Mac m = s->mac();
      if (hears(job.from, s) && std::memcmp(m.data(), a1, 6) == 0) dest = s;
    }
    if (dest) {
      Link l = link(job.from->mac(), dest->mac());
      if (uniform(rng_) < l.loss) {
        stats_.lost++;
      } else {
        bool corrupt = uniform(rng_) < l.corruption;
        if (corrupt) stats_.corrupted++;
        deliveries.emplace_back(dest, !corrupt);
        acked = !corrupt;
      }
    }
    busy_until_ = clock_.now_ns() + AIR_SIFS_NS + ack_time_ns();
    stats_.busy_ns += AIR_SIFS_NS + ack_time_ns();
    if (acked) {
      stats_.acks++;
      std::vector<uint8_t> ack = {WLAN_FC_ACK, 0, 0, 0};
      ack.insert(ack.end(), job.mpdu.begin() + 10, job.mpdu.begin() + 16);
      uint64_t at = clock_.now_ns() + AIR_SIFS_NS + ack_time_ns();
      events_.push_back(clock_.schedule_at(at, [this, ack] { capture(ack); }));
    }
  }
  busy_ = false;
  for (auto& [s, ok] : deliveries) s->receive(job.mpdu, ok);
  if (!acked && job.retries < job.retry_limit) {
    job.retries++;
    job.mpdu[1] |= 0x08;  // the Retry bit
    queue_.insert(queue_.begin(), std::move(job));
  } else if (job.done) {
    job.done(acked, job.retries);
  }
  next();
}

std::vector<uint8_t> ethernet_to_wlan(const std::vector<uint8_t>& eth, uint8_t ds_flags, const Mac& a1,
                                      const Mac& a2, const Mac& a3, uint16_t sequence) {
  std::vector<uint8_t> f = {WLAN_FC_DATA, ds_flags, 0, 0};
  f.insert(f.end(), a1.begin(), a1.end());
  f.insert(f.end(), a2.begin(), a2.end());
  f.insert(f.end(), a3.begin(), a3.end());
  uint16_t sc = static_cast<uint16_t>(sequence << 4);
  f.push_back(static_cast<uint8_t>(sc));
  f.push_back(static_cast<uint8_t>(sc >> 8));
  if (eth.size() < 14) return f;
  uint16_t type = static_cast<uint16_t>(eth[12] << 8 | eth[13]);
  if (type >= 0x0600) {
    const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    f.insert(f.end(), snap, snap + 6);
    f.insert(f.end(), eth.begin() + 12, eth.end());
  } else {
    size_t n = std::min<size_t>(type, eth.size() - 14);
    f.insert(f.end(), eth.begin() + 14, eth.begin() + 14 + static_cast<long>(n));
  }
  return f;
}

std::vector<uint8_t> wlan_to_ethernet(const std::vector<uint8_t>& f) {
  if (f.size() < WLAN_HEADER || (f[0] & 0xFC) != WLAN_FC_DATA) return {};
  bool to_ds = f[1] & WLAN_TO_DS, from_ds = f[1] & WLAN_FROM_DS;
  const uint8_t* a1 = f.data() + 4;
  const uint8_t* a2 = f.data() + 10;
  const uint8_t* a3 = f.data() + 16;
  const uint8_t *da, *sa;
  if (!to_ds && !from_ds) { da = a1; sa = a2; }
  else if (!to_ds && from_ds) { da = a1; sa = a3; }
  else if (to_ds && !from_ds) { da = a3; sa = a2; }
  else return {};
  std::vector<uint8_t> eth(da, da + 6);
  eth.insert(eth.end(), sa, sa + 6);
  const uint8_t* body = f.data() + WLAN_HEADER;
  size_t n = f.size() - WLAN_HEADER;
  static const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
  if (n >= 8 && std::memcmp(body, snap, 6) == 0) {
    eth.insert(eth.end(), body + 6, body + n);
  } else {
    eth.push_back(static_cast<uint8_t>(n >> 8));
    eth.push_back(static_cast<uint8_t>(n));
    eth.insert(eth.end(), body, body + n);
  }
  return eth;
}

AccessPoint::AccessPoint(Medium& medium, const Mac& bssid, std::string network, uint16_t hop_set,
                         uint16_t beacon_period_tu)
    : medium_(medium), bssid_(bssid), network_(std::move(network)), hop_set_(hop_set),
      beacon_period_tu_(beacon_period_tu) {
  medium_.attach(this);
  beacon_event_ = medium_.clock().schedule_in(uint64_t{beacon_period_tu_} * 1024000, [this] { beacon(); });
}

AccessPoint::~AccessPoint() {
  medium_.clock().cancel(beacon_event_);
  medium_.detach(this);
}

void AccessPoint::beacon() {
  std::vector<uint8_t> f = {WLAN_FC_BEACON, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  f.insert(f.end(), bssid_.begin(), bssid_.end());
  f.insert(f.end(), bssid_.begin(), bssid_.end());
  uint16_t sc = static_cast<uint16_t>(sequence_++ << 4);
  f.push_back(static_cast<uint8_t>(sc));
  f.push_back(static_cast<uint8_t>(sc >> 8));
  uint64_t ts = medium_.clock().now_ns() / 1000;
  for (int i = 0; i < 8; i++) f.push_back(static_cast<uint8_t>(ts >> (8 * i)));
  f.push_back(static_cast<uint8_t>(beacon_period_tu_));
  f.push_back(static_cast<uint8_t>(beacon_period_tu_ >> 8));
  f.push_back(0x01);  // capability: ESS
  f.push_back(0x00);
  f.push_back(0);     // SSID
  f.push_back(static_cast<uint8_t>(network_.size()));
  f.insert(f.end(), network_.begin(), network_.end());
  const uint8_t rates[] = {1, 2, 0x82, 0x84};  // 1 and 2 Mbit/s, basic
  f.insert(f.end(), rates, rates + 4);
  const uint8_t fh[] = {2, 5, 100, 0, static_cast<uint8_t>(hop_set_), 0, 0};  // dwell 100 TU, set, pattern, index
  f.insert(f.end(), fh, fh + 7);
  medium_.transmit(this, std::move(f), 0, nullptr);
  beacon_event_ = medium_.clock().schedule_in(uint64_t{beacon_period_tu_} * 1024000, [this] { beacon(); });
}

void AccessPoint::receive(const std::vector<uint8_t>& f, bool fcs_ok) {
  if (!fcs_ok || f.size() < WLAN_HEADER || (f[0] & 0xFC) != WLAN_FC_DATA) return;
  if ((f[1] & (WLAN_TO_DS | WLAN_FROM_DS)) != WLAN_TO_DS || std::memcmp(f.data() + 4, bssid_.data(), 6) != 0) return;
  Mac sa, da;
  std::memcpy(sa.data(), f.data() + 10, 6);
  std::memcpy(da.data(), f.data() + 16, 6);
  if (da == bssid_) return;
  std::vector<uint8_t> out = f;
  out[1] = WLAN_FROM_DS;
  std::memcpy(out.data() + 4, da.data(), 6);
  std::memcpy(out.data() + 10, bssid_.data(), 6);
  std::memcpy(out.data() + 16, sa.data(), 6);
  uint16_t sc = static_cast<uint16_t>(sequence_++ << 4);
  out[22] = static_cast<uint8_t>(sc);
  out[23] = static_cast<uint8_t>(sc >> 8);
  forwarded_++;
  medium_.transmit(this, std::move(out), 7, nullptr);
}

}  // namespace emu
