#include "swarm.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <random>

#include "datapath/datapath.h"
#include "line_noise.h"
#include "management/private.h"
#include "private_client.h"
#include "scenario.h"
#include "timeline.h"
#include "trace_dump.h"
#include "trace_events.h"
#include "utility.h"

namespace {

constexpr uint64_t kStepNs = 1'000'000;

struct Mix {
  double loss, corruption;
  emu::FirmwareFaults fw[2];
  emu::FragmentMode fragments[2];
  std::vector<uint64_t> resets;  // times into the fault phase
  std::vector<uint64_t> halts;
  double allocation_failure_rate;  // of every allocation, during the fault phase
  uint32_t flavour;                // the registry layout: 3, 4 or 5
  uint64_t management_ns;          // a management request every so often (0: none)
  // Another processor: PCT change points among the eligible points, and a chance at each.
  uint32_t change_points;
  double interleave_rate;
  // Once both processors have work, the chance that the running one is preempted at a point.
  double preempt;
  // The chance that a DPC queued beside the one a machine's processor runs goes to processor 0.
  double dpc_elsewhere;
  // A second device on station A's interrupt line raising it at random: its mean gap (0: none)
  // and how long each pulse holds the line.
  uint64_t noise_gap_ns;
  uint64_t noise_pulse_ns;
  // A halt may come while the utility's thread is inside the interface block: its thread is then
  // descheduled for so long at its first lock release (0: not descheduled; no racing halt when
  // racing_halts is false).
  bool racing_halts;
  uint64_t block_deschedule_ns;
  // The air's own contention: radios that always have a frame, and what the cards' MIBs set.
  uint32_t saturators;
  bool hidden;                     // the first saturator and station A do not hear each other
  uint16_t neighbour_dwell_tu = 0;  // a neighbouring network hopping with this dwell (0: none)
  uint32_t fragment_threshold;     // the cards' u16FragmentThreshold
  uint32_t rts_threshold, cw_min, cw_max;
  // The bound protocol calls back into the driver from its completion handlers.
  bool calls_back = false;
  // The workload also hands a frame to the caller's thread about every so often, whatever the
  // machines are doing (0: it sends only between the host loop's steps).
  uint64_t busy_send_gap_ns = 0;
  // Each station's machine has a second processor of its own (three in all with the caller's).
  bool extra_processor = false;
  // The world: through an access point (else ad hoc), the cards' power save, scan type and
  // listen interval, and a second access point of the network that station A roams to when its
  // signal moves over, this long into the fault phase (0: one access point).
  bool infrastructure = false;
  uint32_t power_save = 1, scan_type = 1, listen_interval = 0;
  uint64_t roam_at_ns = 0;
};

Mix Draw(std::mt19937_64& rng, uint64_t fault_ns) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Mix m{};
  m.loss = u(rng) * 0.3;
  m.corruption = u(rng) < 0.5 ? u(rng) * 0.05 : 0;
  for (int i = 0; i < 2; i++) {
    emu::FirmwareFaults& f = m.fw[i];
    if (u(rng) < 0.5) f.data_refuse_rate = u(rng) * 0.2;
    if (u(rng) < 0.3) {
      f.data_lose_rate = u(rng) * 0.05;
      f.data_lose_max = 2;
    }
    if (u(rng) < 0.5) f.confirm_jitter_ns = rng() % 200'000'000;
    if (u(rng) < 0.4) f.bad_indication_rate = u(rng) * 0.1;
    m.fragments[i] = static_cast<emu::FragmentMode>(rng() % 3);
  }
  for (uint64_t n = rng() % 4; n > 0; n--) m.resets.push_back(rng() % fault_ns);
  for (uint64_t n = rng() % 2; n > 0; n--) m.halts.push_back(rng() % fault_ns);
  m.allocation_failure_rate = u(rng) < 0.3 ? u(rng) * 0.06 : 0;
  m.flavour = 3 + static_cast<uint32_t>(rng() % 3);
  m.management_ns = u(rng) < 0.7 ? 5'000'000 + rng() % 100'000'000 : 0;
  m.change_points = 1 + static_cast<uint32_t>(rng() % 3);
  const double rates[4] = {0, 0.0002, 0.002, 0.02};
  m.interleave_rate = rates[rng() % 4];
  m.saturators = u(rng) < 0.4 ? 2 + static_cast<uint32_t>(rng() % 2) : 0;
  m.rts_threshold = u(rng) < 0.5 ? 3000 : 100 + static_cast<uint32_t>(rng() % 1400);
  const uint32_t cw_mins[] = {7, 15, 31}, cw_maxs[] = {63, 255, 1023};
  m.cw_min = cw_mins[rng() % 3];
  m.cw_max = cw_maxs[rng() % 3];
  return m;
}

