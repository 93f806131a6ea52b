// Virtual clock in nanoseconds with events scheduled on it.
//
// Events run, in time order (ties in scheduling order), whenever the clock is advanced past them,
// including while driver code busy-waits through port accesses and stalls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace host {

class Timeline;

class Clock {
 public:
  // Where the actors on this clock record what they do; null (the default) records nothing.
  Timeline* timeline = nullptr;

  using EventId = uint64_t;

  uint64_t now_ns() const { return now_ns_; }

  EventId schedule_at(uint64_t at_ns, std::function<void()> fn);
  EventId schedule_in(uint64_t delay_ns, std::function<void()> fn) {
    return schedule_at(now_ns_ + delay_ns, std::move(fn));
  }
  // True when the event was still pending.
  bool cancel(EventId id);
  bool pending(EventId id) const { return by_id_.count(id) != 0; }

  // Moves time forward by delta, running every event due on the way.
  void advance(uint64_t delta_ns) { advance_to(now_ns_ + delta_ns); }
  void advance_to(uint64_t t_ns);
  // Time of the earliest pending event, or UINT64_MAX.
  uint64_t next_event_ns() const;
  size_t pending_count() const { return events_.size(); }

 private:
  using Key = std::pair<uint64_t, uint64_t>;  // (time, sequence)
  std::map<Key, std::function<void()>> events_;
  std::map<EventId, uint64_t> by_id_;
  uint64_t now_ns_ = 0;
  uint64_t next_seq_ = 1;
};

}  // namespace host
