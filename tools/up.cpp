// wavhop up: one emulated adapter brought up through MiniportInitialize, phase by phase, then
// halted with every resource accounted for.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "card.h"
#include "commands.h"
#include "host.h"
#include "miniport.h"
#include "trace.h"

namespace {

struct Mark {
  uint8_t code;
  uint64_t time_ns;
  uint64_t accesses;
};

struct Phase {
  const char* name;
  uint8_t from;  // 0: the start of MiniportInitialize
  uint8_t to;    // 0: its end
};

const Phase kPhases[] = {
    {"configuration and probe", 0, TRACE_BRINGUP_BOOT},
    {"loader and firmware download", TRACE_BRINGUP_BOOT, TRACE_BRINGUP_ATTACH},
    {"attach and MIB keywords", TRACE_BRINGUP_ATTACH, TRACE_BRINGUP_CONFIGURE},
    {"registry table and MAC start", TRACE_BRINGUP_CONFIGURE, TRACE_BRINGUP_ADDRESS},
    {"station address, interrupt, enable", TRACE_BRINGUP_ADDRESS, 0},
};

std::string Hex(const uint8_t* b, int n) {
  std::string s;
  char part[4];
  for (int i = 0; i < n; i++) {
    std::snprintf(part, sizeof part, i ? ":%02X" : "%02X", b[i]);
    s += part;
  }
  return s;
}

}  // namespace

int RunUp(const UpOptions& o) {
  host::Host h;
  if (!o.reg_file.empty()) {
    std::ifstream in(o.reg_file);
    if (!in) {
      std::fprintf(stderr, "wavhop up: cannot read %s\n", o.reg_file.c_str());
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto err = h.registry().load(ss.str())) {
      std::fprintf(stderr, "wavhop up: %s:%d: %s\n", o.reg_file.c_str(), err->line, err->reason.c_str());
      return 2;
    }
  }
  emu::CardSettings settings;
  settings.seed = o.seed;
  emu::Card card(h.clock(), h.bus(), settings);
  if (!o.no_card) card.insert(0x120);
  if (h.load_driver(DriverEntry) != 0) {
    std::fprintf(stderr, "wavhop up: the driver did not register\n");
    return 1;
  }
  host::AdapterSetup setup;
  setup.config_key = o.key;
  host::Miniport& m = h.add_adapter(setup);

  // The trace codes the driver records, each stamped with the bus access that follows it.
  std::vector<Mark> marks;
  uint64_t attach_reads = 0;
  uint16_t seen = TraceIndex;
  h.bus().observer = [&](const host::Access& a) {
    while (seen != TraceIndex) {
      marks.push_back({TraceRing[seen], a.time_ns, h.bus().access_count()});
      seen = static_cast<uint16_t>((seen + 1) & TRACE_INDEX_MASK);
    }
    // An attach reads the control block: the address register set to its word, after the boot.
    bool attaching = !marks.empty() && marks.back().code == TRACE_BRINGUP_ATTACH;
    if (attaching && a.write && a.port == 0x122 && a.value == 0xFFF8) attach_reads++;
  };
  uint64_t t0 = h.clock().now_ns(), n0 = h.bus().access_count();
  NDIS_STATUS status = h.initialize(m);
  uint64_t t1 = h.clock().now_ns(), n1 = h.bus().access_count();
  h.bus().observer = nullptr;
  auto when = [&](uint8_t code, bool end) -> const Mark* {
    static Mark start, finish;
    start = {0, t0, n0};
    finish = {0, t1, n1};
    if (code == 0) return end ? &finish : &start;
    for (const Mark& mk : marks) {
      if (mk.code == code) return &mk;
    }
    return nullptr;
  };

  std::printf("phase                                 virtual ms   port accesses\n");
  bool failed_phase_named = false;
  for (const Phase& p : kPhases) {
    const Mark* a = when(p.from, false);
    const Mark* b = when(p.to, true);
    if (!a) break;
    if (!b || (status != NDIS_STATUS_SUCCESS && p.to == 0)) {
      std::printf("%-36s  failed here\n", p.name);
      failed_phase_named = true;
      break;
    }
    std::printf("%-36s  %10.3f   %13llu\n", p.name, static_cast<double>(b->time_ns - a->time_ns) / 1e6,
                static_cast<unsigned long long>(b->accesses - a->accesses));
  }
  std::printf("%-36s  %10.3f   %13llu\n", "total", static_cast<double>(t1 - t0) / 1e6,
              static_cast<unsigned long long>(n1 - n0));
  uint64_t commands = card.mailbox_commands();
  std::printf("\nmain image records written and verified  %llu\n", static_cast<unsigned long long>(commands / 2));
  std::printf("main image bytes verified                 %u\n", commands ? card.main_image().data_bytes() : 0);
  std::printf("attach tries                              %llu\n", static_cast<unsigned long long>(attach_reads));

  if (status != NDIS_STATUS_SUCCESS) {
    if (!failed_phase_named) std::printf("\nbring-up failed before the card was reached\n");
    std::fprintf(stderr, "wavhop up: MiniportInitialize failed with status 0x%08X%s\n", status,
                 o.no_card ? " (no card in the slot: the probe found no answering window)" : "");
    std::printf("resources left: %zu allocations, %zu spin locks besides DriverLock\n", h.live_allocations(),
                h.live_spin_locks() - 1);
    return 1;
  }
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(m.context)->Adapter;
  std::printf("permanent address                         %s\n", Hex(a->PermanentAddress, 6).c_str());
  std::printf("current address                           %s\n", Hex(a->CurrentAddress, 6).c_str());
  std::printf("network name                              %s\n", a->DesiredSsid);
  if (!h.debug_log().empty()) std::printf("\ndriver debug output:\n%s", h.debug_log().c_str());
  if (card.firmware()) std::printf("\ncard debug output:\n%s", card.firmware()->debug_text().c_str());

  uint64_t th = h.clock().now_ns();
  h.halt(m);
  std::printf("\nhalt                                      %.3f ms\n", static_cast<double>(h.clock().now_ns() - th) / 1e6);
  bool clean = h.live_allocations() == 0 && h.live_spin_locks() == 1 && m.ports.empty() && m.interrupt == nullptr &&
               h.violations().empty();
  std::printf("released: %zu allocations, %zu port ranges, %s interrupt, %zu spin locks besides DriverLock%s\n",
              h.live_allocations(), m.ports.size(), m.interrupt ? "an" : "no", h.live_spin_locks() - 1,
              clean ? " - all released" : "");
  for (const auto& v : h.violations()) std::printf("verifier: %s\n", v.what.c_str());
  return clean ? 0 : 1;
}
