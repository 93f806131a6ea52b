// The air: one FHSS medium shared by the emulated cards and access points, in virtual time.
//
// What is modelled: frames are real 802.11 MPDUs (header and body, the 4-byte FCS counted in the
// air time but not stored). One frame is on the air at a time; a sender waits for the medium,
// then DIFS and a random backoff of 0..15 slots, then sends: 128 us of preamble and PLCP header at
// 1 Mbit/s, then the MPDU and its FCS at 2 Mbit/s with 33/32 whitening. A unicast frame is
// acknowledged after SIFS by a 14-byte ACK at 1 Mbit/s; a missing ACK (frame lost or corrupted on
// that link) makes the sender retry, with a doubled contention window, up to its retry limit.
// Group-addressed frames are sent once, unacknowledged. With 1514-byte Ethernet frames one sender
// reaches about 1.67 Mbit/s of Ethernet goodput.
//
// Who hears whom: stations whose MAC runs, with the same network name and hopping set. Loss and
// corruption are probabilities per link (sender to receiver), drawn from the medium's seed.
//
// What is not modelled: hidden stations and collisions (the medium serializes every sender), RTS
// and CTS, fragmentation, power saving, the hopping itself (stations of one set hop together).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "machine/clock.h"

namespace emu {

// Whether this build writes air captures (the 32-bit build leaves libpcap out).
extern const bool kCaptureAvailable;

using Mac = std::array<uint8_t, 6>;

// Something with a radio on the medium.
class Station {
 public:
  virtual ~Station() = default;
  virtual Mac mac() const = 0;
  virtual bool on_air() const = 0;
  virtual std::string network() const = 0;
  virtual uint16_t hop_set() const = 0;
  virtual bool is_access_point() const { return false; }
  // A frame heard on the air; fcs_ok false when it arrived corrupted.
  virtual void receive(const std::vector<uint8_t>& mpdu, bool fcs_ok) = 0;
};

struct AirSettings {
  uint64_t seed = 1;
  double loss = 0.0;        // every link's frame loss probability
  double corruption = 0.0;  // every link's corruption probability (FCS errors)
  std::string pcap_path;    // when set, every frame on the air is written there
};

// FHSS PHY timing.
constexpr uint64_t AIR_SLOT_NS = 50'000;
constexpr uint64_t AIR_SIFS_NS = 28'000;
constexpr uint64_t AIR_DIFS_NS = 128'000;
constexpr uint64_t AIR_PREAMBLE_NS = 128'000;
constexpr uint32_t AIR_CW_MIN = 15;
constexpr uint32_t AIR_CW_MAX = 1023;
constexpr uint32_t AIR_ACK_BYTES = 14;
constexpr uint32_t AIR_FCS_BYTES = 4;
uint64_t air_time_ns(size_t mpdu_bytes);
uint64_t ack_time_ns();

struct AirStats {
  uint64_t frames = 0;      // transmissions, retries included
  uint64_t acks = 0;
  uint64_t lost = 0;        // link deliveries lost
  uint64_t corrupted = 0;
  uint64_t busy_ns = 0;
};

class Medium {
 public:
  Medium(host::Clock& clock, AirSettings settings);
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  void attach(Station* s);
  void detach(Station* s);

  // Sends a frame for a station. done(delivered, retries) runs when a unicast frame was
  // acknowledged or given up after retry_limit retries, or when a group frame has been sent.
  void transmit(Station* from, std::vector<uint8_t> mpdu, uint32_t retry_limit,
                std::function<void(bool delivered, uint32_t retries)> done);

  void set_link(const Mac& from, const Mac& to, double loss, double corruption);
  void set_loss(double loss) { settings_.loss = loss; }
  void set_corruption(double corruption) { settings_.corruption = corruption; }
  // An access point with this network and hopping set, or null.
  Station* access_point(const std::string& network, uint16_t hop_set) const;
  bool hears(const Station* a, const Station* b) const;
  const AirStats& stats() const { return stats_; }
  host::Clock& clock() { return clock_; }

 private:
  struct Job {
    Station* from;
    std::vector<uint8_t> mpdu;
    uint32_t retry_limit;
    uint32_t retries;
    std::function<void(bool, uint32_t)> done;
  };
  struct Link {
    double loss;
    double corruption;
  };
  void next();
  void start(Job job);
  void finish(Job job);
  Link link(const Mac& from, const Mac& to) const;
  void capture(const std::vector<uint8_t>& mpdu);

  host::Clock& clock_;
  AirSettings settings_;
  std::mt19937_64 rng_;
  std::vector<Station*> stations_;
  std::vector<Job> queue_;
  bool busy_ = false;
  uint64_t busy_until_ = 0;
  std::map<std::pair<Mac, Mac>, Link> links_;
  AirStats stats_;
  struct Pcap;
  std::unique_ptr<Pcap> pcap_;
  std::vector<host::Clock::EventId> events_;
};

// 802.11 framing helpers.
constexpr uint8_t WLAN_FC_DATA = 0x08;
constexpr uint8_t WLAN_FC_BEACON = 0x80;
constexpr uint8_t WLAN_FC_ACK = 0xD4;
constexpr uint8_t WLAN_TO_DS = 0x01;
constexpr uint8_t WLAN_FROM_DS = 0x02;
constexpr size_t WLAN_HEADER = 24;

bool is_group(const uint8_t* address);
// An Ethernet frame as an 802.11 data frame (LLC/SNAP for Ethernet II).
std::vector<uint8_t> ethernet_to_wlan(const std::vector<uint8_t>& eth, uint8_t ds_flags, const Mac& a1,
                                      const Mac& a2, const Mac& a3, uint16_t sequence);
// The Ethernet frame an 802.11 data frame carries; empty when it is not a data frame.
std::vector<uint8_t> wlan_to_ethernet(const std::vector<uint8_t>& mpdu);

// An emulated access point: beacons, and the distribution of frames between its stations.
class AccessPoint : public Station {
 public:
  AccessPoint(Medium& medium, const Mac& bssid, std::string network, uint16_t hop_set,
              uint16_t beacon_period_tu = 100);
  ~AccessPoint() override;
  Mac mac() const override { return bssid_; }
  bool on_air() const override { return true; }
  std::string network() const override { return network_; }
  uint16_t hop_set() const override { return hop_set_; }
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
  uint16_t sequence_ = 0;
  uint64_t forwarded_ = 0;
  host::Clock::EventId beacon_event_ = 0;
};

}  // namespace emu
