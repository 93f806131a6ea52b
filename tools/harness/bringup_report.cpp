#include "bringup_report.h"

#include <functional>
#include <cstdio>

#include "card/window.h"
#include "diag/trace.h"
#include "hostif/format.h"

namespace {

struct Mark {
  uint8_t code;
  uint64_t time_ns;
  uint64_t accesses;
};

struct PhaseDef {
  const char* name;
  uint8_t from;  // 0: the start of MiniportInitialize
  uint8_t to;    // 0: its end
};

// Each row begins with the code that ended the row before, so the phases leave no gap. Their order
// matters, since the lookup only moves forward.
const PhaseDef kPhases[] = {
    {"configuration and probe", 0, TRACE_BRINGUP_BOOT},
    {"loader and firmware download", TRACE_BRINGUP_BOOT, TRACE_BRINGUP_ATTACH},
    {"attach and MIB keywords", TRACE_BRINGUP_ATTACH, TRACE_BRINGUP_CONFIGURE},
    {"registry table and MAC start", TRACE_BRINGUP_CONFIGURE, TRACE_BRINGUP_ADDRESS},
    {"station address, interrupt, enable", TRACE_BRINGUP_ADDRESS, 0},
};

}  // namespace

TraceRingView LinkedTraceRing() { return TraceRingView{TraceRing, &TraceIndex, ControlRing, &ControlIndex}; }

TraceRingView& DriverTraceRing() {
  static TraceRingView view = LinkedTraceRing();
  return view;
}

BringUpReport BringUpWithPhases(host::Host& h, host::Miniport& m, uint32_t window_base) {
  BringUpReport report;
  // The trace codes the driver records, each stamped with the bus access that follows it.
  std::vector<Mark> marks;
  const TraceRingView view = DriverTraceRing();
  report.phases_known = view.ring != nullptr;
  uint16_t seen = view.index ? *view.index : 0;
  int payload = 0;  // value bytes still to come after the last code
  // An observer already watching (a trace stamper) sees every access too.
  struct Watch : host::AccessObserver {
    std::function<void(const host::Access&)> fn;
    host::AccessObserver* previous = nullptr;
    void seen(const host::Access& a) override {
      fn(a);
      if (previous != nullptr) previous->seen(a);
    }
  } watch;
  watch.fn = [&](const host::Access& a) {
    if (view.ring == nullptr) return;
    while (seen != *view.index) {
      // The ring is the driver's, shared by every adapter: bytes that are a code's value (another
      // station's traffic writes values beside its codes) are not codes.
      uint8_t byte = view.ring[seen];
      if (payload > 0) payload--;
      else if (byte == TRACE_VALUE32) payload = 4;
      else if (byte == TRACE_EVENT_CLASS) payload = 1;
      else marks.push_back({byte, a.time_ns, h.bus().access_count()});
      seen = static_cast<uint16_t>((seen + 1) & TRACE_INDEX_MASK);
    }
    // An attach reads the control block: the address register set to its word, after the boot.
    bool attaching = !marks.empty() && marks.back().code == TRACE_BRINGUP_ATTACH;
    if (attaching && a.write && a.port == window_base + CARD_PORT_ADDRESS &&
        a.value == (HI_CONTROL_BLOCK_WORD & 0xFFFF))
      report.attach_tries++;
  };
  host::AccessObserver* previous = h.bus().set_observer(&watch);
  watch.previous = previous;
  uint64_t t0 = h.clock().now_ns(), n0 = h.bus().access_count();
  report.status = h.initialize(m);
  uint64_t t1 = h.clock().now_ns(), n1 = h.bus().access_count();
  h.bus().set_observer(previous);
  Mark start{0, t0, n0}, finish{0, t1, n1};
  // Each phase's marks are looked for after the previous phase's start: the phases come in order.
  size_t from_index = 0;
  auto find = [&](uint8_t code, bool end) -> const Mark* {
    if (code == 0) return end ? &finish : &start;
    for (size_t i = from_index; i < marks.size(); i++) {
      if (marks[i].code != code) continue;
      if (!end) from_index = i;
      return &marks[i];
    }
    return nullptr;
  };
  for (const PhaseDef& p : kPhases) {
    if (!report.phases_known) break;
    BringUpPhase phase{p.name};
    const Mark* a = find(p.from, false);
    const Mark* b = find(p.to, true);
    bool ok = a && b && !(report.status != NDIS_STATUS_SUCCESS && p.to == 0);
    if (a && !ok && report.failed_phase.empty()) report.failed_phase = p.name;
    if (ok) {
      phase.reached = true;
      phase.virtual_ms = static_cast<double>(b->time_ns - a->time_ns) / 1e6;
      phase.port_accesses = b->accesses - a->accesses;
    }
    report.phases.push_back(phase);
  }
  report.total_ms = static_cast<double>(t1 - t0) / 1e6;
  report.total_accesses = n1 - n0;
  return report;
}

std::string FormatBringUp(const BringUpReport& r) {
  std::string out = "  phase                                 virtual ms   port accesses\n";
  char line[160];
  if (!r.phases_known) out += "  (the driver image has no symbols: its trace ring and so its phases cannot be read)\n";
  for (const BringUpPhase& p : r.phases) {
    if (p.reached) {
      std::snprintf(line, sizeof line, "  %-36s  %10.3f   %13llu\n", p.name.c_str(), p.virtual_ms,
                    static_cast<unsigned long long>(p.port_accesses));
    } else if (p.name == r.failed_phase) {
      std::snprintf(line, sizeof line, "  %-36s  failed here\n", p.name.c_str());
    } else {
      continue;
    }
    out += line;
  }
  std::snprintf(line, sizeof line, "  %-36s  %10.3f   %13llu\n", "total", r.total_ms,
                static_cast<unsigned long long>(r.total_accesses));
  out += line;
  return out;
}

// Lists only reached phases, so the array is empty when the ring could not be read.
nlohmann::json BringUpJson(const BringUpReport& r) {
  nlohmann::json phases = nlohmann::json::array();
  for (const BringUpPhase& p : r.phases) {
    if (p.reached) phases.push_back({{"phase", p.name}, {"virtual_ms", p.virtual_ms}, {"port_accesses", p.port_accesses}});
  }
  return nlohmann::json{{"phases", phases}, {"total_ms", r.total_ms}, {"attach_tries", r.attach_tries},
                        {"status", r.status}, {"failed_phase", r.failed_phase}};
}
