// wavhop up: one emulated adapter brought up through MiniportInitialize, phase by phase, then
// halted with every resource accounted for.
#include <strings.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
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
#include "mib/regtable.h"

// Gives colon-separated uppercase pairs: the bytes 00 A0 become "00:A0". The buffer of four holds
// exactly a colon, two digits and the terminator; n of zero gives an empty string.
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
  // On failure file_size returns the largest uintmax_t, which would pass for an oversized file;
  // testing ec afterwards lets a file of unknown size go on to be read.
  if (std::filesystem::file_size(path, ec) > kMaxRegFileBytes && !ec) {
    *error = path + ": larger than 16 MB, not an adapter's configuration";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The parser returns an error only on failure. A nonzero line number is put after the path, as
  // in "path:12: reason"; zero means no line is known and is left out.
  if (auto err = file->load_file_bytes(ss.str())) {
    *error = path + (err->line ? ":" + std::to_string(err->line) : "") + ": " + err->reason;
    return false;
  }
  return true;
}

// Parses into a staging registry first, so a file that fails to load leaves the caller's registry
// untouched. The optional file argument receives the file's contents alone, which
// ReportConfiguration later compares with what the adapter asked for.
bool LoadRegFile(host::Registry& registry, const std::string& path, const char* command, host::Registry* file) {
  std::string error;
  host::Registry staged;
  if (!ReadRegFile(path, &staged, &error)) {
    std::fprintf(stderr, "%s: %s\n", command, error.c_str());
    return false;
  }
  for (const std::string& k : staged.keys()) {
    // The key is created even when it has no values.
    registry.create_key(k);
    for (const std::string& name : staged.value_names(k)) registry.set(k, name, *staged.get(k, name));
  }
  // The move comes last because the loop above still reads from staged.
  if (file != nullptr) *file = std::move(staged);
  return true;
}

namespace {

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The value names asked for under a key (keys compared whatever their letters' case); null when
// no adapter read the key.
const std::set<std::string>* AskedUnder(const host::Host& h, const std::string& key) {
  // Two lookups separate three cases: a key with values asked for returns those names, a key used
  // without asking for a value returns an empty set, and a key nobody touched returns null. The
  // caller reports the last once for the whole key, the others value by value.
  std::string canonical = host::Registry::canonical(key);
  for (const auto& [k, names] : h.values_asked()) {
    if (SameName(k, canonical)) return &names;
  }
  for (const std::string& k : h.keys_used()) {
    if (SameName(k, canonical)) {
      // Static, so the returned pointer stays valid after the call.
      static const std::set<std::string> none;
      return &none;
    }
  }
  return nullptr;
}

// The registry parameter table's entry of a name (any case) and its group's number: the width of
// the value the adapter keeps and whether it reads a number or text.
const MIB_REG_ENTRY_HEAD* TableEntry(const std::string& name, uint32_t* group_index, uint32_t* width) {
  uint32_t gi = 0;
  // The table ends at a group whose Entries is null; gi advances with g to keep the group's
  // number.
  for (const MIB_REG_GROUP* g = MibRegistryTable; g->Entries != nullptr; g++, gi++) {
    for (uint32_t i = 0; i < g->EntryCount; i++) {
      const MIB_REG_ENTRY_HEAD* e = MibRegEntry(g, i);
      // An entry counts only when its own size equals the group's width; others are passed over
      // even if the name matches. The outputs are written only on a match.
      if (static_cast<uint32_t>(e->Size) != g->Width || !SameName(e->Name, name)) continue;
      *group_index = gi;
      *width = g->Width;
      return e;
    }
  }
  return nullptr;
}

// What the adapter makes of a value it asked for, when that is not the value as written.
std::string ValueNote(const std::string& name, const host::RegValue& v, const host::Registry& file,
                      const std::string& key) {
  uint32_t group = 0, width = 0;
  const MIB_REG_ENTRY_HEAD* e = TableEntry(name, &group, &width);
  // An empty note means there is nothing to report, here because the table does not know the name.
  if (e == nullptr) return "";
  // The groups with the lowest numbers hold numeric values; the rest hold text, checked at the
  // end.
  if (group < MIB_REG_NUMERIC_GROUPS) {
    // The largest value that fits the width: one byte gives 255, two give 65535.
    uint64_t max = width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
    uint32_t n;
    char text[200];
    if (v.type == REG_DWORD && v.data.size() == 4) {
      // Assembled least significant byte first: 2C 01 00 00 is 300. The top byte is cast to
      // unsigned before the shift so that it cannot land in the sign bit of an int.
      n = static_cast<uint32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24);
      if (n <= max) return "";
      // 300 in a one-byte value is reported as kept as 44, since 300 & 255 is 44.
      std::snprintf(text, sizeof text, "%u does not fit its %u bits; the adapter keeps %llu (the low bits)", n,
                    8 * width, static_cast<unsigned long long>(n & max));
      return text;
    }
    // A REG_DWORD whose data is not four bytes long ends up here too.
    if (v.type != REG_SZ) return "not a number or text; the adapter keeps its default";
    std::string t = file.get_string(key, name).value_or("");
    std::u16string u(t.begin(), t.end());
    auto parsed = host::parse_config_number(u, 16);
    if (!parsed) return "text \"" + t + "\" is not a hexadecimal number; the adapter keeps its default";
    // The note is given even when the number fits, because text "10" means 16 to the adapter. Very
    // long text is cut to the buffer.
    std::snprintf(text, sizeof text, "text \"%s\" is read as hexadecimal 0x%X (%u)%s", t.c_str(), *parsed, *parsed,
                  *parsed > max ? "; it does not fit, the adapter keeps the low bits" : "");
    return text;
  }
  if (v.type != REG_SZ) return "a number where the adapter reads text; not used";
  std::string t = file.get_string(key, name).value_or("");
  // Text exactly as long as the width passes without a note.
  if (t.size() > width) {
    return "text of " + std::to_string(t.size()) + " characters; the adapter keeps the first " + std::to_string(width);
  }
  return "";
}

}  // namespace

