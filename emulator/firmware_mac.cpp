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

// Association: how long the station waits for the access point's response before it asks again.
constexpr uint64_t kAssociationResponseWaitNs = 100 * TU_NS;
// Power save: how long a station woken for a beacon, a polled frame or the group frames after a
// DTIM stays awake when they do not come (a beacon can wait behind a long frame of 1 Mbit/s), and
// how long after its last frame it waits before its radio goes off (its ACK of a frame just
// received, SIFS and 14 bytes at 1 Mbit/s, is still to be sent).
constexpr uint64_t kBeaconWaitNs = 20 * TU_NS;
constexpr uint64_t kPollAnswerWaitNs = 20 * TU_NS;
constexpr uint64_t kDozeDelayNs = 1'000'000;
// Beacons of its access point a station may miss (counted in the beacons it listens for) before
// it takes the access point for gone and scans again.
constexpr uint64_t kBeaconsLostBeforeRoaming = 8;
// Beacons in a row under u32RSSIthr before a station looks for a better access point.
constexpr uint32_t kWeakBeaconsBeforeRoaming = 3;

}  // namespace

FirmwareMac::FirmwareMac(Card& card, Mib& mib, Medium* medium, MacHost& host, uint64_t scan_ns)
    : card_(card), mib_(mib), medium_(medium), host_(host), scan_ns_(scan_ns) {
  if (medium_) medium_->attach(this);
}

FirmwareMac::~FirmwareMac() {
  if (medium_) medium_->detach(this);
  for (host::Clock::EventId e :
       {scan_event_, associate_event_, linger_event_, wake_event_, guard_event_, doze_event_, watch_event_})
    card_.cancel_event(e);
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
    begin_scan();
    return;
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
  joined(infrastructure, name);
}

// A scan for an access point of its network, as u16ScanType says. Active (0): after u32ProbeDelay
// (us) a probe request, then the answers (and beacons) heard: none by u32ScanMinChannelTime (TU)
// ends the scan, else it collects until u32ScanMaxChannelTime. Passive (1): it listens for
// beacons, and once the first is heard collects the others for u32ScanMaxChannelTime; none in
// u32JoinFailureTimeout beacon periods ends the scan. An empty scan is tried again 100 ms later;
// otherwise it associates with the access point it heard best.
void FirmwareMac::begin_scan() {
  scanning_ = true;
  candidates_.clear();
  scans_++;
  card_.cancel_event(scan_event_);
  const uint64_t min_ns = uint64_t{mib_.u32(mib::u32ScanMinChannelTime)} * TU_NS;
  const uint64_t max_ns = uint64_t{mib_.u32(mib::u32ScanMaxChannelTime)} * TU_NS;
  if (mib_.u32(mib::u16ScanType) == 0) {
    const uint64_t probe_delay_ns = uint64_t{mib_.u32(mib::u32ProbeDelay)} * 1000;
    scan_event_ = card_.schedule_event(probe_delay_ns, [this, min_ns, max_ns] {
      send_own(probe_request(mac(), sequence_++, network()), nullptr);
      scan_event_ = card_.schedule_event(min_ns, [this, min_ns, max_ns] {
        if (candidates_.empty()) {
          end_scan();
          return;
        }
        scan_event_ = card_.schedule_event(max_ns > min_ns ? max_ns - min_ns : 0, [this] { end_scan(); });
      });
    });
    return;
  }
  const uint64_t give_up_ns = uint64_t{std::max<uint32_t>(1, mib_.u32(mib::u32JoinFailureTimeout))} * beacon_period_ns();
  scan_event_ = card_.schedule_event(give_up_ns, [this] { end_scan(); });
}

void FirmwareMac::scan_heard(const std::vector<uint8_t>& f) {
  const Header h(f);
  Mac from;
  std::memcpy(from.data(), h.transmitter(), 6);
  if (frame_ssid(f) != network() || std::find(candidates_.begin(), candidates_.end(), from) != candidates_.end()) return;
  candidates_.push_back(from);
  if (candidates_.size() == 1 && mib_.u32(mib::u16ScanType) != 0) {
    // The first beacon of a passive scan: the others of the network for the longest channel time.
    card_.cancel_event(scan_event_);
    scan_event_ = card_.schedule_event(uint64_t{mib_.u32(mib::u32ScanMaxChannelTime)} * TU_NS, [this] { end_scan(); });
  }
}

void FirmwareMac::end_scan() {
  scan_event_ = 0;
  scanning_ = false;
  Station* best = best_of([this](const Station* ap) {
    return std::find(candidates_.begin(), candidates_.end(), ap->mac()) != candidates_.end();
  });
  if (best == nullptr) {
    scan_event_ = card_.schedule_event(100'000'000, [this] { scan(); });
    return;
  }
  begin_association(best, false);
}

