// What each actor of a run did on the shared virtual time axis: the drivers' handler calls,
// stalls, timers and port I/O, the cards' requests and indications, the air's frames. Recording
// is off unless a Timeline is attached to the clock; every instrumented place asks the clock first,
// so a run without a picture pays one pointer test per event.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace host {

struct TimelineItem {
  uint32_t lane = 0;
  uint32_t row = 0;       // nesting depth inside the lane (a call inside a call, a stall in a call)
  std::string kind;       // what it is: colours it in a picture and files it in a time budget
  std::string label;      // short text
  std::string detail;     // the rest, shown on hover
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;    // equal to start_ns for an instant
};

struct TimelineLane {
  std::string name;
  int order = 0;  // lanes are drawn in this order, then in the order they appeared
  const void* actor = nullptr;
};

class Timeline {
 public:
  static constexpr uint32_t kNoLane = UINT32_MAX;
  // Items beyond this are counted, not kept (a long run's memory stays bounded).
  static constexpr size_t kDefaultMaxItems = 500'000;

  // Names an actor's lane before it records (a station's driver, its card, the air).
  void name(const void* actor, const std::string& name, int order);
  // The lane of an actor; one named `fallback` is made for an actor met first here.
  uint32_t lane(const void* actor, const std::string& fallback);

  void span(uint32_t lane, uint32_t row, std::string kind, std::string label, uint64_t start_ns, uint64_t end_ns,
            std::string detail = {});
  void instant(uint32_t lane, uint32_t row, std::string kind, std::string label, uint64_t at_ns,
               std::string detail = {}) {
    span(lane, row, std::move(kind), std::move(label), at_ns, at_ns, std::move(detail));
  }

  // Driver code now running: the host sets it around every call into a driver, so that port I/O
  // and stalls land on the lane of the driver that made them.
  struct Context {
    uint32_t lane = kNoLane;
    uint32_t depth = 0;
  };
  Context enter(uint32_t lane);
  void leave(Context saved) { context_ = saved; }
  const Context& context() const { return context_; }
  // One bus cycle of the running driver; back-to-back cycles make one span.
  void port_io(uint64_t start_ns, uint64_t end_ns);

  const std::vector<TimelineItem>& items() const { return items_; }
  const std::vector<TimelineLane>& lanes() const { return lanes_; }
  size_t dropped() const { return dropped_; }
  size_t max_items = kDefaultMaxItems;

 private:
  std::vector<TimelineItem> items_;
  std::vector<TimelineLane> lanes_;
  std::map<const void*, uint32_t> by_actor_;
  std::map<const void*, std::pair<std::string, int>> names_;
  Context context_;
  size_t last_port_item_ = SIZE_MAX;
  size_t dropped_ = 0;
};

}  // namespace host
