// The firmware's MAC as a station of the air: who it is (its MIB's address, network and hop set),
// starting the MAC, finding or beginning its network, beacons, sending the host's frames as the
// MIB says and counting how they went, and the frames it takes from the air (duplicates and
// fragments put together before the host interface indicates them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  bool on_air() const override { return started_; }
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

 private:
  void scan();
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
};

}  // namespace emu
