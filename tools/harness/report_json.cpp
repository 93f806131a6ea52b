/*
 * Turns a run's plain result structs into JSON values. Document starts an object that holds just
 * the schema id, while the other builders return fragments without one, for a caller to place
 * under its own keys. Station and Budget both pass names through StationLetterOf, so their entries
 * can be matched by letter. The functions share no state and can be called in any order.
 */
#include "report_json.h"

#include "bringup_report.h"

namespace report_json {

// "demo" gives "urn:wavhop:schema:demo:1".
std::string SchemaId(const std::string& report) { return "urn:wavhop:schema:" + report + ":1"; }

nlohmann::json Document(const std::string& report) { return nlohmann::json{{"schema", SchemaId(report)}}; }

// Prefix and suffix are cut independently, so "station A driver" also becomes "A"; a name with
// neither comes back unchanged.
std::string StationLetterOf(const std::string& name) {
  std::string n = name;
  if (n.rfind("station ", 0) == 0) n = n.substr(8);
  const std::string driver = " driver";
  // The strict comparison keeps a name that is nothing but the suffix from becoming empty.
  if (n.size() > driver.size() && n.compare(n.size() - driver.size(), driver.size(), driver) == 0)
    n.resize(n.size() - driver.size());
  return n;
}

const char* Mode(bool adhoc) { return adhoc ? "ad_hoc" : "infrastructure"; }

std::string Lines(std::string text) {
  std::string out;
  for (char c : text) {
    // A lone CR is removed too, with no LF in its place: "a\rb" becomes "ab".
    if (c != '\r') out += c;
  }
  return out;
}

nlohmann::json Air(const emu::AirStats& a) {
  return {{"transmissions", a.frames}, {"group_frames", a.group_frames}, {"acks", a.acks},
          {"rts", a.rts},              {"cts", a.cts},                   {"collided", a.collided_frames},
          {"lost", a.lost},            {"corrupted", a.corrupted},       {"acks_lost", a.acks_lost},
          {"busy_ms", static_cast<double>(a.busy_ns) / 1e6}};
}

nlohmann::json Frames(const LedgerSummary& l, bool through_access_point) {
  nlohmann::json j = {{"sent", l.sent},
                      {"delivered", l.delivered},
                      {"lost", l.lost},
                      {"duplicated", l.duplicated},
                      {"corrupt", l.corrupt},
                      {"completed_ok", l.completed_ok},
                      {"completed_failed", l.completed_failed},
                      {"completed_aborted", l.completed_aborted},
                      {"pending", l.pending},
                      {"failed_but_delivered", l.failed_but_delivered}};
  if (through_access_point) {
    j["dropped_by_access_point"] = {
        {"queue_full", l.ap_queue_full}, {"gave_up", l.ap_gave_up}, {"still_queued", l.ap_still_queued}};
    // These two causes appear only when nonzero, so a reader must take a missing key as zero.
    if (l.ap_gone != 0) j["dropped_by_access_point"]["gone_with_it"] = l.ap_gone;
    if (l.ap_not_associated != 0) j["dropped_by_access_point"]["not_associated"] = l.ap_not_associated;
  }
  return j;
}

nlohmann::json Station(const StationResult& s) {
  nlohmann::json st;
  st["name"] = StationLetterOf(s.name);
  st["mac_address"] = s.address;
  st["bring_up"] = BringUpJson(s.bring_up);
  st["oid"] = s.oid;
  st["mib"] = s.mib;
  st["traffic_port_accesses"] = {{"block_words", s.traffic_port.block_words},
                                 {"registers", s.traffic_port.registers},
                                 {"markers", s.traffic_port.markers}};
  st["card_debug"] = Lines(s.card_debug);
  return st;
}

nlohmann::json Budget(const std::vector<BudgetLine>& lines) {
  // Starting from an explicit array makes an empty budget come out as [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const BudgetLine& b : lines) {
    nlohmann::json line = {{"station", StationLetterOf(b.station)}, {"min_bytes", b.min_bytes},
                           {"max_bytes", b.max_bytes}, {"frames", b.frames}, {"measured_ms", b.measured_ns / 1e6}};
    // Keys come from the category table, so a new category adds a key to each line; 1500000 ns is
    // written as 1.5.
    for (uint32_t c = 0; c < kBudgetCount; c++) line[std::string(BudgetCategoryKey(c)) + "_ms"] = b.ns[c] / 1e6;
    out.push_back(line);
  }
  return out;
}

nlohmann::json Texts(const std::vector<std::string>& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

}  // namespace report_json
