// The registry files the commands read, and what a run says about the values in them that the
// adapter did not take as written.
#include "configuration.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "cli_checks.h"
#include "host/host.h"
#include "management/registry.h"
#include "mib/regtable.h"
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

namespace {

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string Folded(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Values under one key that no adapter read: this many are named, the rest counted.
constexpr uint64_t kUnreadNamed = 10;
// Names longer than this are no misspelling of a keyword (the longest is 31 characters).
constexpr size_t kLongestMisspelling = 64;
// A name or key is shown up to this many characters.
constexpr size_t kShownName = 80;

std::string Shown(const std::string& name) {
  return name.size() <= kShownName ? name : name.substr(0, kShownName) + "... (" + std::to_string(name.size()) + " characters)";
}

// The value names asked for under a key (keys compared whatever their letters' case); null when
// no adapter read the key.
const std::set<std::string>* AskedUnder(const host::Host& h, const std::string& key) {
  std::string canonical = host::Registry::canonical(key);
  for (const auto& [k, names] : h.verifier().values_asked()) {
    if (SameName(k, canonical)) return &names;
  }
  for (const std::string& k : h.verifier().keys_used()) {
    if (SameName(k, canonical)) {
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
  for (const MIB_REG_GROUP* g = MibRegistryTable; g->Entries != nullptr; g++, gi++) {
    for (uint32_t i = 0; i < g->EntryCount; i++) {
      const MIB_REG_ENTRY_HEAD* e = MibRegEntry(g, i);
      if (static_cast<uint32_t>(e->Size) != g->Width || !SameName(e->Name, name)) continue;
      *group_index = gi;
      *width = g->Width;
      return e;
    }
  }
  return nullptr;
}

// The adapter keywords as the driver reads them: the base NDIS converts text in, and what the
// driver does with each value.
struct Keyword {
  const char* name;
  int base;                                    // text is read in this base
  std::string (*judge)(uint32_t value);        // "" when the driver takes the value as it stands
  const char* without;                         // what the driver does when it cannot read a number
};

std::string HexNumber(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

const Keyword kKeywords[] = {
    {"SystemVer", 16,
     [](uint32_t v) {
       return v == REG_FLAVOUR_9X || v == REG_FLAVOUR_NT4 || v == REG_FLAVOUR_2000
                  ? std::string()
                  : std::to_string(v) + " is no system flavour the driver knows (3, 4 or 5): the adapter has no registry key of its "
                           "own and its registry requests fail";
     },
     "read as 0, no system flavour: the adapter has no registry key of its own"},
    {"BusType", 16,
     [](uint32_t v) {
       return (v & 0xFF) <= NdisInterfacePcMcia ? std::string()
                                                 : std::to_string(v) + " is no bus type NDIS names: the adapter says PCMCIA (8)";
     },
     "the adapter says PCMCIA (8)"},
    {"IoBaseAddress", 16,
     [](uint32_t v) {
       return v >= IO_BASE_MIN && v <= IO_BASE_MAX
                  ? std::string()
                  : HexNumber(v) + " is outside the ports the adapter takes (0x110 to 0xC3D0): its bring-up fails";
     },
     "the adapter takes port 0x120"},
    {"InterruptNumber", 10,
     [](uint32_t v) {
       int32_t low = static_cast<int8_t>(v & 0xFF);  // NOLINT(bugprone-signed-char-misuse)
       return low >= INTERRUPT_MIN && low <= INTERRUPT_MAX
                  ? std::string()
                  : std::to_string(v) + " is not an interrupt the adapter takes (2 to 15): its bring-up fails";
     },
     "the adapter takes interrupt 9"},
    {"MaximumMulticastList", 10,
     [](uint32_t v) {
       if (v == 0) return std::string("0: the adapter takes no multicast address at all");
       return v <= MULTICAST_ROOM ? std::string()
                                  : std::to_string(v) + ": the adapter keeps at most " + std::to_string(MULTICAST_ROOM) + " multicast addresses";
     },
     "the adapter keeps 32 multicast addresses"},
};

std::string KeywordNote(const std::string& name, const host::RegValue& v, const host::Registry& file,
                        const std::string& key) {
  for (const Keyword& k : kKeywords) {
    if (!SameName(k.name, name)) continue;
    if (v.type == REG_DWORD && v.data.size() == 4) {
      return k.judge(static_cast<uint32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                                           static_cast<uint32_t>(v.data[3]) << 24));
    }
    if (v.type != REG_SZ) return std::string("not a number or text: ") + k.without;
    std::string t = file.get_string(key, name).value_or("");
    auto parsed = host::parse_config_number(std::u16string(t.begin(), t.end()), k.base);
    if (!parsed) {
      return "text \"" + t.substr(0, 40) + "\" is not a " + (k.base == 16 ? "hexadecimal" : "decimal") + " number: " +
             k.without;
    }
    return k.judge(*parsed);
  }
  return "";
}

// Characters of a text the adapter keeps in 8 bits: those beyond Latin-1 become '?'.
std::string LossyText(const std::string& utf8) {
  std::string lost;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n && i + k < utf8.size(); k++) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (cp > 0xFF && lost.size() < 40) lost += utf8.substr(i, n);
    i += n;
  }
  return lost;
}

// What the adapter makes of a value it asked for, when that is not the value as written.
std::string ValueNote(const std::string& name, const host::RegValue& v, const host::Registry& file,
                      const std::string& key) {
  uint32_t group = 0, width = 0;
  const MIB_REG_ENTRY_HEAD* e = TableEntry(name, &group, &width);
  if (e == nullptr) return KeywordNote(name, v, file, key);
  if (group < MIB_REG_NUMERIC_GROUPS) {
    uint64_t max = width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
    uint32_t n;
    char text[200];
    if (v.type == REG_DWORD && v.data.size() == 4) {
      n = static_cast<uint32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24);
      if (n <= max) return "";
      std::snprintf(text, sizeof text, "%u does not fit its %u bits; the adapter keeps %llu (the low bits)", n,
                    8 * width, static_cast<unsigned long long>(n & max));
      return text;
    }
    if (v.type != REG_SZ) return "not a number or text; the adapter keeps its default";
    std::string t = file.get_string(key, name).value_or("");
    std::u16string u(t.begin(), t.end());
    auto parsed = host::parse_config_number(u, 16);
    if (!parsed) return "text \"" + t + "\" is not a hexadecimal number; the adapter keeps its default";
    std::snprintf(text, sizeof text, "text \"%s\" is read as hexadecimal 0x%X (%u)%s", t.c_str(), *parsed, *parsed,
                  *parsed > max ? "; it does not fit, the adapter keeps the low bits" : "");
    return text;
  }
  if (v.type != REG_SZ) return "a number where the adapter reads text; not used";
  std::string t = file.get_string(key, name).value_or("");
  std::string lost = LossyText(t);
  if (!lost.empty()) return "text with characters the adapter cannot keep (" + lost + "): it keeps '?' for each";
  if (t.size() > width) {
    return "text of " + std::to_string(t.size()) + " characters; the adapter keeps the first " + std::to_string(width);
  }
  return "";
}

}  // namespace

