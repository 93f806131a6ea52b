// wavhop mgmt: the management utility. One emulated adapter is brought up, then each request is
// sent as a private request record, through the vendor OID or through the interface block.
#include <cstdio>
#include <cstring>

#include "card.h"
#include "cli_checks.h"
#include "commands.h"
#include "host/host.h"
#include "driver_image.h"
#include "mib/mib.h"
#include "miniport/miniport.h"
#include "management/private.h"
#include "mib/regtable.h"

namespace {

// One parsed request. Parse fills either number or value's text for use in the record, depending
// on the request code and the attribute's size.
struct Request {
  uint32_t code;
  std::string name;
  std::string value;
  uint32_t number = 0;  // the value of a numeric attribute
};

// Turns one KIND and its NAME or NAME=VALUE into a Request, checking all that can be checked
// without a running driver. False leaves the reason in error.
bool Parse(const std::string& kind, const std::string& arg, Request* r, std::string* error) {
  static const std::pair<const char*, uint32_t> codes[] = {
      {"get", PRIV_MIB_GET},       {"set", PRIV_MIB_SET},           {"reg-read", PRIV_REG_READ},
      {"reg-write", PRIV_REG_WRITE}, {"default", PRIV_PARAM_DEFAULT}};
  for (auto& [k, c] : codes) {
    if (kind != k) continue;
    r->code = c;
    size_t eq = arg.find('=');
    // Without an '=' eq is npos, and the substring is then the whole argument.
    r->name = arg.substr(0, eq);
    if (eq != std::string::npos) r->value = arg.substr(eq + 1);
    bool wants_value = c == PRIV_MIB_SET || c == PRIV_REG_WRITE;
    // The two flags must agree: a set or registry write without '=' is refused, and so is a get
    // with one.
    if (wants_value != (eq != std::string::npos)) {
      *error = kind + (wants_value ? ":NAME=VALUE expected" : ":NAME expected");
      return false;
    }
    const MIB_ENTRY* e = MibFindByName(r->name.c_str());
    // The name must match the entry's exactly, on top of whatever the lookup accepted.
    if (!e || std::strcmp(e->Name, r->name.c_str()) != 0) {
      *error = "no attribute named '" + r->name + "'";
      return false;
    }
    // A number for a numeric attribute is taken whole and within the attribute's size (a set
    // carries numbers only); text goes to the registry as it stands, within a record's Data.
    if (wants_value && (c == PRIV_MIB_SET || e->Size <= 4)) {
      // One byte allows up to 255 and two up to 65535, so 256 is refused for a one-byte attribute.
      uint64_t max = e->Size == 1 ? 0xFF : e->Size == 2 ? 0xFFFF : 0xFFFFFFFF;
      uint64_t n;
      if (e->Size > 4 || !ParseUnsigned(r->value, 0, max, &n, error)) {
        if (e->Size > 4) *error = "set takes numbers; " + r->name + " is not a numeric attribute";
        *error = kind + ":" + r->name + ": " + *error;
        return false;
      }
      r->number = static_cast<uint32_t>(n);
    } else if (wants_value && r->value.size() >= PRIV_DATA_SIZE) {
      *error = kind + ":" + r->name + ": text of " + std::to_string(r->value.size()) + " characters; at most " +
               std::to_string(PRIV_DATA_SIZE - 1);
      return false;
    }
    return true;
  }
  *error = "unknown request '" + kind + "' (get, set, reg-read, reg-write, default)";
  return false;
}

// Words the driver's answer from the record alone. Length is tested first, since zero or less
// means the request was refused and Data holds no answer.
std::string Show(const PRIV_RECORD& r, const MIB_ENTRY* e) {
  if (r.Length <= 0) return "refused (Length 0)";
  char text[300];
  uint32_t n;
  std::memcpy(&n, r.Data, 4);
  // This comes before the tests on e because the version request names no attribute and passes
  // null.
  if (r.RequestCode == PRIV_GET_VERSION) return "interface version " + std::string(reinterpret_cast<const char*>(r.Data), 4);
  if (e && e->Size <= 4) {
    std::snprintf(text, sizeof text, "%u (0x%X), Length %d", n, n, r.Length);
    return text;
  }
  if (e && e->Size == 6) return Hex(r.Data, 6) + ", Length " + std::to_string(r.Length);
  std::string s = "\"";
  // Shows at most 32 characters and stops at the first zero byte.
  for (int i = 0; i < 32 && r.Data[i]; i++) s += static_cast<char>(r.Data[i]);
  return s + "\", Length " + std::to_string(r.Length);
}

}  // namespace