// Compares the file with what the host recorded of the adapters' reads, so it is meaningful only
// after a bring-up. It writes to stderr and returns nothing: a note never changes the exit status
// or mixes with the report on stdout.
void ReportConfiguration(const host::Registry& file, const host::Host& h, const std::string& path,
                         const char* command, const std::string& station_key) {
  for (const std::string& k : file.keys()) {
    std::vector<std::string> names = file.value_names(k);
    if (names.empty()) continue;
    // A non-empty station_key stands in for every key of the file when looking up what was asked;
    // values and messages still use the file's own key.
    const std::string& read_as = station_key.empty() ? k : station_key;
    const std::set<std::string>* asked = AskedUnder(h, read_as);
    if (asked == nullptr) {
      std::fprintf(stderr, "%s: %s: no adapter read key [%s] (a misspelt name?)\n", command, path.c_str(), k.c_str());
      continue;
    }
    std::vector<std::string> candidates(asked->begin(), asked->end());
    for (const std::string& name : names) {
      bool used = false;
      // The names are compared one by one because a lookup in the set would respect case.
      for (const std::string& a : *asked) used = used || SameName(a, name);
      std::string note;
      if (!used) {
        std::string near = Nearest(name, candidates);
        note = "no adapter read it" + (near.empty() ? std::string(" (a misspelt name?)") : "; did you mean " + near + "?");
      } else {
        note = ValueNote(name, *file.get(k, name), file, k);
      }
      if (!note.empty()) std::fprintf(stderr, "%s: %s: [%s] \"%s\": %s\n", command, path.c_str(), k.c_str(), name.c_str(), note.c_str());
    }
  }
}