// Of the access points of its network on the air that `eligible` takes, the one with the
// strongest signal here (the first of equals); null when there is none.
Station* FirmwareMac::best_of(const std::function<bool(const Station*)>& eligible) const {
  if (medium_ == nullptr) return nullptr;
  Station* best = nullptr;
  int best_signal = -1;
  for (Station* ap : medium_->channel().access_points(network(), hop_set())) {
    const int signal = medium_->channel().signal(ap->mac(), mac());
    if (eligible(ap) && signal > best_signal) {
      best = ap;
      best_signal = signal;
    }
  }
  return best;
}

// The access point of its network it hears best (by the signal of its beacons), other than
// `except`; null when none is on the air.
Station* FirmwareMac::best_access_point(const Station* except) const {
  return best_of([this, except](const Station* ap) { return ap != except && medium_->channel().hears(ap, this); });
}

// Association with `ap` begins (a reassociation names the access point it leaves).
void FirmwareMac::begin_association(Station* ap, bool reassociation) {
  if (reassociation) previous_ap_ = bssid_;
  reassociating_ = reassociation;
  bssid_ = ap->mac();
  std::memcpy(mib_.at(mib::sIEEEaddrCurrentAP).value, bssid_.data(), 6);
  hopping_ = medium_->channel().hopping(ap);  // as its beacons announce it
  associate_since_ns_ = card_.now_ns();
  associate();
}

int FirmwareMac::roaming_threshold() const { return mib_.at(mib::u32RSSIthr).value[0]; }

void FirmwareMac::joined(bool infrastructure, const std::string& name) {
  joined_ = true;
  mib_.at(mib::u16CurrentPattern).value[0] = static_cast<uint8_t>(hopping_.pattern);  // the network's
  mib_.at(mib::u16CurrentPattern).value[1] = static_cast<uint8_t>(hopping_.pattern >> 8);
  std::memcpy(mib_.at(mib::sIEEEaddrBSSID).value, bssid_.data(), 6);
  std::memset(mib_.at(mib::sHI_ESSID).value, 0, 32);
  std::memcpy(mib_.at(mib::sHI_ESSID).value, name.data(), name.size());
  mib_.at(mib::u16BSSstate).value[0] = kBssJoined;
  const char* how = !infrastructure ? "joined ad-hoc network " : reassociating_ ? "reassociated with " : "associated with ";
  host_.debug_line(how + name);
  host_.mac_state_changed();
  if (!infrastructure) schedule_beacon();
  if (infrastructure) {
    last_beacon_ns_ = card_.now_ns();
    card_.cancel_event(watch_event_);
    watch_event_ = card_.schedule_event(beacon_period_ns(), [this] { watch_beacons(); });
  }
  // In power save it stays awake for its linger periods first, as after any traffic.
  activity();
}

// The request goes until the access point answers: again after each wait for its response, and
// back to scanning once u32AssociateFailureTimeout (in TU) has passed without one.
void FirmwareMac::associate() {
  const uint64_t give_up_ns =
      uint64_t{mib_.u32(reassociating_ ? mib::u32ReassociateFailureTimeout : mib::u32AssociateFailureTimeout)} * TU_NS;
  if (card_.now_ns() - associate_since_ns_ >= give_up_ns) {
    host_.debug_line(reassociating_ ? "reassociation timed out" : "association timed out");
    scan_event_ = card_.schedule_event(scan_ns_, [this] { scan(); });
    return;
  }
  const uint16_t listen = static_cast<uint16_t>(std::max<uint32_t>(1, mib_.u32(mib::u16ListenInterval)));
  send_own(association_request(mac(), bssid_, sequence_++, listen, network(), reassociating_ ? &previous_ap_ : nullptr),
           nullptr);
  card_.cancel_event(associate_event_);
  associate_event_ = card_.schedule_event(kAssociationResponseWaitNs, [this] {
    associate_event_ = 0;
    associate();
  });
}

