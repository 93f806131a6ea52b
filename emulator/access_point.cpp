#include "access_point.h"

#include <algorithm>
#include <cstring>


namespace emu {

namespace {

// The access point's receive lifetime: 512 TU, as the cards' MIB has it.
constexpr uint64_t kApReceiveLifetimeNs = 512 * TU_NS;

}  // namespace

AccessPoint::AccessPoint(Medium& medium, const Mac& bssid, std::string network, uint16_t hop_set,
                         uint16_t beacon_period_tu, uint16_t dwell_tu)
    : medium_(medium), bssid_(bssid), network_(std::move(network)), hop_set_(hop_set),
      beacon_period_tu_(beacon_period_tu),
      hopping_{hop_set, hop_pattern_for(network_, hop_set), uint64_t{dwell_tu} * TU_NS, medium.clock().now_ns()} {
  medium_.attach(this);
  beacon_event_ = medium_.clock().schedule_in(uint64_t{beacon_period_tu_} * TU_NS, [this] { beacon(); });
}

AccessPoint::~AccessPoint() {
  medium_.clock().cancel(beacon_event_);
  medium_.detach(this);
}

void AccessPoint::beacon() {
  std::vector<uint8_t> f = beacon_frame(bssid_, bssid_, sequence_++, medium_.clock().now_ns(), beacon_period_tu_,
                                        false, network_, hopping_);
  medium_.transmit(this, std::move(f), 0, nullptr);
  beacon_event_ = medium_.clock().schedule_in(uint64_t{beacon_period_tu_} * TU_NS, [this] { beacon(); });
}

void AccessPoint::receive(const std::vector<uint8_t>& f, bool fcs_ok) {
  if (!on_ || !fcs_ok || f.size() < WLAN_HEADER) return;
  const Header h(f);
  if (h.type() != WLAN_FC_DATA || h.ds() != WLAN_TO_DS || std::memcmp(h.receiver(), bssid_.data(), 6) != 0) return;
  Mac sa, da;
  std::memcpy(sa.data(), h.transmitter(), 6);
  std::memcpy(da.data(), h.address3(), 6);
  if (da == bssid_) return;
  std::vector<uint8_t> out;
  if (reassembly_.take(f, medium_.clock().now_ns(), kApReceiveLifetimeNs, &out) != Reassembly::Outcome::Whole) return;
  // Relayed from the distribution system: to the destination, from us, on behalf of the source.
  const std::vector<uint8_t> header = wlan_header(out[0], WLAN_FROM_DS, da, bssid_, sa, sequence_++);
  std::copy(header.begin(), header.end(), out.begin());
  if (relays_.size() >= kRelayQueueFrames) {
    dropped_queue_full_++;
    if (drop_observer_) drop_observer_(out, Drop::QueueFull);
    return;
  }
  forwarded_++;
  const uint64_t id = next_relay_++;
  relays_.emplace(id, out);
  medium_.transmit(this, std::move(out), kRelayRetryLimit, [this, id](const TxReport& r) {
    auto it = relays_.find(id);
    if (it == relays_.end()) return;
    if (!r.delivered) {
      relays_given_up_++;
      if (drop_observer_) drop_observer_(it->second, Drop::GivenUp);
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
  for (const auto& [id, mpdu] : relays_) {
    gone_++;
    if (drop_observer_) drop_observer_(mpdu, Drop::Gone);
  }
  relays_.clear();
}

void AccessPoint::on() {
  if (on_) return;
  on_ = true;
  beacon_event_ = medium_.clock().schedule_in(uint64_t{beacon_period_tu_} * TU_NS, [this] { beacon(); });
}

std::vector<std::vector<uint8_t>> AccessPoint::queued_relays() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& [id, mpdu] : relays_) out.push_back(mpdu);
  return out;
}

}  // namespace emu