// Exit statuses: EXIT_USAGE for an image or registry file that cannot be used, EXIT_BROKEN when
// the driver does not register or halting leaves something behind, EXIT_NOT_DONE when bring-up
// fails, and EXIT_DONE otherwise.
int RunUp(const UpOptions& o) {
  DriverImage image;
  if (!image.open_for("wavhop up", o.image)) return EXIT_USAGE;
  host::Host h;
  host::Registry file;
  // The configuration has to be in the host's registry before the adapter is brought up; the
  // separate copy in file serves the comparison afterwards.
  if (!o.reg_file.empty() && !LoadRegFile(h.registry(), o.reg_file, "wavhop up", &file)) return EXIT_USAGE;
  emu::CardSettings settings;
  settings.seed = o.seed;
  emu::Card card(h.clock(), h.bus(), settings);
  // The same 0x120 goes to BringUpWithPhases below, so change both together. With an empty slot
  // the bring-up is still run, to show how it fails.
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
  if (!o.reg_file.empty()) ReportConfiguration(file, h, o.reg_file, "wavhop up");
  uint64_t commands = card.mailbox_commands();
  // Each record takes two mailbox commands, so 500 commands count as 250 records. With no commands
  // the byte count is given as zero without asking for the image.
  nlohmann::json j = {{"bring_up", BringUpJson(r)},
                      {"main_image_records_verified", commands / 2},
                      {"main_image_bytes_verified", commands ? card.main_image().data_bytes() : 0}};
  if (!o.json) {
    std::printf("\nmain image records written and verified  %llu\n", static_cast<unsigned long long>(commands / 2));
    std::printf("main image bytes verified                 %u\n", commands ? card.main_image().data_bytes() : 0);
    std::printf("attach tries                              %llu\n", static_cast<unsigned long long>(r.attach_tries));
  }
  if (r.status != NDIS_STATUS_SUCCESS) {
    std::fprintf(stderr, "wavhop up: MiniportInitialize failed with status 0x%08X in phase '%s'%s\n", r.status,
                 r.failed_phase.empty() ? "configuration" : r.failed_phase.c_str(),
                 o.no_card ? " (no card in the slot: the probe found no answering window)" : "");
    // One spin lock, DriverLock, belongs to the driver and not to the adapter, so it is subtracted
    // from the count of what is left.
    j["resources_left"] = {{"allocations", h.live_allocations()}, {"spin_locks", h.live_spin_locks() - 1}};
    if (o.json) std::printf("%s\n", j.dump(2).c_str());
    else
      std::printf("resources left: %zu allocations, %zu spin locks besides DriverLock\n", h.live_allocations(),
                  h.live_spin_locks() - 1);
    return EXIT_NOT_DONE;
  }
  // The adapter record is reached through the miniport's context, which is used only after a
  // successful bring-up and before the halt below.
  ADAPTER_RECORD* a = static_cast<BINDING_RECORD*>(m.context)->Adapter;
  j["permanent_address"] = Hex(a->PermanentAddress, 6);
  j["current_address"] = Hex(a->CurrentAddress, 6);
  j["network_name"] = std::string(a->DesiredSsid, strnlen(a->DesiredSsid, sizeof a->DesiredSsid));
  j["driver_debug"] = h.debug_log();
  j["card_debug"] = card.firmware() ? card.firmware()->debug_text() : "";
  if (!o.json) {
    std::printf("permanent address                         %s\n", Hex(a->PermanentAddress, 6).c_str());
    std::printf("current address                           %s\n", Hex(a->CurrentAddress, 6).c_str());
    std::printf("network name                              %s\n", a->DesiredSsid);
    if (!h.debug_log().empty()) std::printf("\ndriver debug output:\n%s", h.debug_log().c_str());
    if (card.firmware()) std::printf("\ncard debug output:\n%s", card.firmware()->debug_text().c_str());
  }

  // Timed on the host's own clock, not in wall time: 2,500,000 ns is shown as 2.500 ms.
  uint64_t th = h.clock().now_ns();
  h.halt(m);
  double halt_ms = static_cast<double>(h.clock().now_ns() - th) / 1e6;
  // Clean means no allocations, ports or interrupt left, exactly one spin lock (DriverLock), and
  // no recorded violations. A single violation makes the run EXIT_BROKEN even if all resources
  // came back.
  bool clean = h.live_allocations() == 0 && h.live_spin_locks() == 1 && m.ports.empty() && m.interrupt == nullptr &&
               h.violations().empty();
  std::vector<std::string> violations;
  for (const auto& v : h.violations()) violations.push_back(v.what);
  j["halt_ms"] = halt_ms;
  j["left_at_halt"] = {{"allocations", h.live_allocations()}, {"port_ranges", m.ports.size()},
                       {"interrupt", m.interrupt != nullptr}, {"spin_locks", h.live_spin_locks() - 1},
                       {"all_released", clean}};
  j["violations"] = violations;
  if (o.json) {
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("\nhalt                                      %.3f ms\n", halt_ms);
    std::printf("released: %zu allocations, %zu port ranges, %s interrupt, %zu spin locks besides DriverLock%s\n",
                h.live_allocations(), m.ports.size(), m.interrupt ? "an" : "no", h.live_spin_locks() - 1,
                clean ? " - all released" : "");
    for (const std::string& v : violations) std::printf("verifier: %s\n", v.c_str());
  }
  return clean ? EXIT_DONE : EXIT_BROKEN;
}
