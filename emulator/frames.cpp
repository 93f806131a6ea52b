/*
 * Builds and parses 802.11 frames as plain byte vectors, with multi-byte fields written low byte
 * first. Outbound, ethernet_to_wlan makes an MPDU from an Ethernet frame and fragment_mpdu cuts it
 * up; inbound, Reassembly::take filters duplicates and joins fragments into an MPDU that
 * wlan_to_ethernet can turn back. The management builders share wlan_header and the element
 * writers, and their readers walk the same id, length, value elements. Only Reassembly keeps state
 * between calls, one entry per transmitter address, and it needs a clock that never runs
 * backwards.
 */
#include "frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

// The SSID element (at most 32 bytes of it) and the supported rates, 1 and 2 Mbit/s, both basic.
void put_rates(std::vector<uint8_t>& f) {
  // Element id 1, length 2, then each rate in units of 500 kbit/s with the top bit marking it
  // basic: 0x82 is 2 units, 1 Mbit/s.
  const uint8_t rates[] = {1, 2, 0x82, 0x84};
  f.insert(f.end(), rates, rates + 4);
}

void put_ssid_and_rates(std::vector<uint8_t>& f, const std::string& ssid) {
  // An empty SSID still yields an element, with length 0; readers find the rates only by stepping
  // over it.
  const size_t n = std::min<size_t>(ssid.size(), 32);
  f.push_back(0);
  f.push_back(static_cast<uint8_t>(n));
  f.insert(f.end(), ssid.begin(), ssid.begin() + static_cast<long>(n));
  put_rates(f);
}

// LLC/SNAP with the Ethernet encapsulation's OUI: what an Ethernet II frame's type follows.
constexpr uint8_t kSnapHeader[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

}  // namespace

std::vector<std::vector<uint8_t>> fragment_mpdu(const std::vector<uint8_t>& mpdu, uint32_t threshold,
                                                uint32_t fcs_bytes) {
  // UINT32_MAX turns fragmentation off. A frame shorter than a header is also handed back as it
  // is, which keeps the subtraction below from wrapping.
  if (mpdu.size() < WLAN_HEADER || threshold == UINT32_MAX || mpdu.size() + fcs_bytes <= threshold) return {mpdu};
  const size_t body = mpdu.size() - WLAN_HEADER;
  // The comparison comes before the subtraction because the values are unsigned; the floor of 2
  // keeps the divisor from being zero. With threshold 256 and a 4-byte FCS a part is 228 bytes, so
  // a 500-byte body goes as 228, 228 and 44. The 16-fragment limit wins over the threshold: a
  // 2000-byte body at threshold 100 starts at 72 and grows to 126, giving 16 fragments longer than
  // asked.
  size_t part = threshold > WLAN_HEADER + fcs_bytes + 2 ? (threshold - WLAN_HEADER - fcs_bytes) & ~size_t{1} : 2;
  while ((body + part - 1) / part > 16) part += 2;
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0, n = 0; off < body; off += part, n++) {
    size_t len = std::min(part, body - off);
    std::vector<uint8_t> f(mpdu.begin(), mpdu.begin() + WLAN_HEADER);
    // The view points into f's present storage, so the header edits must come before the insert
    // below, which may reallocate.
    HeaderEdit h(f);
    h.set_fragment(static_cast<uint8_t>(n));
    if (off + len < body) h.set(WLAN_MORE_FRAGMENTS);
    f.insert(f.end(), mpdu.begin() + static_cast<long>(WLAN_HEADER + off),
             mpdu.begin() + static_cast<long>(WLAN_HEADER + off + len));
    out.push_back(std::move(f));
  }
  return out;
}

