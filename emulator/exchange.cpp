// One exchange of the distributed coordination function, step by step: the RTS and its CTS, the
// data frame, its ACK, the next fragment, and the end that frees the sender for its next frame.
#include <algorithm>
#include <cstring>

#include "medium.h"

namespace emu {

// The first frame of an exchange: its RTS, or the data frame itself.
void Medium::begin(Dcf* s) {
  const PhyTiming& phy = settings_.phy;
  Dcf::Job& j = s->head();
  if (s->expired(clock_.now_ns())) {
    // Its transmit lifetime ran out while it waited: given up unsent.
    finish(s, false, false);
    return;
  }
  stats_.frames++;
  bool group = is_group(Header(j.mpdu).receiver());
  if (group) stats_.group_frames++;
  if (!group && s->uses_rts(phy.fcs_bytes)) {
    stats_.rts++;
    Tx x = start_tx(s->station(), phy.control_ns(phy.rts_bits));
    keep(clock_.schedule_at(x.end, [this, s, x] { rts_done(s, x); }));
    return;
  }
  send_data(s, false);
}

void Medium::send_data(Dcf* s, bool after_rts) {
  Tx x = start_tx(s->station(), settings_.phy.data_ns(s->head().mpdu.size(), rate_of(s)));
  keep(clock_.schedule_at(x.end, [this, s, x, after_rts] { data_done(s, x, after_rts); }));
}

void Medium::rts_done(Dcf* s, Tx rts) {
  if (s->gone()) return;
  const PhyTiming& phy = settings_.phy;
  Dcf::Job& j = s->head();
  const uint8_t* ra = Header(j.mpdu).receiver();
  const uint64_t cts_ns = phy.control_ns(phy.cts_bits) + phy.propagation_ns;
  const uint64_t cts_timeout = rts.end + phy.sifs_ns + cts_ns;
  const uint64_t data_ns = phy.data_ns(j.mpdu.size(), rate_of(s)) + phy.propagation_ns;
  const uint64_t ack_ns = phy.control_ns(phy.ack_bits) + phy.propagation_ns;
  // The RTS reserves the CTS, the frame and its ACK, each after SIFS.
  const uint64_t reserved_ns = 3 * phy.sifs_ns + cts_ns + data_ns + ack_ns;
  Station* dest = channel_.addressee(s->station(), ra);
  capture(s->station(), rts.start, control_frame(WLAN_FC_RTS, reserved_ns, ra, Header(j.mpdu).transmitter()),
          dest != nullptr && channel_.collided_at(dest, rts));
  timeline(host::TimelineKind::Rts, "RTS", rts.start, rts.end, mac_text(Header(j.mpdu).transmitter()) + " to " + mac_text(ra));
  if (dest != nullptr && channel_.collided_at(dest, rts)) {
    // Lost to another transmission: the sender counts a short retry as soon as its RTS is out.
    s->collided++;
    stats_.collided_frames++;
    s->rts_unanswered();
    timeline(host::TimelineKind::Collision, "RTS collided", rts.start, rts.end, "at " + mac_text(ra));
    finish(s, false, false);
    return;
  }
  if (dest == nullptr) {
    // Nobody answers: the sender waits out the CTS, then counts a short retry; those that heard
    // the RTS release their NAV at the same moment.
    s->rts_unanswered();
    set_nav_of_hearers(rts, nullptr, cts_timeout);
    timeline(host::TimelineKind::Lost, "no CTS", rts.end, cts_timeout, "nobody answered the RTS");
    keep(clock_.schedule_at(cts_timeout, [this, s] { finish(s, false, false); }));
    return;
  }
  set_nav_of_hearers(rts, dest, rts.end + reserved_ns);
  keep(clock_.schedule_at(rts.end + phy.sifs_ns, [this, s, dest, data_ns, ack_ns] {
    if (s->gone()) return;
    if (!channel_.attached(dest)) {
      // The addressee left before it could answer.
      s->rts_unanswered();
      finish(s, false, false);
      return;
    }
    const PhyTiming& p = settings_.phy;
    stats_.cts++;
    Tx cts = start_tx(dest, p.control_ns(p.cts_bits));
    keep(clock_.schedule_at(cts.end, [this, s, dest, cts, data_ns, ack_ns] {
      if (s->gone()) return;
      const PhyTiming& p2 = settings_.phy;
      const uint64_t cts_reserved_ns = 2 * p2.sifs_ns + data_ns + ack_ns;
      set_nav_of_hearers(cts, s->station(), cts.end + cts_reserved_ns);
      const Dcf::Job& job = s->head();
      capture(dest, cts.start, control_frame(WLAN_FC_CTS, cts_reserved_ns, Header(job.mpdu).transmitter()), channel_.collided_at(s->station(), cts));
      timeline(host::TimelineKind::Cts, "CTS", cts.start, cts.end, "to " + mac_text(Header(job.mpdu).transmitter()));
      if (channel_.collided_at(s->station(), cts)) {
        s->rts_unanswered();
        finish(s, false, false);
        return;
      }
      s->rts_answered();
      keep(clock_.schedule_at(cts.end + settings_.phy.sifs_ns, [this, s] {
        if (s->station() != nullptr && !s->idle()) send_data(s, true);
      }));
    }));
  }));
}

// The data frame is out: it reaches the receivers that hear it and heard nothing else meanwhile,
// each link with its loss and corruption; a unicast frame taken whole is acknowledged after SIFS.
const char* Medium::fate_text(Fate f) {
  switch (f) {
    case Fate::Received: return "received";
    case Fate::CollidedAtSome: return "collided at some receivers";
    case Fate::Collided: return "collided";
    case Fate::Lost: return "lost";
    case Fate::Corrupted: return "corrupted";
    case Fate::Nobody: return "nobody to take it";
  }
  return "";
}

void Medium::data_done(Dcf* s, Tx data, bool after_rts) {
  if (s->gone()) return;
  const PhyTiming& phy = settings_.phy;
  Dcf::Job& j = s->head();
  const uint8_t* a1 = Header(j.mpdu).receiver();
  const uint64_t ack_ns = phy.control_ns(phy.ack_bits) + phy.propagation_ns;
  const uint64_t ns_per_bit = rate_of(s);
  // The next fragment's frame and ACK, which the duration fields of this one and its ACK cover.
  uint64_t next_ns = 0;
  if (!j.later.empty())
    next_ns = phy.sifs_ns + phy.data_ns(j.later.front().size(), ns_per_bit) + phy.propagation_ns + phy.sifs_ns + ack_ns;
  // A next fragment that would not end in this dwell waits for the next channel: the sender gives
  // the medium up after this ACK, and the duration fields cover only the ACK.
  const Hopping hop = channel_.hopping(s->station());
  const uint64_t dwell = channel_.dwell_end(hop);
  const bool release = next_ns != 0 && dwell != UINT64_MAX && data.end + phy.sifs_ns + ack_ns + next_ns > dwell &&
                       next_ns <= hop.dwell_ns;
  if (release) next_ns = 0;
  // A unicast frame reserves its ACK after SIFS (and, in a burst, the next fragment with its ACK);
  // a group frame reserves nothing. A PS-Poll's field is its association id, not a duration.
  if (Header(j.mpdu).type() != WLAN_FC_PS_POLL) set_duration(j.mpdu, is_group(a1) ? 0 : phy.sifs_ns + ack_ns + next_ns);
  if (is_group(a1)) {
    group_done(s, data, ns_per_bit);
    return;
  }
  Station* dest = channel_.addressee(s->station(), a1);
  if (dest != nullptr && channel_.collided_at(dest, data)) {
    // Lost to another transmission at its addressee: the sender retries as soon as its frame is
    // out, as the saturation analysis has it.
    s->collided++;
    stats_.collided_frames++;
    capture(s->station(), data.start, j.mpdu, true, ns_per_bit);
    data_timeline(j, data, Fate::Collided);
    finish(s, false, after_rts);
    return;
  }
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Fate fate = Fate::Nobody;
  bool taken = false, corrupt = false;
  if (dest != nullptr) {
    Channel::Link l = channel_.link(s->station()->mac(), dest->mac());
    if (uniform(rng_) < l.loss) {
      stats_.lost++;
      fate = Fate::Lost;
    } else {
      corrupt = uniform(rng_) < l.corruption;
      if (corrupt) stats_.corrupted++;
      fate = corrupt ? Fate::Corrupted : Fate::Received;
      taken = !corrupt;
      j.taken = j.taken || taken;
    }
  }
  capture(s->station(), data.start, j.mpdu, fate == Fate::Corrupted, ns_per_bit);
  data_timeline(j, data, fate);
  std::vector<uint8_t> frame = j.mpdu;  // a receiver may queue frames of its own
  if (taken && next_ns != 0) set_nav_of_hearers(data, dest, data.end + phy.sifs_ns + ack_ns + next_ns);
  if (taken) {
    AckWait w{dest, after_rts, next_ns, release, dwell};
    keep(clock_.schedule_at(data.end + phy.sifs_ns, [this, s, w] { ack_begins(s, w); }));
  } else {
    // No ACK comes: the sender knows when it would have ended.
    keep(clock_.schedule_at(data.end + phy.sifs_ns + ack_ns, [this, s, after_rts] {
      if (s->station() != nullptr && !s->idle()) finish(s, false, after_rts);
    }));
  }
  if (fate == Fate::Received || fate == Fate::Corrupted) dest->receive(frame, !corrupt);
}

void Medium::group_done(Dcf* s, const Tx& data, uint64_t ns_per_bit) {
  Dcf::Job& j = s->head();
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::pair<Station*, bool>> deliveries;
  Fate fate = Fate::Received;
  for (Station* r : channel_.hearers_of(s->station())) {
    if (channel_.collided_at(r, data)) {
      fate = Fate::CollidedAtSome;
      continue;
    }
    Channel::Link l = channel_.link(s->station()->mac(), r->mac());
    if (uniform(rng_) < l.loss) {
      stats_.lost++;
      continue;
    }
    bool corrupt = uniform(rng_) < l.corruption;
    if (corrupt) stats_.corrupted++;
    deliveries.emplace_back(r, !corrupt);
  }
  capture(s->station(), data.start, j.mpdu, fate != Fate::Received, ns_per_bit);
  data_timeline(j, data, fate);
  std::vector<uint8_t> frame = j.mpdu;
  finish(s, true, false);
  for (auto& [r, ok] : deliveries) r->receive(frame, ok);
}

void Medium::ack_begins(Dcf* s, const AckWait& w) {
  if (s->gone()) return;
  if (!channel_.attached(w.dest)) {
    finish(s, false, w.after_rts);
    return;
  }
  const PhyTiming& p = settings_.phy;
  stats_.acks++;
  Tx ack = start_tx(w.dest, p.control_ns(p.ack_bits));
  keep(clock_.schedule_at(ack.end, [this, s, w, ack] { ack_ends(s, w, ack); }));
}

void Medium::ack_ends(Dcf* s, const AckWait& w, const Tx& ack) {
  if (s->gone()) return;
  Dcf::Job& job = s->head();
  bool lost = channel_.collided_at(s->station(), ack);
  capture(w.dest, ack.start, control_frame(WLAN_FC_ACK, job.later.empty() ? 0 : w.next_ns, Header(job.mpdu).transmitter()), lost);
  timeline(host::TimelineKind::Ack, "ACK", ack.start, ack.end, "to " + mac_text(Header(job.mpdu).transmitter()));
  if (lost) stats_.acks_lost++;
  if (lost || job.later.empty()) {
    finish(s, !lost, w.after_rts);
    return;
  }
  s->next_fragment();
  if (w.release) {
    s->in_exchange = false;
    s->ready_ns = clock_.now_ns();
    timeline(host::TimelineKind::Exchange, "exchange (the rest after the hop)", s->exchange_start, clock_.now_ns());
    defer_to_next_dwell(s, w.dwell);
    schedule_round();
    return;
  }
  // The next fragment follows SIFS after the ACK, still in the sender's exchange.
  set_nav_of_hearers(ack, s->station(), ack.end + w.next_ns);
  const bool after_rts = w.after_rts;
  keep(clock_.schedule_at(ack.end + settings_.phy.sifs_ns, [this, s, after_rts] { next_fragment(s, after_rts); }));
}

void Medium::next_fragment(Dcf* s, bool after_rts) {
  if (s->gone()) return;
  if (s->expired(clock_.now_ns())) {
    finish(s, false, after_rts);
    return;
  }
  stats_.frames++;
  send_data(s, after_rts);
}

void Medium::data_timeline(const Dcf::Job& j, const Tx& data, Fate fate) {
  if (!clock_.timeline) return;
  std::string label = std::string(j.retries > 0 ? "retry " + std::to_string(j.retries) + ", " : "") +
                      std::to_string(j.mpdu.size()) + " bytes";
  host::TimelineItem* i =
      timeline(fate == Fate::Received   ? host::TimelineKind::Data
               : fate == Fate::Collided ? host::TimelineKind::Collision
                                        : host::TimelineKind::Lost,
               label, data.start, data.end,
               mac_text(Header(j.mpdu).transmitter()) + " to " + mac_text(Header(j.mpdu).receiver()) + ", " +
                   fate_text(fate));
  // A data frame's first fragment carries the Ethernet frame's EtherType (after the LLC/SNAP
  // header) and the bytes after it, and its source (Address 3 from the access point, else
  // Address 2): its key joins it to the send and the indications.
  constexpr size_t kSnap = 6;
  const Header h(j.mpdu);
  if (i != nullptr && h.type() == WLAN_FC_DATA && h.fragment() == 0 && j.mpdu.size() > WLAN_HEADER + kSnap) {
    const uint8_t* source = h.ds() == WLAN_FROM_DS ? h.address3() : h.transmitter();
    i->frame = host::timeline_frame_key(source, j.mpdu.data() + WLAN_HEADER + kSnap, j.mpdu.size() - WLAN_HEADER - kSnap);
  }
}

void Medium::finish(Dcf* s, bool acked, bool after_rts) {
  s->in_exchange = false;
  if (s->gone()) {
    schedule_round();
    return;
  }
  timeline(host::TimelineKind::Exchange, acked ? "exchange" : "exchange failed", s->exchange_start, clock_.now_ns());
  Dcf::Ended ended = s->end_exchange(acked, after_rts, clock_.now_ns());
  if (ended.given_up_though_taken) given_up_though_taken_[s->station()->mac()]++;
  if (ended.report) ended.report();
  schedule_round();
}

}  // namespace emu
