/*
 * Pending events sit in a map ordered by time, then id; a second map holds each id's time, so
 * cancel can rebuild the key.
 */
#include "machine/clock.h"

namespace host {

Clock::EventId Clock::schedule_at(uint64_t at_ns, std::function<void()> fn) {
  if (at_ns < now_ns_) at_ns = now_ns_;
  EventId id = next_seq_++;
  events_.emplace(Key{at_ns, id}, std::move(fn));
  by_id_.emplace(id, at_ns);
  return id;
}

bool Clock::cancel(EventId id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  events_.erase(Key{it->second, id});
  by_id_.erase(it);
  return true;
}

void Clock::advance_to(uint64_t t_ns) {
  while (!events_.empty() && events_.begin()->first.first <= t_ns) {
    auto it = events_.begin();
    Key key = it->first;
    std::function<void()> fn = std::move(it->second);
    // Both entries go before fn runs, so fn may itself schedule, cancel or advance the clock.
    events_.erase(it);
    by_id_.erase(key.second);
    if (key.first > now_ns_) now_ns_ = key.first;
    fn();
  }
  // A nested advance inside fn may already have passed t_ns; time never moves back.
  if (t_ns > now_ns_) now_ns_ = t_ns;
}

uint64_t Clock::next_event_ns() const {
  return events_.empty() ? UINT64_MAX : events_.begin()->first.first;
}

}  // namespace host
