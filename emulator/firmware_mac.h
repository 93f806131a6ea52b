// The firmware's MAC as a station of the air: who it is (its MIB's address, network and hop set),
// starting the MAC, finding or beginning its network, beacons, sending the host's frames as the
// MIB says and counting how they went, and the frames it takes from the air (duplicates and
// fragments put together before the host interface indicates them). In a network with an access
// point it associates, and in power save (u16PowerSavingControlMode 1) it dozes between beacons.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dcf.h"
#include "frames.h"
#include "machine/clock.h"
#include "mib.h"
#include "mib_ids.h"
#include "station.h"

namespace emu {

class Card;
class Medium;

// What the MAC asks of the host interface it serves.
class MacHost {
 public:
  virtual ~MacHost() = default;
  // A whole frame taken from the air, as Ethernet, for the driver.
  virtual void frame_received(const std::vector<uint8_t>& eth) = 0;
  // A line on the card's debug output.
  virtual void debug_line(const std::string& line) = 0;
  // The MAC state changed (started, joined): the host interface latches it for the driver.
  virtual void mac_state_changed() = 0;
  // A frame waited for the air from from_ns until now (the timeline's contention).
  virtual void contended(uint64_t from_ns) = 0;
};

class FirmwareMac : public Station {
 public:
  FirmwareMac(Card& card, Mib& mib, Medium* medium, MacHost& host, uint64_t scan_ns);
  ~FirmwareMac() override;
  FirmwareMac(const FirmwareMac&) = delete;
  FirmwareMac& operator=(const FirmwareMac&) = delete;

  // Station.
  Mac mac() const override;
  // A dozing radio hears nothing (and acknowledges nothing).
  bool on_air() const override { return started_ && !dozing_; }
  std::string network() const override;
  uint16_t hop_set() const override;
  // Once joined, the card hops as its network does (see scan()).
  std::optional<Hopping> own_hopping() const override;
  uint8_t rates() const override { return mib_.rate_set(mib::sHIsetOfu8OperationalRateSet); }
  void receive(const std::vector<uint8_t>& mpdu, bool fcs_ok) override;
  void contended(uint64_t from_ns, uint64_t to_ns) override;

  // Starts the MAC: it scans for its network (or begins it) after the scan time.
  void start();
  bool started() const { return started_; }
  bool joined() const { return joined_; }
  // It found its access point and asks to be associated, unanswered so far.
  bool associating() const { return !joined_ && associate_event_ != 0; }
  // Whether a frame can go out now (started and joined, on an air).
  bool can_send() const { return started_ && joined_ && medium_ != nullptr; }
  // Sends an Ethernet frame as the MIB says (contention window, retry limits, lifetime, RTS and
  // fragmentation thresholds, rate sets), counts how it went into the MIB and tells done whether
  // it was delivered.
  void send(const std::vector<uint8_t>& eth, std::function<void(bool delivered)> done);
  // u16CurrentChannelNumber and u16CurrentIndex as the hopping has them now.
  void refresh_hop_attributes();
  // MSDUs whose fragments it acknowledged but could not put together.
  uint64_t abandoned() const { return reassembly_.abandoned(); }
  // Unicast frames it acknowledged but dropped, not being associated with their access point (it
  // was between networks, or had left that one).
  uint64_t discarded() const { return discarded_; }
  // Power save as it stands: the association id, whether the access point holds its frames and
  // whether its radio is off now; counts of the times it went to sleep and of its PS-Polls.
  uint16_t association_id() const { return aid_; }
  bool in_power_save() const { return ps_at_ap_; }
  bool dozing() const { return dozing_; }
  uint64_t dozes() const { return dozes_; }
  uint64_t polls() const { return polls_; }
  // Times it lost its access point (no beacon for its limit) and scanned again, and times it left
  // a weak one for a better (reassociating).
  uint64_t access_points_lost() const { return aps_lost_; }
  uint64_t roams() const { return roams_; }
  // Scans begun, and whether one is under way.
  uint64_t scans() const { return scans_; }
  bool scanning() const { return scanning_; }
  Mac bssid() const { return bssid_; }

