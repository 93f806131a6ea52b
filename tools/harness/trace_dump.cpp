/*
 * Saves the driver's two rings as text and turns saved or in-memory rings into a list of named
 * events. During a run the stamper follows the ring indices and keeps its stamps in vectors laid
 * out like the rings, so slot k of a stamp vector belongs to slot k of its ring. Saving writes
 * slots in ring order together with the indices; decoding needs those indices to unroll a ring
 * from oldest to newest. Saver and decoder must therefore agree on field order, number base and
 * version. Decoded control values follow the trace events in the list and are not merged with them
 * by time.
 */
#include "trace_dump.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "card/window.h"
#include "bringup_report.h"
#include "diag/trace.h"

namespace {

// Codes missing here decode as "(unknown code)". TRACE_VALUE32 and TRACE_EVENT_CLASS have no entry
// because DecodeTrace handles them, with the bytes that follow them, before it looks here.
const std::map<uint8_t, const char*> kNames = {
    {TRACE_DISABLE_INTERRUPT, "MiniportDisableInterrupt"},
    {TRACE_ENABLE_INTERRUPT, "MiniportEnableInterrupt"},
    {TRACE_HALT, "MiniportHalt"},
    {TRACE_ISR, "MiniportISR"},
    {TRACE_HALT_RECORDS_KEPT, "MiniportHalt: records kept for an interface-block call"},
    {TRACE_BRINGUP_BOOT, "bring-up: boot the card"},
    {TRACE_BRINGUP_ATTACH, "bring-up: card booted, attach"},
    {TRACE_BRINGUP_CONFIGURE, "bring-up: registry table and MAC start"},
    {TRACE_BRINGUP_ADDRESS, "bring-up: station address"},
    {TRACE_QUERY, "MiniportQueryInformation"},
    {TRACE_RESET, "MiniportReset"},
    {TRACE_SEND, "MiniportSend"},
    {TRACE_SET, "MiniportSetInformation"},
    {TRACE_TRANSFER, "MiniportTransferData"},
    {TRACE_SET_MULTICAST, "set: multicast list"},
    {TRACE_SET_FILTER, "set: packet filter"},
    {TRACE_SET_LOOKAHEAD, "set: look-ahead"},
    {TRACE_SET_OPTIONS, "set: protocol options"},
    {TRACE_SET_UNSUPPORTED, "set: unsupported OID"},
    {TRACE_SET_DONE, "set: done"},
    {TRACE_RETRY_TIMER, "retry timer"},
    {TRACE_RX_TAKE, "RxTakeIndication"},
    {TRACE_RX_STAGED, "RxIndicateStaged"},
    {TRACE_RX_FRAME, "RxIndicateFrame"},
    {TRACE_DPC_ENTRY, "MiniportHandleInterrupt"},
    {TRACE_DPC_CONFIRM, "handler: data confirm taken"},
    {TRACE_DPC_POLL, "handler: no confirm, receive poll"},
    {TRACE_DPC_EXIT, "handler: end"},
    {TRACE_DRIVER_ENTRY, "DriverEntry"},
    {TRACE_REGISTER_FAILED, "DriverEntry: registration failed"},
    {TRACE_REGISTER_DONE, "DriverEntry: registered"},
    {TRACE_BRINGUP_FAILED, "bring-up failed"}};

// Joins the names of the set bits in table order, so indication and run together give "indication
// run". A set bit without a name adds nothing to the text; TraceEventText prints the raw value
// beside it.
std::string Causes(uint16_t v) {
  std::string s;
  const std::pair<uint16_t, const char*> bits[] = {
      {CTRL_CAUSE_INDICATION, "indication"}, {CTRL_CAUSE_BIT5, "confirm"}, {CTRL_CAUSE_DEBUG_OUT, "debug-out"},
      {CTRL_CAUSE_BIT7, "mac-state"},        {CTRL_INT_ENABLE, "int-enable"}, {CTRL_BANK, "bank1"},
      {CTRL_CPU_RUN, "run"}};
  for (auto& [bit, name] : bits) {
    if (v & bit) s += std::string(s.empty() ? "" : " ") + name;
  }
  return s.empty() ? "none" : s;
}

}  // namespace

