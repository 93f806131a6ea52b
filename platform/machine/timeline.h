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

// What an item is: colours it in a picture and files it in a time budget.
enum class TimelineKind : uint8_t {
  // A driver's lane.
  Call, PortIo, Stall, Timer, Send, Completion, Indicate,
  // A card's lane.
  Request, CardLatency, Doorbell, Indication, Contention,
  // The air's lane.
  Data, Ack, Rts, Cts, Collision, Lost, Exchange, Hop,
};
// The name an item of this kind is shown by.
const char* timeline_kind_name(TimelineKind kind);

// A key of an Ethernet frame, the same wherever it is seen: its source address, its EtherType and
// the first 28 bytes after it (an IPv4 header and the transport's first 8 bytes, which hold the
// ICMP sequence and the TCP sequence number; a ledger frame's sender and number). `source` is its
// 6-byte source address, `type` its bytes from the EtherType on, `n` of them. Never 0.
uint64_t timeline_frame_key(const uint8_t* source, const uint8_t* type, size_t n);

// Why a driver armed a timer; a harness that knows the driver names the periods it uses.
enum class TimerPurpose : uint8_t { Unknown, TransmitPause };

struct TimelineItem {
  uint32_t lane = 0;
  uint32_t row = 0;       // nesting depth inside the lane (a call inside a call, a stall in a call)
  TimelineKind kind = TimelineKind::Call;
  std::string label;      // short text
  std::string detail;     // the rest, shown on hover
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;    // equal to start_ns for an instant
  // Send, completion: the packet it is about (its address as a number).
  uint64_t packet = 0;
  // Send, completion, indicate, indication: the frame's bytes.
  uint32_t bytes = 0;
  // Send, a data frame on the air, the card's indication, the driver's indicate: the frame's key
  // (timeline_frame_key), the same at every layer the frame crosses; 0: not known.
  uint64_t frame = 0;
  // Timer: what the period it was armed for is known to be used for.
  TimerPurpose purpose = TimerPurpose::Unknown;
};

// What stands behind a lane, so that one lane can find another of the same station.
enum class LaneRole : uint8_t { Other, Driver, Card, Air };

struct TimelineLane {
  std::string name;
  int order = 0;  // lanes are drawn in this order, then in the order they appeared
  const void* actor = nullptr;
  LaneRole role = LaneRole::Other;
  uint32_t station = UINT32_MAX;  // the station a driver's or card's lane belongs to
};

class Timeline {
 public:
  static constexpr uint32_t kNoLane = UINT32_MAX;
  // Items beyond this are counted, not kept (a long run's memory stays bounded).
  static constexpr size_t kDefaultMaxItems = 500'000;

  // Names an actor's lane before it records (a station's driver, its card, the air).
  void name(const void* actor, const std::string& name, int order, LaneRole role = LaneRole::Other,
            uint32_t station = UINT32_MAX);
  // The lane of an actor; one named `fallback` is made for an actor met first here.
  uint32_t lane(const void* actor, const std::string& fallback);
  // The lane of `station` in `role`, or kNoLane.
  uint32_t lane_of(uint32_t station, LaneRole role) const;

  // Records an item; returns it for the fields its kind carries, or nullptr when it is not kept
  // (no lane, or the recording is full).
  TimelineItem* span(uint32_t lane, uint32_t row, TimelineKind kind, std::string label, uint64_t start_ns,
                     uint64_t end_ns, std::string detail = {});
  TimelineItem* instant(uint32_t lane, uint32_t row, TimelineKind kind, std::string label, uint64_t at_ns,
                        std::string detail = {}) {
    return span(lane, row, kind, std::move(label), at_ns, at_ns, std::move(detail));
  }

  // A driver's timer armed for `ms` is used for `purpose` (the harness knows the driver's periods).
  void name_timer_period(uint32_t ms, TimerPurpose purpose) { timer_purposes_[ms] = purpose; }
  TimerPurpose timer_purpose(uint32_t ms) const {
    auto it = timer_purposes_.find(ms);
    return it == timer_purposes_.end() ? TimerPurpose::Unknown : it->second;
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
  struct LaneName {
    std::string name;
    int order;
    LaneRole role;
    uint32_t station;
  };
  std::map<const void*, LaneName> names_;
  std::map<uint32_t, TimerPurpose> timer_purposes_;
  Context context_;
  size_t last_port_item_ = SIZE_MAX;
  size_t dropped_ = 0;
};

}  // namespace host