// Parses every request before any adapter exists, so a mistyped one ends the command before
// anything has been sent. After that the order is fixed: registry, card, driver, adapter,
// requests, halt.
int RunMgmt(const MgmtOptions& o) {
  std::vector<Request> requests;
  std::string error;
  for (const auto& [kind, arg] : o.requests) {
    Request r;
    if (!Parse(kind, arg, &r, &error)) {
      std::fprintf(stderr, "wavhop mgmt: %s\n", error.c_str());
      return EXIT_USAGE;
    }
    requests.push_back(r);
  }
  DriverImage image;
  if (!image.open_for("wavhop mgmt", o.image)) return EXIT_USAGE;
  host::Host h;
  host::Registry file;
  // The file's values go into the host's registry before the driver is loaded and the adapter
  // initialised, so they are there when bring-up runs.
  if (!o.reg_file.empty() && !LoadRegFile(h.registry(), o.reg_file, "wavhop mgmt", &file)) return EXIT_USAGE;
  emu::Card card(h.clock(), h.bus());
  card.insert(0x120);
  PDRIVER_ENTRY driver = nullptr;
  std::string load_error;
  if (!image.load_into(h, &driver, &load_error)) {
    std::fprintf(stderr, "wavhop mgmt: %s\n", load_error.c_str());
    return EXIT_USAGE;
  }
  h.load_driver(driver);
  host::Miniport& m = h.add_adapter();
  if (h.initialize(m) != NDIS_STATUS_SUCCESS) {
    std::fprintf(stderr, "wavhop mgmt: the adapter did not come up\n");
    return EXIT_NOT_DONE;
  }
  if (!o.reg_file.empty()) ReportUnusedKeys(file, h, o.reg_file, "wavhop mgmt");
  // The running driver's interface block: the image's own when an image runs.
  const auto* block = static_cast<const INTERFACE_BLOCK*>(image.symbol("InterfaceBlock"));
  // Without a loaded image's symbol, the block of the driver linked into this program is used.
  if (block == nullptr) block = &InterfaceBlock;
  auto entry = reinterpret_cast<int32_t (*)(PRIV_RECORD*)>(static_cast<uintptr_t>(block->EntryPoint));
  // Both roads work on the caller's record in place, and the result is read from its Length and
  // Data afterwards, not from a return value.
  auto send = [&](PRIV_RECORD& r) {
    if (o.via_block) {
      entry(&r);
      return;
    }
    ULONG w = 0, n = 0;
    // A pending query finishes later, so the host is run until idle before the record is read.
    if (h.query(m, OID_VENDOR_PRIVATE, &r, sizeof r, &w, &n) == NDIS_STATUS_PENDING) h.run_until_idle();
  };
  std::vector<std::string> refused;
  PRIV_RECORD v{};
  v.RequestCode = PRIV_GET_VERSION;
  send(v);
  std::printf("%-40s %s\n", "version", Show(v, nullptr).c_str());
  for (const Request& q : requests) {
    const MIB_ENTRY* e = MibFindByName(q.name.c_str());
    PRIV_RECORD r{};
    r.RequestCode = q.code;
    // Parse has already found this name, so the lookup gives an entry.
    r.AttributeId = e->AttributeId;
    r.Length = e->Size <= 4 ? 4 : static_cast<int32_t>(MIB_VALUE_SIZE);
    // A number travels as four bytes whatever the attribute's own size.
    if (q.code == PRIV_MIB_SET || (q.code == PRIV_REG_WRITE && e->Size <= 4)) {
      std::memcpy(r.Data, &q.number, 4);
      r.Length = 4;
    } else if (q.code == PRIV_REG_WRITE) {
      std::snprintf(reinterpret_cast<char*>(r.Data), sizeof r.Data, "%s", q.value.c_str());
      // The terminating zero is counted, so "abc" has Length 4. Parse kept the text below
      // PRIV_DATA_SIZE, which leaves room for it.
      r.Length = static_cast<int32_t>(q.value.size() + 1);
    }
    send(r);
    static const char* verbs[] = {"", "get", "set", "registry read", "registry write", "default"};
    // The code's distance from 0x7700 is the index, so the array must follow the numbering of the
    // request codes.
    std::string what = std::string(verbs[q.code - 0x7700]) + " " + q.name;
    std::printf("%-40s %s\n", what.c_str(), Show(r, e).c_str());
    // A refusal does not stop the run; the remaining requests are still sent and the exit status
    // tells of it at the end.
    if (r.Length <= 0) refused.push_back(what);
  }
  if (o.debug_write.size()) {
    PRIV_RECORD r{};
    r.RequestCode = PRIV_DEBUG_WRITE;
    std::string line = o.debug_write + "\r";
    std::snprintf(reinterpret_cast<char*>(r.Data), sizeof r.Data, "%s", line.c_str());
    r.Length = static_cast<int32_t>(line.size());
    send(r);
    std::printf("%-40s %d bytes taken\n", ("debug input \"" + o.debug_write + "\"").c_str(), r.Length);
    // Lets virtual time pass so the card can act on the input before its output is read below.
    h.advance(10'000'000);
  }
  if (o.debug_read) {
    std::string text;
    // Reads until a record comes back empty, with a limit of 64 so that steady output cannot keep
    // the loop going.
    for (int guard = 0; guard < 64; guard++) {
      PRIV_RECORD r{};
      r.RequestCode = PRIV_DEBUG_READ;
      r.Length = PRIV_DATA_SIZE;
      // The interface block reads only what the interrupt path has drained; the OID drains first.
      ULONG w = 0, n = 0;
      h.query(m, OID_VENDOR_PRIVATE, &r, sizeof r, &w, &n);
      if (r.Length <= 0) break;
      text.append(reinterpret_cast<char*>(r.Data), static_cast<size_t>(r.Length));
    }
    std::erase(text, '\r');
    std::printf("card debug output:\n%s", text.c_str());
  }
  // Halting comes before the violations are looked at, so any recorded during the halt count too.
  h.halt(m);
  // A refused request takes precedence over violations in the exit status.
  if (!refused.empty()) {
    std::fprintf(stderr, "wavhop mgmt: %zu request(s) refused, the first: %s\n", refused.size(), refused[0].c_str());
    return EXIT_REFUSED;
  }
  return h.violations().empty() ? EXIT_DONE : EXIT_BROKEN;
}
