// The driver's trace rings, saved to a file and decoded into readable events.
//
// The rings hold what the driver writes (one-byte codes, values, control-register values) and no
// more; a TraceStamper beside a run stamps each entry with the virtual time, the adapter whose
// handler wrote it and the processor it ran on, so that a saved file can say when and where.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

struct TraceStamp {
  uint64_t time_ns = 0;
  std::string station;  // the adapter whose handler ran ("" when none was called)
  int processor = 0;
};

// Watches the bus while a run goes on: at each access, the entries the driver wrote into its
// rings since the last one get that access's time, the calling adapter and the processor. Other
// observers set later (a bring-up's phase watch) pass every access on to it.
class TraceStamper : public host::AccessObserver {
 public:
  using Namer = std::function<std::string(const host::Miniport*)>;
  TraceStamper(host::Host& h, Namer name_of);
  ~TraceStamper() override;
  TraceStamper(const TraceStamper&) = delete;
  TraceStamper& operator=(const TraceStamper&) = delete;
  void seen(const host::Access& a) override;
  // Stamps what was written since the last access with the time now (the last entries of a run
  // that made no access after them).
  void catch_up();
  const std::vector<std::optional<TraceStamp>>& trace_stamps() const { return trace_; }
  const std::vector<std::optional<TraceStamp>>& control_stamps() const { return control_; }
  uint64_t trace_written() const { return trace_written_; }
  uint64_t control_written() const { return control_written_; }

 private:
  host::Host& h_;
  Namer name_of_;
  void stamp_new(uint64_t time_ns);
  host::AccessObserver* previous_;
  uint16_t trace_seen_ = 0, control_seen_ = 0;
  uint64_t trace_written_ = 0, control_written_ = 0;
  std::vector<std::optional<TraceStamp>> trace_, control_;
};

// One decoded entry: a trace code, a 32-bit value, an event class or a control-register value.
struct TraceEvent {
  enum class Kind { Code, Value, EventClass, Control } kind = Kind::Code;
  uint32_t value = 0;  // the code, the value, the class or the register value
  std::string name;    // what it says
  bool address = false;  // a record's address: it differs from run to run
  std::optional<TraceStamp> stamp;
};

struct TraceDecoded {
  std::vector<TraceEvent> events;
  std::vector<std::string> notes;  // what the reader must know (a wrapped ring)
};

// Writes the trace ring and the control-value ring (with their indices) as text, and the stamps
// when a stamper watched the run.
bool SaveTraceRings(const std::string& path, const TraceStamper* stamps = nullptr);
// Decodes a saved file, or the rings in memory when path is empty (stamped by `live` when given);
// false with a reason on error.
bool DecodeTrace(const std::string& path, const TraceStamper* live, TraceDecoded* out, std::string* error);
// An event as a line of text: its time, adapter and processor first when it has them.
std::string TraceEventText(const TraceEvent& e);
// The same decoded as lines of text.
bool DecodeTraceRings(const std::string& path, std::vector<std::string>* events, std::string* error);
