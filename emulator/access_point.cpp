#include "access_point.h"

#include <algorithm>
#include <cstring>


namespace emu {

namespace {

// The access point's receive lifetime: as long as the stations' transmit lifetime (the driver's
// keywords set both to 1024 TU), so that a retry, which may come that late, is still known.
constexpr uint64_t kApReceiveLifetimeNs = 1024 * TU_NS;
// And its transmit lifetime: a relay not acknowledged this long after it was queued is given up
// before its next try, so that a receiver's duplicate filter (which remembers the access point's
// last frame for its u32MSDUrxLifetime, 1024 TU by the driver's keywords) always knows a retry.
constexpr uint64_t kApTransmitLifetimeNs = 1024 * TU_NS;

}  // namespace

AccessPoint::AccessPoint(Medium& medium, const Mac& bssid, std::string network, uint16_t hop_set,
                         uint16_t beacon_period_tu, uint16_t dwell_tu, uint8_t dtim_period)
    : medium_(medium), bssid_(bssid), network_(std::move(network)), hop_set_(hop_set),
      beacon_period_tu_(beacon_period_tu),
      hopping_{hop_set, hop_pattern_for(network_, hop_set), uint64_t{dwell_tu} * TU_NS, medium.clock().now_ns()},
      dtim_period_(std::max<uint8_t>(dtim_period, 1)) {
  medium_.attach(this);
  // Access points started together do not beacon together: each target beacon time is put an
  // eighth of a period on from the last byte of its BSSID (so AP1 and AP2 of one network, on the
  // same channels, do not collide at every beacon).
  const uint64_t period_ns = uint64_t{beacon_period_tu_} * TU_NS;
  beacon_event_ = medium_.clock().schedule_in(period_ns + bssid_[5] % 8 * (period_ns / 8), [this] { beacon(); });
}

AccessPoint::~AccessPoint() {
  if (ds_ != nullptr) ds_->remove(this);
  medium_.clock().cancel(beacon_event_);
  medium_.detach(this);
}

void AccessPoint::beacon() {
  // The TIM names the stations it holds frames for; a DTIM beacon also says group frames follow.
  Tim tim;
  tim.dtim_count = dtim_count_;
  tim.dtim_period = dtim_period_;
  for (const auto& [mac, m] : members_)
    if (!m.held.empty()) tim.aids.push_back(m.aid);
  const bool dtim = dtim_count_ == 0;
  tim.group = dtim && !group_held_.empty();
  std::vector<uint8_t> f = beacon_frame(bssid_, bssid_, sequence_++, medium_.clock().now_ns(), beacon_period_tu_,
                                        false, network_, hopping_, &tim);
  if (tim.group) {
    // Right behind the beacon, in order, ahead of the data queued; More Data on all but the last.
    // (Each goes to the front: the last first, the beacon after them all.)
    std::deque<uint64_t> group;
    group.swap(group_held_);
    for (size_t i = group.size(); i-- > 0;) {
      group_after_dtim_++;
      send_relay(group[i], i + 1 < group.size(), true);
    }
  }
  TxParams params;
  params.short_retry_limit = params.long_retry_limit = 0;
  params.ahead = true;
  medium_.transmit(this, std::move(f), params, nullptr);
  dtim_count_ = dtim ? static_cast<uint8_t>(dtim_period_ - 1) : static_cast<uint8_t>(dtim_count_ - 1);
  beacon_event_ = medium_.clock().schedule_in(uint64_t{beacon_period_tu_} * TU_NS, [this] { beacon(); });
}

AccessPoint::Member* AccessPoint::member(const Mac& station) {
  auto it = members_.find(station);
  return it == members_.end() ? nullptr : &it->second;
}

bool AccessPoint::anyone_dozing() const {
  return std::any_of(members_.begin(), members_.end(), [](const auto& m) { return m.second.dozing; });
}

AccessPoint* DistributionSystem::home_of(const Mac& station, const AccessPoint* except) const {
  for (AccessPoint* ap : aps_)
    if (ap != except && ap->is_on() && ap->has_station(station)) return ap;
  return nullptr;
}

void DistributionSystem::moved(const Mac& station, AccessPoint* to) {
  for (AccessPoint* ap : aps_)
    if (ap != to) ap->forget(station, to);
}

void AccessPoint::join(DistributionSystem* ds) {
  ds_ = ds;
  ds_->add(this);
}

void AccessPoint::from_distribution_system(std::vector<uint8_t> mpdu, const Mac& da) {
  if (!on_ || mpdu.size() < WLAN_HEADER) return;
  // From us now: our address as the transmitter, our sequence number.
  std::memcpy(mpdu.data() + WLAN_ADDR2, bssid_.data(), 6);
  HeaderEdit(mpdu).set_sequence_control(static_cast<uint16_t>(sequence_++ << 4));
  relay(std::move(mpdu), da, true);
}

void AccessPoint::forget(const Mac& station, AccessPoint* to) {
  auto it = members_.find(station);
  if (it == members_.end()) return;
  std::deque<uint64_t> held;
  held.swap(it->second.held);
  members_.erase(it);
  // What waits in the queue for it, not yet on the air, goes too.
  withdraw_relays_to(station, &held);
  for (uint64_t id : held) {
    auto r = relays_.find(id);
    if (r == relays_.end()) continue;
    to->from_distribution_system(std::move(r->second.mpdu), station);
    relays_.erase(r);
  }
}

void AccessPoint::associate(const Mac& station, bool reassociation) {
  // A station that asks again (it restarted, or lost the response) keeps its id and starts awake;
  // its frames' numbers start afresh for the duplicate filter.
  reassembly_.forget(station);
  Member* m = member(station);
  uint16_t status = 0;
  if (m == nullptr) {
    if (next_aid_ > WLAN_MAX_AID) {
      status = 17;  // the access point cannot take another station
    } else {
      m = &members_[station];
      m->aid = next_aid_++;
    }
  }
  // The response first, then what was held for it (it starts awake): a station takes data only
  // once it is associated.
  medium_.transmit(this,
                   association_response(bssid_, station, sequence_++, status, m != nullptr ? m->aid : 0, reassociation),
                   kRelayRetryLimit, nullptr);
  if (m != nullptr) power_management(station, false);
  // The other access points of the network forget it (a station may also come back unannounced,
  // with a plain association, after losing its access point).
  if (m != nullptr && ds_ != nullptr) ds_->moved(station, this);
}

void AccessPoint::power_management(const Mac& station, bool dozes) {
  Member* m = member(station);
  if (m == nullptr || m->dozing == dozes) return;
  m->dozing = dozes;
  if (!dozes) {
    // Awake again: everything held for it goes now, in order.
    std::deque<uint64_t> held;
    held.swap(m->held);
    for (uint64_t id : held) send_relay(id, false);
    return;
  }
  // What waits in the queue for it, not yet on the air, is held instead (a frame on the air now
  // is held if it goes unanswered).
  withdraw_relays_to(station, &m->held);
}

void AccessPoint::withdraw_relays_to(const Mac& station, std::deque<uint64_t>* into) {
  std::vector<uint16_t> withdrawn;
  medium_.withdraw(this, [&](const std::vector<uint8_t>& f) {
    if (Header(f).type() != WLAN_FC_DATA || std::memcmp(Header(f).receiver(), station.data(), 6) != 0) return false;
    withdrawn.push_back(Header(f).sequence());
    return true;
  });
  // Only a relay handed to the medium can have been withdrawn (one held, or waiting for a DTIM,
  // with a sequence number equal modulo 4096, is not).
  for (auto& [id, r] : relays_) {
    if (r.sent && r.to == station &&
        std::find(withdrawn.begin(), withdrawn.end(), Header(r.mpdu).sequence()) != withdrawn.end()) {
      r.sent = false;
      into->push_back(id);
    }
  }
}

void AccessPoint::poll(uint16_t aid) {
  for (auto& [mac, m] : members_) {
    if (m.aid != aid) continue;
    if (m.held.empty()) return;
    const uint64_t id = m.held.front();
    m.held.pop_front();
    polls_answered_++;
    send_relay(id, !m.held.empty());
    return;
  }
}

void AccessPoint::receive(const std::vector<uint8_t>& f, bool fcs_ok) {
  if (!on_ || !fcs_ok || f.size() < 16) return;
  const Header h(f);
  if (h.type() == WLAN_FC_PROBE_REQUEST && f.size() >= WLAN_HEADER && is_group(h.receiver())) {
    // A probe for its network, or for any: answered as a beacon, to the station that asked.
    const std::string wanted = frame_ssid(f);
    Mac sa;
    std::memcpy(sa.data(), h.transmitter(), 6);
    if (wanted.empty() || wanted == network_)
      medium_.transmit(this, probe_response(bssid_, sa, sequence_++, medium_.clock().now_ns(), beacon_period_tu_,
                                            network_, hopping_),
                       kRelayRetryLimit, nullptr);
    return;
  }
  if (std::memcmp(h.receiver(), bssid_.data(), 6) != 0) return;
  Mac sa;
  std::memcpy(sa.data(), h.transmitter(), 6);
  if (h.type() == WLAN_FC_PS_POLL) {
    if (Member* m = member(sa); m != nullptr && m->aid == ps_poll_aid(f)) poll(m->aid);
    return;
  }
  if (f.size() < WLAN_HEADER) return;
  if (h.type() == WLAN_FC_ASSOC_REQUEST || h.type() == WLAN_FC_REASSOC_REQUEST) {
    associate(sa, h.type() == WLAN_FC_REASSOC_REQUEST);
    return;
  }
  if ((h.type() != WLAN_FC_DATA && h.type() != WLAN_FC_NULL) || h.ds() != WLAN_TO_DS) return;
  // Every frame of an associated station carries its power management.
  power_management(sa, h.has(WLAN_POWER_MANAGEMENT));
  if (h.type() == WLAN_FC_NULL) return;
  Mac da;
  std::memcpy(da.data(), h.address3(), 6);
  if (da == bssid_) return;
  std::vector<uint8_t> out;
  if (reassembly_.take(f, medium_.clock().now_ns(), kApReceiveLifetimeNs, &out) != Reassembly::Outcome::Whole) return;
  // Relayed from the distribution system: to the destination, from us, on behalf of the source.
  const std::vector<uint8_t> header = wlan_header(out[0], WLAN_FROM_DS, da, bssid_, sa, sequence_++);
  std::copy(header.begin(), header.end(), out.begin());
  relay(std::move(out), da);
}

void AccessPoint::relay(std::vector<uint8_t> out, const Mac& da, bool from_ds) {
  const bool group = is_group(da.data());
  Member* m = group ? nullptr : member(da);
  if (!from_ds && ds_ != nullptr) {
    // The distribution system carries a frame for another's station there, and a group frame to
    // every access point of the network.
    if (AccessPoint* home = group || m != nullptr ? nullptr : ds_->home_of(da, this)) {
      home->from_distribution_system(std::move(out), da);
      return;
    }
    if (group)
      for (AccessPoint* ap : ds_->access_points())
        if (ap != this) ap->from_distribution_system(out, da);
  }
  if (!group && m == nullptr && !members_.empty()) {
    dropped_not_associated_++;
    if (drop_observer_) drop_observer_(out, Drop::NotAssociated);
    return;
  }
  if (relays_.size() >= kRelayQueueFrames || (m != nullptr && m->dozing && m->held.size() >= kPowerSaveFramesPerStation)) {
    dropped_queue_full_++;
    if (drop_observer_) drop_observer_(out, Drop::QueueFull);
    return;
  }
  forwarded_++;
  const uint64_t id = next_relay_++;
  relays_.emplace(id, Relay{std::move(out), da});
  if (m != nullptr && m->dozing) {
    m->held.push_back(id);
  } else if (is_group(da.data()) && anyone_dozing()) {
    group_held_.push_back(id);
  } else {
    send_relay(id, false);
  }
}

void AccessPoint::send_relay(uint64_t id, bool more_data, bool ahead) {
  auto found = relays_.find(id);
  if (found == relays_.end()) return;
  found->second.sent = true;
  std::vector<uint8_t> mpdu = found->second.mpdu;
  if (more_data) HeaderEdit(mpdu).set(WLAN_MORE_DATA);
  TxParams params;
  params.short_retry_limit = params.long_retry_limit = kRelayRetryLimit;
  params.lifetime_ns = kApTransmitLifetimeNs;
  params.ahead = ahead;
  medium_.transmit(this, std::move(mpdu), params, [this, id](const TxReport& r) {
    auto it = relays_.find(id);
    if (it == relays_.end()) return;
    it->second.sent = false;
    if (!r.delivered) {
      // Its addressee went to sleep while it was on the air: held for it, first in line.
      Member* m = member(it->second.to);
      if (m != nullptr && m->dozing) {
        m->held.push_front(id);
        return;
      }
      relays_given_up_++;
      if (drop_observer_) drop_observer_(it->second.mpdu, Drop::GivenUp);
    }
    relays_.erase(it);
  });
}

void AccessPoint::off() {
  if (!on_) return;
  on_ = false;
  medium_.clock().cancel(beacon_event_);
  beacon_event_ = 0;
  // What waits to go is taken back unsent; a relay on the air now ends unanswered, and its report
  // finds it already gone.
  medium_.withdraw(this, [](const std::vector<uint8_t>&) { return true; });
  for (const auto& [id, r] : relays_) {
    gone_++;
    if (drop_observer_) drop_observer_(r.mpdu, Drop::Gone);
  }
  relays_.clear();
  group_held_.clear();
  for (auto& [mac, m] : members_) m.held.clear();
}

void AccessPoint::on() {
  if (on_) return;
  on_ = true;
  beacon_event_ = medium_.clock().schedule_in(uint64_t{beacon_period_tu_} * TU_NS, [this] { beacon(); });
}

std::vector<std::vector<uint8_t>> AccessPoint::queued_relays() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [id, r] : relays_) out.push_back(r.mpdu);
  return out;
}

uint16_t AccessPoint::association_id(const Mac& station) const {
  auto it = members_.find(station);
  return it == members_.end() ? 0 : it->second.aid;
}

bool AccessPoint::dozing(const Mac& station) const {
  auto it = members_.find(station);
  return it != members_.end() && it->second.dozing;
}

size_t AccessPoint::held_for(const Mac& station) const {
  auto it = members_.find(station);
  return it == members_.end() ? 0 : it->second.held.size();
}

}  // namespace emu