// One management request of a utility on a station: by the vendor OID (a MIB get or set, a
// registry read or write) or, where the interface block is published, by a direct call.
// What NDIS keeps of a request until it completes.
struct KeptRequest {
  PRIV_RECORD record;
  ULONG written = 0, needed = 0;
};

void ManagementRequest(host::Host& h, host::Miniport& m, std::mt19937_64& rng, std::deque<KeptRequest>& kept) {
  static const uint32_t kCodes[4] = {PRIV_MIB_GET, PRIV_MIB_SET, PRIV_REG_READ, PRIV_REG_WRITE};
  const uint32_t code = kCodes[rng() % 4];
  PRIV_RECORD r = PrivateRecord(code, "u16RTSthreshold", rng() % 2 ? 4 : 64);
  uint32_t value = 2347;
  std::memcpy(r.Data, &value, 4);
  if (r.Length > 4) std::memcpy(r.Data, "2347", 5);
  if (rng() % 2 && PrivateClient(h, m, PrivateClient::Road::kInterfaceBlock).send(r)) return;
  if (m.request_pending) return;  // NDIS hands a miniport one request at a time
  KeptRequest& q = kept.emplace_back();
  if (kept.size() > 32) kept.pop_front();
  q.record = r;
  PrivateClient(h, m).post(q.record, &q.written, &q.needed);
}

// NDIS halts the adapter on the other processor while the utility's thread is inside the
// interface block (descheduled for a while at its first lock release, when asked). False when no
// block is published (the halt is then the caller's to make).
bool HaltDuringBlockCall(host::Host& h, host::Miniport& m, uint64_t deschedule_ns) {
  PrivateClient block(h, m, PrivateClient::Road::kInterfaceBlock);
  if (!block.open()) return false;
  PRIV_RECORD r = PrivateRecord(PRIV_MIB_GET, "u16RTSthreshold");
  h.interleave_on_release([&h, &m] {
    if (m.initialized && !m.halting) h.halt(m);
  }, deschedule_ns);
  block.send(r);
  h.run_until_idle();
  if (m.initialized) h.halt(m);  // the block call took no lock: no moment for the other processor
  return true;
}

std::string Describe(const Mix& m) {
  char text[1024];
  std::snprintf(text, sizeof text, "loss %.2f corruption %.3f refuse %.2f/%.2f lose %.3f/%.3f jitter %llu/%llu ms "
                "bad-ind %.3f/%.3f resets %zu halts %zu allocation-failures %.3f flavour %u management %llu ms "
                "change-points %u interleave-rate %.4f preempt %.3f dpc-elsewhere %.1f%s%s saturators %u%s rts %u fragments %u cw %u/%u%s%s%s%s%s",
                m.loss, m.corruption, m.fw[0].data_refuse_rate, m.fw[1].data_refuse_rate, m.fw[0].data_lose_rate,
                m.fw[1].data_lose_rate, static_cast<unsigned long long>(m.fw[0].confirm_jitter_ns / 1000000),
                static_cast<unsigned long long>(m.fw[1].confirm_jitter_ns / 1000000), m.fw[0].bad_indication_rate,
                m.fw[1].bad_indication_rate, m.resets.size(), m.halts.size(), m.allocation_failure_rate, m.flavour,
                static_cast<unsigned long long>(m.management_ns / 1000000), m.change_points, m.interleave_rate,
                m.preempt, m.dpc_elsewhere,
                m.noise_gap_ns ? (" shared-line " + std::to_string(m.noise_gap_ns / 1000000) + " ms/" +
                                  std::to_string(m.noise_pulse_ns / 1000) + " us").c_str() : "",
                m.racing_halts ? (" halts-in-block " + std::to_string(m.block_deschedule_ns / 1000000) + " ms").c_str() : "",
                m.saturators, m.hidden ? " (one hidden from A)" : "", m.rts_threshold, m.fragment_threshold, m.cw_min,
                m.cw_max, m.neighbour_dwell_tu ? (" neighbour dwell " + std::to_string(m.neighbour_dwell_tu)).c_str() : "",
                m.calls_back ? " protocol-calls-back" : "",
                m.busy_send_gap_ns ? (" sends-while-busy " + std::to_string(m.busy_send_gap_ns / 1000) + " us").c_str() : "",
                m.extra_processor ? " three-processors" : "",
                m.infrastructure ? (" infrastructure power-save " + std::to_string(m.power_save) + " scan " +
                                    (m.scan_type == 0 ? "active" : "passive") + " listen " + std::to_string(m.listen_interval) +
                                    (m.roam_at_ns ? " roam " + std::to_string(m.roam_at_ns / 1000000) + " ms" : ""))
                                       .c_str()
                                 : "");
  return text;
}

