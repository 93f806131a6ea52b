// wavhop mgmt: the management utility. One emulated adapter is brought up, then each request is
// sent as a private request record, through the vendor OID or through the interface block.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "card.h"
#include "control.h"
#include "cli_checks.h"
#include "commands.h"
#include "report_json.h"
#include "host/host.h"
#include "driver_image.h"
#include "mib/mib.h"
#include "miniport/miniport.h"
#include "management/private.h"
#include "private_client.h"
#include "mib/regtable.h"

namespace {

// What an attribute's bytes are, from the group of the registry parameter table it sits in.
enum class Kind { kNumber, kAddress, kBytes, kText };

struct Attribute {
  const MIB_ENTRY* entry = nullptr;
  Kind kind = Kind::kNumber;
  uint16_t access = 0;  // the table's Access: 1 or 2, the registry's value goes to the card at start
};

Attribute Describe(const MIB_ENTRY* e) {
  Attribute a{e, e->Size <= 4 ? Kind::kNumber : e->Size == 6 ? Kind::kAddress : Kind::kBytes, 0};
  for (const MIB_REG_GROUP* g = MibRegistryTable; g->Entries != nullptr; g++) {
    for (uint32_t i = 0; i < g->EntryCount; i++) {
      const MIB_REG_ENTRY_HEAD* h = MibRegEntry(g, i);
      // Every group starts with the station id; its own entry is the one of its width.
      if (h->AttributeId != e->AttributeId || static_cast<uint32_t>(h->Size) != g->Width) continue;
      uint16_t type = static_cast<uint16_t>(h->TypeCode);
      if (type == 8 || type == 10) a.kind = Kind::kText;  // 16-byte texts, 32-byte network names
      a.access = h->Access;
      return a;
    }
  }
  return a;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNumber: return "number";
    case Kind::kAddress: return "address";
    case Kind::kBytes: return "bytes";
    case Kind::kText: return "text";
  }
  return "";
}

// The catalogue's entry of a name, whatever its letters' case; else why not, with the nearest name.
const MIB_ENTRY* FindAttribute(const std::string& name, std::string* error) {
  for (uint32_t row = 0; row < MibCatalogueCount(); row++) {
    const MIB_ENTRY* e = MibCatalogueEntry(row);
    if (strcasecmp(e->Name, name.c_str()) == 0) return e;
  }
  // Only a miss needs the names, for the nearest one.
  std::vector<std::string> names;
  for (uint32_t row = 0; row < MibCatalogueCount(); row++) names.emplace_back(MibCatalogueEntry(row)->Name);
  std::string near = Nearest(name, names);
  *error = "no attribute named '" + name + "'" + (near.empty() ? "" : "; did you mean " + near + "?") +
           " ('wavhop mgmt list' names them all)";
  return nullptr;
}

struct Request;
bool HexToText(const MIB_ENTRY* e, Request* r, std::string* error);

struct Request {
  uint32_t code;
  std::string name;
  std::string value;
  uint32_t number = 0;  // the value of a numeric attribute
};

// A byte list or set written as hex bytes ("01 02 04") goes to the registry as the text whose
// characters are those bytes: the adapter keeps a text value's bytes as they stand. A zero byte
// would end the text; the bytes after the last one given are zero anyway.
bool HexToText(const MIB_ENTRY* e, Request* r, std::string* error) {
  std::string bytes, digits;
  for (char c : r->value) {
    if (c == ' ' || c == ':' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      *error = "'" + r->value + "' is not hex bytes (as 01 02 04)";
      return false;
    }
    digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() / 2 > e->Size) {
    *error = "'" + r->value + "' is not 1 to " + std::to_string(e->Size) + " hex bytes (as 01 02 04)";
    return false;
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    char b = static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    if (b == 0) {
      *error = "a zero byte ends a registry text; give the bytes before it (the rest are zero)";
      return false;
    }
    bytes += b;
  }
  r->value = bytes;
  return true;
}