TraceStamper::TraceStamper(host::Host& h, Namer name_of)
    : h_(h), name_of_(std::move(name_of)), trace_(TRACE_RING_SIZE), control_(TRACE_RING_SIZE) {
  // Starting from the current indices leaves entries written before this object existed without a
  // stamp and out of the written counts.
  const TraceRingView v = DriverTraceRing();
  if (v.index != nullptr) trace_seen_ = *v.index;
  if (v.control_index != nullptr) control_seen_ = *v.control_index;
  previous_ = h_.bus().set_observer(this);
}

// Puts back the observer found at construction, whichever one is installed now, so observers set
// after this one must be removed first.
TraceStamper::~TraceStamper() { h_.bus().set_observer(previous_); }

// The entries found here were written between the previous access and this one, so their stamp is
// the time they were noticed, at or after the moment of writing.
void TraceStamper::seen(const host::Access& a) {
  stamp_new(a.time_ns);
  if (previous_ != nullptr) previous_->seen(a);
}

void TraceStamper::catch_up() { stamp_new(h_.clock().now_ns()); }

// Gives the entries between the last seen index and the driver's current one a common stamp. It
// runs at each bus access, so it looks up the processor and the name after an index has been seen
// to move. Without a trace index it does nothing; without a control index it follows the trace
// ring alone.
void TraceStamper::stamp_new(uint64_t time_ns) {
  const TraceRingView v = DriverTraceRing();
  // The indices wrap, so a full lap between two calls would look like no change: fewer than a
  // ring's worth of entries may be written between calls.
  if (v.index != nullptr && (*v.index != trace_seen_ || (v.control_index && *v.control_index != control_seen_))) {
    const host::Processor& p = h_.scheduler().running();
    const TraceStamp stamp{time_ns, name_of_(p.calling), p.number};
    // A new lap overwrites old stamps just as the driver overwrites old bytes, while
    // trace_written_ keeps counting bytes; DecodeTrace gets the number of lost bytes from it.
    for (; trace_seen_ != *v.index; trace_seen_ = static_cast<uint16_t>((trace_seen_ + 1) & TRACE_INDEX_MASK)) {
      trace_[trace_seen_] = stamp;
      trace_written_++;
    }
    for (; v.control_index && control_seen_ != *v.control_index;
         control_seen_ = static_cast<uint16_t>((control_seen_ + 1) & TRACE_INDEX_MASK)) {
      control_[control_seen_] = stamp;
      control_written_++;
    }
  }
}

namespace {

// Writes one word per slot so that position alone ties a stamp to its entry: "-" for no stamp,
// else time:station:processor, as in 1500000:-:0 when no adapter was called. ReadStamps splits on
// blanks and colons, so a station name must contain neither, and may have at most 8 characters.
void WriteStamps(std::ostream& out, const char* name, const std::vector<std::optional<TraceStamp>>& stamps) {
  out << name;
  for (const auto& s : stamps) {
    if (!s) out << " -";
    else out << ' ' << s->time_ns << ':' << (s->station.empty() ? "-" : s->station) << ':' << s->processor;
  }
  out << "\n";
}

// Reads back a line of WriteStamps. It clears the vector first, so after a failure the vector may
// be partly filled and must not be used.
bool ReadStamps(std::istream& in, const char* name, std::vector<std::optional<TraceStamp>>* stamps) {
  std::string word;
  if (!(in >> word) || word != name) return false;
  stamps->assign(TRACE_RING_SIZE, std::nullopt);
  for (uint32_t i = 0; i < TRACE_RING_SIZE; i++) {
    if (!(in >> word)) return false;
    if (word == "-") continue;
    // With no first colon, c1 + 1 wraps round to 0 and the second search fails too, so the check
    // below catches both cases.
    const size_t c1 = word.find(':'), c2 = word.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) return false;
    TraceStamp s;
    const std::string time = word.substr(0, c1), processor = word.substr(c2 + 1);
    char* end = nullptr;
    s.time_ns = std::strtoull(time.c_str(), &end, 10);
    // The end pointer must reach the terminator, which refuses trailing characters; an empty field
    // would pass that test, hence the separate check.
    if (time.empty() || *end != 0) return false;
    s.station = word.substr(c1 + 1, c2 - c1 - 1);
    if (s.station == "-") s.station.clear();
    if (s.station.size() > 8) return false;
    s.processor = static_cast<int>(std::strtol(processor.c_str(), &end, 10));
    if (processor.empty() || *end != 0 || s.processor < 0 || s.processor > 64) return false;
    (*stamps)[i] = s;
  }
  return true;
}

}  // namespace

