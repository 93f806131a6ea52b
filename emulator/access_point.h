// What else has a radio on the air: an emulated access point (beacons and the distribution of
// frames between its stations) and saturating radios.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machine/clock.h"
#include "medium.h"

namespace emu {

// An emulated access point: beacons, and the distribution of frames between its stations. Like a
// real one it holds a bounded number of frames to relay: a frame that finds the queue full is
// dropped (tail drop), and a relay its addressee never acknowledged is given up at the retry limit.
// Each such frame is told to the drop observer, so that a run can say who dropped what.
//
// It associates the stations that ask (an association id each) and relays a unicast frame only to
// a station associated with it or, before any has asked, to whoever has the address (a world of
// raw frames). Access points of one network joined by a distribution system hand each other the
// frames for each other's stations (and group frames), and a station that reassociates elsewhere
// is forgotten, what was held for it handed over; without one, a frame for a station associated
// elsewhere is dropped. It keeps its stations' power management:
// a station that said it dozes has its frames held (a bounded number each), named in the beacons'
// TIM and given one per PS-Poll (More Data while more wait), or all at once when it says it is
// awake again; while any station dozes, group frames wait for the DTIM beacon and follow it.
class AccessPoint;

// The wire between the access points of one network (an ESS): who holds which station.
class DistributionSystem {
 public:
  void add(AccessPoint* ap) { aps_.push_back(ap); }
  void remove(const AccessPoint* ap) { std::erase(aps_, ap); }
  // The other access point on the air the station is associated with, or null.
  AccessPoint* home_of(const Mac& station, const AccessPoint* except) const;
  // The station associated with `to`: every other forgets it, handing over what it held for it.
  void moved(const Mac& station, AccessPoint* to);
  const std::vector<AccessPoint*>& access_points() const { return aps_; }

 private:
  std::vector<AccessPoint*> aps_;
};

class AccessPoint : public Station {
 public:
  // Frames waiting to be relayed, held for dozing stations, or on the air, at most.
  static constexpr size_t kRelayQueueFrames = 64;
  // Frames held for one dozing station, at most (more find its queue full).
  static constexpr size_t kPowerSaveFramesPerStation = 32;
  // The retry limit of a relayed frame (short and long).
  static constexpr uint32_t kRelayRetryLimit = 7;
  enum class Drop { QueueFull, GivenUp, Gone, NotAssociated };
  // A relayed MPDU the access point dropped, and why.
  using DropObserver = std::function<void(const std::vector<uint8_t>& mpdu, Drop why)>;

  // It starts its network's hopping sequence when it is made, a channel every `dwell_tu`.
  AccessPoint(Medium& medium, const Mac& bssid, std::string network, uint16_t hop_set,
              uint16_t beacon_period_tu = 100, uint16_t dwell_tu = 100, uint8_t dtim_period = 1);
  ~AccessPoint() override;
  Mac mac() const override { return bssid_; }
  bool on_air() const override { return on_; }
  std::string network() const override { return network_; }
  uint16_t hop_set() const override { return hop_set_; }
  std::optional<Hopping> own_hopping() const override { return hopping_; }
  bool is_access_point() const override { return true; }
  void receive(const std::vector<uint8_t>& mpdu, bool fcs_ok) override;
  uint64_t forwarded() const { return forwarded_; }          // relays queued
  uint64_t dropped_queue_full() const { return dropped_queue_full_; }
  uint64_t relays_given_up() const { return relays_given_up_; }
  uint64_t dropped_not_associated() const { return dropped_not_associated_; }
  // MSDUs whose fragments it acknowledged but could not put together (their sender may count
  // them delivered), as a card counts its own.
  uint64_t abandoned() const { return reassembly_.abandoned(); }
  void set_drop_observer(DropObserver observer) { drop_observer_ = std::move(observer); }
  // On a distribution system with the other access points of its network (until it is destroyed).
  void join(DistributionSystem* ds);
  bool has_station(const Mac& station) const { return members_.count(station) != 0; }
  // A frame for one of its stations (or a group frame) from another access point of the network:
  // sent on as its own.
  void from_distribution_system(std::vector<uint8_t> mpdu, const Mac& da);
  // The station went to `to`: forgotten here, what was held for it handed over.
  void forget(const Mac& station, AccessPoint* to);
  // The relays still queued or on the air, oldest first.
  std::vector<std::vector<uint8_t>> queued_relays() const;
  // Off the air (switched off, or out of everyone's reach): its beacons stop, it hears nothing, and
  // what it holds to relay goes with it (each told to the drop observer as Gone). on() brings it
  // back, beaconing again from a beacon period on.
  void off();
  void on();
  bool is_on() const { return on_; }
  uint64_t gone_with_it() const { return gone_; }
  // Association and power save as it sees them.
  size_t associated() const { return members_.size(); }
  uint16_t association_id(const Mac& station) const;
  bool dozing(const Mac& station) const;
  size_t held_for(const Mac& station) const;
  uint64_t polls_answered() const { return polls_answered_; }
  uint64_t group_frames_after_dtim() const { return group_after_dtim_; }

 private:
  struct Relay {
    std::vector<uint8_t> mpdu;
    Mac to{};
    bool sent = false;  // handed to the medium, its report not yet come (not held, not waiting)
  };
  struct Member {
    uint16_t aid = 0;
    bool dozing = false;
    std::deque<uint64_t> held;  // relay ids, oldest first
  };
  void beacon();
  void associate(const Mac& station, bool reassociation);
  // A frame from an associated station says whether it dozes from now on.
  void power_management(const Mac& station, bool dozes);
  void poll(uint16_t aid);
  // The relays to `station` still queued, not on the air, taken back: their ids onto `into`.
  void withdraw_relays_to(const Mac& station, std::deque<uint64_t>* into);
  // A whole MSDU to relay to `da`: sent, held for a dozing addressee (or, while anyone dozes, for
  // the next DTIM when it is a group frame), or dropped with its queue full.
  void relay(std::vector<uint8_t> mpdu, const Mac& da, bool from_ds = false);
  void send_relay(uint64_t id, bool more_data, bool ahead = false);
  bool anyone_dozing() const;
  Member* member(const Mac& station);
  Medium& medium_;
  Mac bssid_;
  std::string network_;
  uint16_t hop_set_;
  uint16_t beacon_period_tu_;
  Hopping hopping_;
  uint16_t sequence_ = 0;
  uint64_t forwarded_ = 0;
  uint64_t dropped_queue_full_ = 0, relays_given_up_ = 0, gone_ = 0, dropped_not_associated_ = 0;
  bool on_ = true;
  uint64_t next_relay_ = 0;
  uint8_t dtim_period_;
  uint8_t dtim_count_ = 0;
  uint16_t next_aid_ = 1;
  uint64_t polls_answered_ = 0, group_after_dtim_ = 0;
  std::map<uint64_t, Relay> relays_;  // queued, held or on the air, by the order they came
  std::map<Mac, Member> members_;
  std::deque<uint64_t> group_held_;   // group relays waiting for the DTIM
  DropObserver drop_observer_;
  DistributionSystem* ds_ = nullptr;
  Reassembly reassembly_;
  host::Clock::EventId beacon_event_ = 0;
};

}  // namespace emu
