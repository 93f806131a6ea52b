/*
 * Simulates a shared radio channel on an emulated clock. transmit() queues a frame with its
 * sender, schedule_round() finds the slot where the smallest backoff ends, round() times the
 * exchange, deliver() hands the data frame to its receivers, and finish() settles or retries it
 * and opens the next round. busy_ keeps a second exchange from starting meanwhile. Backoff, loss
 * and corruption draw on one seeded generator, so the order of draws shapes a run. Frame
 * conversion, an access point and a saturating sender build on this.
 */
#include "air.h"

#include <cstdio>

#include "machine/timeline.h"

#if WAVHOP_PCAP
#include <pcap/pcap.h>
#endif

#include <algorithm>
#include <cstring>

namespace emu {

#if WAVHOP_PCAP
// Owns the libpcap handles of one capture file. Either may be null if opening failed, and the
// dumper is closed before the handle.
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
// Without libpcap nothing creates a Pcap, so pcap_ stays null and capture_at() returns before
// scheduling anything.
struct Medium::Pcap {};
const bool kCaptureAvailable = false;
#endif

// Whitening adds one bit to every 32. At 1000 ns a bit, 100 bytes including the FCS take 800,000
// ns, or 825,000 ns whitened, plus the preamble.
uint64_t PhyTiming::data_ns(size_t mpdu_bytes) const {
  uint64_t ns = (mpdu_bytes + fcs_bytes) * 8 * data_ns_per_bit;
  return preamble_ns + (whitening ? ns * 33 / 32 : ns);
}

// Uses a default PhyTiming, so a medium whose settings change the PHY can have other times.
uint64_t air_time_ns(size_t mpdu_bytes) { return PhyTiming{}.data_ns(mpdu_bytes); }

uint64_t ack_time_ns() { return PhyTiming{}.control_ns(AIR_ACK_BYTES * 8); }

// The lowest bit of an address's first byte marks a group: FF and 01 are group addresses, 02 is
// not.
bool is_group(const uint8_t* address) { return (address[0] & 1) != 0; }

Medium::Medium(host::Clock& clock, AirSettings settings) : clock_(clock), settings_(settings), rng_(settings.seed) {
#if WAVHOP_PCAP
  if (!settings_.pcap_path.empty()) {
    pcap_ = std::make_unique<Pcap>();
    pcap_->handle = pcap_open_dead(DLT_IEEE802_11, 65535);
    // If the file can't be opened the dumper stays null, and capture() then writes nothing while
    // the medium runs on.
    if (pcap_->handle) pcap_->dumper = pcap_dump_open(pcap_->handle, settings_.pcap_path.c_str());
  }
#endif
}

// Scheduled events hold a pointer to this medium, so none may be left on the clock after it is
// gone.
Medium::~Medium() {
  for (auto id : events_) clock_.cancel(id);
  if (round_event_) clock_.cancel(round_event_);
}

void Medium::attach(Station* s) {
  // Attaching twice has no further effect. The order of attachment matters: addressee() and
  // access_point() return the first match, and group frames are delivered in this order.
  if (std::find(stations_.begin(), stations_.end(), s) == stations_.end()) stations_.push_back(s);
}

void Medium::detach(Station* s) {
  std::erase(stations_, s);
  // Frames of a station that left are dropped unsent (their callbacks are not run); an exchange
  // of its on the air ends without it.
  for (auto& sender : senders_) {
    if (sender->station == s) {
      // The record itself stays, because events already scheduled hold Sender pointers; a null
      // station tells them to skip it.
      sender->station = nullptr;
      sender->queue.clear();
      sender->counting = false;
    }
  }
  schedule_round();
}

// Finds the station's record or makes one at its first transmission. Records are held by
// unique_ptr, so a Sender pointer stays good when the vector grows.
Medium::Sender* Medium::sender_of(const Station* s) {
  for (auto& sender : senders_) {
    if (sender->station == s) return sender.get();
  }
  senders_.push_back(std::make_unique<Sender>());
  senders_.back()->station = const_cast<Station*>(s);
  return senders_.back().get();
}

uint64_t Medium::attempts_of(const Station* s) const {
  for (auto& sender : senders_) {
    if (sender->station == s) return sender->attempts;
  }
  return 0;
}

Station* Medium::addressee(const Station* from, const uint8_t* address) const {
  for (Station* r : stations_) {
    Mac m = r->mac();
    if (hears(from, r) && std::memcmp(m.data(), address, 6) == 0) return r;
  }
  return nullptr;
}

// Reading the counts clears them, so each call returns what has happened since the one before.
std::pair<uint64_t, uint64_t> Medium::take_rts_counts(const Station* s) {
  for (auto& sender : senders_) {
    if (sender->station == s) {
      std::pair<uint64_t, uint64_t> r{sender->rts_success, sender->rts_failure};
      sender->rts_success = sender->rts_failure = 0;
      return r;
    }
  }
  return {0, 0};
}

uint64_t Medium::collided_of(const Station* s) const {
  for (auto& sender : senders_) {
    if (sender->station == s) return sender->collided;
  }
  return 0;
}

// The test is the same in both directions, and a station doesn't hear itself. Address lookup,
// group delivery and RTS answers all depend on it.
bool Medium::hears(const Station* a, const Station* b) const {
  return a != b && a->on_air() && b->on_air() && a->network() == b->network() && a->hop_set() == b->hop_set();
}

Station* Medium::access_point(const std::string& network, uint16_t hop_set) const {
  for (Station* s : stations_) {
    if (s->is_access_point() && s->on_air() && s->network() == network && s->hop_set() == hop_set) return s;
  }
  return nullptr;
}

// Sets one direction only; the way back keeps its own entry or the medium's defaults.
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
  // Capture times are emulated time since the clock's zero, split into seconds and microseconds:
  // 2,500,000 us becomes 2 s and 500,000 us.
  uint64_t us = clock_.now_ns() / 1000;
  h.ts.tv_sec = static_cast<time_t>(us / 1000000);
  h.ts.tv_usec = static_cast<suseconds_t>(us % 1000000);
  h.caplen = h.len = static_cast<bpf_u_int32>(mpdu.size());
  pcap_dump(reinterpret_cast<u_char*>(pcap_->dumper), &h, mpdu.data());
  // Flushing after each frame keeps the file complete up to this point even if the process ends
  // abruptly.
  pcap_dump_flush(pcap_->dumper);
#else
  (void)mpdu;
#endif
}