bool SaveTraceRings(const std::string& path, const TraceStamper* stamps) {
  // The running driver's rings: the linked driver's, or a loaded image's through its symbols.
  const TraceRingView v = DriverTraceRing();
  // Both rings and both indices are required here, although the stamper can do without the control
  // ring.
  if (v.ring == nullptr || v.index == nullptr || v.control_ring == nullptr || v.control_index == nullptr) return false;
  std::ofstream out(path);
  if (!out) return false;
  // The version tells the decoder whether stamps follow: 2 with them, 1 without. The indices are
  // decimal, the ring entries below hexadecimal.
  out << "wavhop-trace " << (stamps != nullptr ? 2 : 1) << "\ntrace-index " << *v.index << "\ncontrol-index " << *v.control_index << "\ntrace";
  char buf[8];
  for (uint32_t i = 0; i < TRACE_RING_SIZE; i++) {
    std::snprintf(buf, sizeof buf, " %02X", v.ring[i]);
    out << buf;
  }
  out << "\ncontrol";
  for (uint32_t i = 0; i < TRACE_RING_SIZE; i++) {
    std::snprintf(buf, sizeof buf, " %04X", v.control_ring[i]);
    out << buf;
  }
  out << "\n";
  if (stamps != nullptr) {
    out << "written " << stamps->trace_written() << ' ' << stamps->control_written() << "\n";
    WriteStamps(out, "trace-stamps", stamps->trace_stamps());
    WriteStamps(out, "control-stamps", stamps->control_stamps());
  }
  return static_cast<bool>(out);
}

