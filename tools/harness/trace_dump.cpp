/*
 * Saves the driver's two trace rings as text and turns rings into readable event lines. The save
 * writes a header, both ring indices and then the entries in storage order, and the decoder reads
 * back that same sequence, so the two must change together. Decoding first fills local copies,
 * from a file or from the rings in memory, and then walks each from its index round to it. Both
 * functions can run on their own, and the file is the only thing passed between them.
 */
#include "trace_dump.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "card/window.h"
#include "bringup_report.h"
#include "diag/trace.h"

namespace {

// Codes that stand alone. The two markers with bytes behind them, TRACE_VALUE32 and
// TRACE_EVENT_CLASS, are handled in the decoding loop before this table is consulted.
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
// run". Bits outside the table add nothing, which is why the caller also prints the raw value.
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

bool SaveTraceRings(const std::string& path) {
  // The running driver's rings: the linked driver's, or a loaded image's through its symbols.
  const TraceRingView v = DriverTraceRing();
  // Checked before the file is opened, so a driver without all four symbols leaves no file behind.
  if (v.ring == nullptr || v.index == nullptr || v.control_ring == nullptr || v.control_index == nullptr) return false;
  std::ofstream out(path);
  if (!out) return false;
  // The indices are written in decimal but the entries below in hex, and the decoder relies on
  // that difference.
  out << "wavhop-trace 1\ntrace-index " << *v.index << "\ncontrol-index " << *v.control_index << "\ntrace";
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
  return static_cast<bool>(out);
}

bool DecodeTraceRings(const std::string& path, std::vector<std::string>* events, std::string* error) {
  std::vector<uint8_t> trace(TraceRing, TraceRing + TRACE_RING_SIZE);
  std::vector<uint16_t> control(ControlRing, ControlRing + TRACE_RING_SIZE);
  uint32_t ti = TraceIndex, ci = ControlIndex;
  // With no path the copies above stay as taken from memory and go straight to the decoding.
  if (!path.empty()) {
    std::ifstream in(path);
    std::string word;
    int version = 0;
    if (!(in >> word >> version) || word != "wavhop-trace" || version != 1) {
      *error = path + ": not a saved trace (expected a 'wavhop-trace 1' header)";
      return false;
    }
    // The walk below uses the starting index before any modulo is applied, so an index outside the
    // ring has to be refused here.
    if (!(in >> word >> ti) || word != "trace-index" || !(in >> word >> ci) || word != "control-index" ||
        ti >= TRACE_RING_SIZE || ci >= TRACE_RING_SIZE) {
      *error = path + ": bad ring indices";
      return false;
    }
    in >> word;
    // std::hex stays set on the stream, so the decimal indices must be read before this loop.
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
  // A ring of zeros only runs n up to the full size and yields no events.
  while (n < TRACE_RING_SIZE && trace[i] == 0) {
    i = (i + 1) % TRACE_RING_SIZE;
    n++;
  }
  char line[128];
  while (n < TRACE_RING_SIZE) {
    uint8_t code = trace[i];
    // The four bytes after the marker come most significant first: 00 01 02 03 gives 0x00010203.
    // All four must still lie in the undecoded part; a marker nearer the end falls through to the
    // single-code branch, so old bytes from the ring's start are not joined to it.
    if (code == TRACE_VALUE32 && n + 4 < TRACE_RING_SIZE) {
      uint32_t v = 0;
      for (int k = 1; k <= 4; k++) v = v << 8 | trace[(i + k) % TRACE_RING_SIZE];
      std::snprintf(line, sizeof line, "  value 0x%08X", v);
      i = (i + 5) % TRACE_RING_SIZE;
      n += 5;
    } else if (code == TRACE_EVENT_CLASS && n + 1 < TRACE_RING_SIZE) {
      uint8_t c = trace[(i + 1) % TRACE_RING_SIZE];
      // A count of 256 does not fit in the byte and is held as 0.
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
  // The control ring has its own index and is listed after all trace events, so the output shows
  // no order between the two rings.
  uint32_t j = ci, m = 0;
  while (m < TRACE_RING_SIZE && control[j] == 0) {
    j = (j + 1) % TRACE_RING_SIZE;
    m++;
  }
  for (; m < TRACE_RING_SIZE; m++, j = (j + 1) % TRACE_RING_SIZE) {
    std::snprintf(line, sizeof line, "control 0x%04X: %s", control[j], Causes(control[j]).c_str());
    events->push_back(line);
  }
  return true;
}