// One seed's run, phase by phase: the mix drawn; the stations brought up with the cards' faults;
// the air's other actors and the other processor's plan; traffic with the faults on; the faults
// healed and everything settled; the verdict; the artifacts.
class SeedRun {
 public:
  SeedRun(uint64_t seed, const SwarmSettings& settings)
      : seed_(seed), settings_(settings), rng_(seed), air_rng_(seed ^ 0x41D0E5) {
    r_.seed = seed;
  }
  SeedResult run();

 private:
  void draw();
  bool bring_up();
  void add_air_actors();
  void protocol_calls_back();
  void plan_other_processor();
  void send_while_busy();
  void reinit(size_t i);
  void with_faults();
  void healed();
  void count();
  void check_end_state();
  void write_artifacts();

  const uint64_t seed_;
  const SwarmSettings& settings_;
  SeedResult r_;
  std::mt19937_64 rng_;
  // Drawn apart from the main sequence, so that every other draw of a seed stays what it was.
  std::mt19937_64 air_rng_;
  Mix mix_;
  // Declared before the scenario, which records into it until its last halt.
  host::Timeline timeline_;
  std::unique_ptr<Scenario> sc_;
  // The air's other actors go before the scenario's medium.
  std::vector<std::unique_ptr<emu::Saturator>> saturators_;
  std::unique_ptr<emu::AccessPoint> neighbour_;
  std::unique_ptr<emu::LineNoise> noise_;
  std::deque<KeptRequest> records_;
  std::mt19937_64 busy_rng_;
  bool busy_sends_on_ = false;
  host::Clock::EventId busy_send_ = 0;
  std::vector<uint64_t> reinit_at_;
  uint64_t start_ = 0;
  uint64_t collisions_ = 0;
  LedgerSummary ledger_;  // where the frames went, taken once the run has settled
};