Reassembly::Outcome Reassembly::take(const std::vector<uint8_t>& f, uint64_t now_ns, uint64_t lifetime_ns,
                                     std::vector<uint8_t>* msdu) {
  if (f.size() < WLAN_HEADER) return Outcome::Dropped;
  const Header h(f);
  Mac ta;
  std::memcpy(ta.data(), h.transmitter(), 6);
  const uint16_t sequence = h.sequence();
  const uint8_t fragment = h.fragment();
  const bool more = h.has(WLAN_MORE_FRAGMENTS);
  // Creates an empty entry for a sender not met before; valid stays false until its first frame is
  // recorded, so zeroed numbers match nothing.
  Entry& e = senders_[ta];
  // A duplicate returns before anything is updated: the partial MSDU is untouched and the lifetime
  // still runs from the copy first recorded, not from the latest retry.
  if (h.has(WLAN_RETRY) && e.valid && e.sequence == sequence && e.fragment == fragment && now_ns - e.at_ns < lifetime_ns)
    return Outcome::Duplicate;
  bool same_msdu = e.valid && e.sequence == sequence;
  // A new sequence number is a new MSDU, which may be counted as abandoned once again.
  if (!same_msdu) e.abandoned = false;
  // Recorded before the outcome is known, so a retry of a fragment dropped below is reported as
  // Duplicate too.
  e.valid = true;
  e.sequence = sequence;
  e.fragment = fragment;
  e.at_ns = now_ns;
  if (fragment == 0 && !more) {
    e.partial.clear();
    *msdu = f;
    set_duration(*msdu, 0);
    return Outcome::Whole;
  }
  if (fragment == 0) {
    // Keeps the header with the body, so a partial in progress is never empty, which is what the
    // test below relies on. A new fragment 0 silently replaces an older partial.
    e.partial = f;
    e.partial_sequence = sequence;
    e.next_fragment = 1;
    e.started_ns = now_ns;
    return Outcome::Partial;
  }
  // The lifetime here counts from fragment 0, not from the previous fragment. If fragments 0, 2
  // and 3 arrive, 2 is not the expected 1, so the partial is cleared and abandoned_ rises by one;
  // 3 then finds no partial and is dropped without being counted again.
  if (e.partial.empty() || e.partial_sequence != sequence || fragment != e.next_fragment ||
      now_ns - e.started_ns >= lifetime_ns) {
    e.partial.clear();
    if (!e.abandoned) abandoned_++;
    e.abandoned = true;
    return Outcome::Dropped;
  }
  e.partial.insert(e.partial.end(), f.begin() + WLAN_HEADER, f.end());
  e.next_fragment++;
  if (more) return Outcome::Partial;
  *msdu = std::move(e.partial);
  // A moved-from vector has no guaranteed contents; clearing it makes sure that no partial is seen
  // next time.
  e.partial.clear();
  HeaderEdit whole(*msdu);
  // The header is fragment 0's, so it still has More Fragments set, and Retry if that fragment was
  // resent.
  whole.clear(WLAN_MORE_FRAGMENTS | WLAN_RETRY);
  whole.set_fragment(0);
  set_duration(*msdu, 0);
  return Outcome::Whole;
}

bool is_group(const uint8_t* address) { return (address[0] & 1) != 0; }

void set_duration(std::vector<uint8_t>& frame, uint64_t ns) {
  // Clamped before it is split into bytes, so a long time saturates instead of wrapping, and bit
  // 15 stays clear. 1001 ns becomes 2 microseconds, 0 stays 0. The frame must already have its
  // first four bytes.
  const uint64_t us = std::min<uint64_t>((ns + 999) / 1000, 32767);
  frame[WLAN_DURATION] = static_cast<uint8_t>(us);
  frame[WLAN_DURATION + 1] = static_cast<uint8_t>(us >> 8);
}

// A control frame (RTS, CTS, ACK) to the receiver address `ra` reserving the medium for
// `duration_ns` after it; an RTS also names its sender.
std::vector<uint8_t> control_frame(uint8_t fc, uint64_t duration_ns, const uint8_t* ra, const uint8_t* ta) {
  std::vector<uint8_t> f = {fc, 0, 0, 0};
  set_duration(f, duration_ns);
  f.insert(f.end(), ra, ra + 6);
  if (ta != nullptr) f.insert(f.end(), ta, ta + 6);
  return f;
}

