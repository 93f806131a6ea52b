#include "machine/timeline.h"

namespace host {

void Timeline::name(const void* actor, const std::string& name, int order) {
  names_[actor] = {name, order};
  auto it = by_actor_.find(actor);
  if (it != by_actor_.end()) {
    lanes_[it->second].name = name;
    lanes_[it->second].order = order;
  }
}

uint32_t Timeline::lane(const void* actor, const std::string& fallback) {
  auto it = by_actor_.find(actor);
  if (it != by_actor_.end()) return it->second;
  TimelineLane l{fallback, 1000, actor};
  auto n = names_.find(actor);
  if (n != names_.end()) {
    l.name = n->second.first;
    l.order = n->second.second;
  }
  lanes_.push_back(l);
  uint32_t index = static_cast<uint32_t>(lanes_.size() - 1);
  by_actor_[actor] = index;
  return index;
}

void Timeline::span(uint32_t lane, uint32_t row, std::string kind, std::string label, uint64_t start_ns,
                    uint64_t end_ns, std::string detail) {
  if (lane == kNoLane) return;
  if (items_.size() >= max_items) {
    dropped_++;
    return;
  }
  items_.push_back(TimelineItem{lane, row, std::move(kind), std::move(label), std::move(detail), start_ns,
                                end_ns < start_ns ? start_ns : end_ns});
}

Timeline::Context Timeline::enter(uint32_t lane) {
  Context saved = context_;
  context_.depth = context_.lane == lane ? context_.depth + 1 : 0;
  context_.lane = lane;
  last_port_item_ = SIZE_MAX;
  return saved;
}

void Timeline::port_io(uint64_t start_ns, uint64_t end_ns) {
  if (context_.lane == kNoLane) return;
  if (last_port_item_ < items_.size()) {
    TimelineItem& last = items_[last_port_item_];
    if (last.lane == context_.lane && last.end_ns == start_ns) {
      last.end_ns = end_ns;
      return;
    }
  }
  span(context_.lane, context_.depth + 1, "port I/O", "port I/O", start_ns, end_ns);
  if (items_.size() > 0 && items_.back().kind == "port I/O" && items_.back().start_ns == start_ns)
    last_port_item_ = items_.size() - 1;
}

}  // namespace host