void FirmwareMac::association_answered(const std::vector<uint8_t>& response) {
  if (joined_ || associate_event_ == 0) return;
  card_.cancel_event(associate_event_);
  associate_event_ = 0;
  aid_ = emu::association_id(response);
  if (aid_ == 0) {
    host_.debug_line("association refused");
    scan_event_ = card_.schedule_event(scan_ns_, [this] { scan(); });
    return;
  }
  joined(true, network());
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
  bool infrastructure = mib_.at(mib::boInfrastructure).value[0] != 0;
  if (scanning_ && (h.type() == WLAN_FC_BEACON ||
                    (h.type() == WLAN_FC_PROBE_RESPONSE && std::memcmp(h.receiver(), mac().data(), 6) == 0))) {
    scan_heard(f);
    return;
  }
  if (h.type() == WLAN_FC_BEACON && std::memcmp(h.address3(), bssid_.data(), 6) == 0) {
    if (infrastructure) {
      if (auto b = read_beacon(f)) beacon_heard(*b);
      return;
    }
    // This period's beacon is out: ours, if still queued, is taken back.
    if (medium_ != nullptr)
      medium_->withdraw(this, [](const std::vector<uint8_t>& m) { return Header(m).type() == WLAN_FC_BEACON; });
    return;
  }
  Mac self = mac();
  if (h.type() == WLAN_FC_ASSOC_RESPONSE || h.type() == WLAN_FC_REASSOC_RESPONSE) {
    if (infrastructure && std::memcmp(h.receiver(), self.data(), 6) == 0 &&
        std::memcmp(h.transmitter(), bssid_.data(), 6) == 0)
      association_answered(f);
    return;
  }
  if (h.type() != WLAN_FC_DATA) return;
  const uint8_t* a1 = h.receiver();
  bool group = is_group(a1);
  if (!group && std::memcmp(a1, self.data(), 6) != 0) return;
  const uint8_t ds = h.ds();
  if (infrastructure) {
    // From its access point; while and after it reassociates, also a frame its previous one had
    // already on the air for it.
    const bool ours = std::memcmp(h.transmitter(), bssid_.data(), 6) == 0 ||
                      (reassociating_ && std::memcmp(h.transmitter(), previous_ap_.data(), 6) == 0);
    if (ds != WLAN_FROM_DS || !(joined_ || reassociating_) || !ours) {
      // Acknowledged (the air's ACK does not ask), but not of its network now: dropped here.
      if (!group) discarded_++;
      return;
    }
    if (power_save()) {
      // A polled frame, or the group frames after a DTIM: More Data says whether more follow. A
      // polled frame with more behind it is traffic: the station leaves power save to take the
      // rest at once, and lingers.
      const bool more = h.has(WLAN_MORE_DATA);
      if (group) {
        if (group_wait_ && !more) group_wait_ = false;
      } else if (ps_at_ap_) {
        polling_ = false;
        if (more) leave_power_save();
      } else {
        activity();
      }
      maybe_doze();
    }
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

TxParams FirmwareMac::tx_params() const {
  // A frame contends and retries as the MIB says.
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
  return params;
}

void FirmwareMac::send(const std::vector<uint8_t>& eth, std::function<void(bool delivered)> done) {
  Mac da, sa;
  std::memcpy(da.data(), eth.data(), 6);
  std::memcpy(sa.data(), eth.data() + 6, 6);
  bool infrastructure = mib_.at(mib::boInfrastructure).value[0] != 0;
  std::vector<uint8_t> mpdu = infrastructure ? ethernet_to_wlan(eth, WLAN_TO_DS, bssid_, sa, da, sequence_++)
                                             : ethernet_to_wlan(eth, 0, da, sa, bssid_, sequence_++);
  bool group = is_group(da.data());
  // Traffic to send wakes the radio; the frame goes without the power management bit, which tells
  // the access point to send what it holds at once.
  wake();
  ps_at_ap_ = false;
  activity();
  outstanding_++;
  medium_->transmit(this, std::move(mpdu), tx_params(), [this, group, done = std::move(done)](const TxReport& r) {
    const bool delivered = r.delivered;
    if (delivered) mib_.count(mib::u32TxFragmentCount, r.fragments);
    if (group) mib_.count(mib::u32MulticastTxCount);
    if (r.retries > 0) mib_.count(mib::u32RetryCount);
    if (r.retries > 1) mib_.count(mib::u32MultipleRetryCount);
    mib_.count(mib::u32ACKfailure, r.retries + (delivered ? 0 : 1));
    if (!delivered) mib_.count(mib::u32FailedTxCount);
    mib_.count(mib::u32RTSsuccess, r.rts_answered);
    mib_.count(mib::u32RTSfailure, r.rts_unanswered);
    outstanding_--;
    activity();
    done(delivered);
  });
}

void FirmwareMac::send_own(std::vector<uint8_t> mpdu, std::function<void(bool delivered)> done) {
  if (medium_ == nullptr) return;
  outstanding_++;
  // They contend with a backoff even on an idle medium: stations that found their access point
  // together, or woke for the same beacon, would otherwise all send at once. And they go before
  // the data queued (a reassociation must not wait behind frames for the access point it leaves).
  TxParams params = tx_params();
  params.backoff_first = true;
  params.ahead = true;
  medium_->transmit(this, std::move(mpdu), params, [this, done = std::move(done)](const TxReport& r) {
    outstanding_--;
    if (done) done(r.delivered);
    maybe_doze();
  });
}

// ---------------------------------------------------------------- power save

bool FirmwareMac::power_save() const {
  return aid_ != 0 && joined_ && mib_.at(mib::boInfrastructure).value[0] != 0 &&
         mib_.u32(mib::u16PowerSavingControlMode) == 1;
}

uint64_t FirmwareMac::beacon_period_ns() const {
  if (period_ns_ != 0) return period_ns_;  // the access point's, from its beacons
  return uint64_t{std::max<uint32_t>(1, mib_.u32(mib::u16BeaconPeriod))} * TU_NS;
}

// Traffic keeps the radio awake for u16LingerPeriods beacon periods after it; one event stands
// for the linger and, when it comes, looks at the last traffic's time.
void FirmwareMac::activity() {
  last_activity_ns_ = card_.now_ns();
  if (!power_save() || linger_event_ != 0) return;
  const uint64_t linger_ns = uint64_t{mib_.u32(mib::u16LingerPeriods)} * beacon_period_ns();
  linger_event_ = card_.schedule_event(linger_ns, [this] { linger_check(); });
}

void FirmwareMac::linger_check() {
  linger_event_ = 0;
  if (!power_save() || ps_at_ap_ || outstanding_ > 0) return;  // a frame's end calls activity()
  const uint64_t now = card_.now_ns();
  const uint64_t due = last_activity_ns_ + uint64_t{mib_.u32(mib::u16LingerPeriods)} * beacon_period_ns();
  if (now < due) {
    linger_event_ = card_.schedule_event(due - now, [this] { linger_check(); });
    return;
  }
  // The null frame with the power management bit tells the access point to hold what comes; only
  // its ACK, with no traffic since, lets the radio go off.
  const uint64_t since = last_activity_ns_;
  send_own(null_frame(mac(), bssid_, sequence_++, true), [this, since](bool delivered) {
    if (delivered && last_activity_ns_ == since && !ps_at_ap_) {
      ps_at_ap_ = true;
    } else if (!delivered) {
      activity();
    }
  });
}

bool FirmwareMac::may_doze() const {
  return ps_at_ap_ && !dozing_ && !awaiting_beacon_ && !polling_ && !group_wait_ && outstanding_ == 0;
}

void FirmwareMac::maybe_doze() {
  if (!may_doze() || doze_event_ != 0) return;
  // A short delay first: the ACK of the frame just taken is still to go.
  doze_event_ = card_.schedule_event(kDozeDelayNs, [this] {
    doze_event_ = 0;
    if (!may_doze()) return;
    card_.cancel_event(guard_event_);
    guard_event_ = 0;
    dozing_ = true;
    dozes_++;
    schedule_wake();
  });
}

// Woken for a beacon, a polled frame or the group frames after a DTIM, it waits this long for
// them; then it gives up what it waited for and goes back to sleep.
void FirmwareMac::arm_guard(uint64_t ns) {
  card_.cancel_event(guard_event_);
  guard_event_ = card_.schedule_event(ns, [this] {
    guard_event_ = 0;
    awaiting_beacon_ = polling_ = group_wait_ = false;
    maybe_doze();
  });
}

// It wakes for every u16ListenInterval-th beacon and, with boReceiveDTIMS, for every DTIM beacon.
void FirmwareMac::schedule_wake() {
  const uint64_t period = beacon_period_ns();
  const uint32_t listen = std::max<uint32_t>(1, mib_.u32(mib::u16ListenInterval));
  const bool dtims = mib_.at(mib::boReceiveDTIMS).value[0] != 0;
  const uint32_t p = std::max<uint8_t>(1, dtim_period_);
  const uint64_t now = card_.now_ns();
  const uint64_t last = tbtt_ns_ != 0 ? tbtt_ns_ : now;
  uint64_t k = 1;
  while (last + k * period <= now || !(k % listen == 0 || (dtims && k % p == dtim_count_ % p))) k++;
  card_.cancel_event(wake_event_);
  wake_event_ = card_.schedule_event(last + k * period - now, [this] { wake_for_beacon(); });
}

void FirmwareMac::wake_for_beacon() {
  wake_event_ = 0;
  if (!ps_at_ap_ || !dozing_) return;
  dozing_ = false;
  awaiting_beacon_ = true;
  arm_guard(kBeaconWaitNs);  // a beacon missed: asleep until the next it listens for
}

void FirmwareMac::beacon_heard(const BeaconInfo& b) {
  last_beacon_ns_ = card_.now_ns();
  if (joined_ && medium_ != nullptr) {
    // Beacons heard under u32RSSIthr, several in a row, send it to a better access point of its
    // network if one is heard above the threshold.
    const int signal = medium_->channel().signal(bssid_, mac());
    weak_beacons_ = signal < roaming_threshold() ? weak_beacons_ + 1 : 0;
    if (weak_beacons_ >= kWeakBeaconsBeforeRoaming) {
      weak_beacons_ = 0;
      Station* current = nullptr;
      for (Station* ap : medium_->channel().access_points(network(), hop_set()))
        if (ap->mac() == bssid_) current = ap;
      Station* better = best_access_point(current);
      if (better != nullptr && medium_->channel().signal(better->mac(), mac()) >= roaming_threshold()) {
        roam(better, signal);
        return;
      }
    }
  }
  tbtt_ns_ = b.timestamp_us * 1000;
  if (b.period_tu != 0) period_ns_ = uint64_t{b.period_tu} * TU_NS;
  if (b.has_tim) {
    dtim_count_ = b.tim.dtim_count;
    dtim_period_ = b.tim.dtim_period;
  }
  if (!awaiting_beacon_) return;
  awaiting_beacon_ = false;
  if (b.has_tim && b.tim.dtim_count == 0 && b.tim.group && mib_.at(mib::boReceiveDTIMS).value[0] != 0) {
    group_wait_ = true;
    arm_guard(kPollAnswerWaitNs);
  }
  if (b.has_tim && b.tim.has(aid_) && !polling_) poll();
  maybe_doze();
}

void FirmwareMac::leave_power_save() {
  ps_at_ap_ = false;
  activity();
  send_own(null_frame(mac(), bssid_, sequence_++, false), nullptr);
}

void FirmwareMac::poll() {
  polling_ = true;
  polls_++;
  send_own(ps_poll_frame(aid_, bssid_, mac()), [this](bool delivered) {
    if (!delivered) polling_ = false;  // asked again at the next beacon that names it
  });
  arm_guard(kPollAnswerWaitNs);
}

void FirmwareMac::watch_beacons() {
  watch_event_ = 0;
  if (!joined_) return;
  const uint64_t listen = std::max<uint32_t>(1, mib_.u32(mib::u16ListenInterval));
  if (card_.now_ns() - last_beacon_ns_ > kBeaconsLostBeforeRoaming * listen * beacon_period_ns()) {
    access_point_lost();
    return;
  }
  watch_event_ = card_.schedule_event(beacon_period_ns(), [this] { watch_beacons(); });
}

void FirmwareMac::roam(Station* to, int signal) {
  roams_++;
  host_.debug_line("roaming from " + mac_text(bssid_.data()) + " (signal " + std::to_string(signal) + ") to " +
                   mac_text(to->mac().data()));
  leave_network();
  begin_association(to, true);
}

void FirmwareMac::access_point_lost() {
  aps_lost_++;
  host_.debug_line("lost access point " + mac_text(bssid_.data()) + ": no beacon for " +
                   std::to_string((card_.now_ns() - last_beacon_ns_) / 1'000'000) + " ms");
  leave_network();
  card_.cancel_event(scan_event_);
  scan_event_ = card_.schedule_event(scan_ns_, [this] { scan(); });
}

// Out of its network: not joined, no association id, awake, nothing of power save pending.
void FirmwareMac::leave_network() {
  joined_ = false;
  weak_beacons_ = 0;
  aid_ = 0;
  dozing_ = ps_at_ap_ = awaiting_beacon_ = polling_ = group_wait_ = false;
  period_ns_ = tbtt_ns_ = 0;
  scanning_ = false;
  for (host::Clock::EventId* e : {&linger_event_, &wake_event_, &guard_event_, &doze_event_, &associate_event_}) {
    card_.cancel_event(*e);
    *e = 0;
  }
  card_.cancel_event(watch_event_);
  watch_event_ = 0;
  std::memset(mib_.at(mib::sIEEEaddrCurrentAP).value, 0, 6);
  mib_.at(mib::u16BSSstate).value[0] = kBssScanning;
  host_.mac_state_changed();
}

void FirmwareMac::wake() {
  if (!dozing_) return;
  dozing_ = false;
  card_.cancel_event(wake_event_);
  wake_event_ = 0;
}

}  // namespace emu
