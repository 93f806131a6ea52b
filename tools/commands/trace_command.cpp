// wavhop trace: the driver's trace rings as readable events, from a saved file or from a short
// bring-up of one emulated adapter.
#include <nlohmann/json.hpp>

#include "report_json.h"

#include <cstdio>

#include "card.h"
#include "cli_checks.h"
#include "commands.h"
#include "host/host.h"
#include "miniport/miniport.h"
#include "trace_dump.h"

// Options are checked before any work starts. Both sources then fill the same `decoded`, so the
// printing below doesn't depend on where the events came from. A failed decode returns EXIT_USAGE,
// and a failed save EXIT_NOT_DONE.
int RunTrace(const TraceOptions& o) {
  std::string error;
  if (!o.file.empty() && !o.save.empty()) {
    std::fprintf(stderr, "wavhop trace: --trace saves the rings of a bring-up of its own; with FILE there is none\n");
    return EXIT_USAGE;
  }
  if (!o.save.empty() && !CheckWritable(o.save, &error)) {
    std::fprintf(stderr, "wavhop trace: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  if (!o.file.empty() && !CheckReadable(o.file, &error)) {
    std::fprintf(stderr, "wavhop trace: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  TraceDecoded decoded;
  if (o.file.empty()) {
    // A session of its own: one adapter (A) up and halted, every entry stamped.
    host::Host h;
    // Built on the host's clock and bus, so it is declared after `h` and destroyed before it.
    emu::Card card(h.clock(), h.bus());
    card.insert(0x120);
    // Set up before the driver loads, so that it is in place when DriverEntry runs. A null
    // miniport gets an empty station name.
    TraceStamper stamper(h, [](const host::Miniport* m) { return m != nullptr ? std::string("A") : std::string(); });
    h.load_driver(DriverEntry);
    host::Miniport& m = h.add_adapter();
    // A failed initialize skips the halt but doesn't end the command: the rings are still decoded,
    // and show how far it got.
    if (h.initialize(m) == NDIS_STATUS_SUCCESS) h.halt(m);
    stamper.catch_up();
    // Saving comes before decoding, so a decode that fails leaves the saved file in place.
    if (!o.save.empty() && !SaveTraceRings(o.save, &stamper)) {
      std::fprintf(stderr, "wavhop trace: cannot write %s\n", o.save.c_str());
      return EXIT_NOT_DONE;
    }
    if (!DecodeTrace("", &stamper, &decoded, &error)) {
      std::fprintf(stderr, "wavhop trace: %s\n", error.c_str());
      return EXIT_USAGE;
    }
  } else if (!DecodeTrace(o.file, nullptr, &decoded, &error)) {
    std::fprintf(stderr, "wavhop trace: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  if (o.json) {
    // Indexed by the numeric value of `e.kind`: the order must match that enum, and a new kind
    // needs a name here or the lookup runs past the end.
    static const char* const kKinds[] = {"code", "value", "event_class", "control"};
    nlohmann::json doc = report_json::Document("trace");
    doc["notes"] = decoded.notes;
    doc["events"] = nlohmann::json::array();
    for (const TraceEvent& e : decoded.events) {
      nlohmann::json j = {{"kind", kKinds[static_cast<int>(e.kind)]}, {"value", e.value}, {"name", e.name},
                          {"address", e.address}};
      // Without a stamp the three keys are left out; with one, 2500000 ns becomes 2.5 ms and an
      // empty station becomes null.
      if (e.stamp) {
        j["time_ms"] = static_cast<double>(e.stamp->time_ns) / 1e6;
        j["station"] = e.stamp->station.empty() ? nlohmann::json() : nlohmann::json(e.stamp->station);
        j["processor"] = e.stamp->processor;
      }
      doc["events"].push_back(j);
    }
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    for (const std::string& n : decoded.notes) std::printf("note: %s\n", n.c_str());
    // The first event alone decides whether the heading is printed; the empty test must come
    // before front().
    if (!decoded.events.empty() && decoded.events.front().stamp)
      std::printf("%15s  %-2s %-6s%s\n", "virtual time", "", "cpu", "event");
    for (const TraceEvent& e : decoded.events) std::printf("%s\n", TraceEventText(e).c_str());
  }
  return EXIT_DONE;
}
