// wavhop up: one emulated adapter brought up through MiniportInitialize, phase by phase, then
// halted with every resource accounted for.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "bringup_report.h"
#include "card.h"
#include "cli_checks.h"
#include "commands.h"
#include "host/host.h"
#include "driver_image.h"
#include "miniport/miniport.h"
#include "report_json.h"

namespace {

// Halts the adapter and says what it left: every allocation, port range, the interrupt and every
// spin lock but DriverLock must be released, with no verifier violation.
int HaltAndAccount(host::Host& h, host::Miniport& m, const UpOptions& o, nlohmann::json& j) {
  // The host's own clock is read just before and just after halt(), so halt_ms is how far that
  // clock moved during the halt. It counts nanoseconds, and dividing by 1e6 gives milliseconds.
  uint64_t th = h.clock().now_ns();
  h.halt(m);
  double halt_ms = static_cast<double>(h.clock().now_ns() - th) / 1e6;
  // DriverLock belongs to the driver and not to the adapter, so one live spin lock is the expected
  // count here, and the reports below subtract one: a live count of 1 is shown as 0.
  bool clean = h.verifier().live_allocations() == 0 && h.verifier().live_spin_locks() == 1 && m.ports.empty() && m.interrupt == nullptr &&
               h.verifier().violations().empty();
  std::vector<std::string> violations;
  for (const auto& v : h.verifier().violations()) violations.push_back(v.what);
  j["halt_ms"] = halt_ms;
  j["left_at_halt"] = {{"allocations", h.verifier().live_allocations()}, {"port_ranges", m.ports.size()},
                       {"interrupt", m.interrupt != nullptr}, {"spin_locks", h.verifier().live_spin_locks() - 1},
                       {"all_released", clean}};
  j["verifier_violations"] = violations;
  // In JSON mode this is where the whole document is printed, after the halt has added its fields,
  // so the output stays a single JSON value. The text report was already printed piece by piece by
  // RunUp.
  if (o.json) {
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("\nhalt                                      %.3f ms\n", halt_ms);
    std::printf("released: %zu allocations, %zu port ranges, %s interrupt, %zu spin locks besides DriverLock%s\n",
                h.verifier().live_allocations(), m.ports.size(), m.interrupt ? "an" : "no", h.verifier().live_spin_locks() - 1,
                clean ? " - all released" : "");
    for (const std::string& v : violations) std::printf("verifier: %s\n", v.c_str());
  }
  return clean ? EXIT_DONE : EXIT_BROKEN;
}

}  // namespace

// The exit status tells how far the run came: EXIT_USAGE for an image or registry file that cannot
// be used, EXIT_BROKEN when the driver does not register, EXIT_NOT_DONE when MiniportInitialize
// fails, and otherwise what HaltAndAccount decides.
int RunUp(const UpOptions& o) {
  DriverImage image;
  if (!image.open_for("wavhop up", o.image)) return EXIT_USAGE;
  // Locals are destroyed in reverse order, so the card goes before the host whose clock and bus it
  // was given, and the host goes before the driver image declared above it. Keep the declarations
  // in this order.
  host::Host h;
  host::Registry file;
  if (!o.reg_file.empty() && !LoadRegFile(h.registry(), o.reg_file, "wavhop up", &file)) return EXIT_USAGE;
  emu::CardSettings settings;
  settings.seed = o.seed;
  emu::Card card(h.clock(), h.bus(), settings);
  // The same 0x120 is passed to BringUpWithPhases below, so change both together. With --no-card
  // the bring-up is still attempted, and the failure branch explains the result.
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
  if (!o.json) std::printf("%s", FormatBringUp(r).c_str());
  std::vector<std::string> warnings;
  if (!o.reg_file.empty()) warnings = ReportConfiguration(file, h, o.reg_file, "wavhop up");
  // Two mailbox commands count as one record, so 2400 commands are reported as 1200 records. When
  // no command was sent, the byte count is given as 0 instead of the image's size.
  uint64_t commands = card.mailbox_commands();
  nlohmann::json j = report_json::Document("up");
  j["bring_up"] = BringUpJson(r);
  j["main_image_records_verified"] = commands / 2;
  j["main_image_bytes_verified"] = commands ? card.main_image().data_bytes() : 0;
  j["warnings"] = warnings;
  if (!o.json) {
    std::printf("\nmain image records written and verified  %llu\n", static_cast<unsigned long long>(commands / 2));
    std::printf("main image bytes verified                 %u\n", commands ? card.main_image().data_bytes() : 0);
    std::printf("attach tries                              %llu\n", static_cast<unsigned long long>(r.attach_tries));
  }
  if (r.status != NDIS_STATUS_SUCCESS) {
    std::fprintf(stderr, "wavhop up: MiniportInitialize failed with status 0x%08X in phase '%s'%s\n", r.status,
                 r.failed_phase.empty() ? "configuration" : r.failed_phase.c_str(),
                 o.no_card ? " (no card in the slot: the probe found no answering window)" : "");
    // This path returns without calling halt(), so these counts show what the failed
    // initialisation left behind by itself.
    j["resources_left"] = {{"allocations", h.verifier().live_allocations()}, {"spin_locks", h.verifier().live_spin_locks() - 1}};
    if (o.json) std::printf("%s\n", j.dump(2).c_str());
    else
      std::printf("resources left: %zu allocations, %zu spin locks besides DriverLock\n", h.verifier().live_allocations(),
                  h.verifier().live_spin_locks() - 1);
    return EXIT_NOT_DONE;
  }
  // The context is used only after the status check above has passed. The adapter record must also
  // be read before HaltAndAccount, because the halt makes the driver give up its allocations.
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(m.context)->Adapter;
  j["permanent_mac_address"] = Hex(a->PermanentAddress, 6);
  j["current_mac_address"] = Hex(a->CurrentAddress, 6);
  j["network_name"] = std::string(a->DesiredSsid, strnlen(a->DesiredSsid, sizeof a->DesiredSsid));
  j["driver_debug"] = report_json::Lines(h.verifier().debug_log());
  j["card_debug"] = report_json::Lines(card.firmware() ? card.firmware()->debug_text() : "");
  if (!o.json) {
    std::printf("permanent address                         %s\n", Hex(a->PermanentAddress, 6).c_str());
    std::printf("current address                           %s\n", Hex(a->CurrentAddress, 6).c_str());
    std::printf("network name                              %s\n", a->DesiredSsid);
    if (!h.verifier().debug_log().empty()) std::printf("\ndriver debug output:\n%s", h.verifier().debug_log().c_str());
    if (card.firmware()) std::printf("\ncard debug output:\n%s", card.firmware()->debug_text().c_str());
  }

  return HaltAndAccount(h, m, o, j);
}
