// 802.11 frames as the air carries them: header constants, builders (control frames, data
// frames from Ethernet, beacons), fragmentation, and a receiver's duplicate filter and
// reassembly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
constexpr uint8_t WLAN_FC_PS_POLL = 0xA4;
constexpr uint8_t WLAN_FC_NULL = 0x48;  // a data frame without a body (its power management bit)
constexpr uint8_t WLAN_FC_ASSOC_REQUEST = 0x00;
constexpr uint8_t WLAN_FC_ASSOC_RESPONSE = 0x10;
constexpr uint8_t WLAN_FC_REASSOC_REQUEST = 0x20;
constexpr uint8_t WLAN_FC_REASSOC_RESPONSE = 0x30;
constexpr uint8_t WLAN_FC_PROBE_REQUEST = 0x40;
constexpr uint8_t WLAN_FC_PROBE_RESPONSE = 0x50;
constexpr uint8_t WLAN_TO_DS = 0x01;
constexpr uint8_t WLAN_FROM_DS = 0x02;
constexpr uint8_t WLAN_MORE_FRAGMENTS = 0x04;
constexpr uint8_t WLAN_RETRY = 0x08;
constexpr uint8_t WLAN_POWER_MANAGEMENT = 0x10;  // the sender dozes after this frame
constexpr uint8_t WLAN_MORE_DATA = 0x20;         // the access point holds more for the addressee
constexpr uint8_t WLAN_TYPE_MASK = 0xFC;  // the first byte's type and subtype, without the version
constexpr size_t WLAN_HEADER = 24;
// Where a header's fields sit: every frame has the first three; a data frame all of them.
constexpr size_t WLAN_FLAGS = 1;
constexpr size_t WLAN_DURATION = 2;
constexpr size_t WLAN_ADDR1 = 4;
constexpr size_t WLAN_ADDR2 = 10;
constexpr size_t WLAN_ADDR3 = 16;
constexpr size_t WLAN_SEQUENCE_CONTROL = 22;

// A frame's header read (and, over bytes one may write, written) by its fields. It does not own
// the bytes; what it reads must be in the frame (a control frame has no Address 2 past an RTS's,
// no Address 3, no Sequence Control).
template <typename Byte>
class HeaderOf {
 public:
  explicit HeaderOf(Byte* frame) : f_(frame) {}
  template <typename Bytes>
    requires requires(Bytes& b) { b.data(); }
  explicit HeaderOf(Bytes& frame) : f_(frame.data()) {}

  uint8_t type() const { return f_[0] & WLAN_TYPE_MASK; }  // WLAN_FC_*
  bool has(uint8_t flags) const { return (f_[WLAN_FLAGS] & flags) != 0; }
  uint8_t ds() const { return f_[WLAN_FLAGS] & (WLAN_TO_DS | WLAN_FROM_DS); }
  Byte* receiver() const { return f_ + WLAN_ADDR1; }     // Address 1
  Byte* transmitter() const { return f_ + WLAN_ADDR2; }  // Address 2
  Byte* address3() const { return f_ + WLAN_ADDR3; }
  uint16_t sequence_control() const {
    return static_cast<uint16_t>(f_[WLAN_SEQUENCE_CONTROL] | f_[WLAN_SEQUENCE_CONTROL + 1] << 8);
  }
  uint16_t sequence() const { return static_cast<uint16_t>(sequence_control() >> 4); }
  uint8_t fragment() const { return static_cast<uint8_t>(sequence_control() & 0x0F); }

  void set(uint8_t flags) const { f_[WLAN_FLAGS] = static_cast<uint8_t>(f_[WLAN_FLAGS] | flags); }
  void clear(uint8_t flags) const { f_[WLAN_FLAGS] = static_cast<uint8_t>(f_[WLAN_FLAGS] & ~flags); }
  void set_sequence_control(uint16_t sc) const {
    f_[WLAN_SEQUENCE_CONTROL] = static_cast<uint8_t>(sc);
    f_[WLAN_SEQUENCE_CONTROL + 1] = static_cast<uint8_t>(sc >> 8);
  }
  void set_fragment(uint8_t n) const {
    set_sequence_control(static_cast<uint16_t>((sequence_control() & 0xFFF0) | (n & 0x0F)));
  }

 private:
  Byte* f_;
};
using Header = HeaderOf<const uint8_t>;   // read only
using HeaderEdit = HeaderOf<uint8_t>;     // the frame's owner's

bool is_group(const uint8_t* address);
// Writes a frame's Duration field: the time it reserves the medium after its end, in whole
// microseconds rounded up (at most 32767).
void set_duration(std::vector<uint8_t>& frame, uint64_t ns);
// A control frame (RTS, CTS, ACK) to the receiver address `ra` reserving the medium for
// `duration_ns` after it; an RTS also names its sender.
std::vector<uint8_t> control_frame(uint8_t fc, uint64_t duration_ns, const uint8_t* ra, const uint8_t* ta = nullptr);
// An address as 00:11:22:33:44:55.
std::string mac_text(const uint8_t* m);
// A data or management frame's header: addresses 1 to 3 as given, the sequence number given,
// fragment 0, no Duration.
std::vector<uint8_t> wlan_header(uint8_t fc, uint8_t flags, const Mac& a1, const Mac& a2, const Mac& a3,
                                 uint16_t sequence);