std::string mac_text(const uint8_t* m) {
  char text[20];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

std::vector<uint8_t> wlan_header(uint8_t fc, uint8_t flags, const Mac& a1, const Mac& a2, const Mac& a3,
                                 uint16_t sequence) {
  std::vector<uint8_t> f(WLAN_HEADER, 0);
  f[0] = fc;
  f[WLAN_FLAGS] = flags;
  std::memcpy(f.data() + WLAN_ADDR1, a1.data(), 6);
  std::memcpy(f.data() + WLAN_ADDR2, a2.data(), 6);
  std::memcpy(f.data() + WLAN_ADDR3, a3.data(), 6);
  // The low four bits are the fragment number. The shift drops the sequence number's top four
  // bits, so 4096 goes out as 0.
  HeaderEdit(f).set_sequence_control(static_cast<uint16_t>(sequence << 4));
  return f;
}

std::vector<uint8_t> ethernet_to_wlan(const std::vector<uint8_t>& eth, uint8_t ds_flags, const Mac& a1,
                                      const Mac& a2, const Mac& a3, uint16_t sequence) {
  std::vector<uint8_t> f = wlan_header(WLAN_FC_DATA, ds_flags, a1, a2, a3, sequence);
  if (eth.size() < 14) return f;
  uint16_t type = static_cast<uint16_t>(eth[12] << 8 | eth[13]);
  // From 0x0600 up the field is an Ethernet II type, below that an 802.3 length. The type is
  // copied along with the payload, directly after the SNAP header. The Ethernet addresses are not
  // copied: the caller places them in a1 to a3.
  if (type >= 0x0600) {
    f.insert(f.end(), kSnapHeader, kSnapHeader + 6);
    f.insert(f.end(), eth.begin() + 12, eth.end());
  } else {
    // The length field cuts off Ethernet padding: a 60-byte frame with length 38 gives 38 body
    // bytes, not 46.
    size_t n = std::min<size_t>(type, eth.size() - 14);
    f.insert(f.end(), eth.begin() + 14, eth.begin() + 14 + static_cast<long>(n));
  }
  return f;
}

std::vector<uint8_t> wlan_to_ethernet(const std::vector<uint8_t>& f) {
  if (f.size() < WLAN_HEADER) return {};
  const Header h(f);
  if (h.type() != WLAN_FC_DATA) return {};
  bool to_ds = h.has(WLAN_TO_DS), from_ds = h.has(WLAN_FROM_DS);
  const uint8_t* a1 = h.receiver();
  const uint8_t* a2 = h.transmitter();
  const uint8_t* a3 = h.address3();
  const uint8_t *da, *sa;
  // The DS bits decide which address is which: towards the access point Address 1 is the BSSID and
  // the destination sits in Address 3; coming from it, Address 3 is the source. Frames with both
  // bits need a fourth address and give an empty result.
  if (!to_ds && !from_ds) { da = a1; sa = a2; }
  else if (!to_ds && from_ds) { da = a1; sa = a3; }
  else if (to_ds && !from_ds) { da = a3; sa = a2; }
  else return {};
  std::vector<uint8_t> eth(da, da + 6);
  eth.insert(eth.end(), sa, sa + 6);
  const uint8_t* body = f.data() + WLAN_HEADER;
  size_t n = f.size() - WLAN_HEADER;
  // Eight bytes are required so that the type after the six compared bytes exists. Other bodies
  // get their length in its place, undoing ethernet_to_wlan's second case.
  if (n >= 8 && std::memcmp(body, kSnapHeader, 6) == 0) {
    eth.insert(eth.end(), body + 6, body + n);
  } else {
    eth.push_back(static_cast<uint8_t>(n >> 8));
    eth.push_back(static_cast<uint8_t>(n));
    eth.insert(eth.end(), body, body + n);
  }
  return eth;
}

std::vector<uint8_t> beacon_frame(const Mac& source, const Mac& bssid, uint16_t sequence, uint64_t now_ns,
                                  uint16_t period_tu, bool ibss, const std::string& ssid, const Hopping& hop,
                                  const Tim* tim) {
  const uint64_t timestamp_us = now_ns / 1000;
  const uint64_t dwell_tu = hop.dwell_ns / TU_NS;
  const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> f = wlan_header(WLAN_FC_BEACON, 0, broadcast, source, bssid, sequence);
  for (int i = 0; i < 8; i++) f.push_back(static_cast<uint8_t>(timestamp_us >> (8 * i)));
  f.push_back(static_cast<uint8_t>(period_tu));
  f.push_back(static_cast<uint8_t>(period_tu >> 8));
  f.push_back(ibss ? 0x02 : 0x01);  // capability: IBSS or ESS
  f.push_back(0x00);
  put_ssid_and_rates(f, ssid);
  // FH parameter set: dwell time, hop set, pattern, index.
  const uint8_t fh[] = {2, 5, static_cast<uint8_t>(dwell_tu), static_cast<uint8_t>(dwell_tu >> 8),
                        static_cast<uint8_t>(hop.set), static_cast<uint8_t>(hop.pattern),
                        static_cast<uint8_t>(hop_index(hop, now_ns))};
  f.insert(f.end(), fh, fh + 7);
  if (tim != nullptr) {
    // The partial virtual bitmap from byte 0 (offset 0) to the byte of the largest id held; bit 0
    // of the bitmap control says group frames follow this DTIM.
    uint16_t top = 0;
    for (uint16_t aid : tim->aids) top = std::max(top, std::min<uint16_t>(aid, WLAN_MAX_AID));
    // At least one byte even with no ids held. Ids 1 and 10 give two bytes, 0x02 and 0x04, and an
    // element length of 5. The cap at WLAN_MAX_AID limits the bitmap to 251 bytes, so the length,
    // at most 254, fits its byte.
    std::vector<uint8_t> bitmap(top / 8u + 1u, 0);
    for (uint16_t aid : tim->aids)
      if (aid <= WLAN_MAX_AID) bitmap[aid / 8u] = static_cast<uint8_t>(bitmap[aid / 8u] | 1u << (aid % 8u));
    f.push_back(5);
    f.push_back(static_cast<uint8_t>(3 + bitmap.size()));
    f.push_back(tim->dtim_count);
    f.push_back(tim->dtim_period);
    f.push_back(tim->group ? 0x01 : 0x00);
    f.insert(f.end(), bitmap.begin(), bitmap.end());
  }
  if (ibss) {
    const uint8_t ibss_set[] = {6, 2, 0, 0};  // ATIM window 0: no power saving
    f.insert(f.end(), ibss_set, ibss_set + 4);
  }
  return f;
}

bool Tim::has(uint16_t aid) const { return std::find(aids.begin(), aids.end(), aid) != aids.end(); }

std::optional<BeaconInfo> read_beacon(const std::vector<uint8_t>& f) {
  constexpr size_t kFixed = WLAN_HEADER + 12;  // timestamp, interval, capability
  if (f.size() < kFixed || Header(f).type() != WLAN_FC_BEACON) return std::nullopt;
  BeaconInfo b;
  // Widened before the shift, since shifts of up to 56 bits would overflow an int.
  for (int i = 0; i < 8; i++) b.timestamp_us |= uint64_t{f[WLAN_HEADER + static_cast<size_t>(i)]} << (8 * i);
  b.period_tu = static_cast<uint16_t>(f[WLAN_HEADER + 8] | f[WLAN_HEADER + 9] << 8);
  for (size_t at = kFixed; at + 2 <= f.size();) {
    const uint8_t id = f[at], length = f[at + 1];
    if (at + 2 + length > f.size()) return std::nullopt;  // an element running past the frame
    const uint8_t* e = f.data() + at + 2;
    if (id == 5 && length >= 4) {
      b.has_tim = true;
      b.tim.dtim_count = e[0];
      b.tim.dtim_period = e[1];
      b.tim.group = (e[2] & 0x01) != 0;
      // The field holds half the offset, shifted up one bit, so masking off bit 0 gives the offset
      // in bytes. With control 0x03 the offset is 2, and bit 1 of the first bitmap byte means id
      // 17.
      const unsigned offset = (e[2] & 0xFEu);  // the bitmap's first byte, in bytes (an even number)
      for (unsigned i = 0; i + 3 < length; i++)
        for (unsigned bit = 0; bit < 8; bit++)
          if (e[3 + i] & (1u << bit)) b.tim.aids.push_back(static_cast<uint16_t>((offset + i) * 8 + bit));
    }
    at += 2u + length;
  }
  return b;
}

namespace {

void put16(std::vector<uint8_t>& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v));
  f.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

std::vector<uint8_t> association_request(const Mac& station, const Mac& bssid, uint16_t sequence,
                                         uint16_t listen_interval, const std::string& ssid, const Mac* current_ap) {
  std::vector<uint8_t> f = wlan_header(current_ap ? WLAN_FC_REASSOC_REQUEST : WLAN_FC_ASSOC_REQUEST, 0, bssid, station,
                                       bssid, sequence);
  put16(f, 0x0001);  // capability: ESS
  put16(f, listen_interval);
  // The current access point's address goes between the fixed fields and the SSID element, and
  // only in a reassociation request.
  if (current_ap != nullptr) f.insert(f.end(), current_ap->begin(), current_ap->end());
  put_ssid_and_rates(f, ssid);
  return f;
}

std::vector<uint8_t> association_response(const Mac& bssid, const Mac& station, uint16_t sequence, uint16_t status,
                                          uint16_t aid, bool reassociation) {
  std::vector<uint8_t> f = wlan_header(reassociation ? WLAN_FC_REASSOC_RESPONSE : WLAN_FC_ASSOC_RESPONSE, 0, station,
                                       bssid, bssid, sequence);
  put16(f, 0x0001);
  put16(f, status);
  put16(f, static_cast<uint16_t>(aid | 0xC000));  // the two top bits set, as the field is sent
  put_rates(f);
  return f;
}

uint16_t association_id(const std::vector<uint8_t>& f) {
  // The size is tested before the type is read; the fallback 0 matches neither response type.
  const uint8_t type = f.size() >= WLAN_HEADER ? Header(f).type() : 0;
  if (f.size() < WLAN_HEADER + 6 || (type != WLAN_FC_ASSOC_RESPONSE && type != WLAN_FC_REASSOC_RESPONSE)) return 0;
  const uint16_t status = static_cast<uint16_t>(f[WLAN_HEADER + 2] | f[WLAN_HEADER + 3] << 8);
  // Strips the two top bits that association_response sets: 0xC005 gives 5.
  const uint16_t aid = static_cast<uint16_t>((f[WLAN_HEADER + 4] | f[WLAN_HEADER + 5] << 8) & 0x3FFF);
  return status == 0 && aid >= 1 && aid <= WLAN_MAX_AID ? aid : 0;
}

std::vector<uint8_t> null_frame(const Mac& station, const Mac& bssid, uint16_t sequence, bool power_management) {
  // With To DS set, Address 3 is the destination, here the access point itself.
  return wlan_header(WLAN_FC_NULL, static_cast<uint8_t>(WLAN_TO_DS | (power_management ? WLAN_POWER_MANAGEMENT : 0)),
                     bssid, station, bssid, sequence);
}

std::vector<uint8_t> ps_poll_frame(uint16_t aid, const Mac& bssid, const Mac& station) {
  // The Duration/ID field carries the id with its two top bits set; the power management bit is
  // always set (the station stays in power save).
  const uint16_t id = static_cast<uint16_t>(aid | 0xC000);
  std::vector<uint8_t> f = {WLAN_FC_PS_POLL, WLAN_POWER_MANAGEMENT, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
  f.insert(f.end(), bssid.begin(), bssid.end());
  f.insert(f.end(), station.begin(), station.end());
  return f;
}

uint16_t ps_poll_aid(const std::vector<uint8_t>& f) {
  // A PS-Poll is 16 bytes, shorter than WLAN_HEADER: it has no Address 3 or Sequence Control.
  if (f.size() < 16 || Header(f).type() != WLAN_FC_PS_POLL) return 0;
  return static_cast<uint16_t>((f[2] | f[3] << 8) & 0x3FFF);
}

std::vector<uint8_t> probe_request(const Mac& station, uint16_t sequence, const std::string& ssid) {
  const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> f = wlan_header(WLAN_FC_PROBE_REQUEST, 0, broadcast, station, broadcast, sequence);
  put_ssid_and_rates(f, ssid);
  return f;
}

std::vector<uint8_t> probe_response(const Mac& bssid, const Mac& station, uint16_t sequence, uint64_t now_ns,
                                    uint16_t period_tu, const std::string& ssid, const Hopping& hop) {
  // Built as a beacon without a TIM, then given its own type and receiver, so a change to
  // beacon_frame's layout changes this answer too.
  std::vector<uint8_t> f = beacon_frame(bssid, bssid, sequence, now_ns, period_tu, false, ssid, hop);
  f[0] = WLAN_FC_PROBE_RESPONSE;
  std::memcpy(f.data() + WLAN_ADDR1, station.data(), 6);
  return f;
}

std::string frame_ssid(const std::vector<uint8_t>& f) {
  if (f.size() < WLAN_HEADER) return {};
  const uint8_t type = Header(f).type();
  // Where the elements begin: after a probe request's header, after a beacon's (or probe
  // response's) timestamp, interval and capability.
  size_t at = WLAN_HEADER + (type == WLAN_FC_PROBE_REQUEST ? 0 : 12);
  if (type != WLAN_FC_PROBE_REQUEST && type != WLAN_FC_BEACON && type != WLAN_FC_PROBE_RESPONSE) return {};
  while (at + 2 <= f.size()) {
    const uint8_t id = f[at], length = f[at + 1];
    // The length byte comes from the frame, so it is checked before the element is read or stepped
    // over.
    if (at + 2 + length > f.size()) return {};
    if (id == 0) return std::string(reinterpret_cast<const char*>(f.data() + at + 2), length);
    at += 2u + length;
  }
  return {};
}

}  // namespace emu
