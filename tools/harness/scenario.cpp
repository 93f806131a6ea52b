#include "scenario.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>

#include "mib/mib.h"
#include "miniport/miniport.h"
#include "configuration.h"
#include "datapath/datapath.h"
#include "management/private.h"
#include "private_client.h"

namespace {

const std::string kControlSet = "\\REGISTRY\\Machine\\System\\CurrentControlSet";
const std::string kKeyBase = kControlSet + "\\Services\\WAVHOPD\\Parameters";

// Lays out the registry of a system flavour for station i; returns its configuration key and
// sets the instance key name the wrapper hands in.
std::string LayOutFlavour(host::Registry& r, uint32_t flavour, uint32_t i, std::string* instance) {
  *instance = "000" + std::to_string(i);
  std::string key = kKeyBase + std::to_string(i);
  if (flavour == 3) key = kControlSet + "\\Services\\Class\\Net\\" + *instance;
  if (flavour == 4) {
    r.set_string(kControlSet + "\\Services\\WAVHOPD\\Linkage", "Bind", "\\Device\\WAVHOPD1");
    r.create_key(kControlSet + "\\Services\\WAVHOPD1\\Parameters");
  }
  if (flavour == 5) {
    r.set_string(kControlSet + "\\Services\\WAVHOPD\\Enum", "0", "PCMCIA\\WAVHOP\\1");
    r.set_string(kControlSet + "\\Enum\\PCMCIA\\WAVHOP\\1", "Driver", "{4D36E972}\\0001");
    r.create_key(kControlSet + "\\Control\\Class\\{4D36E972}\\0001");
  }
  if (flavour != 0) r.set_dword(key, "SystemVer", flavour);
  return key;
}
const size_t kMix[] = {60, 128, 256, 512, 1024, 1514};

const struct {
  const char* name;
  NDIS_OID oid;
} kOids[] = {{"OID_GEN_XMIT_OK", OID_GEN_XMIT_OK},   {"OID_GEN_RCV_OK", OID_GEN_RCV_OK},
             {"OID_GEN_XMIT_ERROR", OID_GEN_XMIT_ERROR}, {"OID_GEN_RCV_ERROR", OID_GEN_RCV_ERROR},
             {"OID_GEN_RCV_NO_BUFFER", OID_GEN_RCV_NO_BUFFER}};
const char* kCounters[] = {"u32TxFragmentCount", "u32MulticastTxCount", "u32FailedTxCount", "u32RetryCount",
                           "u32MultipleRetryCount", "u32ACKfailure", "u32FrameDuplicateCount",
                           "u32RxFragmentCount", "u32MulticastRxCount", "u32FCSerrorRxCount", "u32RTSsuccess",
                           "u32RTSfailure"};

}  // namespace

double FrameAirNs(size_t frame_bytes, uint32_t fragment_threshold) {
  size_t mpdu = emu::WLAN_HEADER + 8 + (frame_bytes - 14);
  emu::PhyTiming phy;
  return emu::AIR_DIFS_NS + 7.5 * emu::AIR_SLOT_NS + static_cast<double>(phy.exchange_ns(mpdu, fragment_threshold));
}

double AirCeilingMbit(size_t frame_bytes, bool through_access_point) {
  // The card cuts its MPDU into fragments by its MIB's threshold; the access point relays whole.
  double per_frame = FrameAirNs(frame_bytes, emu::FW_DEFAULT_FRAGMENT_THRESHOLD);
  if (through_access_point) per_frame += FrameAirNs(frame_bytes, UINT32_MAX);
  return static_cast<double>(frame_bytes) * 8 / per_frame * 1e3;
}

