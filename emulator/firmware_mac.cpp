// The firmware's MAC as a station of the air: who it is, starting the MAC, finding or beginning
// its network, beacons, and the frames it takes from the air.
#include <algorithm>
#include <cstring>

#include "firmware_mac.h"

#include "card.h"
#include "medium.h"

namespace emu {

namespace {

// MAC states as u16BSSstate shows them.
constexpr uint8_t kBssScanning = 1;
constexpr uint8_t kBssJoined = 2;

}  // namespace

FirmwareMac::FirmwareMac(Card& card, Mib& mib, Medium* medium, MacHost& host, uint64_t scan_ns)
    : card_(card), mib_(mib), medium_(medium), host_(host), scan_ns_(scan_ns) {
  if (medium_) medium_->attach(this);
}

FirmwareMac::~FirmwareMac() {
  if (medium_) medium_->detach(this);
  card_.cancel_event(scan_event_);
}

void FirmwareMac::contended(uint64_t from_ns, uint64_t) { host_.contended(from_ns); }

Mac FirmwareMac::mac() const {
  Mac m;
  std::memcpy(m.data(), mib_.at(mib::sIEEEaddrMAC).value, 6);
  return m;
}

std::string FirmwareMac::network() const {
  const uint8_t* v = mib_.at(mib::sHI_DesiredESSID).value;
  return std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), 32));
}

uint16_t FirmwareMac::hop_set() const {
  const uint8_t* v = mib_.at(mib::u16CurrentSet).value;
  return static_cast<uint16_t>(v[0] | v[1] << 8);
}

std::optional<Hopping> FirmwareMac::own_hopping() const {
  if (!started_ || !joined_) return std::nullopt;
  return hopping_;
}

void FirmwareMac::refresh_hop_attributes() {
  Hopping h = medium_ ? medium_->channel().hopping(this) : Hopping{hop_set(), hop_pattern_for(network(), hop_set()), 0, 0};
  uint64_t now = card_.now_ns();
  auto put16 = [this](uint16_t id, uint16_t v) { mib_.put16(id, v); };
  put16(mib::u16CurrentChannelNumber, hop_channel(h, now));
  put16(mib::u16CurrentIndex, hop_index(h, now));
}

void FirmwareMac::start() {
  started_ = true;
  mib_.at(mib::boMacEnabled).value[0] = 1;
  mib_.at(mib::u16BSSstate).value[0] = kBssScanning;
  host_.debug_line("MAC started");
  host_.mac_state_changed();
  card_.cancel_event(scan_event_);
  scan_event_ = card_.schedule_event(scan_ns_, [this] { scan(); });
}

void FirmwareMac::scan() {
  bool infrastructure = mib_.at(mib::boInfrastructure).value[0] != 0;
  std::string name = network();
  if (infrastructure) {
    Station* ap = medium_ ? medium_->channel().access_point(name, hop_set()) : nullptr;
    if (ap == nullptr) {
      scan_event_ = card_.schedule_event(100'000'000, [this] { scan(); });
      return;
    }
    bssid_ = ap->mac();
    std::memcpy(mib_.at(mib::sIEEEaddrCurrentAP).value, bssid_.data(), 6);
    hopping_ = medium_->channel().hopping(ap);  // as its beacons announce it
  } else {
    // An ad-hoc network's BSSID is made from its name: every member finds the same.
    const uint32_t h = name_hash(name);
    bssid_ = {0x02, 0xB5, static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
              static_cast<uint8_t>(h)};
    // A member's beacons give the network's hopping; with none, this card begins the network and
    // its sequence, a channel every u16DwellTime.
    auto theirs = medium_ ? medium_->channel().network_hopping(name, hop_set(), this) : std::nullopt;
    hopping_ = theirs ? *theirs
                      : Hopping{hop_set(), hop_pattern_for(name, hop_set()), uint64_t{mib_.u32(mib::u16DwellTime)} * TU_NS,
                                card_.now_ns()};
  }
  joined_ = true;
  mib_.at(mib::u16CurrentPattern).value[0] = static_cast<uint8_t>(hopping_.pattern);  // the network's
  mib_.at(mib::u16CurrentPattern).value[1] = static_cast<uint8_t>(hopping_.pattern >> 8);
  std::memcpy(mib_.at(mib::sIEEEaddrBSSID).value, bssid_.data(), 6);
  std::memset(mib_.at(mib::sHI_ESSID).value, 0, 32);
  std::memcpy(mib_.at(mib::sHI_ESSID).value, name.data(), name.size());
  mib_.at(mib::u16BSSstate).value[0] = kBssJoined;
  host_.debug_line(std::string(infrastructure ? "associated with " : "joined ad-hoc network ") + name);
  host_.mac_state_changed();
  if (!infrastructure) schedule_beacon();
}

// Target beacon times are multiples of u16BeaconPeriod on the network's shared clock (the members
// of an IBSS keep their timers in step through the beacons' timestamps).
void FirmwareMac::schedule_beacon() {
  uint64_t period_ns = uint64_t{std::max<uint32_t>(1, mib_.u32(mib::u16BeaconPeriod))} * TU_NS;  // in TU
  uint64_t now = card_.now_ns();
  uint64_t tbtt = (now / period_ns + 1) * period_ns;
  card_.schedule_event(tbtt - now, [this] { beacon_due(); });
}

