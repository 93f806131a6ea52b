/*
 * Turns a TOML scenario into ScenarioOptions, and puts the links and events of such options into
 * words. ReadScenarioFile checks and parses the text, then hands the parsed tables and a copy of
 * the caller's options to Read, which overwrites just the values the file gives. Reader fetches
 * and checks single values and holds the first failure, which stops the reading and becomes the
 * caller's error. Read must take the stations before the access points, and both before links and
 * events, because those name radios that are looked up in a map built on the way.
 */
#include "scenario_file.h"

// The library compiled once (Debian's libtomlplusplus) where the build found it, else its headers
// whole (the 32-bit build): the build says which.
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "cli_checks.h"

namespace {

// A scenario is a page of text; far more is not one.
constexpr uintmax_t kMaxScenarioFileBytes = 1u << 20;
// An event's time: within the longest traffic a run may have (a day of virtual time).
constexpr double kMaxEventMs = 86'400'000;

// Reading the document: every failure carries the place of the node it is about.
class Reader {
 public:
  Reader(std::string path, std::filesystem::path folder) : path_(std::move(path)), folder_(std::move(folder)) {}

  // Returns false in every case, so a check can end with `return fail(...)`. The first failure
  // wins: once error_ is filled, later calls leave it alone. A null node, or one without a source
  // position, gives a message with the path but no line and column.
  bool fail(const toml::node* at, const std::string& why) {
    if (error_.empty()) {
      error_ = path_;
      if (at != nullptr && at->source().begin) {
        error_ += ":" + std::to_string(at->source().begin.line) + ":" + std::to_string(at->source().begin.column);
      }
      error_ += ": " + why;
    }
    return false;
  }
  // Empty until something failed. Read relies on this to tell a missing table from a malformed
  // one.
  const std::string& error() const { return error_; }

