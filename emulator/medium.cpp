#include "medium.h"

#if WAVHOP_PCAP
#include <pcap/pcap.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/timeline.h"

namespace emu {

#if WAVHOP_PCAP
struct Medium::Pcap {
  pcap_t* handle = nullptr;
  pcap_dumper_t* dumper = nullptr;
  bool failed = false;  // a frame could not be written (a full disk): the capture is short
  bool ended = false;   // closed on purpose (end_capture)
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

bool Medium::capture_failed() const {
  if (settings_.pcap_path.empty()) return false;
#if WAVHOP_PCAP
  return !pcap_ || (!pcap_->dumper && !pcap_->ended) || pcap_->failed;
#else
  return true;
#endif
}

void Medium::end_capture() {
#if WAVHOP_PCAP
  if (pcap_ && pcap_->dumper) {
    if (pcap_dump_flush(pcap_->dumper) != 0) pcap_->failed = true;
    pcap_dump_close(pcap_->dumper);
    pcap_->dumper = nullptr;
    pcap_->ended = true;
  }
#endif
}

uint8_t Station::rates() const { return RATE_1M | RATE_2M; }

Medium::Medium(host::Clock& clock, AirSettings settings)
    : clock_(clock), settings_(settings), rng_(settings.seed), channel_(clock, settings.loss, settings.corruption) {
#if WAVHOP_PCAP
  if (!settings_.pcap_path.empty()) {
    pcap_ = std::make_unique<Pcap>();
    pcap_->handle = pcap_open_dead(DLT_IEEE802_11_RADIO, 65535);
    if (pcap_->handle) pcap_->dumper = pcap_dump_open(pcap_->handle, settings_.pcap_path.c_str());
  }
#endif
}

Medium::~Medium() {
  for (auto id : events_) clock_.cancel(id);
  if (round_event_) clock_.cancel(round_event_);
}

void Medium::attach(Station* s) { channel_.attach(s); }

void Medium::detach(Station* s) {
  channel_.detach(s);
  // Frames of a station that left are dropped unsent (their callbacks are not run); an exchange
  // of its on the air ends without it.
  for (auto& sender : senders_) {
    if (sender->station() == s) sender->leave();
  }
  schedule_round();
}

Dcf* Medium::sender_of(const Station* s) {
  for (auto& sender : senders_) {
    if (sender->station() == s) return sender.get();
  }
  senders_.push_back(std::make_unique<Dcf>(const_cast<Station*>(s)));
  return senders_.back().get();
}

uint64_t Medium::attempts_of(const Station* s) const {
  for (auto& sender : senders_) {
    if (sender->station() == s) return sender->attempts;
  }
  return 0;
}

uint64_t Medium::given_up_though_taken(const Mac& station) const {
  auto it = given_up_though_taken_.find(station);
  return it != given_up_though_taken_.end() ? it->second : 0;
}

uint64_t Medium::collided_of(const Station* s) const {
  for (auto& sender : senders_) {
    if (sender->station() == s) return sender->collided;
  }
  return 0;
}


// Every frame goes into the capture with a radiotap header: TSFT (the network's time in us at the
// frame's first bit: the air's virtual time), Flags, the rate (data at the rate it went, control
// frames at 1 Mbit/s), the channel (its frequency, 2400 + n MHz, as a 2 GHz GFSK channel: the FH
// PHY) and the FHSS field (the sender's hop set and pattern). A frame its addressee could not take
// (a collision, corruption) carries the bad-FCS flag, so that a capture shows what was lost to
// what. The record's time is the frame's start too, on the capture's epoch.
void Medium::capture(const Station* from, uint64_t start_ns, const std::vector<uint8_t>& mpdu, bool bad_fcs,
                     uint64_t ns_per_bit) {
#if WAVHOP_PCAP
  const bool to_file = pcap_ && pcap_->dumper;
#else
  const bool to_file = false;
#endif
  if (!to_file && observer_ == nullptr) return;
  const PhyTiming& phy = settings_.phy;
  uint8_t rate = static_cast<uint8_t>(2000 / (ns_per_bit != 0 ? ns_per_bit : phy.control_ns_per_bit));  // 500 kbit/s units
  Hopping hop{};
  if (from != nullptr) hop = channel_.hopping(from);
  const uint16_t mhz = static_cast<uint16_t>(2400 + hop_channel(hop, start_ns));
  constexpr uint16_t kChan2GhzGfsk = 0x0080 | 0x0800;
  const uint64_t tsft_us = start_ns / 1000;
  // version, pad, length 24 (LE), present: TSFT, Flags, Rate, Channel, FHSS (bits 0 to 4); the
  // fields, each at its alignment (TSFT at 8).
  std::vector<uint8_t> record = {0, 0, 24, 0, 0x1F, 0, 0, 0};
  for (int i = 0; i < 8; i++) record.push_back(static_cast<uint8_t>(tsft_us >> (8 * i)));
  record.insert(record.end(), {static_cast<uint8_t>(bad_fcs ? 0x40 : 0), rate,
                               static_cast<uint8_t>(mhz), static_cast<uint8_t>(mhz >> 8),
                               static_cast<uint8_t>(kChan2GhzGfsk), static_cast<uint8_t>(kChan2GhzGfsk >> 8),
                               static_cast<uint8_t>(hop.set), static_cast<uint8_t>(hop.pattern)});
  record.insert(record.end(), mpdu.begin(), mpdu.end());
#if WAVHOP_PCAP
  if (to_file) {
    pcap_pkthdr h{};
    uint64_t us = (settings_.pcap_epoch_ns + start_ns) / 1000;
    h.ts.tv_sec = static_cast<time_t>(us / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(us % 1000000);
    h.caplen = h.len = static_cast<bpf_u_int32>(record.size());
    pcap_dump(reinterpret_cast<u_char*>(pcap_->dumper), &h, record.data());
    if (pcap_dump_flush(pcap_->dumper) != 0) pcap_->failed = true;
  }
#endif
  if (observer_ != nullptr) observer_->frame(start_ns, record);
}

uint64_t Medium::rate_of(const Dcf* s) const {
  const Dcf::Job& j = s->head();
  const uint8_t* a1 = Header(j.mpdu).receiver();
  if (is_group(a1)) return settings_.phy.ns_per_bit(j.params.basic_rates & j.params.rates);
  const Station* dest = channel_.addressee(s->station(), a1);
  return settings_.phy.ns_per_bit(j.params.rates & (dest != nullptr ? dest->rates() : RATE_1M | RATE_2M));
}

// Keeps an event's id for the destructor, forgetting those that have run (so that a long run
// does not grow the list).
void Medium::keep(host::Clock::EventId id) {
  std::erase_if(events_, [this](host::Clock::EventId e) { return !clock_.pending(e); });
  events_.push_back(id);
}

host::TimelineItem* Medium::timeline(host::TimelineKind kind, const std::string& label, uint64_t start_ns,
                                     uint64_t end_ns, const std::string& detail) {
  host::Timeline* tl = clock_.timeline;
  // Exchanges and hop waits below the frames they hold.
  const bool under = kind == host::TimelineKind::Exchange || kind == host::TimelineKind::Hop;
  return tl ? tl->span(tl->lane(this, "air"), under ? 1 : 0, kind, label, start_ns, end_ns, detail) : nullptr;
}

uint64_t Medium::exchange_ns(const Dcf* s) const {
  const PhyTiming& phy = settings_.phy;
  const Dcf::Job& j = s->head();
  uint64_t ns = phy.data_ns(j.mpdu.size(), rate_of(s)) + phy.propagation_ns;
  if (is_group(Header(j.mpdu).receiver())) return ns;
  ns += phy.sifs_ns + phy.control_ns(phy.ack_bits) + phy.propagation_ns;
  if (s->uses_rts(phy.fcs_bytes)) {
    ns += phy.control_ns(phy.rts_bits) + phy.sifs_ns + phy.control_ns(phy.cts_bits) + phy.sifs_ns +
          2 * phy.propagation_ns;
  }
  return ns;
}

void Medium::defer_to_next_dwell(Dcf* s, uint64_t end_ns) {
  s->counting = s->immediate = false;
  s->backoff_owed = true;
  const Dcf::Job& j = s->head();
  timeline(host::TimelineKind::Hop, "waits for the hop", clock_.now_ns(), end_ns,
           mac_text(Header(j.mpdu).transmitter()) + ": the exchange would not end in this dwell");
  set_nav(s->station(), end_ns);
}

void Medium::transmit(Station* from, std::vector<uint8_t> mpdu, uint32_t retry_limit, TxDone done) {
  TxParams p;
  p.short_retry_limit = p.long_retry_limit = retry_limit;
  transmit(from, std::move(mpdu), p, std::move(done));
}

void Medium::transmit(Station* from, std::vector<uint8_t> mpdu, const TxParams& params, TxDone done) {
  Dcf* s = sender_of(from);
  s->queue(std::move(mpdu), params, std::move(done), clock_.now_ns(), settings_.phy.fcs_bytes, channel_.busy(from));
  schedule_round();
}

void Medium::withdraw(const Station* from, const std::function<bool(const std::vector<uint8_t>&)>& which) {
  for (auto& sender : senders_) {
    if (sender->station() == from) sender->withdraw(which);
  }
  schedule_round();
}

// ---------------------------------------------------------------- carrier sense

uint64_t Medium::grid0(const Dcf* s) const { return channel_.idle_since(s->station()) + settings_.phy.difs_ns; }

uint64_t Medium::due(const Dcf* s) const {
  return s->immediate ? s->immediate_at : grid0(s) + s->tx_slot * settings_.phy.slot_ns;
}


Medium::Tx Medium::start_tx(const Station* from, uint64_t duration_ns) {
  const uint64_t now = clock_.now_ns();
  Tx x = channel_.begin_frame(from, duration_ns + settings_.phy.propagation_ns);
  // Counts that were running stop here, at every station that hears this sender: the slots
  // completed since its grid began are used up, the rest resumes on its next idle medium.
  for (auto& h : senders_) {
    if (h->station() == nullptr || h->in_exchange || !h->counting || h->frozen || h->station() == from) continue;
    if (!channel_.marked(h->station(), x) || channel_.busy(h->station())) continue;
    if (h->immediate) {
      // Its frame found the medium busy after all: it backs off when the medium is idle again.
      h->immediate = false;
      h->counting = false;
      h->backoff_owed = true;
      continue;
    }
    uint64_t g = grid0(h.get());
    uint64_t k = now >= g ? (now - g) / settings_.phy.slot_ns : 0;
    // The analysis's chain counts a busy period as a slot; the SIFS inside an exchange does not
    // begin a new one (the grid begins only DIFS after the medium went idle).
    k += settings_.busy_counts_as_slot && now >= g ? 1 : 0;
    h->tx_slot = k >= h->tx_slot ? 0 : h->tx_slot - k;
    h->frozen = true;
  }
  // Each hearer senses the frame to its end.
  channel_.sense_frame(x);
  keep(clock_.schedule_at(x.end, [this] {
    channel_.frame_ended();
    stats_.busy_ns = channel_.busy_ns();
    medium_changed();
  }));
  return x;
}

// A station's medium may have gone idle: counts that were stopped resume on its new grid.
void Medium::medium_changed() {
  for (auto& h : senders_) {
    if (h->station() != nullptr && h->frozen && !channel_.busy(h->station())) h->frozen = false;
  }
  schedule_round();
}

void Medium::set_nav(const Station* h, uint64_t until_ns) {
  if (!channel_.raise_nav(h, until_ns)) return;
  // One wake-up per moment, however many stations' NAVs end then.
  if (!nav_wakeups_.insert(until_ns).second) return;
  keep(clock_.schedule_at(until_ns, [this, until_ns] {
    nav_wakeups_.erase(until_ns);
    medium_changed();
  }));
}

// Stations that decoded a frame of `x.from` (they hear it, nothing else reached them meanwhile)
// keep off the air until `until_ns`, as its duration field tells them.
void Medium::set_nav_of_hearers(const Tx& x, const Station* except, uint64_t until_ns) {
  for (const Station* h : x.heard->hearers) {
    if (h == except || h == x.heard->from || channel_.collided_at(h, x)) continue;
    set_nav(h, until_ns);
  }
}

// ---------------------------------------------------------------- contention

// The next transmission: every sender whose medium is idle counts its backoff on the slots of
// that medium (slot 0 begins DIFS after it went idle; a frame that comes later starts counting at
// the next slot boundary); the earliest count to end sends.
void Medium::schedule_round() {
  if (round_event_) clock_.cancel(round_event_);
  round_event_ = 0;
  const uint64_t slot = settings_.phy.slot_ns;
  uint64_t now = clock_.now_ns();
  uint64_t best = UINT64_MAX;
  for (auto& s : senders_) {
    if (s->station() == nullptr || s->in_exchange || s->frozen || channel_.busy(s->station())) continue;
    if (!s->counting && s->idle() && !s->backoff_owed) continue;
    if (s->immediate && grid0(s.get()) > s->immediate_at) {
      // The medium went busy since its frame came (a NAV set by a frame that had ended): it backs
      // off like a frame that found the medium busy.
      s->counting = s->immediate = false;
      s->backoff_owed = true;
    }
    if (!s->counting) {
      uint64_t g = grid0(s.get());
      s->counting = true;
      if (!s->backoff_owed) {
        // Nothing owed and the medium idle: the frame goes once the medium has been idle DIFS.
        s->immediate = true;
        s->immediate_at = std::max(now, g);
      } else {
        uint64_t first = now <= g ? 0 : (now - g + slot - 1) / slot;
        uint32_t cw = s->window();
        s->tx_slot = first + rng_() % (uint64_t{cw} + 1);
      }
    }
    best = std::min(best, due(s.get()));
  }
  if (best == UINT64_MAX) return;
  round_event_ = clock_.schedule_at(best, [this] {
    round_event_ = 0;
    round();
  });
}

void Medium::round() {
  uint64_t now = clock_.now_ns();
  std::vector<Dcf*> group;
  for (auto& s : senders_) {
    if (s->station() == nullptr || s->in_exchange || !s->counting || s->frozen) continue;
    // A count that ran out while no round looked (its grid moved back under it) sends now: a
    // sender left due in the past would make every round fall due at once and start nothing.
    if (channel_.busy(s->station()) || due(s.get()) > now) continue;
    if (s->idle()) {
      // A post-backoff ran out with nothing to send: the next frame may go at once.
      s->counting = s->immediate = s->backoff_owed = false;
      continue;
    }
    // An exchange that would run past the end of the dwell waits for the next channel (unless no
    // dwell is long enough for it, or its lifetime is over and it is given up now).
    const Hopping hop = channel_.hopping(s->station());
    const uint64_t end = channel_.dwell_end(hop), ns = exchange_ns(s.get());
    if (end != UINT64_MAX && !s->expired(now) && now + ns > end && ns <= hop.dwell_ns) {
      defer_to_next_dwell(s.get(), end);
      continue;
    }
    group.push_back(s.get());
  }
  // Counts that end in the same slot begin together, none hearing the others in time.
  if (group.size() > 1) stats_.collisions++;
  for (Dcf* s : group) {
    if (clock_.timeline) s->station()->contended(s->ready_ns, now);
    s->counting = s->immediate = false;
    s->in_exchange = true;
    s->exchange_start = now;
    s->attempts++;
  }
  for (Dcf* s : group) begin(s);
  // An event loop must make progress: a round that started nothing may fall due again at the same
  // instant only a bounded number of times (a sender deferred to the next dwell, a post-backoff
  // ended); past that the air names the loop instead of spinning for ever.
  if (group.empty() && now == last_round_ns_) {
    if (++idle_rounds_ > kMaxIdleRoundsAtOneInstant) {
      std::fprintf(stderr, "air: %llu contention rounds at %llu ns started nothing and fell due again at once: a loop "
                   "without progress\n", static_cast<unsigned long long>(idle_rounds_), static_cast<unsigned long long>(now));
      std::abort();
    }
  } else {
    idle_rounds_ = 0;
  }
  last_round_ns_ = now;
  schedule_round();
}

}  // namespace emu
