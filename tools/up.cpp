// wavhop up: one emulated adapter brought up through MiniportInitialize, phase by phase, then
// halted with every resource accounted for.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bringup_report.h"
#include "card.h"
#include "cli_checks.h"
#include "commands.h"
#include "host/host.h"
#include "driver_image.h"
#include "miniport/miniport.h"

std::string Hex(const uint8_t* b, int n) {
  std::string s;
  char part[4];
  for (int i = 0; i < n; i++) {
    std::snprintf(part, sizeof part, i ? ":%02X" : "%02X", b[i]);
    s += part;
  }
  return s;
}

bool ReadRegFile(const std::string& path, host::Registry* file, std::string* error) {
  if (!CheckReadable(path, error)) return false;
  // An adapter's configuration is a few kilobytes; far more is not one.
  constexpr uintmax_t kMaxRegFileBytes = 16u << 20;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) > kMaxRegFileBytes && !ec) {
    *error = path + ": larger than 16 MB, not an adapter's configuration";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (auto err = file->load_file_bytes(ss.str())) {
    *error = path + (err->line ? ":" + std::to_string(err->line) : "") + ": " + err->reason;
    return false;
  }
  return true;
}

bool LoadRegFile(host::Registry& registry, const std::string& path, const char* command, host::Registry* file) {
  std::string error;
  host::Registry staged;
  if (!ReadRegFile(path, &staged, &error)) {
    std::fprintf(stderr, "%s: %s\n", command, error.c_str());
    return false;
  }
  for (const std::string& k : staged.keys()) {
    registry.create_key(k);
    for (const std::string& name : staged.value_names(k)) registry.set(k, name, *staged.get(k, name));
  }
  if (file != nullptr) *file = std::move(staged);
  return true;
}

void ReportUnusedKeys(const host::Registry& file, const host::Host& h, const std::string& path,
                      const char* command) {
  for (const std::string& k : file.keys()) {
    if (file.value_names(k).empty() || h.keys_used().count(host::Registry::canonical(k)) != 0) continue;
    std::fprintf(stderr, "%s: %s: no adapter read key [%s] (a misspelt name?)\n", command, path.c_str(), k.c_str());
  }
}

int RunUp(const UpOptions& o) {
  DriverImage image;
  if (!image.open_for("wavhop up", o.image)) return EXIT_USAGE;
  host::Host h;
  host::Registry file;
  if (!o.reg_file.empty() && !LoadRegFile(h.registry(), o.reg_file, "wavhop up", &file)) return EXIT_USAGE;
  emu::CardSettings settings;
  settings.seed = o.seed;
  emu::Card card(h.clock(), h.bus(), settings);
  if (!o.no_card) card.insert(0x120);
  PDRIVER_ENTRY entry = nullptr;
  std::string error;
  if (!image.load_into(h, &entry, &error)) {
    std::fprintf(stderr, "wavhop up: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  if (h.load_driver(entry) != 0) {
    std::fprintf(stderr, "wavhop up: the driver did not register\n");
    return EXIT_BROKEN;
  }
  host::AdapterSetup setup;
  setup.config_key = o.key;
  host::Miniport& m = h.add_adapter(setup);
  BringUpReport r = BringUpWithPhases(h, m, 0x120);
  std::printf("%s", FormatBringUp(r).c_str());
  if (!o.reg_file.empty()) ReportUnusedKeys(file, h, o.reg_file, "wavhop up");
  uint64_t commands = card.mailbox_commands();
  std::printf("\nmain image records written and verified  %llu\n", static_cast<unsigned long long>(commands / 2));
  std::printf("main image bytes verified                 %u\n", commands ? card.main_image().data_bytes() : 0);
  std::printf("attach tries                              %llu\n", static_cast<unsigned long long>(r.attach_tries));
  if (r.status != NDIS_STATUS_SUCCESS) {
    std::fprintf(stderr, "wavhop up: MiniportInitialize failed with status 0x%08X in phase '%s'%s\n", r.status,
                 r.failed_phase.empty() ? "configuration" : r.failed_phase.c_str(),
                 o.no_card ? " (no card in the slot: the probe found no answering window)" : "");
    std::printf("resources left: %zu allocations, %zu spin locks besides DriverLock\n", h.live_allocations(),
                h.live_spin_locks() - 1);
    return EXIT_NOT_DONE;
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
  return clean ? EXIT_DONE : EXIT_BROKEN;
}
