/*
 * Turns the driver's two trace rings, one of byte codes and one of 16-bit control words, into a
 * text file and into readable lines. Saving writes both rings in raw storage order with their
 * indices; decoding starts from the live rings or from such a file and uses the indices to put
 * entries oldest first. The trace ring is then read as a stream in which some codes carry operand
 * bytes, while each control word stands alone.
 */
#include "trace_dump.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "diag/trace.h"

namespace {

// A code absent from this table still produces a line, marked as unknown, so a missing entry costs
// a name but never an event.
const std::map<uint8_t, const char*> kNames = {
    {0x01, "MiniportDisableInterrupt"}, {0x02, "MiniportEnableInterrupt"}, {0x03, "MiniportHalt"},
    {0x04, "MiniportISR"}, {0x11, "bring-up: boot the card"}, {0x12, "bring-up: card booted, attach"},
    {0x13, "bring-up: registry table and MAC start"}, {0x14, "bring-up: station address"},
    {0x22, "MiniportQueryInformation"}, {0x23, "MiniportReset"}, {0x24, "MiniportSend"},
    {0x25, "MiniportSetInformation"}, {0x26, "MiniportTransferData"}, {0x30, "set: multicast list"},
    {0x31, "set: packet filter"}, {0x32, "set: look-ahead"}, {0x33, "set: protocol options"},
    {0x34, "set: unsupported OID"}, {0x35, "set: done"}, {0x36, "retry timer"}, {0x37, "RxTakeIndication"},
    {0x38, "RxIndicateStaged"}, {0x39, "RxIndicateFrame"}, {0x3A, "MiniportHandleInterrupt"},
    {0x3B, "handler: data confirm taken"}, {0x3C, "handler: no confirm, receive poll"},
    {0x3D, "handler: end"}, {0x70, "DriverEntry"}, {0x71, "DriverEntry: registration failed"},
    {0x72, "DriverEntry: registered"}, {0x92, "bring-up failed"}};

// Names the set bits in table order, so 0x0030 gives "indication confirm". Bits outside the table
// are dropped, and a value holding only such bits also gives "none"; the caller prints the raw
// word beside the names.
std::string Causes(uint16_t v) {
  std::string s;
  const std::pair<uint16_t, const char*> bits[] = {{0x0010, "indication"}, {0x0020, "confirm"}, {0x0040, "debug-out"},
                                                   {0x0080, "mac-state"}, {0x0200, "int-enable"}, {0x0800, "bank1"},
                                                   {0x1000, "run"}};
  for (auto& [bit, name] : bits) {
    if (v & bit) s += std::string(s.empty() ? "" : " ") + name;
  }
  return s.empty() ? "none" : s;
}

}  // namespace

bool SaveTraceRings(const std::string& path) {
  std::ofstream out(path);
  if (!out) return false;
  out << "wavhop-trace 1\ntrace-index " << TraceIndex << "\ncontrol-index " << ControlIndex << "\ntrace";
  char buf[8];
  for (uint32_t i = 0; i < TRACE_RING_SIZE; i++) {
    std::snprintf(buf, sizeof buf, " %02X", TraceRing[i]);
    out << buf;
  }
  out << "\ncontrol";
  for (uint32_t i = 0; i < TRACE_RING_SIZE; i++) {
    std::snprintf(buf, sizeof buf, " %04X", ControlRing[i]);
    out << buf;
  }
  out << "\n";
  return static_cast<bool>(out);
}

// An empty path decodes the rings in memory. Lines are appended to events without clearing it, and
// every failure returns before the first line is added, with the reason in error.
bool DecodeTraceRings(const std::string& path, std::vector<std::string>* events, std::string* error) {
  std::vector<uint8_t> trace(TraceRing, TraceRing + TRACE_RING_SIZE);
  std::vector<uint16_t> control(ControlRing, ControlRing + TRACE_RING_SIZE);
  uint32_t ti = TraceIndex, ci = ControlIndex;
  if (!path.empty()) {
    std::ifstream in(path);
    std::string word;
    int version = 0;
    if (!(in >> word >> version) || word != "wavhop-trace" || version != 1) {
      *error = path + ": not a saved trace (expected a 'wavhop-trace 1' header)";
      return false;
    }
    // The indices are read in decimal, before std::hex switches the stream for good. They become
    // subscripts below, so anything at or past the ring size is refused.
    if (!(in >> word >> ti) || word != "trace-index" || !(in >> word >> ci) || word != "control-index" ||
        ti >= TRACE_RING_SIZE || ci >= TRACE_RING_SIZE) {
      *error = path + ": bad ring indices";
      return false;
    }
    in >> word;
    for (uint32_t i = 0; i < TRACE_RING_SIZE; i++) {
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
  }
  // Oldest first: the ring from its index round to it; leading zeros are the unwritten part.
  uint32_t i = ti, n = 0;
  // n counts consumed entries and bounds the walk to one lap. A ring of zeros alone adds no lines.
  while (n < TRACE_RING_SIZE && trace[i] == 0) {
    i = (i + 1) % TRACE_RING_SIZE;
    n++;
  }
  char line[128];
  while (n < TRACE_RING_SIZE) {
    uint8_t code = trace[i];
    // The marker needs four more bytes within the lap; cut short, it is printed as a plain code
    // instead of wrapping into the oldest bytes.
    if (code == TRACE_VALUE32 && n + 4 < TRACE_RING_SIZE) {
      uint32_t v = 0;
      // Most significant byte first: 12 34 56 78 becomes 0x12345678.
      for (int k = 1; k <= 4; k++) v = v << 8 | trace[(i + k) % TRACE_RING_SIZE];
      std::snprintf(line, sizeof line, "  value 0x%08X", v);
      i = (i + 5) % TRACE_RING_SIZE;
      n += 5;
    } else if (code == TRACE_EVENT_CLASS && n + 1 < TRACE_RING_SIZE) {
      uint8_t c = trace[(i + 1) % TRACE_RING_SIZE];
      // A stored zero is shown as 256, so one byte covers classes 1 to 256.
      std::snprintf(line, sizeof line, "  event class %u", c == 0 ? 256u : c);
      i = (i + 2) % TRACE_RING_SIZE;
      n += 2;
    } else {
      auto it = kNames.find(code);
      std::snprintf(line, sizeof line, "%02X %s", code, it != kNames.end() ? it->second : "(unknown code)");
      i = (i + 1) % TRACE_RING_SIZE;
      n++;
    }
    events->push_back(line);
  }
  uint32_t j = ci, m = 0;
  while (m < TRACE_RING_SIZE && control[j] == 0) {
    j = (j + 1) % TRACE_RING_SIZE;
    m++;
  }
  // Zeros after the first nonzero word are kept and print as "none".
  for (; m < TRACE_RING_SIZE; m++, j = (j + 1) % TRACE_RING_SIZE) {
    std::snprintf(line, sizeof line, "control 0x%04X: %s", control[j], Causes(control[j]).c_str());
    events->push_back(line);
  }
  return true;
}