void FirmwareMac::beacon_due() {
  if (!started_ || !joined_ || medium_ == nullptr || mib_.at(mib::boInfrastructure).value[0] != 0) return;
  // The beacon contends with a backoff from twice CWmin; a member's beacon heard first takes it
  // back (receive()).
  TxParams params;
  params.cw_min = params.cw_max = 2 * mib_.u32(mib::u16CWmin);
  params.backoff_first = true;
  std::vector<uint8_t> f = beacon_frame(mac(), bssid_, sequence_++, card_.now_ns(),
                                        static_cast<uint16_t>(mib_.u32(mib::u16BeaconPeriod)), true, network(), hopping_);
  medium_->transmit(this, std::move(f), params, nullptr);
  schedule_beacon();
}

void FirmwareMac::receive(const std::vector<uint8_t>& f, bool fcs_ok) {
  if (!started_) return;
  if (!fcs_ok) {
    mib_.count(mib::u32FCSerrorRxCount);
    return;
  }
  if (f.size() < WLAN_HEADER) return;
  const Header h(f);
  if (h.type() == WLAN_FC_BEACON && std::memcmp(h.address3(), bssid_.data(), 6) == 0) {
    // This period's beacon is out: ours, if still queued, is taken back.
    if (medium_ != nullptr)
      medium_->withdraw(this, [](const std::vector<uint8_t>& m) { return Header(m).type() == WLAN_FC_BEACON; });
    return;
  }
  if (h.type() != WLAN_FC_DATA) return;
  Mac self = mac();
  const uint8_t* a1 = h.receiver();
  bool group = is_group(a1);
  if (!group && std::memcmp(a1, self.data(), 6) != 0) return;
  const uint8_t ds = h.ds();
  bool infrastructure = mib_.at(mib::boInfrastructure).value[0] != 0;
  if (infrastructure) {
    if (ds != WLAN_FROM_DS || !joined_ || std::memcmp(h.transmitter(), bssid_.data(), 6) != 0) return;
    if (std::memcmp(h.address3(), self.data(), 6) == 0) return;  // our own group frame, echoed
  } else if (ds != 0 || (joined_ && std::memcmp(h.address3(), bssid_.data(), 6) != 0)) {
    return;  // not of this IBSS (another network on the same channel for this dwell)
  }
  uint64_t lifetime_ns = uint64_t{mib_.u32(mib::u32MSDUrxLifetime)} * TU_NS;  // in TU
  std::vector<uint8_t> whole;
  switch (reassembly_.take(f, card_.now_ns(), lifetime_ns, &whole)) {
    case Reassembly::Outcome::Duplicate:
      mib_.count(mib::u32FrameDuplicateCount);
      return;
    case Reassembly::Outcome::Dropped:
      return;
    case Reassembly::Outcome::Partial:
      mib_.count(mib::u32RxFragmentCount);
      return;
    case Reassembly::Outcome::Whole:
      break;
  }
  mib_.count(mib::u32RxFragmentCount);
  if (group) mib_.count(mib::u32MulticastRxCount);
  std::vector<uint8_t> eth = wlan_to_ethernet(whole);
  if (!eth.empty()) host_.frame_received(eth);
}

void FirmwareMac::send(const std::vector<uint8_t>& eth, std::function<void(bool delivered)> done) {
  Mac da, sa;
  std::memcpy(da.data(), eth.data(), 6);
  std::memcpy(sa.data(), eth.data() + 6, 6);
  bool infrastructure = mib_.at(mib::boInfrastructure).value[0] != 0;
  std::vector<uint8_t> mpdu = infrastructure ? ethernet_to_wlan(eth, WLAN_TO_DS, bssid_, sa, da, sequence_++)
                                             : ethernet_to_wlan(eth, 0, da, sa, bssid_, sequence_++);
  bool group = is_group(da.data());
  // The frame contends and retries as the MIB says.
  TxParams params;
  params.cw_min = mib_.u32(mib::u16CWmin);
  params.cw_max = std::max(mib_.u32(mib::u16CWmax), params.cw_min);
  params.short_retry_limit = mib_.u32(mib::u16ShortRetryLimit);
  params.long_retry_limit = mib_.u32(mib::u16LongRetryLimit);
  params.rts_threshold = mib_.u32(mib::u16RTSthreshold);
  params.lifetime_ns = uint64_t{mib_.u32(mib::u32MSDUtxLifetime)} * TU_NS;  // in TU
  params.fragment_threshold = mib_.u32(mib::u16FragmentThreshold);
  params.rates = mib_.rate_set(mib::sHIsetOfu8OperationalRateSet);
  params.basic_rates = mib_.rate_set(mib::sHIsetOfu8BSSbasicRateSet);
  medium_->transmit(this, std::move(mpdu), params, [this, group, done = std::move(done)](const TxReport& r) {
    const bool delivered = r.delivered;
    if (delivered) mib_.count(mib::u32TxFragmentCount, r.fragments);
    if (group) mib_.count(mib::u32MulticastTxCount);
    if (r.retries > 0) mib_.count(mib::u32RetryCount);
    if (r.retries > 1) mib_.count(mib::u32MultipleRetryCount);
    mib_.count(mib::u32ACKfailure, r.retries + (delivered ? 0 : 1));
    if (!delivered) mib_.count(mib::u32FailedTxCount);
    mib_.count(mib::u32RTSsuccess, r.rts_answered);
    mib_.count(mib::u32RTSfailure, r.rts_unanswered);
    done(delivered);
  });
}

}  // namespace emu