 private:
  void scan();
  // Joined (an IBSS begun or found, or an association granted): the MIB says so.
  void joined(bool infrastructure, const std::string& name);
  void associate();
  void association_answered(const std::vector<uint8_t>& response);
  TxParams tx_params() const;
  // A frame of the MAC's own (association, null, PS-Poll) to the access point.
  void send_own(std::vector<uint8_t> mpdu, std::function<void(bool delivered)> done);
  // Power save: the linger after the last traffic, the beacons it wakes for, and dozing when
  // nothing keeps it awake.
  bool power_save() const;
  uint64_t beacon_period_ns() const;
  void activity();
  void linger_check();
  void schedule_wake();
  void wake_for_beacon();
  void beacon_heard(const BeaconInfo& b);
  void poll();
  // A null frame without the power management bit: the access point sends what it holds.
  void leave_power_save();
  bool may_doze() const;
  void maybe_doze();
  void arm_guard(uint64_t ns);
  void wake();
  // Roaming: the beacons of its access point looked for once a beacon period; when none came for
  // its limit, it leaves the network and scans again (another access point of its network name,
  // or the same one back).
  void watch_beacons();
  void access_point_lost();
  // Roaming by signal: the threshold (u32RSSIthr's first byte, in the air's RSSI units), the
  // access point of its network heard best, and the move to it.
  int roaming_threshold() const;
  Station* best_of(const std::function<bool(const Station*)>& eligible) const;
  Station* best_access_point(const Station* except) const;
  void begin_association(Station* ap, bool reassociation);
  void roam(Station* to, int signal);
  void leave_network();
  void begin_scan();
  void scan_heard(const std::vector<uint8_t>& beacon_or_probe_response);
  void end_scan();
  // IBSS beacons: at each target beacon time every member queues one; the first sent is heard by
  // the others, which take theirs back.
  void schedule_beacon();
  void beacon_due();

  Card& card_;
  Mib& mib_;
  Medium* medium_;
  MacHost& host_;
  uint64_t scan_ns_;
  bool started_ = false;
  bool joined_ = false;
  Mac bssid_{};
  Hopping hopping_;  // the network's, taken when joining
  uint16_t sequence_ = 0;
  // The duplicate filter and the fragments of MSDUs under way. An entry older than the receive
  // lifetime (u32MSDUrxLifetime) no longer counts, so a station that restarts its numbering is
  // not taken for a retransmission.
  Reassembly reassembly_;
  host::Clock::EventId scan_event_ = 0;
  // Association.
  uint16_t aid_ = 0;
  uint64_t associate_since_ns_ = 0;
  host::Clock::EventId associate_event_ = 0;
  // Power save.
  bool dozing_ = false;
  bool ps_at_ap_ = false;        // the access point was told it dozes
  bool awaiting_beacon_ = false;  // woken for a beacon
  bool polling_ = false;          // a PS-Poll out, its frame awaited
  bool group_wait_ = false;       // a DTIM announced group frames
  uint32_t outstanding_ = 0;      // its frames with the medium
  uint64_t last_activity_ns_ = 0;
  uint64_t tbtt_ns_ = 0;          // the last beacon's target time
  uint64_t period_ns_ = 0;        // the access point's beacon period
  uint8_t dtim_count_ = 0, dtim_period_ = 1;
  uint64_t dozes_ = 0, polls_ = 0, aps_lost_ = 0, roams_ = 0, discarded_ = 0;
  uint32_t weak_beacons_ = 0;
  bool scanning_ = false;
  std::vector<Mac> candidates_;  // access points of its network heard in this scan
  uint64_t scans_ = 0;
  bool reassociating_ = false;
  Mac previous_ap_{};
  uint64_t last_beacon_ns_ = 0;
  host::Clock::EventId watch_event_ = 0;
  host::Clock::EventId linger_event_ = 0, wake_event_ = 0, guard_event_ = 0, doze_event_ = 0;
};

}  // namespace emu
