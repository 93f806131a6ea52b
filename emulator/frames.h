// 802.11 frames as the air carries them: header constants, builders (control frames, data
// frames from Ethernet, beacons), fragmentation, and a receiver's duplicate filter and
// reassembly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "phy.h"

namespace emu {

// 802.11 framing helpers.
constexpr uint8_t WLAN_FC_DATA = 0x08;
constexpr uint8_t WLAN_FC_BEACON = 0x80;
constexpr uint8_t WLAN_FC_ACK = 0xD4;
constexpr uint8_t WLAN_FC_RTS = 0xB4;
constexpr uint8_t WLAN_FC_CTS = 0xC4;
constexpr uint8_t WLAN_TO_DS = 0x01;
constexpr uint8_t WLAN_FROM_DS = 0x02;
constexpr uint8_t WLAN_MORE_FRAGMENTS = 0x04;
constexpr uint8_t WLAN_RETRY = 0x08;
constexpr size_t WLAN_HEADER = 24;

bool is_group(const uint8_t* address);
// Writes a frame's Duration field: the time it reserves the medium after its end, in whole
// microseconds rounded up (at most 32767).
void set_duration(std::vector<uint8_t>& frame, uint64_t ns);
// A control frame (RTS, CTS, ACK) to the receiver address `ra` reserving the medium for
// `duration_ns` after it; an RTS also names its sender.
std::vector<uint8_t> control_frame(uint8_t fc, uint64_t duration_ns, const uint8_t* ra, const uint8_t* ta = nullptr);
// An address as 00:11:22:33:44:55.
std::string mac_text(const uint8_t* m);
// An Ethernet frame as an 802.11 data frame (LLC/SNAP for Ethernet II).
std::vector<uint8_t> ethernet_to_wlan(const std::vector<uint8_t>& eth, uint8_t ds_flags, const Mac& a1,
                                      const Mac& a2, const Mac& a3, uint16_t sequence);
// The Ethernet frame an 802.11 data frame carries; empty when it is not a data frame.
std::vector<uint8_t> wlan_to_ethernet(const std::vector<uint8_t>& mpdu);

// A beacon as an access point or an IBSS station sends it: timestamp, interval, capability (ESS or
// IBSS), SSID, the 1 and 2 Mbit/s rates, the FH parameter set (dwell time, set, pattern and the
// index at `now_ns`) and, for an IBSS, its parameter set.
std::vector<uint8_t> beacon_frame(const Mac& source, const Mac& bssid, uint16_t sequence, uint64_t now_ns,
                                  uint16_t period_tu, bool ibss, const std::string& ssid, const Hopping& hop);

// What a receiver keeps per sender: the last sequence and fragment number it took (a retry of the
// same, within the receive lifetime, is a duplicate) and the fragments of the MSDU it is putting
// together (in order, within the lifetime; anything else drops the partial MSDU).
class Reassembly {
 public:
  enum class Outcome { Whole, Partial, Duplicate, Dropped };
  // A data MPDU that arrived whole; on Whole, *msdu is the whole MSDU as one unfragmented MPDU
  // (no Retry, no Duration).
  Outcome take(const std::vector<uint8_t>& mpdu, uint64_t now_ns, uint64_t lifetime_ns, std::vector<uint8_t>* msdu);
  // MSDUs a fragment of which arrived that could not be put together (each counted once): the
  // receiver acknowledged it, so its sender may count the MSDU delivered.
  uint64_t abandoned() const { return abandoned_; }

 private:
  struct Entry {
    bool valid = false;
    uint16_t sequence = 0;
    uint8_t fragment = 0;
    uint64_t at_ns = 0;
    std::vector<uint8_t> partial;  // header and the body so far; empty when none
    uint16_t partial_sequence = 0;
    uint8_t next_fragment = 0;
    uint64_t started_ns = 0;
    bool abandoned = false;       // the MSDU `sequence` names was counted abandoned
  };
  std::map<Mac, Entry> senders_;
  uint64_t abandoned_ = 0;
};

// A unicast MPDU cut into fragments of at most `threshold` bytes each (FCS included): the header
// repeated, the body in equal even-sized parts but the last, fragment numbers 0, 1, ... and More
// Fragments set on all but the last. At most 16 fragments (the fragment number's range); one
// fragment when the MPDU fits.
std::vector<std::vector<uint8_t>> fragment_mpdu(const std::vector<uint8_t>& mpdu, uint32_t threshold,
                                                uint32_t fcs_bytes);

}  // namespace emu