bool Parse(const std::string& kind, const std::string& arg, Request* r, std::string* error) {
  static const std::pair<const char*, uint32_t> codes[] = {
      {"get", PRIV_MIB_GET},       {"set", PRIV_MIB_SET},           {"reg-read", PRIV_REG_READ},
      {"reg-write", PRIV_REG_WRITE}, {"default", PRIV_PARAM_DEFAULT}};
  for (auto& [k, c] : codes) {
    if (kind != k) continue;
    r->code = c;
    size_t eq = arg.find('=');
    r->name = arg.substr(0, eq);
    if (eq != std::string::npos) r->value = arg.substr(eq + 1);
    bool wants_value = c == PRIV_MIB_SET || c == PRIV_REG_WRITE;
    if (wants_value != (eq != std::string::npos)) {
      *error = kind + (wants_value ? ":NAME=VALUE expected" : ":NAME expected");
      return false;
    }
    const MIB_ENTRY* e = FindAttribute(r->name, error);
    if (e == nullptr) return false;
    r->name = e->Name;
    // A number for a numeric attribute is taken whole and within the attribute's size (a set
    // carries numbers only); text goes to the registry as it stands, within a record's Data.
    if (wants_value && (c == PRIV_MIB_SET || e->Size <= 4)) {
      uint64_t max = e->Size == 1 ? 0xFF : e->Size == 2 ? 0xFFFF : 0xFFFFFFFF;
      uint64_t n;
      if (e->Size > 4 || !ParseUnsigned(r->value, 0, max, &n, error)) {
        if (e->Size > 4) {
          *error = std::string("the driver sets numbers only; ") + r->name + " holds " + KindName(Describe(e).kind) +
                   " (reg-write:NAME=VALUE keeps a value for the adapter's next start)";
        }
        *error = kind + ":" + r->name + ": " + *error;
        return false;
      }
      r->number = static_cast<uint32_t>(n);
    } else if (wants_value && Describe(e).kind == Kind::kBytes && !HexToText(e, r, error)) {
      *error = kind + ":" + r->name + ": " + *error;
      return false;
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

// An attribute's value of e->Size bytes: numbers in decimal, addresses as 00:11:.., byte lists and
// sets as hex bytes, texts as quoted text up to their NUL.
std::string ShowValue(const MIB_ENTRY* e, const uint8_t* data) {
  Attribute a = Describe(e);
  if (a.kind == Kind::kNumber) {
    uint32_t n = 0;
    std::memcpy(&n, data, e->Size);
    return std::to_string(n);
  }
  if (a.kind == Kind::kAddress) return Hex(data, 6);
  if (a.kind == Kind::kBytes) {
    std::string s;
    char part[4];
    for (int i = 0; i < e->Size; i++) {
      std::snprintf(part, sizeof part, i ? " %02X" : "%02X", data[i]);
      s += part;
    }
    return s;
  }
  std::string s = "\"";
  for (int i = 0; i < e->Size && data[i]; i++) s += static_cast<char>(data[i]);
  return s + "\"";
}

std::string Show(const PRIV_RECORD& r, const MIB_ENTRY* e) {
  if (r.Length <= 0) return "refused (Length 0)";
  char text[300];
  uint32_t n;
  std::memcpy(&n, r.Data, 4);
  if (r.RequestCode == PRIV_GET_VERSION) return "interface version " + std::string(reinterpret_cast<const char*>(r.Data), 4);
  if (e && e->Size <= 4) {
    std::snprintf(text, sizeof text, "%u (0x%X), Length %d", n, n, r.Length);
    return text;
  }
  return ShowValue(e, r.Data) + ", Length " + std::to_string(r.Length);
}

// The running driver's interface block entry: the image's own when an image runs.
int32_t (*BlockEntry(const DriverImage& image))(void*) {
  const auto* block = static_cast<const INTERFACE_BLOCK*>(image.symbol("InterfaceBlock"));
  if (block == nullptr) block = &InterfaceBlock;
  return reinterpret_cast<int32_t (*)(void*)>(static_cast<uintptr_t>(block->EntryPoint));
}

}  // namespace

bool CheckMgmtRequest(const std::string& kind, const std::string& arg, std::string* error) {
  Request r;
  return Parse(kind, arg, &r, error);
}

std::vector<std::string> SendMgmtRequests(host::Host& h, host::Miniport& m,
                                          const std::vector<std::pair<std::string, std::string>>& requests,
                                          const std::function<void(void* record)>& block_entry,
                                          std::vector<std::string>* refused, nlohmann::json* answers) {
  std::vector<std::string> lines;
  if (answers != nullptr) *answers = nlohmann::json::array();
  PrivateClient utility(h, m, block_entry ? PrivateClient::Road::kInterfaceBlock : PrivateClient::Road::kVendorOid,
                        block_entry);
  auto send = [&](PRIV_RECORD& r) { utility.send(r); };
  char line[400];
  PRIV_RECORD v = PrivateRecord(PRIV_GET_VERSION, nullptr, 0);
  send(v);
  std::snprintf(line, sizeof line, "%-40s %s", "version", Show(v, nullptr).c_str());
  lines.push_back(line);
  if (answers != nullptr) {
    answers->push_back({{"request", "version"}, {"answered", v.Length > 0}, {"length", v.Length},
                        {"value", std::string(reinterpret_cast<const char*>(v.Data), v.Length > 0 ? 4 : 0)}});
  }
  for (const auto& [kind, arg] : requests) {
    Request q;
    std::string error;
    if (!Parse(kind, arg, &q, &error)) {
      lines.push_back(error);
      refused->push_back(kind + ":" + arg);
      if (answers != nullptr) answers->push_back({{"request", kind}, {"answered", false}, {"error", error}});
      continue;
    }
    const MIB_ENTRY* e = MibFindByName(q.name.c_str());
    PRIV_RECORD r = PrivateRecord(q.code, e->Name, e->Size <= 4 ? 4 : static_cast<int32_t>(MIB_VALUE_SIZE));
    if (q.code == PRIV_MIB_SET || (q.code == PRIV_REG_WRITE && e->Size <= 4)) {
      std::memcpy(r.Data, &q.number, 4);
      r.Length = 4;
    } else if (q.code == PRIV_REG_WRITE) {
      std::snprintf(reinterpret_cast<char*>(r.Data), sizeof r.Data, "%s", q.value.c_str());
      // The driver writes a Length of 4 or less as a number: text always says more, its NUL
      // included (the Data is zero beyond it).
      r.Length = static_cast<int32_t>(std::max<size_t>(q.value.size() + 1, 5));
    }
    send(r);
    static const char* verbs[] = {"", "get", "set", "registry read", "registry write", "table default (read only) of"};
    std::string what = std::string(verbs[q.code - 0x7700]) + " " + q.name;
    std::snprintf(line, sizeof line, "%-40s %s", what.c_str(), Show(r, e).c_str());
    lines.push_back(line);
    if (r.Length <= 0) refused->push_back(what);
    if (answers != nullptr) {
      nlohmann::json a = {{"request", kind}, {"attribute", q.name}, {"answered", r.Length > 0}, {"length", r.Length}};
      if (r.Length > 0) {
        uint32_t n = 0;
        std::memcpy(&n, r.Data, 4);
        std::string text = ShowValue(e, r.Data);
        if (text.size() >= 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
        a["value"] = e->Size <= 4 ? nlohmann::json(n) : nlohmann::json(text);
      }
      answers->push_back(a);
    }
  }
  return lines;
}

int AskRun(const char* cmd, const std::string& attach, const nlohmann::json& request, nlohmann::json* answer) {
  std::string path = attach, error;
  pid_t server = 0;
  if (path.find_first_not_of("0123456789") == std::string::npos) {
    uint64_t pid;
    if (!ParseUnsigned(attach, 1, 0x3FFFFFFF, &pid, &error)) {
      std::fprintf(stderr, "%s: --attach %s: %s\n", cmd, attach.c_str(), error.c_str());
      return EXIT_USAGE;
    }
    server = static_cast<pid_t>(pid);
    if (!control::FindSocket(server, &path, &error)) {
      std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
      return EXIT_NOT_DONE;
    }
  }
  std::string text;
  if (!control::Ask(path, request.dump(), &text, &error, server)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_NOT_DONE;
  }
  nlohmann::json a = nlohmann::json::parse(text, nullptr, false);
  if (!a.is_discarded() && a.is_object() && a.contains("error")) {
    const nlohmann::json& e = a["error"];
    std::fprintf(stderr, "%s: the run says: %s\n", cmd, e.is_string() ? e.get<std::string>().c_str() : e.dump().c_str());
    return EXIT_NOT_DONE;
  }
  if (a.is_discarded() || !a.is_object()) {
    std::fprintf(stderr, "%s: %s answered what is not JSON\n", cmd, path.c_str());
    return EXIT_NOT_DONE;
  }
  *answer = std::move(a);
  return EXIT_DONE;
}

namespace {

// The requests sent to a station of a running `wavhop net` through its management socket.
int Attach(const MgmtOptions& o) {
  const char* cmd = "wavhop mgmt";
  // The interface block serves the driver's newest adapter, not a station of the caller's choice:
  // an attached request goes by the vendor OID to the station named.
  if (!o.debug_write.empty() || o.debug_read || !o.reg_file.empty() || !o.image.empty() || o.via_block) {
    std::fprintf(stderr, "%s: --attach sends requests by the vendor OID only (no --debug-write, --debug-read, "
                 "--reg, --image or --via-block)\n", cmd);
    return EXIT_USAGE;
  }
  nlohmann::json request = {{"station", o.station}, {"requests", nlohmann::json::array()}};
  for (const auto& [kind, arg] : o.requests) request["requests"].push_back(kind + ":" + arg);
  nlohmann::json a;
  int status = AskRun(cmd, o.attach, request, &a);
  if (status != EXIT_DONE) return status;
  auto all_text = [](const nlohmann::json& list) {
    return list.is_array() && std::all_of(list.begin(), list.end(), [](const nlohmann::json& v) { return v.is_string(); });
  };
  if (a.is_discarded() || !a.is_object() || !all_text(a.value("lines", nlohmann::json())) ||
      !all_text(a.value("refused", nlohmann::json()))) {
    std::fprintf(stderr, "%s: the run answered what is not a management answer\n", cmd);
    return EXIT_NOT_DONE;
  }
  if (o.json) {
    // The run's answer, as this command's own document.
    nlohmann::json doc = report_json::Document("mgmt");
    doc["station"] = a.value("station", nlohmann::json());
    doc["lines"] = a["lines"];
    doc["answers"] = a.value("answers", nlohmann::json::array());
    doc["refused"] = a["refused"];
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    for (const auto& line : a["lines"]) std::printf("%s\n", line.get<std::string>().c_str());
  }
  if (!a["refused"].empty()) {
    std::fprintf(stderr, "%s: %zu request(s) refused, the first: %s\n", cmd, a["refused"].size(),
                 a["refused"][0].get<std::string>().c_str());
    return EXIT_REFUSED;
  }
  return EXIT_DONE;
}

// Every attribute the driver knows whose name holds the pattern (any case): what it is, what a
// request can do with it, and its default as the driver's request 0x7705 answers it.
void ListAttributes(host::Host& h, host::Miniport& m, const std::string& pattern, bool json) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  nlohmann::json all = nlohmann::json::array();
  if (!json) {
    std::printf("%-32s %6s %-20s %4s  %-18s %-28s %s\n", "name", "id", "kind", "size", "requests", "default",
                "registry value");
  }
  for (uint32_t row = 0; row < MibCatalogueCount(); row++) {
    const MIB_ENTRY* e = MibCatalogueEntry(row);
    if (lower(e->Name).find(lower(pattern)) == std::string::npos) continue;
    Attribute a = Describe(e);
    PRIV_RECORD r = PrivateRecord(PRIV_PARAM_DEFAULT, e->Name, 0);
    PrivateClient(h, m).send(r);
    std::string def = r.Length > 0 ? ShowValue(e, r.Data) : "";
    bool settable = a.kind == Kind::kNumber && e->Protected == 0;
    std::string requests = settable ? "get, set" : a.kind == Kind::kNumber ? "get (set refused)" : "get";
    std::string range = a.kind == Kind::kNumber ? "0.." + std::to_string(e->Size == 4 ? 0xFFFFFFFFull : (1ull << (8 * e->Size)) - 1) : "";
    std::string registry = a.access == 1 || a.access == 2 ? "sets the card at start" : "kept, not sent to the card";
    if (json) {
      nlohmann::json item = {{"name", e->Name}, {"id", e->AttributeId}, {"kind", KindName(a.kind)},
                             {"size", e->Size}, {"settable", settable}, {"protected", e->Protected != 0},
                             {"registry_sets_card", a.access == 1 || a.access == 2}, {"default", def}};
      if (!range.empty()) item["range"] = range;
      all.push_back(item);
    } else {
      std::string kind = KindName(a.kind) + (range.empty() ? "" : " " + range);
      // A byte list's trailing zero bytes are said, not shown.
      if (a.kind == Kind::kBytes) {
        size_t len = def.size();
        while (len >= 3 && def.compare(len - 3, 3, " 00") == 0) len -= 3;
        if (len < def.size()) def = def.substr(0, len) + ", rest 00";
      }
      std::printf("%-32s %6u %-20s %4u  %-18s %-28s %s\n", e->Name, e->AttributeId, kind.c_str(), e->Size,
                  requests.c_str(),
                  def.size() > 28 ? (def.substr(0, 25) + "...").c_str() : def.c_str(), registry.c_str());
    }
  }
  if (json) {
    nlohmann::json doc = report_json::Document("mgmt-list");
    doc["attributes"] = all;
    std::printf("%s\n", doc.dump(2).c_str());
  }
}

}  // namespace

namespace {

// The card's debug monitor: a line written to its input, its output read back.
void DebugMonitor(host::Host& h, host::Miniport& m, DriverImage& image, const MgmtOptions& o, nlohmann::json& answer) {
  if (o.debug_write.size()) {
    std::string line = o.debug_write + "\r";
    PRIV_RECORD r = PrivateRecord(PRIV_DEBUG_WRITE, nullptr, static_cast<int32_t>(line.size()));
    std::snprintf(reinterpret_cast<char*>(r.Data), sizeof r.Data, "%s", line.c_str());
    PrivateClient::Entry block;
    if (o.via_block) block = [&](void* record) { BlockEntry(image)(record); };
    PrivateClient(h, m, block ? PrivateClient::Road::kInterfaceBlock : PrivateClient::Road::kVendorOid, block).send(r);
    answer["debug_input_taken"] = r.Length;
    if (!o.json) std::printf("%-40s %d bytes taken\n", ("debug input \"" + o.debug_write + "\"").c_str(), r.Length);
    h.advance(10'000'000);
  }
  if (o.debug_read) {
    // The interface block reads only what the interrupt path has drained; the OID drains first.
    std::string text = PrivateClient(h, m).read_debug();
    std::erase(text, '\r');
    answer["card_debug"] = report_json::Lines(text);
    if (!o.json) std::printf("card debug output:\n%s", text.c_str());
  }
}

// Why the driver's registry requests may find nothing: they use the adapter's own key, which the
// system flavour (SystemVer) names, not the configuration key NDIS reads keywords from.
std::string RegistryKeyHint(const host::Registry& r) {
  const std::string service = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD";
  const std::optional<uint32_t> flavour = r.get_dword(service + "\\Parameters", "SystemVer");
  const std::string where = "registry requests use the adapter's own key, ";
  if (!flavour || (*flavour < 3 || *flavour > 5))
    return where + "and without a SystemVer of 3, 4 or 5 in its configuration it has none";
  if (*flavour == 3) return where + "with SystemVer 3 ...\\Services\\Class\\Net\\0000; is the value there?";
  if (*flavour == 5) return where + "with SystemVer 5 the class key that ...\\Services\\WAVHOPD\\Enum leads to; is the value there?";
  const std::optional<std::string> bind = r.get_string(service + "\\Linkage", "Bind");
  if (!bind)
    return where + "with SystemVer 4 the one ...\\Services\\WAVHOPD\\Linkage's Bind names (\\Device\\WAVHOPD "
                   "for the configuration key itself), and there is no Bind";
  return where + "with SystemVer 4 the one Bind names (" + *bind + "); is the value there?";
}

}  // namespace

int RunMgmt(const MgmtOptions& o) {
  std::string error;
  for (const auto& [kind, arg] : o.requests) {
    if (!CheckMgmtRequest(kind, arg, &error)) {
      std::fprintf(stderr, "wavhop mgmt: %s\n", error.c_str());
      return EXIT_USAGE;
    }
  }
  // The attribute list is the driver's catalogue, the same in every run of this build: with
  // --attach it comes from an adapter of this process, as without.
  if (!o.attach.empty() && !o.list) return Attach(o);
  DriverImage image;
  if (!image.open_for("wavhop mgmt", o.image)) return EXIT_USAGE;
  host::Host h;
  host::Registry file;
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
  std::vector<std::string> warnings;
  if (!o.reg_file.empty()) warnings = ReportConfiguration(file, h, o.reg_file, "wavhop mgmt");
  if (o.list) {
    ListAttributes(h, m, o.pattern, o.json);
    h.halt(m);
    return h.verifier().violations().empty() ? EXIT_DONE : EXIT_BROKEN;
  }
  std::vector<std::string> refused;
  std::function<void(void*)> through_block;
  if (o.via_block) through_block = [&](void* record) { BlockEntry(image)(record); };
  // The answers as `--attach` gives them: the lines, the requests refused, the card's output.
  nlohmann::json answers;
  nlohmann::json answer = report_json::Document("mgmt");
  answer["lines"] = SendMgmtRequests(h, m, o.requests, through_block, &refused, &answers);
  answer["answers"] = answers;
  answer["warnings"] = warnings;
  if (!o.json) {
    for (const auto& line : answer["lines"]) std::printf("%s\n", line.get<std::string>().c_str());
  }
  DebugMonitor(h, m, image, o, answer);
  h.halt(m);
  answer["refused"] = refused;
  if (o.json) std::printf("%s\n", answer.dump(2).c_str());
  if (!refused.empty()) {
    std::fprintf(stderr, "wavhop mgmt: %zu request(s) refused, the first: %s\n", refused.size(), refused[0].c_str());
    for (const auto& [kind, arg] : o.requests) {
      if (kind == "reg-read" || kind == "reg-write") {
        std::fprintf(stderr, "wavhop mgmt: %s\n", RegistryKeyHint(h.registry()).c_str());
        break;
      }
    }
    return EXIT_REFUSED;
  }
  return h.verifier().violations().empty() ? EXIT_DONE : EXIT_BROKEN;
}