  // Every key of a table is one it knows; a misspelt one is named with the nearest.
  bool only(const toml::table& t, const std::string& where, const std::vector<std::string>& known) {
    for (const auto& [key, value] : t) {
      const std::string k(key.str());
      if (std::find(known.begin(), known.end(), k) != known.end()) continue;
      const std::string near = Nearest(k, known);
      // The place given is that of the key's value, since the value is the node passed on.
      return fail(&value, "'" + k + "' is not a key of " + where + (near.empty() ? "" : "; did you mean " + near + "?"));
    }
    return true;
  }
  // Null has two meanings here: the key is absent, which is fine, or it holds something other than
  // a table, which also records an error. Callers must therefore look at error() after a null.
  const toml::table* table(const toml::table& t, const char* key, const std::string& where) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return nullptr;
    if (!n->is_table()) {
      fail(n, std::string("'") + key + "' of " + where + " is not a table ([" + key + "])");
      return nullptr;
    }
    return n->as_table();
  }
  // An absent key counts as success and leaves *out as it was, which is how defaults and the
  // caller's earlier options survive. The boolean, whole and probability readers keep the same
  // rule.
  bool text(const toml::table& t, const char* key, std::string* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    if (!n->is_string()) return fail(n, std::string("'") + key + "' is not text");
    *out = n->as_string()->get();
    return true;
  }
  bool boolean(const toml::table& t, const char* key, bool* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    if (!n->is_boolean()) return fail(n, std::string("'") + key + "' is not true or false");
    *out = n->as_boolean()->get();
    return true;
  }
  template <typename T>
  bool whole(const toml::table& t, const char* key, int64_t lo, int64_t hi, T* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    if (!n->is_integer()) return fail(n, std::string("'") + key + "' is not a whole number");
    const int64_t v = n->as_integer()->get();
    if (v < lo || v > hi)
      return fail(n, std::string("'") + key + "' is " + std::to_string(v) + ": from " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    *out = static_cast<T>(v);
    return true;
  }
  bool probability(const toml::table& t, const char* key, double* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    double v;
    if (n->is_floating_point()) {
      v = n->as_floating_point()->get();
    } else if (n->is_integer()) {
      // TOML keeps integers and floats apart, so `loss = 0` or `loss = 1` arrives as an integer
      // and is converted here.
      v = static_cast<double>(n->as_integer()->get());
    } else {
      return fail(n, std::string("'") + key + "' is not a number");
    }
    // Written as a negated range so that NaN, which TOML can express, is refused too: each
    // comparison with NaN is false. It also means a file can't write the negative value that
    // stands for the air's own loss; leaving the key out does that.
    if (!(v >= 0 && v <= 1)) return fail(n, std::string("'") + key + "' is not a probability from 0 to 1");
    *out = v;
    return true;
  }
  // Resolves a file name against the scenario's folder: with folder `worlds`, `../regs/a.reg`
  // becomes `regs/a.reg`. The work is on the text alone, so it doesn't look whether the file
  // exists. An absolute path comes back as written.
  std::string path_of(const std::string& file) const {
    std::filesystem::path p(file);
    return p.is_absolute() ? file : (folder_ / p).lexically_normal().string();
  }

 private:
  std::string path_, error_;
  std::filesystem::path folder_;
};

// Fills *o step by step and stops at the first failure, by then possibly half changed; the caller
// passes a copy for that reason.
bool Read(Reader& r, const toml::table& doc, ScenarioOptions* o) {
  if (!r.only(doc, "the scenario", {"mode", "seed", "stations", "access_point", "air", "link", "event", "traffic"}))
    return false;
  // Starting from the mode already held makes an omitted `mode` keep it, and lets the check below
  // run on one variable either way.
  std::string mode = o->adhoc ? "ad-hoc" : "infrastructure";
  if (!r.text(doc, "mode", &mode)) return false;
  if (mode != "ad-hoc" && mode != "infrastructure")
    return r.fail(doc.get("mode"), "mode '" + mode + "' is not ad-hoc or infrastructure");
  o->adhoc = mode == "ad-hoc";
  // TOML integers are signed 64-bit, hence INT64_MAX as the top although the seed itself is
  // unsigned.
  if (!r.whole(doc, "seed", 0, INT64_MAX, &o->seed)) return false;

  std::map<std::string, uint32_t> names;  // station and access point names -> index
  if (const toml::table* st = r.table(doc, "stations", "the scenario")) {
    if (!r.only(*st, "[stations]", {"count", "reg"}) || !r.whole(*st, "count", 1, kMaxScenarioStations, &o->stations))
      return false;
    if (const toml::node* reg = st->get("reg")) {
      const toml::array* list = reg->as_array();
      if (list == nullptr) return r.fail(reg, "'reg' is not a list of .reg files (one a station, A's first)");
      // The count was read just above, or kept from the options, so the list is measured against
      // the final number of stations. Fewer files than stations are accepted.
      if (list->size() > o->stations)
        return r.fail(reg, std::to_string(list->size()) + " .reg files for " + std::to_string(o->stations) + " stations");
      o->reg_files.clear();
      for (const toml::node& f : *list) {
        if (!f.is_string()) return r.fail(&f, "a .reg file is not text");
        o->reg_files.push_back(r.path_of(f.as_string()->get()));
      }
    }
  } else if (!r.error().empty()) {
    return false;
  }
  // Runs once the station count is settled, since the count decides which letters are taken: with
  // 3 stations A, B and C map to 0, 1 and 2.
  for (uint32_t i = 0; i < o->stations; i++) names[StationName(i)] = i;

  if (const toml::node* aps = doc.get("access_point")) {
    // is_array_of_tables is false for an empty array as well, so `access_point = []` is refused.
    // Past this check as_table() can't be null in the loop. The link and event lists are guarded
    // in the same way.
    const toml::array* list = aps->as_array();
    if (list == nullptr || !list->is_array_of_tables())
      return r.fail(aps, "'access_point' is not a list of tables ([[access_point]])");
    if (o->adhoc) return r.fail(aps, "an ad-hoc scenario has no access points");
    if (list->size() > kMaxScenarioAccessPoints)
      return r.fail(aps, "more than " + std::to_string(kMaxScenarioAccessPoints) + " access points");
    o->access_points.clear();
    for (const toml::node& n : *list) {
      const toml::table& t = *n.as_table();
      AccessPointSetting a;
      // The default name follows the position in the list, so an unnamed second access point is
      // AP2 even if the first has a name of its own.
      std::string name = "AP" + std::to_string(o->access_points.size() + 1);
      if (!r.only(t, "an [[access_point]]", {"name", "ssid", "hop_set", "beacon_period", "dwell", "dtim_period"}) ||
          !r.text(t, "name", &name) || !r.text(t, "ssid", &a.ssid) || !r.whole(t, "hop_set", 0, 255, &a.hop_set) ||
          !r.whole(t, "beacon_period", 1, 65535, &a.beacon_period_tu) || !r.whole(t, "dwell", 1, 65535, &a.dwell_tu) ||
          !r.whole(t, "dtim_period", 1, 255, &a.dtim_period))
        return false;
      if (a.ssid.empty() || a.ssid.size() > 32) return r.fail(t.get("ssid"), "an SSID is 1 to 32 characters");
      // Stations and access points share one set of names, so an access point called B is refused
      // when there is a station B.
      if (names.count(name)) return r.fail(&n, "'" + name + "' names a station or access point already");
      // Access points are numbered after the stations: with 3 stations the second access point
      // gets index 4.
      names[name] = o->stations + static_cast<uint32_t>(o->access_points.size());
      a.name = name;
      o->access_points.push_back(a);
    }
  }
  // An infrastructure scenario without access points gets a default one, so links and events can
  // name it AP1 though the list stays empty. The digit keeps the name apart from the stations'
  // letters.
  if (!o->adhoc && o->access_points.empty()) names["AP1"] = o->stations;
  // A radio by its name: a station's or an access point's.
  auto find = [&](const toml::node* at, const std::string& name, uint32_t* index) {
    auto it = names.find(name);
    if (it != names.end()) {
      *index = it->second;
      return true;
    }
    std::vector<std::string> all;
    for (const auto& [nm, i] : names) all.push_back(nm);
    const std::string near = Nearest(name, all);
    return r.fail(at, "no station or access point '" + name + "'" + (near.empty() ? "" : "; did you mean " + near + "?"));
  };

  if (const toml::table* air = r.table(doc, "air", "the scenario")) {
    if (!r.only(*air, "[air]", {"loss", "corruption"}) || !r.probability(*air, "loss", &o->loss) ||
        !r.probability(*air, "corruption", &o->corruption))
      return false;
  } else if (!r.error().empty()) {
    return false;
  }

  // A link's two ends by name, and its state.
  auto read_link = [&](const toml::node& n, const toml::table& t, LinkSetting* l) {
    // Keys left out keep LinkSetting's defaults, negative for loss, corruption and signal, meaning
    // the air's values. The callers check the table's keys first, because a link event allows more
    // of them than a link does.
    if (!r.probability(t, "loss", &l->loss) || !r.probability(t, "corruption", &l->corruption) ||
        !r.boolean(t, "heard", &l->heard) || !r.boolean(t, "one_way", &l->one_way) ||
        !r.whole(t, "signal", 0, 63, &l->signal))
      return false;
    const toml::array* between = t.get("between") != nullptr ? t.get("between")->as_array() : nullptr;
    if (between == nullptr || between->size() != 2 || !between->is_homogeneous(toml::node_type::string))
      return r.fail(&n, "a link names its two ends: between = [\"A\", \"B\"]");
    uint32_t ends[2];
    for (size_t k = 0; k < 2; k++) {
      if (!find(&(*between)[k], (*between)[k].as_string()->get(), &ends[k])) return false;
    }
    // Compared by index after the lookup, so `between = ["A", "A"]` fails here.
    if (ends[0] == ends[1]) return r.fail(&n, "a link's two ends are one radio");
    l->from = ends[0];
    l->to = ends[1];
    return true;
  };
  if (const toml::node* links = doc.get("link")) {
    const toml::array* list = links->as_array();
    if (list == nullptr || !list->is_array_of_tables()) return r.fail(links, "'link' is not a list of tables ([[link]])");
    // A list in the file replaces the one held instead of adding to it.
    o->links.clear();
    for (const toml::node& n : *list) {
      const toml::table& t = *n.as_table();
      LinkSetting l;
      if (!r.only(t, "a [[link]]", {"between", "loss", "corruption", "heard", "one_way", "signal"}) ||
          !read_link(n, t, &l))
        return false;
      o->links.push_back(l);
    }
  }
  if (const toml::node* events = doc.get("event")) {
    const toml::array* list = events->as_array();
    if (list == nullptr || !list->is_array_of_tables()) return r.fail(events, "'event' is not a list of tables ([[event]])");
    o->events.clear();
    for (const toml::node& n : *list) {
      const toml::table& t = *n.as_table();
      WorldEvent e;
      std::string kind;
      // The kind is read before the keys are checked, because it decides which keys are allowed. A
      // missing kind stays empty and ends in the last branch below.
      if (!r.text(t, "kind", &kind)) return false;
      const toml::node* at = t.get("at_ms");
      if (at == nullptr || !(at->is_integer() || at->is_floating_point()))
        return r.fail(&n, "an event says when: at_ms, milliseconds after the traffic began");
      e.at_ms = at->is_integer() ? static_cast<double>(at->as_integer()->get()) : at->as_floating_point()->get();
      if (!(e.at_ms >= 0 && e.at_ms <= kMaxEventMs))
        return r.fail(at, "at_ms is from 0 to " + std::to_string(static_cast<uint64_t>(kMaxEventMs)));
      if (kind == "link") {
        e.kind = WorldEvent::Kind::Link;
        if (!r.only(t, "a link [[event]]", {"at_ms", "kind", "between", "loss", "corruption", "heard", "one_way", "signal"}) ||
            !read_link(n, t, &e.link))
          return false;
      } else if (kind == "reset") {
        e.kind = WorldEvent::Kind::Reset;
        std::string station;
        if (!r.only(t, "a reset [[event]]", {"at_ms", "kind", "station"}) || !r.text(t, "station", &station)) return false;
        if (station.empty()) return r.fail(&n, "a reset names its station: station = \"A\"");
        if (!find(t.get("station"), station, &e.station)) return false;
        // Indexes from o->stations upward belong to access points, so the lookup alone isn't
        // enough to accept the name.
        if (e.station >= o->stations) return r.fail(t.get("station"), "'" + station + "' is an access point; NDIS resets a station's adapter");
      } else if (kind == "access_point") {
        std::string name, state;
        if (!r.only(t, "an access_point [[event]]", {"at_ms", "kind", "name", "state"}) || !r.text(t, "name", &name) ||
            !r.text(t, "state", &state))
          return false;
        if (name.empty()) return r.fail(&n, "an access point event names it: name = \"AP1\"");
        uint32_t index;
        if (!find(t.get("name"), name, &index)) return false;
        if (index < o->stations) return r.fail(t.get("name"), "'" + name + "' is a station, not an access point");
        // Back from the shared numbering to a position among the access points: with 3 stations,
        // index 4 becomes 1, the second one.
        e.access_point = index - o->stations;
        if (state != "off" && state != "on")
          return r.fail(t.get("state") != nullptr ? t.get("state") : &n, "an access point's state is off or on");
        e.kind = state == "off" ? WorldEvent::Kind::AccessPointOff : WorldEvent::Kind::AccessPointOn;
      } else {
        return r.fail(t.get("kind") != nullptr ? t.get("kind") : &n, "an event's kind is link, reset or access_point");
      }
      o->events.push_back(e);
    }
    // ScenarioOptions wants events in time order, while the file may list them in any. The sort is
    // stable, so events with equal at_ms keep their order in the file: an `off` written before an
    // `on` at 500 stays first.
    std::stable_sort(o->events.begin(), o->events.end(),
                     [](const WorldEvent& a, const WorldEvent& b) { return a.at_ms < b.at_ms; });
  }

  if (const toml::table* tr = r.table(doc, "traffic", "the scenario")) {
    if (!r.only(*tr, "[traffic]", {"frames", "size", "pattern", "one_way"}) || !r.whole(*tr, "frames", 1, 1000000, &o->frames) ||
        !r.text(*tr, "pattern", &o->pattern) || !r.boolean(*tr, "one_way", &o->one_way))
      return false;
    if (o->pattern != "ring" && o->pattern != "pairs")
      return r.fail(tr->get("pattern"), "pattern '" + o->pattern + "' is not ring or pairs");
    // ScenarioOptions holds the size as text, so 1514 is stored as "1514". In the file a number
    // must be unquoted; the one string accepted is "mix".
    if (const toml::node* size = tr->get("size")) {
      if (size->is_string() && size->as_string()->get() == "mix") {
        o->size = "mix";
      } else if (size->is_integer() && size->as_integer()->get() >= 60 && size->as_integer()->get() <= 1514) {
        o->size = std::to_string(size->as_integer()->get());
      } else {
        return r.fail(size, "'size' is a frame's bytes from 60 to 1514, or \"mix\"");
      }
    }
  } else if (!r.error().empty()) {
    return false;
  }
  // Checked last and on the final value, so it also catches a count the file left out. `count = 1`
  // passes the range check above and is refused here, without a line and column.
  if (o->stations < 2) return r.fail(nullptr, "a scenario's traffic needs two stations at least");
  return true;
}

}  // namespace