std::vector<std::string> ReportConfiguration(const host::Registry& file, const host::Host& h, const std::string& path,
                         const char* command, const std::string& station_key) {
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", command, text.c_str());
    warnings.push_back(text);
  };
  for (const std::string& k : file.keys()) {
    std::vector<std::string> names = file.value_names(k);
    if (names.empty()) continue;
    const std::string& read_as = station_key.empty() ? k : station_key;
    const std::set<std::string>* asked = AskedUnder(h, read_as);
    if (asked == nullptr) {
      warn(path + ": no adapter read key [" + Shown(k) + "] (a misspelt name?)");
      continue;
    }
    std::vector<std::string> candidates(asked->begin(), asked->end());
    std::set<std::string> asked_folded;
    for (const std::string& a : *asked) asked_folded.insert(Folded(a));
    uint64_t unread = 0;
    for (const std::string& name : names) {
      std::string note;
      if (asked_folded.count(Folded(name)) == 0) {
        // A few are named; the rest counted. Only a name of a keyword's length can be a misspelt one.
        if (++unread > kUnreadNamed) continue;
        std::string near = name.size() <= kLongestMisspelling ? Nearest(name, candidates) : "";
        note = "no adapter read it" + (near.empty() ? std::string(" (a misspelt name?)") : "; did you mean " + near + "?");
      } else {
        note = ValueNote(name, *file.get(k, name), file, k);
      }
      if (!note.empty()) {
        warn(path + ": [" + Shown(k) + "] \"" + Shown(name) + "\": " + note);
      }
    }
    if (unread > kUnreadNamed) {
      warn(path + ": [" + Shown(k) + "]: " + std::to_string(unread - kUnreadNamed) + " more values no adapter read");
    }
  }
  return warnings;
}
