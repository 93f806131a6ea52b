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

int RunTrace(const TraceOptions& o) {
  std::vector<std::string> events;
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
  if (o.file.empty()) {
    // A session of its own: one adapter up and halted.
    host::Host h;
    emu::Card card(h.clock(), h.bus());
    card.insert(0x120);
    h.load_driver(DriverEntry);
    host::Miniport& m = h.add_adapter();
    if (h.initialize(m) == NDIS_STATUS_SUCCESS) h.halt(m);
    if (!o.save.empty() && !SaveTraceRings(o.save)) {
      std::fprintf(stderr, "wavhop trace: cannot write %s\n", o.save.c_str());
      return EXIT_NOT_DONE;
    }
  }
  if (!DecodeTraceRings(o.file, &events, &error)) {
    std::fprintf(stderr, "wavhop trace: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  if (o.json) {
    nlohmann::json doc = report_json::Document("trace");
    doc["events"] = events;
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    for (const std::string& e : events) std::printf("%s\n", e.c_str());
  }
  return EXIT_DONE;
}
