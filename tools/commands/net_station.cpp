/*
 * Moves Ethernet frames between a station's TAP and the driver, one function per direction, and
 * answers management requests against running adapters. TakeFromKernel reads frames and sends them
 * as packets; completions and received frames gather in the adapter's protocol side until Collect
 * drains them. The two share in_flight: a send raises it and a collected completion lowers it, so
 * sending stalls at kSendsInFlight unless Collect runs in between. SyncMulticast copies the TAP's
 * groups to the adapter, and AnswerManagement picks a station by letter and passes the request on.
 */
#include "net_station.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "commands.h"

namespace netcmd {

std::string StationLetter(size_t i) { return StationName(i); }

void Collect(host::Host& h, Attachment& at, bool halting) {
  host::Miniport& m = *at.station->miniport;
  host::Protocol& p = m.protocol;
  // Assigned as a difference from the counts at attach time, not added up, so calling this again
  // cannot count an indication twice.
  at.counts.indicated = m.indicated - at.indicated_before;
  at.counts.filtered = m.filtered_out - at.filtered_before;
  for (auto& [packet, status] : p.completions) {
    // During the halt the card still sends what it holds; the rest comes back aborted.
    if (status == NDIS_STATUS_SUCCESS) at.counts.sent_ok++;
    else (halting ? at.counts.aborted_at_halt : at.counts.sent_failed)++;
    if (at.in_flight > 0) at.in_flight--;
    h.release_packet(packet);
  }
  // The packets were released in the loop above; leaving them listed would release them again on
  // the next call.
  p.completions.clear();
  p.completion_times_ns.clear();
  for (const host::ReceivedFrame& f : p.received) {
    // The increment comes before the comparison, so the first frame is number 1 and a lose_at of 0
    // loses none. With lose_at 3 the third frame is skipped: indicated includes it, but neither
    // to_kernel nor to_kernel_dropped does.
    if (++at.taken == at.lose_at) continue;
    ssize_t n = write(at.device.fd(), f.bytes.data(), f.bytes.size());
    bool written = n == static_cast<ssize_t>(f.bytes.size());
    (written ? at.counts.to_kernel : at.counts.to_kernel_dropped)++;
    if (written) at.counts.bytes_to_kernel += f.bytes.size();
  }
  p.received.clear();
}

void SyncMulticast(host::Host& h, Attachment& at) {
  std::vector<std::string> groups;
  if (!tap::MulticastGroups(at.netns_name, at.device.name(), &groups)) return;
  // Sorted so that the comparison with at.groups below does not depend on the order the groups
  // were read in.
  std::sort(groups.begin(), groups.end());
  host::Miniport& m = *at.station->miniport;
  ULONG done = 0, needed = 0;
  // Zero means the room is not known yet; after one successful query it is kept for the life of
  // the attachment.
  if (at.list_room == 0) {
    uint32_t room = 0;
    if (h.query(m, OID_802_3_MAXIMUM_LIST_SIZE, &room, 4, &done, &needed) != NDIS_STATUS_SUCCESS) return;
    at.list_room = room;
  }
  // With room for 32 addresses, 33 groups turn all-multicast on and send an empty list; back at 32
  // the list is set again.
  bool all = groups.size() > at.list_room;
  if (groups == at.groups && all == at.all_multicast) return;
  std::string list;
  if (!all) {
    for (const std::string& g : groups) list += g;
  }
  if (h.set(m, OID_802_3_MULTICAST_LIST, list.data(), static_cast<ULONG>(list.size()), &done, &needed) !=
      NDIS_STATUS_SUCCESS)
    return;
  uint32_t filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST |
                    (all ? NDIS_PACKET_TYPE_ALL_MULTICAST : NDIS_PACKET_TYPE_MULTICAST);
  if (filter != m.packet_filter &&
      h.set(m, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &done, &needed) != NDIS_STATUS_SUCCESS)
    return;
  // Recorded after both sets succeeded. A failure returns earlier with the old state kept, so the
  // next call sees a difference and tries again.
  at.groups = groups;
  at.all_multicast = all;
}

std::string AnswerManagement(host::Host& h, const std::vector<std::unique_ptr<Attachment>>& ats,
                             const std::string& text) {
  nlohmann::json q = nlohmann::json::parse(text, nullptr, false);
  auto refuse = [](const std::string& why) { return nlohmann::json{{"error", why}}.dump(); };
  if (q.is_discarded() || !q.is_object() || !(q.value("requests", nlohmann::json()).is_array() || q.contains("oid")))
    return refuse("the request is not {\"station\": ..., \"requests\": [...]} or {\"station\": ..., \"oid\": {...}}");
  if (q.contains("station") && !q["station"].is_string()) return refuse("\"station\" is not a letter (A, B, ...)");
  // Indexing the non-const q adds a null "requests" when the line has just "oid"; a null has size
  // 0 and passes.
  if (q["requests"].size() > kMaxRequestsPerLine) {
    return refuse("more than " + std::to_string(kMaxRequestsPerLine) + " requests at once");
  }
  std::string station = q.value("station", "A");
  // 'b' becomes 'B' - 'A' = 1. A character below 'A' gives a negative number, which the cast turns
  // into a huge index that the range check refuses, as it does the ats.size() used for longer
  // names.
  size_t i = station.size() == 1 ? static_cast<size_t>(std::toupper(static_cast<unsigned char>(station[0])) - 'A') : ats.size();
  if (i >= ats.size() || ats[i]->station == nullptr) return refuse("no station " + station + " in this run");
  host::Miniport& m = *ats[i]->station->miniport;
  if (!m.initialized) return refuse("station " + station + " is not up");
  if (q.contains("oid")) {
    nlohmann::json answer = AnswerOidRequest(h, m, q["oid"]);
    // A refusal goes back as it is; an answer is nested under "oid" beside its station, where
    // AttachOid looks for it.
    if (answer.contains("error")) return answer.dump();
    return nlohmann::json{{"station", station}, {"oid", answer}}.dump();
  }
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& r : q["requests"]) {
    if (!r.is_string()) return refuse("a request is not text");
    std::string t = r.get<std::string>();
    // Split at the first colon, so "get:NAME" gives "get" and "NAME", and later colons stay in the
    // value. The whole line is checked before SendMgmtRequests, so one bad request means none is
    // sent.
    size_t colon = t.find(':');
    requests.emplace_back(t.substr(0, colon), colon == std::string::npos ? "" : t.substr(colon + 1));
    std::string error;
    if (!CheckMgmtRequest(requests.back().first, requests.back().second, &error)) return refuse(error);
  }
  std::vector<std::string> refused;
  nlohmann::json answers;
  std::vector<std::string> lines = SendMgmtRequests(h, m, requests, nullptr, &refused, &answers);
  return nlohmann::json{{"station", station}, {"lines", lines}, {"answers", answers}, {"refused", refused}}.dump();
}

void TakeFromKernel(host::Host& h, Attachment& at) {
  // Larger than kMaxFrame, so that an overlong frame shows its length and is refused rather than
  // cut to a valid size.
  uint8_t frame[65536];
  // With 30 sends in flight, two more accepted frames end the turn; what is left waits in the TAP.
  for (size_t turn = 0; turn < kReadsPerTurn && at.in_flight < kSendsInFlight; turn++) {
    ssize_t n = read(at.device.fd(), frame, sizeof frame);
    if (n <= 0) return;
    at.counts.from_kernel++;
    at.counts.bytes_from_kernel += static_cast<uint64_t>(n);
    // Lengths 14 to 1514 pass. A refused frame still uses up one of the turn's reads.
    if (n < 14 || static_cast<size_t>(n) > kMaxFrame) {
      at.counts.refused++;
      continue;
    }
    NDIS_PACKET* packet = h.make_packet({std::vector<uint8_t>(frame, frame + n)});
    // Lowered again by Collect, which also releases the packet once its completion is taken.
    at.in_flight++;
    h.send(*at.station->miniport, packet);
  }
}

}  // namespace netcmd
