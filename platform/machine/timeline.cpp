/*
 * Collects a run's recording in memory: lanes, one for each actor pointer, and items that refer to
 * their lane by index. An actor is first turned into a lane index, which then goes with each item
 * into span, where the size limit is applied. Between enter and leave, port_io takes the lane and
 * depth from the current context. Lanes are appended and not removed, so an index stays valid.
 */
#include "machine/timeline.h"

namespace host {

uint64_t timeline_frame_key(const uint8_t* source, const uint8_t* type, size_t n) {
  constexpr size_t kKeyBytes = 30;  // the EtherType and 28 bytes: no padding of a short frame
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < 6; i++) h = (h ^ source[i]) * 1099511628211ull;
  // Fewer than 30 bytes are hashed as they are, so two layers agree on a key when both pass at
  // least 30 bytes or the same shorter count.
  for (size_t i = 0; i < n && i < kKeyBytes; i++) h = (h ^ type[i]) * 1099511628211ull;
  // 0 stands for an unknown frame in TimelineItem, so a hash of 0 becomes 1.
  return h != 0 ? h : 1;
}

const char* timeline_kind_name(TimelineKind kind) {
  switch (kind) {
    case TimelineKind::Call: return "call";
    case TimelineKind::PortIo: return "port I/O";
    case TimelineKind::Stall: return "stall";
    case TimelineKind::Timer: return "timer";
    case TimelineKind::Send: return "send";
    case TimelineKind::Completion: return "completion";
    case TimelineKind::Indicate: return "indicate";
    case TimelineKind::Request: return "request";
    case TimelineKind::CardLatency: return "card latency";
    case TimelineKind::Doorbell: return "doorbell";
    case TimelineKind::Indication: return "indication";
    case TimelineKind::Contention: return "contention";
    case TimelineKind::Data: return "data";
    case TimelineKind::Ack: return "ack";
    case TimelineKind::Rts: return "rts";
    case TimelineKind::Cts: return "cts";
    case TimelineKind::Collision: return "collision";
    case TimelineKind::Lost: return "lost";
    case TimelineKind::Exchange: return "exchange";
    case TimelineKind::Hop: return "hop";
  }
  return "?";
}

void Timeline::name(const void* actor, const std::string& name, int order, LaneRole role, uint32_t station) {
  names_[actor] = {name, order, role, station};
  auto it = by_actor_.find(actor);
  if (it != by_actor_.end()) {
    TimelineLane& l = lanes_[it->second];
    l.name = name;
    l.order = order;
    l.role = role;
    l.station = station;
  }
}

uint32_t Timeline::lane_of(uint32_t station, LaneRole role) const {
  for (uint32_t l = 0; l < lanes_.size(); l++) {
    if (lanes_[l].station == station && lanes_[l].role == role) return l;
  }
  return kNoLane;
}

uint32_t Timeline::lane(const void* actor, const std::string& fallback) {
  auto it = by_actor_.find(actor);
  if (it != by_actor_.end()) return it->second;
  TimelineLane l{fallback, 1000, actor};
  auto n = names_.find(actor);
  if (n != names_.end()) {
    l.name = n->second.name;
    l.order = n->second.order;
    l.role = n->second.role;
    l.station = n->second.station;
  }
  lanes_.push_back(l);
  uint32_t index = static_cast<uint32_t>(lanes_.size() - 1);
  by_actor_[actor] = index;
  return index;
}

TimelineItem* Timeline::span(uint32_t lane, uint32_t row, TimelineKind kind, std::string label, uint64_t start_ns,
                             uint64_t end_ns, std::string detail) {
  if (lane == kNoLane) return nullptr;
  if (items_.size() >= max_items) {
    dropped_++;
    return nullptr;
  }
  TimelineItem item;
  item.lane = lane;
  item.row = row;
  item.kind = kind;
  item.label = std::move(label);
  item.detail = std::move(detail);
  item.start_ns = start_ns;
  // An end before the start gives an instant: 500 to 400 is stored as 500 to 500.
  item.end_ns = end_ns < start_ns ? start_ns : end_ns;
  items_.push_back(std::move(item));
  // The pointer leads into items_, so recording another item may invalidate it; the caller fills
  // in the extra fields at once.
  return &items_.back();
}

Timeline::Context Timeline::enter(uint32_t lane) {
  Context saved = context_;
  // Entering the lane that is already current nests one deeper (depth 0 becomes 1); a different
  // lane starts at 0.
  context_.depth = context_.lane == lane ? context_.depth + 1 : 0;
  context_.lane = lane;
  last_port_item_ = SIZE_MAX;
  return saved;
}

void Timeline::port_io(uint64_t start_ns, uint64_t end_ns) {
  if (context_.lane == kNoLane) return;
  if (last_port_item_ < items_.size()) {
    TimelineItem& last = items_[last_port_item_];
    // Cycles 100 to 200 and 200 to 300 on one lane become a single item 100 to 300; a gap between
    // them starts a new item.
    if (last.lane == context_.lane && last.end_ns == start_ns) {
      last.end_ns = end_ns;
      return;
    }
  }
  if (span(context_.lane, context_.depth + 1, TimelineKind::PortIo, "port I/O", start_ns, end_ns))
    last_port_item_ = items_.size() - 1;
}

}  // namespace host