// Fills local copies first and appends to `out` once the input has been read in full, so a failure
// leaves `out` as it was. Existing events and notes in `out` are kept, and a file's content
// replaces what was copied from memory.
bool DecodeTrace(const std::string& path, const TraceStamper* live, TraceDecoded* out, std::string* error) {
  std::vector<uint8_t> trace(TraceRing, TraceRing + TRACE_RING_SIZE);
  std::vector<uint16_t> control(ControlRing, ControlRing + TRACE_RING_SIZE);
  uint32_t ti = TraceIndex, ci = ControlIndex;
  std::vector<std::optional<TraceStamp>> trace_stamps(TRACE_RING_SIZE), control_stamps(TRACE_RING_SIZE);
  uint64_t trace_written = 0;
  bool stamped = false;
  if (live != nullptr) {
    trace_stamps = live->trace_stamps();
    control_stamps = live->control_stamps();
    trace_written = live->trace_written();
    stamped = true;
  }
  if (!path.empty()) {
    std::ifstream in(path);
    std::string word;
    int version = 0;
    if (!(in >> word >> version) || word != "wavhop-trace" || (version != 1 && version != 2)) {
      *error = path + ": not a saved trace (expected a 'wavhop-trace 1' or '2' header)";
      return false;
    }
    // The indices are used directly as subscripts below, so one outside the ring must be refused
    // here.
    if (!(in >> word >> ti) || word != "trace-index" || !(in >> word >> ci) || word != "control-index" ||
        ti >= TRACE_RING_SIZE || ci >= TRACE_RING_SIZE) {
      *error = path + ": bad ring indices";
      return false;
    }
    in >> word;
    for (uint32_t i = 0; i < TRACE_RING_SIZE; i++) {
      // Read as unsigned because extracting into a uint8_t would take a single character instead
      // of a number.
      unsigned v;
      if (!(in >> std::hex >> v) || v > 0xFF) {
        *error = path + ": trace ring entry " + std::to_string(i) + " unreadable";
        return false;
      }
      trace[i] = static_cast<uint8_t>(v);
    }
    in >> word;
    for (uint32_t i = 0; i < TRACE_RING_SIZE; i++) {
      unsigned v;
      if (!(in >> std::hex >> v) || v > 0xFFFF) {
        *error = path + ": control ring entry " + std::to_string(i) + " unreadable";
        return false;
      }
      control[i] = static_cast<uint16_t>(v);
    }
    in >> std::dec;
    // The hex flag stays set on the stream, so it has to be back at decimal before the counts are
    // read.
    if (version == 2) {
      uint64_t control_written = 0;
      if (!(in >> word >> trace_written >> control_written) || word != "written" ||
          !ReadStamps(in, "trace-stamps", &trace_stamps) || !ReadStamps(in, "control-stamps", &control_stamps)) {
        *error = path + ": the stamps of a version 2 trace are unreadable";
        return false;
      }
      stamped = true;
    } else {
      // Stamps copied from `live` belong to the rings in memory, not to the entries of this file.
      trace_stamps.assign(TRACE_RING_SIZE, std::nullopt);
      control_stamps.assign(TRACE_RING_SIZE, std::nullopt);
    }
  }
  // Oldest first: the ring from its index round to it; leading zeros are the unwritten part.
  uint32_t i = ti, n = 0;
  // n counts the slots passed. In a ring not yet wrapped with index 5, the scan starts at slot 5,
  // skips the zeros up to the end and stops at slot 0 with five slots left to decode.
  while (n < TRACE_RING_SIZE && trace[i] == 0) {
    i = (i + 1) % TRACE_RING_SIZE;
    n++;
  }
  // The written count gives the exact loss: TRACE_RING_SIZE + 10 bytes written means the oldest 10
  // are gone. Without stamps the one hint is a ring with no leading zeros, which a ring filled
  // exactly once shows as well.
  if (stamped && trace_written > TRACE_RING_SIZE) {
    out->notes.push_back("the trace ring wrapped: the oldest " + std::to_string(trace_written - TRACE_RING_SIZE) +
                         " of the " + std::to_string(trace_written) +
                         " bytes written were overwritten, and the first event shown may be cut");
  } else if (!stamped && n == 0) {
    out->notes.push_back("the trace ring is full: it may have wrapped, and the first event shown may be cut");
  }
  char line[128];
  while (n < TRACE_RING_SIZE) {
    TraceEvent e;
    e.stamp = trace_stamps[i];
    uint8_t code = trace[i];
    // A value needs its code and four more bytes within the remaining slots. One cut off by the
    // newest end falls through to the last branch and is shown byte by byte.
    if (code == TRACE_VALUE32 && n + 4 < TRACE_RING_SIZE) {
      uint32_t v = 0;
      // Most significant byte first: 12 34 56 78 becomes 0x12345678. The modulo lets a value run
      // across the end of the array.
      for (int k = 1; k <= 4; k++) v = v << 8 | trace[(i + k) % TRACE_RING_SIZE];
      e.kind = TraceEvent::Kind::Value;
      e.value = v;
      std::snprintf(line, sizeof line, "value 0x%08X", v);
      e.name = line;
      i = (i + 5) % TRACE_RING_SIZE;
      n += 5;
    } else if (code == TRACE_EVENT_CLASS && n + 1 < TRACE_RING_SIZE) {
      uint8_t c = trace[(i + 1) % TRACE_RING_SIZE];
      e.kind = TraceEvent::Kind::EventClass;
      // A class byte of 0 stands for 256; 1 to 255 stand for themselves.
      e.value = c == 0 ? 256u : c;
      e.name = "event class " + std::to_string(e.value);
      i = (i + 2) % TRACE_RING_SIZE;
      n += 2;
    } else {
      auto it = kNames.find(code);
      e.kind = TraceEvent::Kind::Code;
      e.value = code;
      e.name = it != kNames.end() ? it->second : "(unknown code)";
      i = (i + 1) % TRACE_RING_SIZE;
      n++;
    }
    // The driver writes a value after a query's or a set's code (the OID) and, when it makes an
    // adapter's records, their addresses (the binding record's, then the adapter record's), which
    // differ from run to run and say so.
    if (e.kind == TraceEvent::Kind::Value) {
      // The current event is not in the list yet, so the last element is the one just before it,
      // and that alone decides what the value means.
      const std::vector<TraceEvent>& ev = out->events;
      const TraceEvent* before = ev.empty() ? nullptr : &ev.back();
      if (before != nullptr && before->kind == TraceEvent::Kind::Code &&
          (before->value == TRACE_QUERY || before->value == TRACE_SET)) {
        std::snprintf(line, sizeof line, "OID 0x%08X", e.value);
      } else {
        // A value right after a "binding" address is the adapter's. After an "adapter" address the
        // next value counts as a binding again, so pairs in a row are labelled correctly.
        const bool second = before != nullptr && before->address && before->name.rfind("binding", 0) == 0;
        std::snprintf(line, sizeof line, "%s record at 0x%08X (an address: it differs from run to run)",
                      second ? "adapter" : "binding", e.value);
        e.address = true;
      }
      e.name = line;
    }
    out->events.push_back(e);
  }
  uint32_t j = ci, m = 0;
  while (m < TRACE_RING_SIZE && control[j] == 0) {
    j = (j + 1) % TRACE_RING_SIZE;
    m++;
  }
  // Once the first non-zero value is found, later zeros are kept as events and read "control
  // none".
  for (; m < TRACE_RING_SIZE; m++, j = (j + 1) % TRACE_RING_SIZE) {
    TraceEvent e;
    e.kind = TraceEvent::Kind::Control;
    e.value = control[j];
    e.name = "control " + Causes(control[j]);
    e.stamp = control_stamps[j];
    out->events.push_back(e);
  }
  return true;
}