void SeedRun::draw() {
  mix_ = Draw(rng_, settings_.fault_ns);
  mix_.hidden = mix_.saturators > 0 && air_rng_() % 2 == 0;
  const uint32_t thresholds[] = {400, 256, 600, 1000, 2346};
  mix_.fragment_threshold = thresholds[air_rng_() % 5];
  std::mt19937_64 cpu_rng(seed_ ^ 0xC0FFEE);
  const double preempts[4] = {0, 0.001, 0.01, 0.1};
  mix_.preempt = preempts[cpu_rng() % 4];
  mix_.racing_halts = cpu_rng() % 2 == 0;
  const uint64_t deschedules[3] = {0, 1'000'000, 3'000'000'000ull};
  mix_.block_deschedule_ns = deschedules[cpu_rng() % 3];
  const double elsewhere[3] = {0, 0.1, 0.5};
  mix_.dpc_elsewhere = elsewhere[cpu_rng() % 3];
  std::mt19937_64 protocol_rng(seed_ ^ 0xCA11BAC);
  mix_.calls_back = protocol_rng() % 2 == 0;
  std::mt19937_64 machine_rng(seed_ ^ 0xB05E5E);
  const uint64_t busy_gaps[4] = {0, 0, 300'000, 3'000'000};
  mix_.busy_send_gap_ns = busy_gaps[machine_rng() % 4];
  mix_.extra_processor = machine_rng() % 3 == 0;
  busy_rng_.seed(machine_rng());
  const uint64_t gaps[4] = {0, 0, 2'000'000, 20'000'000};
  mix_.noise_gap_ns = gaps[cpu_rng() % 4];
  mix_.noise_pulse_ns = cpu_rng() % 2 ? 2'000 : 40'000;
  const uint16_t dwells[] = {20, 50, 200};
  if (air_rng_() % 3 == 0) mix_.neighbour_dwell_tu = dwells[air_rng_() % 3];
  std::mt19937_64 world_rng(seed_ ^ 0x3E71D);
  mix_.infrastructure = world_rng() % 2 == 0 && settings_.infrastructure_worlds;
  mix_.power_save = static_cast<uint32_t>(world_rng() % 2);
  mix_.scan_type = static_cast<uint32_t>(world_rng() % 2);
  const uint32_t listens[] = {0, 1, 3};
  mix_.listen_interval = listens[world_rng() % 3];
  if (mix_.infrastructure && world_rng() % 3 == 0) mix_.roam_at_ns = 1 + world_rng() % settings_.fault_ns;
  r_.mix = Describe(mix_);
}

bool SeedRun::bring_up() {
  ScenarioOptions o;
  o.adhoc = !mix_.infrastructure;
  o.seed = seed_;
  o.frames = settings_.frames;
  o.size = "mix";
  o.loss = mix_.loss;
  o.flavour = mix_.flavour;
  o.pcap = settings_.pcap;
  if (!settings_.timeline.empty() || !settings_.trace_events.empty()) o.timeline = &timeline_;
  o.registry_values = {{"u16RTSthreshold", mix_.rts_threshold},
                       {"u16CWmin", mix_.cw_min},
                       {"u16CWmax", mix_.cw_max},
                       {"u16FragmentThreshold", mix_.fragment_threshold}};
  if (mix_.infrastructure) {
    o.registry_values["u16PowerSavingControlMode"] = mix_.power_save;
    o.registry_values["u16ScanType"] = mix_.scan_type;
    o.registry_values["u16ListenInterval"] = mix_.listen_interval;
  }
  if (mix_.roam_at_ns != 0) {
    // Two access points; each station starts beside the first and hears the second weakly.
    o.access_points.resize(2);
    for (uint32_t i = 0; i < 2; i++) {
      LinkSetting near{i, 2}, far{i, 3};
      near.signal = 50;
      far.signal = 12;
      o.links.push_back(near);
      o.links.push_back(far);
    }
  }
  if (settings_.image != nullptr) {
    std::string error;
    if (!settings_.image->load(&o, &error)) {
      r_.failures.push_back(error);
      return false;
    }
  }
  o.configure_card = [this](uint32_t i, emu::CardSettings& s, emu::CardFaults& f) {
    f.firmware = mix_.fw[i % 2];
    s.firmware.fragments = mix_.fragments[i % 2];
    s.firmware.fragment_size = 200;
  };
  sc_ = std::make_unique<Scenario>(o);
  if (!sc_->bring_up()) {
    r_.failures.push_back("bring-up: " + sc_->result().error);
    return false;
  }
  sc_->medium().channel().set_corruption(mix_.corruption);
  return true;
}

void SeedRun::add_air_actors() {
  // Saturating radios on the cards' network, each sending to the next: collisions and a busy air.
  if (auto* fw = sc_->stations()[0].card->firmware()) {
    emu::TxParams params;
    params.cw_min = mix_.cw_min;
    params.cw_max = mix_.cw_max;
    params.rts_threshold = mix_.rts_threshold;
    for (uint32_t i = 0; i < mix_.saturators; i++) {
      emu::Mac mac = {0x02, 0x5A, 0x7E, 0, 0, static_cast<uint8_t>(i)};
      emu::Mac to = {0x02, 0x5A, 0x7E, 0, 0, static_cast<uint8_t>((i + 1) % mix_.saturators)};
      saturators_.push_back(std::make_unique<emu::Saturator>(sc_->medium(), mac, to, fw->radio().network(), fw->radio().hop_set(),
                                                             200 + rng_() % 1300, params));
    }
    // A hidden pair: station A and the first saturator sense nothing of each other, so their
    // frames collide at the receivers that hear both (B, the other saturators).
    if (mix_.hidden) {
      emu::Mac a = fw->radio().mac(), first = {0x02, 0x5A, 0x7E, 0, 0, 0};
      sc_->medium().channel().set_hearing(a, first, false);
      sc_->medium().channel().set_hearing(first, a, false);
    }
  }
  // A neighbouring network on the cards' hopping set, with its access point and a station sending
  // to it without pause: it shares the air with the cards only in the dwells where the two
  // networks' hops coincide.
  if (auto* fw = sc_->stations()[0].card->firmware(); fw != nullptr && mix_.neighbour_dwell_tu != 0) {
    const emu::Mac ap = {0x02, 0x4E, 0x42, 0, 0, 1}, station = {0x02, 0x4E, 0x42, 0, 0, 2};
    neighbour_ = std::make_unique<emu::AccessPoint>(sc_->medium(), ap, "neighbour", fw->radio().hop_set(), 100,
                                                    mix_.neighbour_dwell_tu);
    saturators_.push_back(std::make_unique<emu::Saturator>(sc_->medium(), station, ap, "neighbour", fw->radio().hop_set(),
                                                           200 + air_rng_() % 1300, emu::TxParams{}));
  }
  host::Host& h = sc_->host();
  if (mix_.noise_gap_ns != 0) {
    noise_ = std::make_unique<emu::LineNoise>(h.clock(), h.bus(), sc_->stations()[0].card->settings().irq_line,
                                              seed_ ^ 0x5A4ED, mix_.noise_gap_ns, mix_.noise_pulse_ns);
  }
}

// The bound protocol as real ones are: it sends its next packet from its send-complete handler
// and queries an OID (and sends) from its receive-complete handler, now and then, never more than
// two deep. A driver that hands packets up with a spin lock held deadlocks or trips the verifier.
void SeedRun::protocol_calls_back() {
  Scenario* sc = sc_.get();
  auto rng = std::make_shared<std::mt19937_64>(seed_ ^ 0x9E3779B9);
  auto depth = std::make_shared<int>(0);
  auto send_next = [this, sc, depth](host::Host& h, host::Miniport& m, const char* from) {
    if (*depth >= 2 || !m.initialized || m.halting) return;
    NDIS_PACKET* q = sc->next_frame_for(m);
    if (q == nullptr) return;
    ++*depth;
    r_.faults[from]++;
    sc->sent_by(m, q, h.send(m, q));
    --*depth;
  };
  for (auto& st : sc_->stations()) {
    host::Protocol& p = st.miniport->protocol;
    p.on_send_complete = [rng, send_next](host::Host& h, host::Miniport& m, NDIS_PACKET*, NDIS_STATUS) {
      if ((*rng)() % 4 == 0) send_next(h, m, "sends from the protocol's send-complete handler");
    };
    p.on_receive_complete = [this, rng, send_next](host::Host& h, host::Miniport& m) {
      if ((*rng)() % 4 != 0 || !m.initialized || m.halting || m.request_pending || m.in_request) return;
      uint32_t value = 0;
      ULONG written = 0, needed = 0;
      r_.faults["queries from the protocol's receive-complete handler"]++;
      h.query(m, OID_GEN_XMIT_OK, &value, sizeof value, &written, &needed);
      send_next(h, m, "sends from the protocol's receive-complete handler");
    };
  }
}

void SeedRun::plan_other_processor() {
  host::Host& h = sc_->host();
  if (settings_.interleave) {
    host::OtherProcessor plan;
    plan.seed = seed_;
    plan.change_points = mix_.change_points;
    plan.horizon = settings_.interleave_horizon != 0 ? settings_.interleave_horizon
                                                     : std::max<uint64_t>(1000, settings_.fault_ns / 1'000'000'000 * 700);
    plan.rate = mix_.interleave_rate;
    plan.preempt = mix_.preempt;
    plan.dpc_elsewhere = mix_.dpc_elsewhere;
    Scenario* sc = sc_.get();
    plan.next_send = [sc](host::Miniport& m) { return sc->next_frame_for(m); };
    plan.on_send = [sc](host::Miniport& m, NDIS_PACKET* p, NDIS_STATUS st) { sc->sent_by(m, p, st); };
    AddUtilityWork(plan);
    h.set_other_processor(plan);
  }
  if (mix_.calls_back) protocol_calls_back();
  if (mix_.extra_processor) {
    for (auto& st : sc_->stations()) h.scheduler().add_processor(*st.miniport->machine);
  }
  h.verifier().fail_allocations_at_rate(mix_.allocation_failure_rate, seed_);
}

// Now and then (a clock event, which may fall while a machine is inside a DPC or an ISR) a frame
// is handed to the caller's thread, which sends it as soon as it waits for the machines: sends
// that meet the deferred handler half way, not only between the host loop's steps.
void SeedRun::send_while_busy() {
  if (!busy_sends_on_) return;
  host::Host& h = sc_->host();
  const uint64_t gap = mix_.busy_send_gap_ns;
  busy_send_ = h.clock().schedule_in(gap / 2 + busy_rng_() % gap, [this, &h] {
    h.scheduler().post_to_caller([this, &h] {
      if (!busy_sends_on_) return;
      auto& st = sc_->stations();
      host::Miniport& m = *st[busy_rng_() % st.size()].miniport;
      if (!m.initialized || m.halting) return;
      NDIS_PACKET* q = sc_->next_frame_for(m);
      if (q == nullptr) return;
      r_.faults["sends while the machines were busy"]++;
      sc_->sent_by(m, q, h.send(m, q));
    });
    send_while_busy();
  });
}

void SeedRun::reinit(size_t i) {
  host::Host& h = sc_->host();
  // Completions from here on are the new adapter record's (the halt completed every earlier one).
  sc_->count_afresh(i);
  if (h.initialize(*sc_->stations()[i].miniport) != NDIS_STATUS_SUCCESS) {
    r_.faults["initializations refused"]++;
    reinit_at_[i] = h.clock().now_ns() + 100'000'000;  // try again
  } else {
    reinit_at_[i] = 0;
  }
}

// Traffic with the faults on: resets and halts at the mix's times, management requests, the
// halted adapters brought back.
void SeedRun::with_faults() {
  host::Host& h = sc_->host();
  auto& st = sc_->stations();
  uint64_t next_management = mix_.management_ns;
  start_ = h.clock().now_ns();
  std::vector<std::pair<uint64_t, int>> events;  // time, 0 reset / 1 halt
  for (uint64_t t : mix_.resets) events.push_back({start_ + t, 0});
  for (uint64_t t : mix_.halts) events.push_back({start_ + t, 1});
  std::sort(events.begin(), events.end());
  size_t next_event = 0;
  reinit_at_.assign(st.size(), 0);
  busy_sends_on_ = mix_.busy_send_gap_ns != 0;
  send_while_busy();
  bool moved = false;
  while (h.clock().now_ns() < start_ + settings_.fault_ns) {
    if (mix_.roam_at_ns != 0 && !moved && h.clock().now_ns() >= start_ + mix_.roam_at_ns) {
      // Station A walks over to the second access point.
      moved = true;
      if (auto* fw = st[0].card->firmware()) {
        const emu::Mac a = fw->radio().mac(), first = {0x02, 0xA0, 0, 0, 0, 1}, second = {0x02, 0xA0, 0, 0, 0, 2};
        for (auto [ap, signal] : {std::pair{first, 10}, std::pair{second, 50}}) {
          sc_->medium().channel().set_signal(ap, a, signal);
          sc_->medium().channel().set_signal(a, ap, signal);
        }
        r_.faults["stations moved to another access point"]++;
      }
    }
    while (next_event < events.size() && events[next_event].first <= h.clock().now_ns()) {
      size_t i = rng_() % st.size();
      if (st[i].miniport->initialized) {
        if (events[next_event].second == 0) {
          h.reset(*st[i].miniport);
          r_.faults["resets"]++;
        } else if (mix_.racing_halts && HaltDuringBlockCall(h, *st[i].miniport, mix_.block_deschedule_ns)) {
          r_.faults["halts while the utility was in the interface block"]++;
          reinit_at_[i] = h.clock().now_ns() + 50'000'000;
        } else {
          h.halt(*st[i].miniport);
          r_.faults["halts"]++;
          reinit_at_[i] = h.clock().now_ns() + 50'000'000;
        }
      }
      next_event++;
    }
    for (size_t i = 0; i < st.size(); i++) {
      if (reinit_at_[i] && h.clock().now_ns() >= reinit_at_[i]) reinit(i);
    }
    if (mix_.management_ns != 0 && h.clock().now_ns() >= start_ + next_management) {
      next_management += mix_.management_ns;
      host::Miniport& m = *st[rng_() % st.size()].miniport;
      if (m.initialized) {
        ManagementRequest(h, m, rng_, records_);
        r_.faults["management requests"]++;
      }
    }
    if (neighbour_ != nullptr && st[0].card->firmware() != nullptr &&
        sc_->medium().channel().channel_of(&st[0].card->firmware()->radio()) == sc_->medium().channel().channel_of(neighbour_.get()))
      r_.faults["neighbour on the cards' channel (steps)"]++;
    sc_->pump();
    h.advance(kStepNs);
  }
}

// The faults healed: everything must settle within the bound.
void SeedRun::healed() {
  host::Host& h = sc_->host();
  auto& st = sc_->stations();
  collisions_ = sc_->medium().stats().collisions;
  busy_sends_on_ = false;
  h.clock().cancel(busy_send_);
  saturators_.clear();
  h.verifier().fail_allocations_at_rate(0, seed_);
  sc_->medium().channel().set_loss(0);
  sc_->medium().channel().set_corruption(0);
  for (auto& s : st) {
    s.card->faults().firmware = emu::FirmwareFaults{};
    if (s.card->firmware()) s.card->firmware()->faults() = emu::FirmwareFaults{};
  }
  sc_->stop_sending();
  uint64_t heal = h.clock().now_ns();
  while (h.clock().now_ns() < heal + settings_.converge_ns) {
    for (size_t i = 0; i < st.size(); i++) {
      if (reinit_at_[i] && h.clock().now_ns() >= reinit_at_[i]) reinit(i);
    }
    sc_->pump();
    bool all_up = true;
    for (auto& s : st) all_up = all_up && s.miniport->initialized;
    if (all_up && sc_->traffic_done()) break;
    h.advance(kStepNs);
  }
  h.advance(200'000'000);  // frames on their way arrive
  sc_->pump();
  if (!sc_->access_points().empty()) sc_->await_deliveries();  // and those an access point holds
  r_.virtual_s = static_cast<double>(h.clock().now_ns() - start_) / 1e9;
}

// What the run did: the faults it met and where the frames went.
void SeedRun::count() {
  host::Host& h = sc_->host();
  const LedgerSummary& l = ledger_ = sc_->ledger().summary();
  uint64_t lost_by_card = 0;
  // An access point, like a card, drops the partial frames it acknowledged but could not put
  // together.
  for (const auto& ap : sc_->access_points()) lost_by_card += ap->abandoned();
  for (auto& s : sc_->stations()) {
    lost_by_card += s.card->frames_lost_by_card();
    if (s.card->driver_errors()) r_.failures.push_back("card driver errors: " + s.card->error_log()[0]);
    if (auto* fw = s.card->firmware()) {
      r_.faults["requests refused"] += fw->requests_refused();
      r_.faults["requests lost"] += fw->requests_lost();
      r_.faults["malformed indications"] += fw->bad_indications();
    }
  }
  auto air = sc_->medium().stats();
  r_.faults["allocations failed"] = h.verifier().allocations_failed();
  r_.faults["interleaving points"] = h.other_processor_stats().points;
  r_.faults["preemptions between processors"] = h.other_processor_stats().preemptions;
  r_.faults["DPCs run beside the machine's processor"] = h.other_processor_stats().dpcs_elsewhere;
  if (mix_.extra_processor) {
    r_.faults["DPCs on a machine's second processor"] = h.other_processor_stats().dpcs_on_second;
    r_.faults["ISRs on a machine's second processor"] = h.other_processor_stats().isrs_on_second;
  }
  r_.faults["pulses of a second device on a card's line"] = noise_ ? noise_->pulses() : 0;
  for (auto& [w, n] : h.other_processor_stats().by_work) r_.faults[std::string("interleaved ") + host::OtherWorkName(w)] = n;
  r_.interleavings = h.other_processor_stats().acts;
  r_.faults["air frames lost"] = air.lost;
  r_.faults["air frames corrupted"] = air.corrupted;
  r_.faults["air collisions"] = collisions_;
  r_.frames_sent = l.sent;
  r_.frames_delivered = l.delivered;
  r_.frames_lost_by_card = std::min(lost_by_card, l.lost);
  r_.frames_lost_by_driver = l.lost > lost_by_card ? l.lost - lost_by_card : 0;
  r_.aborted = l.completed_aborted;
  r_.failed = l.completed_failed - l.completed_aborted;
}

// The verdict: every station up and idle, every packet completed, nothing lost, doubled or
// corrupted by the driver, no verifier violation.
void SeedRun::check_end_state() {
  host::Host& h = sc_->host();
  auto& st = sc_->stations();
  const LedgerSummary& l = ledger_;
  for (auto& s : st) {
    if (!s.miniport->initialized) {
      r_.failures.push_back(s.result.name + " not up at the end");
      continue;
    }
    // The driver's own count of what it completed, against what its protocol saw since it came up.
    uint32_t ok = 0, failed = 0;
    ULONG written = 0, needed = 0;
    if (!s.miniport->request_pending &&
        h.query(*s.miniport, OID_GEN_XMIT_OK, &ok, sizeof ok, &written, &needed) == NDIS_STATUS_SUCCESS &&
        h.query(*s.miniport, OID_GEN_XMIT_ERROR, &failed, sizeof failed, &written, &needed) == NDIS_STATUS_SUCCESS &&
        (ok != s.completed_ok || failed != s.completed_failed)) {
      r_.failures.push_back(s.result.name + ": the driver counts " + std::to_string(ok) + " frames sent and " +
                            std::to_string(failed) + " failed (OID_GEN_XMIT_OK, OID_GEN_XMIT_ERROR) where its protocol saw " +
                            std::to_string(s.completed_ok) + " and " + std::to_string(s.completed_failed));
    }
    auto* a = static_cast<BINDING_RECORD*>(s.miniport->context)->Adapter;
    if (a->SendQueueHead != nullptr || a->TxState != TX_IDLE) {
      bool armed = false;
      for (host::TimerObject* t : s.miniport->timers) armed = armed || t->armed;
      r_.failures.push_back(s.result.name + ": a send is still pending (transmit state " + std::to_string(a->TxState) +
                            ", request buffer " + std::to_string(a->DataRequestBuffer) + ", failed exchanges " +
                            std::to_string(a->TxFailedExchanges) + (armed ? ", a timer armed)" : ", no timer armed)"));
    }
  }
  if (l.pending) r_.failures.push_back(std::to_string(l.pending) + " packets never completed");
  if (r_.frames_lost_by_driver) r_.failures.push_back(std::to_string(r_.frames_lost_by_driver) + " frames lost by the driver");
  // A frame its peer took whose every ACK was lost is reported not delivered; the driver sends it
  // again, so its peer may receive it twice (or the packet fail though delivered). Only those
  // may show up twice.
  uint64_t taken_unacknowledged = 0;
  for (auto& s : st) {
    emu::Mac mac;
    std::memcpy(mac.data(), s.address, 6);
    taken_unacknowledged += sc_->medium().given_up_though_taken(mac);
  }
  r_.faults["frames taken whose ACKs were all lost"] += taken_unacknowledged;
  if (l.duplicated + l.failed_but_delivered > taken_unacknowledged) {
    if (l.duplicated) r_.failures.push_back(std::to_string(l.duplicated) + " frames duplicated");
    if (l.failed_but_delivered) r_.failures.push_back(std::to_string(l.failed_but_delivered) + " frames failed yet delivered");
    r_.failures.push_back("  of which " + std::to_string(taken_unacknowledged) + " taken by the peer with every ACK lost");
  }
  if (l.corrupt) r_.failures.push_back(std::to_string(l.corrupt) + " frames corrupt");
  for (const std::string& p : sc_->ledger().problems(5)) {
    if (!r_.failures.empty()) r_.failures.push_back("  " + p);
  }
  // The last halt is judged like every other moment: what the verifier saw while it ran (a lock
  // or memory it left behind) and what it left allocated.
  sc_->halt_all();
  for (const auto& v : h.verifier().violations()) r_.failures.push_back("verifier: " + v.what);
  if (h.verifier().live_allocations() != 0) r_.failures.push_back(std::to_string(h.verifier().live_allocations()) + " allocations left after halt");
}

void SeedRun::write_artifacts() {
  if (!settings_.trace.empty()) SaveTraceRings(settings_.trace);
  if (!settings_.timeline.empty()) {
    // The window leads up to the first violation, when there is one; else the first frames.
    const auto& violations = sc_->host().verifier().violations();
    TimelineWindow w;
    if (!violations.empty()) {
      double at_ms = static_cast<double>(violations.front().time_ns) / 1e6;
      w.from_ms = std::max(0.0, at_ms - 20);
      w.to_ms = at_ms + 5;
    }
    std::string error;
    if (!WriteTimelineSvg(timeline_, w, ComputeBudget(timeline_), settings_.timeline, &error))
      r_.failures.push_back("artifacts: " + error);
  }
  std::string error;
  if (!settings_.trace_events.empty() && !WriteTraceEvents(timeline_, settings_.trace_events, &error))
    r_.failures.push_back("artifacts: " + error);
}

SeedResult SeedRun::run() {
  draw();
  if (!bring_up()) return r_;
  add_air_actors();
  plan_other_processor();
  with_faults();
  healed();
  count();
  check_end_state();
  write_artifacts();
  r_.passed = r_.failures.empty();
  return r_;
}

}  // namespace

SeedResult RunSeed(uint64_t seed, const SwarmSettings& settings) { return SeedRun(seed, settings).run(); }