bool ReadScenarioFile(const std::string& path, ScenarioOptions* o, std::string* error) {
  if (!CheckReadable(path, error)) return false;
  std::error_code ec;
  // file_size runs first and sets ec; when it fails it returns the largest value, so the `!ec`
  // test keeps that from being reported as an oversized file.
  if (std::filesystem::file_size(path, ec) > kMaxScenarioFileBytes && !ec) {
    *error = path + ": larger than 1 MB, not a scenario";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  toml::table parsed;
  try {
    // An empty file parses to an empty table, which changes no option and succeeds if the options
    // already hold two stations or more.
    parsed = toml::parse(text.str(), path);
  } catch (const toml::parse_error& e) {
    // A malformed file is bad input, reported with its place.
    *error = path + ":" + std::to_string(e.source().begin.line) + ":" + std::to_string(e.source().begin.column) + ": " +
             std::string(e.description());
    return false;
  }
  // For a bare name such as `world.toml` the parent path is empty, and .reg files then resolve
  // against the current directory.
  Reader r(path, std::filesystem::path(path).parent_path());
  // All reading goes into this copy, moved into *o only after Read succeeds, so a failure midway
  // leaves the caller's options untouched.
  ScenarioOptions read = *o;
  if (!Read(r, parsed, &read)) {
    *error = r.error();
    return false;
  }
  *o = std::move(read);
  return true;
}

// Lists the links first, then the events in the order held, each event led by its time, as in `at
// 500 ms: station B reset by NDIS`.
std::vector<std::string> DescribeLinks(const ScenarioOptions& o) {
  std::vector<std::string> out;
  for (const LinkSetting& l : o.links) out.push_back(DescribeLink(o, l));
  for (const WorldEvent& e : o.events) {
    // Ample room: %g with its default precision prints at most 13 characters, so the whole prefix
    // stays under 32.
    char at[32];
    std::snprintf(at, sizeof at, "at %g ms: ", e.at_ms);
    out.push_back(at + (e.kind == WorldEvent::Kind::Link            ? DescribeLink(o, e.link)
                        : e.kind == WorldEvent::Kind::Reset         ? "station " + StationName(e.station) + " reset by NDIS"
                        : e.kind == WorldEvent::Kind::AccessPointOff ? AccessPointName(o, e.access_point) + " goes off the air"
                                                                     : AccessPointName(o, e.access_point) + " comes back"));
  }
  return out;
}