std::string TraceEventText(const TraceEvent& e) {
  char head[64] = "";
  if (e.stamp) {
    // Nanoseconds become milliseconds with three decimals: 1500000 prints as 1.500 ms.
    std::snprintf(head, sizeof head, "%12.3f ms  %-2s cpu%-2d ", static_cast<double>(e.stamp->time_ns) / 1e6,
                  e.stamp->station.empty() ? "-" : e.stamp->station.c_str(), e.stamp->processor);
  }
  char body[160];
  switch (e.kind) {
    case TraceEvent::Kind::Code: std::snprintf(body, sizeof body, "%02X %s", e.value, e.name.c_str()); break;
    case TraceEvent::Kind::Value:
    case TraceEvent::Kind::EventClass: std::snprintf(body, sizeof body, "  %s", e.name.c_str()); break;
    case TraceEvent::Kind::Control:
      // Skips the 8 characters of "control " that DecodeTrace puts before the causes, since this
      // format prints its own; the two must change together.
      std::snprintf(body, sizeof body, "control 0x%04X: %s", e.value, e.name.c_str() + 8);
      break;
  }
  return std::string(head) + body;
}

// Passes no live stamper, so times appear just for a file that holds stamps. The decoder's notes
// are not handed on; a caller that needs them calls DecodeTrace.
bool DecodeTraceRings(const std::string& path, std::vector<std::string>* events, std::string* error) {
  TraceDecoded d;
  if (!DecodeTrace(path, nullptr, &d, error)) return false;
  for (const TraceEvent& e : d.events) events->push_back(TraceEventText(e));
  return true;
}