std::string StationName(size_t i) {
  std::string name;
  for (size_t n = i + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

Scenario::Scenario(ScenarioOptions options) : o_(std::move(options)), rng_(o_.seed) {
  host_ = std::make_unique<host::Host>();
  emu::AirSettings air;
  air.seed = o_.seed;
  air.loss = o_.loss;
  air.corruption = o_.corruption;
  air.pcap_path = o_.pcap;
  medium_ = std::make_unique<emu::Medium>(host_->clock(), air);
  if (o_.timeline) {
    host_->clock().timeline = o_.timeline;
    o_.timeline->name(medium_.get(), "air", 1000, host::LaneRole::Air);
    // The driver arms its one timer for this period only for the pause after a burst.
    o_.timeline->name_timer_period(TX_PAUSE_MS, host::TimerPurpose::TransmitPause);
  }
}

Scenario::~Scenario() { halt_all(); }

// How long the stations may take to join their networks once up.
constexpr uint64_t kJoinWaitNs = 2'000'000'000ull;

bool Scenario::bring_up() {
  host::Host& h = *host_;
  for (const auto& [p, n] : o_.driver_data) h.verifier().add_driver_data(p, n);
  if (h.load_driver(o_.driver_entry != nullptr ? o_.driver_entry : DriverEntry) != 0) {
    error_ = "the driver did not register";
    return false;
  }
  std::vector<AccessPointSetting> aps = o_.access_points;
  if (!o_.adhoc && aps.empty()) aps.emplace_back();
  for (size_t k = 0; !o_.adhoc && k < aps.size(); k++) {
    const AccessPointSetting& a = aps[k];
    emu::Mac bssid{0x02, 0xA0, 0, 0, 0, static_cast<uint8_t>(k + 1)};
    auto& ap = aps_.emplace_back(
        std::make_unique<emu::AccessPoint>(*medium_, bssid, a.ssid, a.hop_set, a.beacon_period_tu, a.dwell_tu,
                                           a.dtim_period));
    // Access points of one network name share a wire.
    auto& ds = distribution_[a.ssid];
    if (!ds) ds = std::make_unique<emu::DistributionSystem>();
    ap->join(ds.get());
    // What the access point drops goes into the ledger with its cause.
    ap->set_drop_observer([this](const std::vector<uint8_t>& mpdu, emu::AccessPoint::Drop why) {
      using Drop = emu::AccessPoint::Drop;
      ledger_.dropped(emu::wlan_to_ethernet(mpdu), why == Drop::QueueFull       ? Dropped::AccessPointQueueFull
                                                   : why == Drop::GivenUp       ? Dropped::AccessPointGaveUp
                                                   : why == Drop::NotAssociated ? Dropped::AccessPointNotAssociated
                                                                                : Dropped::AccessPointGone);
    });
  }
  for (uint32_t i = 0; i < o_.stations; i++) {
    Station& s = stations_.emplace_back();
    emu::CardSettings cs;
    cs.seed = o_.seed * 1000 + i;
    // The driver takes interrupts 2 to 15: from the twelfth station on, vectors repeat, each
    // station's machine routing its own to a line of the bus that is its alone.
    const uint32_t vector = 5 + i % 11;
    cs.irq_line = 5 + i;
    cs.firmware.station_address[4] = static_cast<uint8_t>(o_.seed);
    cs.firmware.station_address[5] = static_cast<uint8_t>(i + 1);
    emu::CardFaults faults;
    if (o_.configure_card) o_.configure_card(i, cs, faults);
    s.card = std::make_unique<emu::Card>(h.clock(), h.bus(), cs, faults);
    uint32_t base = 0x200 + 0x20 * i;
    s.window_base = base;
    s.card->insert(base);
    s.card->join_air(medium_.get());
    std::string instance;
    std::string key = LayOutFlavour(h.registry(), o_.flavour, i, &instance);
    h.registry().set_dword(key, "IoBaseAddress", base);
    h.registry().set_dword(key, "InterruptNumber", vector);
    h.registry().set_dword(key, "boInfrastructure", o_.adhoc ? 0 : 1);
    for (const auto& [name, value] : o_.registry_values) h.registry().set_dword(key, name, value);
    host::Registry file;
    if (i < o_.reg_files.size()) {
      // The file's values, whatever key holds them, become this station's configuration.
      if (!ReadRegFile(o_.reg_files[i], &file, &error_)) return false;
      for (const std::string& k : file.keys()) {
        for (const std::string& name : file.value_names(k)) h.registry().set(key, name, *file.get(k, name));
      }
    }
    host::AdapterSetup setup;
    setup.config_key = key;
    setup.instance_key_name = instance;
    setup.interrupt_line = static_cast<int>(cs.irq_line);
    s.miniport = &h.add_adapter(setup);
    s.result.name = "station " + StationName(i);
    if (o_.timeline) {
      std::string letter = StationName(i);
      o_.timeline->name(s.miniport, letter + " driver", static_cast<int>(10 * i), host::LaneRole::Driver, i);
      o_.timeline->name(s.card.get(), letter + " card", static_cast<int>(10 * i + 1), host::LaneRole::Card, i);
    }
    s.result.bring_up = BringUpWithPhases(h, *s.miniport, base);
    if (i < o_.reg_files.size()) {
      for (std::string& w : ReportConfiguration(file, h, o_.reg_files[i], o_.command.c_str(), key))
        warnings_.push_back(std::move(w));
    }
    if (s.result.bring_up.status != NDIS_STATUS_SUCCESS) {
      error_ = s.result.name + " did not come up (phase: " + s.result.bring_up.failed_phase + ")";
      return false;
    }
    ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(s.miniport->context)->Adapter;
    s.result.address = Hex(a->CurrentAddress, 6);
    std::memcpy(s.address, a->CurrentAddress, 6);
  }
  // The links the world describes, between the stations' and the access points' addresses.
  for (const LinkSetting& l : o_.links) apply_link(l);
  // The MACs join their network; a station that found none cannot carry the traffic. With access
  // points, a passive scan waits for a beacon and an association may be asked again: up to
  // kJoinWaitNs in all.
  h.advance(200'000'000);
  auto all_joined = [this] {
    for (const Station& s : stations_)
      if (s.card->firmware() && !s.card->firmware()->radio().joined()) return false;
    return true;
  };
  for (uint64_t waited = 200'000'000; !o_.adhoc && waited < kJoinWaitNs && !all_joined(); waited += 10'000'000)
    h.advance(10'000'000);
  for (Station& s : stations_) {
    if (s.card->firmware() && !s.card->firmware()->radio().joined()) {
      const emu::FirmwareMac& radio = s.card->firmware()->radio();
      error_ = s.result.name + (radio.associating() ? " found its access point, which did not answer its association requests"
                                : o_.adhoc      ? " joined no network"
                                                : " heard no access point of its network (its name, or the air?)");
      return false;
    }
  }
  up_ = true;
  return true;
}

size_t Scenario::frame_size(uint32_t n) {
  if (o_.size == "mix") return kMix[(rng_() + n) % (sizeof kMix / sizeof kMix[0])];
  size_t s = static_cast<size_t>(std::stoul(o_.size));
  return s < 60 ? 60 : s > 1514 ? 1514 : s;
}

std::string AccessPointName(const ScenarioOptions& o, size_t k) {
  return k < o.access_points.size() && !o.access_points[k].name.empty() ? o.access_points[k].name
                                                                        : "AP" + std::to_string(k + 1);
}

std::string DescribeLink(const ScenarioOptions& o, const LinkSetting& l) {
  auto name = [&](uint32_t i) { return i < o.stations ? StationName(i) : AccessPointName(o, i - o.stations); };
  auto percent = [](double p) {
    char t[32];
    std::snprintf(t, sizeof t, "%g%%", p * 100);
    return std::string(t);
  };
  const std::string ends = name(l.from) + (l.one_way ? " to " : " and ") + name(l.to);
  std::string text;
  if (!l.heard) text = l.one_way ? ends + ": " + name(l.to) + " does not hear " + name(l.from) : ends + " do not hear each other";
  if (l.loss >= 0 || l.corruption >= 0 || l.signal >= 0) {
    text += text.empty() ? ends + ":" : ";";
    if (l.loss >= 0) text += " loss " + percent(l.loss);
    if (l.corruption >= 0) text += std::string(l.loss >= 0 ? "," : "") + " corruption " + percent(l.corruption);
    if (l.signal >= 0)
      text += std::string(l.loss >= 0 || l.corruption >= 0 ? "," : "") + " signal " + std::to_string(l.signal);
  }
  return text.empty() ? ends + ": as the rest of the air" : text;
}

void Scenario::apply_link(const LinkSetting& l) {
  auto mac_of = [&](uint32_t index) -> std::optional<emu::Mac> {
    if (index < stations_.size()) {
      const emu::Firmware* fw = stations_[index].card->firmware();
      return fw ? std::optional(fw->radio().mac()) : std::nullopt;
    }
    if (index - stations_.size() < aps_.size()) return aps_[index - stations_.size()]->mac();
    return std::nullopt;
  };
  auto a = mac_of(l.from), b = mac_of(l.to);
  if (!a || !b) return;
  for (int way = 0; way < (l.one_way ? 1 : 2); way++) {
    const emu::Mac& from = way == 0 ? *a : *b;
    const emu::Mac& to = way == 0 ? *b : *a;
    medium_->channel().set_hearing(from, to, l.heard);
    medium_->channel().set_link(from, to, l.loss >= 0 ? l.loss : o_.loss, l.corruption >= 0 ? l.corruption : o_.corruption);
    medium_->channel().set_signal(from, to, l.signal >= 0 ? l.signal : emu::Channel::kDefaultSignal);
  }
}

size_t Scenario::peer_of(size_t i) const {
  const size_t n = stations_.size();
  if (o_.pattern == "pairs") {
    const size_t mate = i % 2 == 0 ? i + 1 : i - 1;
    return mate < n ? mate : 0;
  }
  return (i + 1) % n;
}

bool Scenario::traffic_done() const {
  for (size_t i = 0; i < stations_.size(); i++) {
    const Station& s = stations_[i];
    if ((!stop_sending_ && s.sent < frames_of(i)) || !s.in_flight.empty()) return false;
  }
  return true;
}

void Scenario::pump() {
  host::Host& h = *host_;
  for (size_t i = 0; i < stations_.size(); i++) {
    Station& s = stations_[i];
    host::Protocol& p = s.miniport->protocol;
    // What the protocol got is taken into the ledger and let go: a completed packet goes back to
    // the host, a received frame is dropped, so that a long run's memory stays flat. The traffic
    // ends at its last completion or delivery, whichever is later, as each was stamped.
    for (size_t k = 0; k < p.completions.size(); k++) {
      auto [packet, status] = p.completions[k];
      auto it = s.in_flight.find(packet);
      if (it == s.in_flight.end()) continue;
      ledger_.completed(static_cast<uint8_t>(i), it->second, OutcomeOf(status));
      s.in_flight.erase(it);
      h.release_packet(packet);
      const uint64_t at = k < p.completion_times_ns.size() ? p.completion_times_ns[k] : h.clock().now_ns();
      if (s.pended.erase(packet) && at >= s.counted_since_ns) {
        if (status == NDIS_STATUS_SUCCESS) s.completed_ok++;
        else s.completed_failed++;
      }
      traffic_end_ns_ = std::max(traffic_end_ns_, at);
    }
    p.completions.clear();
    p.completion_times_ns.clear();
    for (const host::ReceivedFrame& f : p.received) {
      ledger_.received(f.bytes);
      traffic_end_ns_ = std::max(traffic_end_ns_, f.at_ns);
    }
    p.received.clear();
    // A halted adapter sends nothing (its record is gone); frames to it go to its last address.
    while (NDIS_PACKET* packet = next_frame(i)) sent(i, packet, h.send(*s.miniport, packet));
  }
}

NDIS_PACKET* Scenario::next_frame(size_t i) {
  Station& s = stations_[i];
  if (stop_sending_ || !s.miniport->initialized || s.sent >= frames_of(i) || s.in_flight.size() + s.made.size() >= o_.window)
    return nullptr;
  Station& peer = stations_[peer_of(i)];
  uint32_t seq;
  auto f = ledger_.make(static_cast<uint8_t>(i), peer.address, s.address, frame_size(s.sent), &seq);
  NDIS_PACKET* packet = host_->make_packet({f});
  s.sent++;
  s.made[packet] = seq;
  return packet;
}

void Scenario::sent(size_t i, NDIS_PACKET* packet, NDIS_STATUS status) {
  Station& s = stations_[i];
  auto it = s.made.find(packet);
  if (it == s.made.end()) return;
  // Whatever the status, the host records the completion (at once, or when the driver makes
  // it); the next pump takes it into the ledger.
  if (status == NDIS_STATUS_PENDING) s.pended.insert(packet);
  s.in_flight[packet] = it->second;
  s.made.erase(it);
}

NDIS_PACKET* Scenario::next_frame_for(host::Miniport& m) {
  for (size_t i = 0; i < stations_.size(); i++) {
    if (stations_[i].miniport == &m) return next_frame(i);
  }
  return nullptr;
}

void Scenario::count_afresh(size_t i) {
  Station& s = stations_[i];
  s.counted_since_ns = host_->clock().now_ns();
  s.completed_ok = s.completed_failed = 0;
}

void Scenario::sent_by(host::Miniport& m, NDIS_PACKET* packet, NDIS_STATUS status) {
  for (size_t i = 0; i < stations_.size(); i++) {
    if (stations_[i].miniport == &m) sent(i, packet, status);
  }
}

// How long frames completed by their sender may take to arrive once the traffic has ended.
constexpr uint64_t kDeliveryGraceNs = 5'000'000'000ull;

// Virtual time a frame may take in a run's bound: a 1514-byte frame sent at 1 Mbit/s to its retry
// limit takes about 100 ms; frames go several at a time.
constexpr uint64_t kTimePerFrameNs = 100'000'000ull;

// Frames still on their way (in an access point's queue, in a receiver's card) are given time to
// arrive, a millisecond at a time so that each delivery is stamped when it came; what an access
// point still holds then is said to be there, not lost.
void Scenario::await_deliveries() {
  host::Host& h = *host_;
  const uint64_t grace_end = h.clock().now_ns() + kDeliveryGraceNs;
  while (ledger_.undelivered() != 0 && h.clock().now_ns() < grace_end) {
    h.advance(1'000'000);
    pump();
  }
  for (const auto& ap : aps_) {
    for (const auto& mpdu : ap->queued_relays()) ledger_.dropped(emu::wlan_to_ethernet(mpdu), Dropped::AccessPointStillQueued);
  }
}

void Scenario::run_traffic(const std::function<void(double)>& progress) {
  if (!up_) return;
  host::Host& h = *host_;
  traffic_start_ns_ = traffic_end_ns_ = h.clock().now_ns();
  std::vector<host::PortCounts> ports_before;
  for (const Station& s : stations_) ports_before.push_back(s.miniport->machine->port_counts);
  uint64_t total = 0;
  for (size_t i = 0; i < stations_.size(); i++) total += frames_of(i);
  const uint64_t bound = o_.time_limit_ns + total * kTimePerFrameNs;
  const uint64_t limit = h.clock().now_ns() + bound;
  uint64_t step = 0;
  next_event_ = 0;
  while (!traffic_done() && h.clock().now_ns() < limit) {
    // The world's events fall due on the millisecond steps of the traffic, on the caller's
    // processor between them (a reset is NDIS's call, as any other).
    while (next_event_ < o_.events.size() &&
           static_cast<double>(h.clock().now_ns() - traffic_start_ns_) >= o_.events[next_event_].at_ms * 1e6) {
      const WorldEvent& e = o_.events[next_event_++];
      char at[32];
      std::snprintf(at, sizeof at, "at %.0f ms: ", static_cast<double>(h.clock().now_ns() - traffic_start_ns_) / 1e6);
      if (e.kind == WorldEvent::Kind::Link) {
        apply_link(e.link);
        events_done_.push_back(at + DescribeLink(o_, e.link));
      } else if (e.kind == WorldEvent::Kind::AccessPointOff || e.kind == WorldEvent::Kind::AccessPointOn) {
        if (e.access_point < aps_.size()) {
          emu::AccessPoint& ap = *aps_[e.access_point];
          if (e.kind == WorldEvent::Kind::AccessPointOff) ap.off();
          else ap.on();
          events_done_.push_back(at + AccessPointName(o_, e.access_point) +
                                 (e.kind == WorldEvent::Kind::AccessPointOff ? " went off the air" : " came back"));
        }
      } else if (e.station < stations_.size() && stations_[e.station].miniport->initialized) {
        const NDIS_STATUS st = h.reset(*stations_[e.station].miniport);
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(st));
        events_done_.push_back(at + std::string("station ") + StationName(e.station) + " reset (" +
                               (st == NDIS_STATUS_SUCCESS ? "SUCCESS" : status) + ")");
      }
    }
    pump();
    h.advance(1'000'000);
    if (progress && (++step % 50 == 0)) {
      uint64_t done = 0;
      for (const Station& s : stations_) done += s.sent - s.in_flight.size();
      progress(total ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
    }
  }
  pump();
  if (!traffic_done()) {
    timed_out_ = true;
    error_ = "the traffic had not ended after " + std::to_string(bound / 1'000'000'000) + " s of virtual time";
  }
  await_deliveries();
  for (size_t i = 0; i < stations_.size(); i++)
    stations_[i].result.traffic_port = stations_[i].miniport->machine->port_counts - ports_before[i];
  if (progress) progress(1.0);
}

void Scenario::read_counters(Station& s) {
  host::Host& h = *host_;
  for (auto& o : kOids) {
    uint32_t v = 0;
    ULONG w = 0, n = 0;
    if (h.query(*s.miniport, o.oid, &v, 4, &w, &n) == NDIS_STATUS_SUCCESS) s.result.oid[o.name] = v;
  }
  PrivateClient utility(h, *s.miniport);
  for (const char* name : kCounters) {
    PRIV_RECORD r = PrivateRecord(PRIV_MIB_GET, name);
    utility.send(r);
    uint32_t v;
    std::memcpy(&v, r.Data, 4);
    if (r.Length == 4) s.result.mib[name] = v;
    else s.result.mib_refused++;
  }
  s.result.card_debug += utility.read_debug();
}

uint64_t FramesSent(const StationResult& s) {
  uint64_t n = 0;
  for (const char* name : {"OID_GEN_XMIT_OK", "OID_GEN_XMIT_ERROR"}) {
    auto it = s.oid.find(name);
    if (it != s.oid.end()) n += it->second;
  }
  return n;
}

ScenarioResult Scenario::result() {
  ScenarioResult r;
  r.up = up_;
  r.error = error_;
  r.timed_out = timed_out_;
  if (up_) {
    for (Station& s : stations_) {
      if (s.miniport->initialized) read_counters(s);
    }
  }
  for (Station& s : stations_) r.stations.push_back(s.result);
  r.ledger = ledger_.summary();
  r.problems = ledger_.problems();
  r.traffic_ms = static_cast<double>(traffic_end_ns_ - traffic_start_ns_) / 1e6;
  if (r.traffic_ms > 0) r.goodput_mbit = static_cast<double>(r.ledger.delivered_bytes) * 8 / (r.traffic_ms * 1e3);
  // The ceiling for this traffic: the air time of the frames sent, one sender at a time.
  double bits = 0, ns = 0;
  if (o_.size == "mix") {
    for (size_t s : kMix) {
      bits += static_cast<double>(s) * 8;
      ns += static_cast<double>(s) * 8 / AirCeilingMbit(s, !o_.adhoc) * 1e3;
    }
  } else {
    size_t s = frame_size(0);
    bits = static_cast<double>(s) * 8;
    ns = bits / AirCeilingMbit(s, !o_.adhoc) * 1e3;
  }
  r.air_ceiling_mbit = ns > 0 ? bits / ns * 1e3 : 0;
  r.air = medium_->stats();
  // The capture holds what the report counts: the run from its start to here.
  medium_->end_capture();
  r.through_access_point = !aps_.empty();
  r.events = events_done_;
  r.verifier_violations = host_->verifier().violations().size();
  for (const auto& v : host_->verifier().violations()) r.verifier_violation_texts.push_back(v.what);
  r.warnings = warnings_;
  return r;
}

void Scenario::halt_all() {
  if (!host_) return;
  for (Station& s : stations_) {
    if (s.miniport && s.miniport->initialized) host_->halt(*s.miniport);
  }
}