// An Ethernet frame as an 802.11 data frame (LLC/SNAP for Ethernet II).
std::vector<uint8_t> ethernet_to_wlan(const std::vector<uint8_t>& eth, uint8_t ds_flags, const Mac& a1,
                                      const Mac& a2, const Mac& a3, uint16_t sequence);
// The Ethernet frame an 802.11 data frame carries; empty when it is not a data frame.
std::vector<uint8_t> wlan_to_ethernet(const std::vector<uint8_t>& mpdu);

// An access point's traffic indication map: the beacons until the next DTIM (0: this beacon is
// one), the DTIM period, whether group frames follow this DTIM, and the association ids it holds
// frames for.
struct Tim {
  uint8_t dtim_count = 0;
  uint8_t dtim_period = 1;
  bool group = false;
  std::vector<uint16_t> aids;
  bool has(uint16_t aid) const;
};
// The largest association id an access point gives.
constexpr uint16_t WLAN_MAX_AID = 2007;

// A beacon as an access point or an IBSS station sends it: timestamp, interval, capability (ESS or
// IBSS), SSID, the 1 and 2 Mbit/s rates, the FH parameter set (dwell time, set, pattern and the
// index at `now_ns`), an access point's TIM when given and, for an IBSS, its parameter set.
std::vector<uint8_t> beacon_frame(const Mac& source, const Mac& bssid, uint16_t sequence, uint64_t now_ns,
                                  uint16_t period_tu, bool ibss, const std::string& ssid, const Hopping& hop,
                                  const Tim* tim = nullptr);
// What a station reads from a beacon: its timestamp (the target beacon time it was made for), its
// interval and, if it has one, its TIM. Nothing for a frame that is not a well-formed beacon.
struct BeaconInfo {
  uint64_t timestamp_us = 0;
  uint16_t period_tu = 0;
  bool has_tim = false;
  Tim tim;
};
std::optional<BeaconInfo> read_beacon(const std::vector<uint8_t>& mpdu);

// An active scan's probe for a network (broadcast; an empty SSID asks for any), and an access
// point's answer: its beacon's body, to the station that asked.
std::vector<uint8_t> probe_request(const Mac& station, uint16_t sequence, const std::string& ssid);
std::vector<uint8_t> probe_response(const Mac& bssid, const Mac& station, uint16_t sequence, uint64_t now_ns,
                                    uint16_t period_tu, const std::string& ssid, const Hopping& hop);
// The SSID a probe request or beacon names (empty when it has none or the frame is malformed).
std::string frame_ssid(const std::vector<uint8_t>& mpdu);

// Association: a station's request (its listen interval and the SSID; a reassociation request also
// names the access point it leaves) and the access point's response (a status, 0 for success, and
// the association id it gave; a reassociation response to a reassociation request).
std::vector<uint8_t> association_request(const Mac& station, const Mac& bssid, uint16_t sequence,
                                         uint16_t listen_interval, const std::string& ssid,
                                         const Mac* current_ap = nullptr);
std::vector<uint8_t> association_response(const Mac& bssid, const Mac& station, uint16_t sequence, uint16_t status,
                                          uint16_t aid, bool reassociation = false);
// The association id of a response (either kind) that granted one; 0 for a refusal or a malformed
// frame.
uint16_t association_id(const std::vector<uint8_t>& response);
// A station's null data frame to its access point: the power management bit and nothing else.
std::vector<uint8_t> null_frame(const Mac& station, const Mac& bssid, uint16_t sequence, bool power_management);
// A dozing station's poll for one frame held for it.
std::vector<uint8_t> ps_poll_frame(uint16_t aid, const Mac& bssid, const Mac& station);
// The association id a PS-Poll carries (0 for a frame too short to be one).
uint16_t ps_poll_aid(const std::vector<uint8_t>& frame);

// What a receiver keeps per sender: the last sequence and fragment number it took (a retry of the
// same, within the receive lifetime, is a duplicate) and the fragments of the MSDU it is putting
// together (in order, within the lifetime; anything else drops the partial MSDU).
class Reassembly {
 public:
  enum class Outcome { Whole, Partial, Duplicate, Dropped };
  // A data MPDU that arrived whole; on Whole, *msdu is the whole MSDU as one unfragmented MPDU
  // (no Retry, no Duration).
  Outcome take(const std::vector<uint8_t>& mpdu, uint64_t now_ns, uint64_t lifetime_ns, std::vector<uint8_t>* msdu);
  // Forgets a sender (it associated afresh, and numbers its frames from 0 again).
  void forget(const Mac& sender) { senders_.erase(sender); }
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