// Keeps an event's id for the destructor, forgetting those that have run (so that a long run
// does not grow the list).
void Medium::keep(host::Clock::EventId id) {
  std::erase_if(events_, [this](host::Clock::EventId e) { return !clock_.pending(e); });
  events_.push_back(id);
}

void Medium::capture_at(uint64_t at_ns, std::vector<uint8_t> frame) {
  if (!pcap_) return;
  // The event holds its own copy of the frame, since the queued job may be changed or erased
  // before at_ns.
  keep(clock_.schedule_at(at_ns, [this, frame] { capture(frame); }));
}

namespace {

std::string mac_text(const uint8_t* m) {
  char text[20];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

}  // namespace

void Medium::timeline(const char* kind, const std::string& label, uint64_t start_ns, uint64_t end_ns,
                      const std::string& detail) {
  host::Timeline* tl = clock_.timeline;
  if (tl) tl->span(tl->lane(this, "air"), std::string(kind) == "exchange" ? 1 : 0, kind, label, start_ns, end_ns, detail);
}

void Medium::transmit(Station* from, std::vector<uint8_t> mpdu, uint32_t retry_limit,
                      std::function<void(bool, uint32_t)> done) {
  TxParams p;
  // One limit serves both counters, so the frame gets the same number of retries with or without
  // RTS.
  p.short_retry_limit = p.long_retry_limit = retry_limit;
  transmit(from, std::move(mpdu), p, std::move(done));
}

void Medium::transmit(Station* from, std::vector<uint8_t> mpdu, const TxParams& params,
                      std::function<void(bool, uint32_t)> done) {
  Sender* s = sender_of(from);
  Job j;
  j.mpdu = std::move(mpdu);
  j.params = params;
  j.cw = params.cw_min;
  j.done = std::move(done);
  s->queue.push_back(std::move(j));
  // A new frame can have the earliest slot, so the pending round is worked out again. During an
  // exchange this does nothing, and finish() picks the frame up.
  schedule_round();
}

// The next transmission: every sender's head counts its backoff on the slots of the idle medium
// (slot 0 begins DIFS after the last exchange; a frame that comes later starts counting at the
// next slot boundary); the smallest count ends first.
void Medium::schedule_round() {
  if (busy_) return;
  if (round_event_) clock_.cancel(round_event_);
  round_event_ = 0;
  const uint64_t slot = settings_.phy.slot_ns;
  uint64_t now = clock_.now_ns();
  // Rounds up to the next slot boundary. With grid0_ at 1000, 50 ns slots and a time of 1120, the
  // result is slot 3, which begins at 1150. Before grid0_, counting starts at slot 0.
  uint64_t first = now <= grid0_ ? 0 : (now - grid0_ + slot - 1) / slot;
  uint64_t best = UINT64_MAX;
  for (auto& s : senders_) {
    if (s->station == nullptr || s->queue.empty()) continue;
    // A slot is drawn once per attempt, from 0 to cw inclusive. Senders already counting keep
    // theirs, so calling this again doesn't favour or delay them.
    if (!s->counting) {
      s->counting = true;
      s->tx_slot = first + rng_() % (uint64_t{s->queue.front().cw} + 1);
    }
    best = std::min(best, s->tx_slot);
  }
  if (best == UINT64_MAX) return;
  round_event_ = clock_.schedule_at(grid0_ + best * slot, [this] {
    // Cleared before round() runs, so that a later schedule_round() doesn't cancel an event that
    // has already fired.
    round_event_ = 0;
    round();
  });
}

// Starts the exchange of the senders whose backoff ends in this slot. All its times are computed
// here at once; what happens later is left to scheduled deliver() and finish() events.
void Medium::round() {
  const PhyTiming& phy = settings_.phy;
  uint64_t now = clock_.now_ns();
  uint64_t k = (now - grid0_) / phy.slot_ns;
  std::vector<Sender*> senders;
  for (auto& s : senders_) {
    if (s->station != nullptr && !s->queue.empty() && s->counting && s->tx_slot == k) senders.push_back(s.get());
  }
  // The sender whose count ended here has left: the others go on counting.
  if (senders.empty()) {
    schedule_round();
    return;
  }
  for (auto& s : senders_) {
    if (s->station == nullptr || s->queue.empty() || !s->counting) continue;
    if (s->tx_slot == k) {
      // With counting off, a frame that must be retried draws a fresh slot from its widened window
      // in the next schedule_round().
      s->counting = false;
      s->attempts++;
    } else {
      // Frozen: what is left counts on the next idle medium's slots.
      s->tx_slot -= k + (settings_.busy_counts_as_slot ? 1 : 0);
    }
  }
  busy_ = true;
  stats_.frames += senders.size();
  // The first frame of each sender: its RTS, or the data frame itself.
  uint64_t longest = 0;
  // Control frames are timed by their bits and data frames by their bytes, so a long data frame
  // can outlast an RTS that collides with it.
  for (Sender* s : senders) {
    const Job& j = s->queue.front();
    longest = std::max(longest, uses_rts(j) ? phy.control_ns(phy.rts_bits) : phy.data_ns(j.mpdu.size()));
  }
  if (senders.size() > 1) {
    // A collision: every frame is lost at every receiver; the medium is idle again after the
    // longest of them.
    stats_.collisions++;
    stats_.collided_frames += senders.size();
    // An RTS that collides never leads to its data frame, so only senders that began with data
    // have a frame to capture.
    for (Sender* s : senders) {
      s->collided++;
      const Job& j = s->queue.front();
      if (uses_rts(j)) {
        stats_.rts++;
        s->rts_failure++;
      }
      if (pcap_ && !uses_rts(j)) capture_at(now + phy.data_ns(j.mpdu.size()), j.mpdu);
    }
    uint64_t end = now + longest + phy.propagation_ns;
    stats_.busy_ns += end - now;
    if (clock_.timeline) {
      std::string who;
      for (Sender* s : senders) who += (who.empty() ? "" : ", ") + mac_text(s->queue.front().mpdu.data() + 10);
      timeline("collision", "collision of " + std::to_string(senders.size()), now, end, "senders " + who);
    }
    timeline("exchange", "collision", now, end);
    // The false for after_rts makes a collision count against the short retry limit, even for a
    // sender that began with an RTS.
    keep(clock_.schedule_at(end, [this, senders] { finish(senders, false, false); }));
    return;
  }
  Sender* s = senders.front();
  Job& j = s->queue.front();
  // Group frames go out without RTS and without an ACK, because no single receiver could answer.
  bool group = is_group(j.mpdu.data() + 4);
  bool rts = !group && uses_rts(j);
  uint64_t t = now;
  if (rts) {
    stats_.rts++;
    const uint8_t* ra = j.mpdu.data() + 4;
    // Loss and corruption settings don't touch RTS or CTS: the RTS is answered whenever a station
    // with this address hears the sender.
    Station* dest = addressee(s->station, ra);
    uint64_t rts_end = now + phy.control_ns(phy.rts_bits);
    std::vector<uint8_t> frame = {WLAN_FC_RTS, 0, 0, 0};
    frame.insert(frame.end(), ra, ra + 6);
    frame.insert(frame.end(), j.mpdu.begin() + 10, j.mpdu.begin() + 16);
    capture_at(rts_end, frame);
    uint64_t cts_end = rts_end + phy.propagation_ns + phy.sifs_ns + phy.control_ns(phy.cts_bits);
    timeline("rts", "RTS", now, rts_end, mac_text(j.mpdu.data() + 10) + " to " + mac_text(ra));
    if (dest == nullptr) {
      timeline("lost", "no CTS", rts_end, cts_end + phy.propagation_ns, "nobody answered the RTS");
      // No CTS: the sender waits for it, then counts a short retry.
      s->rts_failure++;
      // The sender waits as long as a CTS would have taken to arrive before the medium is idle
      // again.
      uint64_t end = cts_end + phy.propagation_ns;
      stats_.busy_ns += end - now;
      timeline("exchange", "RTS unanswered", now, end);
      keep(clock_.schedule_at(end, [this, senders] { finish(senders, false, false); }));
      return;
    }
    s->rts_success++;
    stats_.cts++;
    std::vector<uint8_t> cts = {WLAN_FC_CTS, 0, 0, 0};
    cts.insert(cts.end(), j.mpdu.begin() + 10, j.mpdu.begin() + 16);
    capture_at(cts_end, cts);
    timeline("cts", "CTS", cts_end - phy.control_ns(phy.cts_bits), cts_end, "to " + mac_text(j.mpdu.data() + 10));
    // The data frame starts one SIFS after the CTS has reached the sender; without RTS it starts
    // at once.
    t = cts_end + phy.propagation_ns + phy.sifs_ns;
  }
  uint64_t data_end = t + phy.data_ns(j.mpdu.size());
  // A group exchange ends when the frame has arrived. Otherwise it includes the SIFS, the ACK and
  // the ACK's way back, whether or not an ACK is sent.
  uint64_t end = group ? data_end + phy.propagation_ns
                       : data_end + phy.propagation_ns + phy.sifs_ns + phy.control_ns(phy.ack_bits) + phy.propagation_ns;
  stats_.busy_ns += end - now;
  timeline("exchange", std::string(rts ? "RTS, CTS, " : "") + (group ? "group frame" : "frame and ACK"), now, end,
           std::to_string(j.mpdu.size()) + " bytes from " + mac_text(j.mpdu.data() + 10));
  // The data frame arrives at its end; the sender learns the outcome when the exchange is over.
  auto acked = std::make_shared<bool>(false);
  // The outcome lives in a shared flag because round() has returned by the time deliver() sets it
  // and finish() reads it.
  keep(clock_.schedule_at(data_end, [this, s, acked] { deliver(s, acked.get()); }));
  keep(clock_.schedule_at(end, [this, senders, rts, acked] { finish(senders, *acked, rts); }));
}

// The single sender's data frame reaches the receivers that hear it, each link with its loss and
// corruption; *acked when the addressee took it whole.
void Medium::deliver(Sender* s, bool* acked) {
  // The station may have left while its frame was on the air; there is then nothing to deliver.
  if (s->station == nullptr || s->queue.empty()) return;
  Job& j = s->queue.front();
  capture(j.mpdu);
  const uint8_t* a1 = j.mpdu.data() + 4;
  // Remembered so that the timeline can tell this frame's fate from the running totals. One lost
  // receiver is enough to label a group frame lost.
  const uint64_t lost_before = stats_.lost, corrupted_before = stats_.corrupted;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // Receivers are collected first and called last, so that the draws, the counters and the ACK are
  // settled before a receiver acts on the frame.
  std::vector<std::pair<Station*, bool>> deliveries;
  if (is_group(a1)) {
    for (Station* r : stations_) {
      if (!hears(s->station, r)) continue;
      Link l = link(s->station->mac(), r->mac());
      if (uniform(rng_) < l.loss) {
        stats_.lost++;
        continue;
      }
      // Corruption is drawn only for frames that weren't lost. A corrupted frame still reaches the
      // station, with fcs_ok false.
      bool corrupt = uniform(rng_) < l.corruption;
      if (corrupt) stats_.corrupted++;
      deliveries.emplace_back(r, !corrupt);
    }
    *acked = true;
  } else {
    Station* dest = addressee(s->station, a1);
    if (dest) {
      Link l = link(s->station->mac(), dest->mac());
      if (uniform(rng_) < l.loss) {
        stats_.lost++;
      } else {
        bool corrupt = uniform(rng_) < l.corruption;
        if (corrupt) stats_.corrupted++;
        deliveries.emplace_back(dest, !corrupt);
        *acked = !corrupt;
      }
    }
    if (*acked) {
      stats_.acks++;
      std::vector<uint8_t> ack = {WLAN_FC_ACK, 0, 0, 0};
      ack.insert(ack.end(), j.mpdu.begin() + 10, j.mpdu.begin() + 16);
      const PhyTiming& phy = settings_.phy;
      // This runs at the end of the data frame, so the ACK ends one propagation time, one SIFS and
      // its own length from now.
      capture_at(clock_.now_ns() + phy.propagation_ns + phy.sifs_ns + phy.control_ns(phy.ack_bits), ack);
      uint64_t ack_start = clock_.now_ns() + phy.propagation_ns + phy.sifs_ns;
      timeline("ack", "ACK", ack_start, ack_start + phy.control_ns(phy.ack_bits), "to " + mac_text(j.mpdu.data() + 10));
    }
  }
  if (clock_.timeline) {
    const PhyTiming& phy = settings_.phy;
    uint64_t now = clock_.now_ns();
    std::string fate = stats_.lost > lost_before ? "lost" : stats_.corrupted > corrupted_before ? "corrupted" : "received";
    std::string label = std::string(j.retries > 0 ? "retry " + std::to_string(j.retries) + ", " : "") +
                        std::to_string(j.mpdu.size()) + " bytes";
    timeline(fate == "received" ? "data" : "lost", label, now - phy.data_ns(j.mpdu.size()), now,
             mac_text(j.mpdu.data() + 10) + " to " + mac_text(a1) + ", " + fate);
  }
  std::vector<uint8_t> frame = j.mpdu;  // a receiver may queue frames of its own (and move this sender's queue)
  for (auto& [r, ok] : deliveries) r->receive(frame, ok);
}

// The exchange is over: each sender's head frame is done, or retried with a doubled contention
// window while its retry counter is within its limit (long for frames sent after RTS/CTS).
void Medium::finish(std::vector<Sender*> senders, bool acked, bool after_rts) {
  busy_ = false;
  // Slot 0 of the next contention begins one DIFS after this exchange, and the frozen counts are
  // measured from it.
  grid0_ = clock_.now_ns() + settings_.phy.difs_ns;
  // Callbacks wait until each sender is settled, because one may call transmit() and change a
  // queue this loop still refers to.
  std::vector<std::function<void()>> callbacks;
  for (Sender* s : senders) {
    if (s->station == nullptr || s->queue.empty()) continue;
    Job& j = s->queue.front();
    bool group = is_group(j.mpdu.data() + 4);
    if (group || acked) {
      auto done = std::move(j.done);
      uint32_t retries = j.retries;
      s->queue.erase(s->queue.begin());
      if (done) callbacks.push_back([done, retries] { done(true, retries); });
      continue;
    }
    // A data frame lost after its RTS/CTS counts against the long limit; a collided RTS or a
    // frame sent without one, the short.
    uint32_t& counter = after_rts ? j.long_retries : j.short_retries;
    uint32_t limit = after_rts ? j.params.long_retry_limit : j.params.short_retry_limit;
    // The first transmission isn't a retry. With a limit of 7, failures one to seven are retried
    // and the eighth drops the frame.
    if (++counter <= limit) {
      j.retries++;
      j.mpdu[1] |= 0x08;  // the Retry bit
      // The window roughly doubles up to cw_max: 15 becomes 31, then 63.
      j.cw = std::min(2 * (j.cw + 1) - 1, j.params.cw_max);
    } else {
      auto done = std::move(j.done);
      uint32_t retries = j.retries;
      s->queue.erase(s->queue.begin());
      if (done) callbacks.push_back([done, retries] { done(false, retries); });
    }
  }
  // busy_ is already false here, so frames queued by the callbacks can join the next round
  // straight away.
  for (auto& c : callbacks) c();
  schedule_round();
}

// Builds a data frame from the three addresses given; the Ethernet header supplies only the type
// or length. With fewer than 14 bytes of input the result is a bare header, which
// Saturator::send() relies on.
std::vector<uint8_t> ethernet_to_wlan(const std::vector<uint8_t>& eth, uint8_t ds_flags, const Mac& a1,
                                      const Mac& a2, const Mac& a3, uint16_t sequence) {
  std::vector<uint8_t> f = {WLAN_FC_DATA, ds_flags, 0, 0};
  f.insert(f.end(), a1.begin(), a1.end());
  f.insert(f.end(), a2.begin(), a2.end());
  f.insert(f.end(), a3.begin(), a3.end());
  // The low four bits hold the fragment number, left at 0. Sequence 5 becomes 0x0050, sent as 50
  // 00.
  uint16_t sc = static_cast<uint16_t>(sequence << 4);
  f.push_back(static_cast<uint8_t>(sc));
  f.push_back(static_cast<uint8_t>(sc >> 8));
  if (eth.size() < 14) return f;
  uint16_t type = static_cast<uint16_t>(eth[12] << 8 | eth[13]);
  // From 0x0600 up the field is an EtherType, which is kept behind a SNAP header; below that it is
  // a length.
  if (type >= 0x0600) {
    const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    f.insert(f.end(), snap, snap + 6);
    f.insert(f.end(), eth.begin() + 12, eth.end());
  } else {
    // The length field cuts off Ethernet padding: a 60-byte frame with length 3 keeps 3 of its 46
    // payload bytes. A length beyond the data is limited to what is there.
    size_t n = std::min<size_t>(type, eth.size() - 14);
    f.insert(f.end(), eth.begin() + 14, eth.begin() + 14 + static_cast<long>(n));
  }
  return f;
}

// Turns a data frame back into Ethernet. The DS bits decide which addresses are destination and
// source; an empty result means a short frame, another frame type or both DS bits set.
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
  // Eight bytes are needed for the SNAP prefix and the EtherType. Only the prefix is dropped, so
  // the EtherType lands right after the addresses.
  if (n >= 8 && std::memcmp(body, snap, 6) == 0) {
    eth.insert(eth.end(), body + 6, body + n);
  } else {
    // Without SNAP the body's size becomes the length field, high byte first: 300 bytes give 01
    // 2C.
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
  // A time unit is 1024 us, or 1,024,000 ns, so a period of 100 gives a beacon every 102.4 ms.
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
  // The timestamp is in microseconds and goes out lowest byte first, like the other multi-byte
  // fields here.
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
  // Each beacon schedules the next from the time it is queued, so waiting for the medium doesn't
  // shift the period.
  beacon_event_ = medium_.clock().schedule_in(uint64_t{beacon_period_tu_} * 1024000, [this] { beacon(); });
}

void AccessPoint::receive(const std::vector<uint8_t>& f, bool fcs_ok) {
  if (!fcs_ok || f.size() < WLAN_HEADER || (f[0] & 0xFC) != WLAN_FC_DATA) return;
  if ((f[1] & (WLAN_TO_DS | WLAN_FROM_DS)) != WLAN_TO_DS || std::memcmp(f.data() + 4, bssid_.data(), 6) != 0) return;
  Mac sa, da;
  std::memcpy(sa.data(), f.data() + 10, 6);
  std::memcpy(da.data(), f.data() + 16, 6);
  if (da == bssid_) return;
  // The copy keeps the body and byte 0. The flags are replaced whole, which also drops a Retry bit
  // set on the way in, and the addresses and sequence become the access point's own.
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

Saturator::Saturator(Medium& medium, const Mac& mac, const Mac& to, std::string network, uint16_t hop_set,
                     size_t bytes, const TxParams& params)
    : medium_(medium), mac_(mac), to_(to), network_(std::move(network)), hop_set_(hop_set), bytes_(bytes),
      params_(params) {
  medium_.attach(this);
  send();
}

// Detaching empties the sender's queue, and with it the waiting callback that points to this
// object.
Saturator::~Saturator() { medium_.detach(this); }

// Keeps one frame queued at a time: its callback, run on delivery or final failure, sends the
// next. Once on_ is false the chain ends.
void Saturator::send() {
  if (!on_) return;
  std::vector<uint8_t> mpdu = ethernet_to_wlan({}, 0, to_, mac_, to_, sequence_++);
  // bytes_ counts the header too; smaller values are raised to it, and the rest of the frame is
  // zeros.
  mpdu.resize(std::max(bytes_, WLAN_HEADER));
  medium_.transmit(this, std::move(mpdu), params_, [this](bool delivered, uint32_t) {
    if (delivered) delivered_++;
    send();
  });
}

}  // namespace emu
