// What else has a radio on the air: an emulated access point (beacons and the distribution of
// frames between its stations) and saturating radios.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machine/clock.h"
#include "medium.h"

namespace emu {

// An emulated access point: beacons, and the distribution of frames between its stations.
class AccessPoint : public Station {
 public:
  // It starts its network's hopping sequence when it is made, a channel every `dwell_tu`.
  AccessPoint(Medium& medium, const Mac& bssid, std::string network, uint16_t hop_set,
              uint16_t beacon_period_tu = 100, uint16_t dwell_tu = 100);
  ~AccessPoint() override;
  Mac mac() const override { return bssid_; }
  bool on_air() const override { return true; }
  std::string network() const override { return network_; }
  uint16_t hop_set() const override { return hop_set_; }
  std::optional<Hopping> own_hopping() const override { return hopping_; }
  bool is_access_point() const override { return true; }
  void receive(const std::vector<uint8_t>& mpdu, bool fcs_ok) override;
  uint64_t forwarded() const { return forwarded_; }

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
  Reassembly reassembly_;
  host::Clock::EventId beacon_event_ = 0;
};

}  // namespace emu
