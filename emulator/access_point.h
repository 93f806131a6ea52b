// What else has a radio on the air: an emulated access point (beacons and the distribution of
// frames between its stations) and saturating radios.
#pragma once

#include <cstdint>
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
class AccessPoint : public Station {
 public:
  // Frames waiting to be relayed, or on the air, at most.
  static constexpr size_t kRelayQueueFrames = 64;
  // The retry limit of a relayed frame (short and long).
  static constexpr uint32_t kRelayRetryLimit = 7;
  enum class Drop { QueueFull, GivenUp, Gone };
  // A relayed MPDU the access point dropped, and why.
  using DropObserver = std::function<void(const std::vector<uint8_t>& mpdu, Drop why)>;

  // It starts its network's hopping sequence when it is made, a channel every `dwell_tu`.
  AccessPoint(Medium& medium, const Mac& bssid, std::string network, uint16_t hop_set,
              uint16_t beacon_period_tu = 100, uint16_t dwell_tu = 100);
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
  void set_drop_observer(DropObserver observer) { drop_observer_ = std::move(observer); }
  // The relays still queued or on the air, oldest first.
  std::vector<std::vector<uint8_t>> queued_relays() const;
  // Off the air (switched off, or out of everyone's reach): its beacons stop, it hears nothing, and
  // what it holds to relay goes with it (each told to the drop observer as Gone). on() brings it
  // back, beaconing again from a beacon period on.
  void off();
  void on();
  bool is_on() const { return on_; }
  uint64_t gone_with_it() const { return gone_; }

 private:
  void beacon();
  Medium& medium_;
  Mac bssid_;
  std::string network_;
  uint16_t hop_set_;
  uint16_t beacon_period_tu_;
  Hopping hopping_;
  uint16_t sequence_ = 0;
  uint64_t forwarded_ = 0;
  uint64_t dropped_queue_full_ = 0, relays_given_up_ = 0, gone_ = 0;
  bool on_ = true;
  uint64_t next_relay_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> relays_;  // queued or on the air, by the order they came
  DropObserver drop_observer_;
  Reassembly reassembly_;
  host::Clock::EventId beacon_event_ = 0;
};

}  // namespace emu
