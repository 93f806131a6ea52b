// wavhop oid: the standard OIDs by name against adapters brought up through the driver, and the
// walk an NDIS tester makes over them (`oid check`).
#include <nlohmann/json.hpp>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli_checks.h"
#include "commands.h"
#include "driver_image.h"
#include "management/private.h"
#include "report_json.h"
#include "scenario.h"

namespace {

// Decides how Show prints an answer's bytes and how RunOid reads the value of a set: an
// AddressList as addresses, anything else as a 32-bit number.
enum class OidKind { Number, Bytes, Address, AddressList, OidList, Text };

// One row of the table behind names, display and checks. settable limits what RunOid and
// AnswerOidRequest let through, statistic picks the counters RunCheck samples around its traffic,
// and mandatory the OIDs it expects in the supported list.
struct OidName {
  const char* name;
  NDIS_OID oid;
  OidKind kind;
  bool settable;    // a protocol sets it
  bool statistic;   // a counter that only grows
  bool mandatory;   // every 802.3 miniport of this NDIS answers it
};

// Lookups return the first match, so a second row with the same name or number would stay hidden.
// Apart from the multicast list, the settable rows are of kind Number, and RunOid relies on that
// when it packs a value into four bytes; a settable row of another kind needs its own parsing
// there.
const OidName kOids[] = {
    {"OID_GEN_SUPPORTED_LIST", OID_GEN_SUPPORTED_LIST, OidKind::OidList, false, false, true},
    {"OID_GEN_HARDWARE_STATUS", OID_GEN_HARDWARE_STATUS, OidKind::Number, false, false, true},
    {"OID_GEN_MEDIA_SUPPORTED", OID_GEN_MEDIA_SUPPORTED, OidKind::Number, false, false, true},
    {"OID_GEN_MEDIA_IN_USE", OID_GEN_MEDIA_IN_USE, OidKind::Number, false, false, true},
    {"OID_GEN_MAXIMUM_LOOKAHEAD", OID_GEN_MAXIMUM_LOOKAHEAD, OidKind::Number, false, false, true},
    {"OID_GEN_MAXIMUM_FRAME_SIZE", OID_GEN_MAXIMUM_FRAME_SIZE, OidKind::Number, false, false, true},
    {"OID_GEN_LINK_SPEED", OID_GEN_LINK_SPEED, OidKind::Number, false, false, true},
    {"OID_GEN_TRANSMIT_BUFFER_SPACE", OID_GEN_TRANSMIT_BUFFER_SPACE, OidKind::Number, false, false, true},
    {"OID_GEN_RECEIVE_BUFFER_SPACE", OID_GEN_RECEIVE_BUFFER_SPACE, OidKind::Number, false, false, true},
    {"OID_GEN_TRANSMIT_BLOCK_SIZE", OID_GEN_TRANSMIT_BLOCK_SIZE, OidKind::Number, false, false, true},
    {"OID_GEN_RECEIVE_BLOCK_SIZE", OID_GEN_RECEIVE_BLOCK_SIZE, OidKind::Number, false, false, true},
    {"OID_GEN_VENDOR_ID", OID_GEN_VENDOR_ID, OidKind::Bytes, false, false, true},
    {"OID_GEN_VENDOR_DESCRIPTION", OID_GEN_VENDOR_DESCRIPTION, OidKind::Text, false, false, true},
    {"OID_GEN_CURRENT_PACKET_FILTER", OID_GEN_CURRENT_PACKET_FILTER, OidKind::Number, true, false, true},
    {"OID_GEN_CURRENT_LOOKAHEAD", OID_GEN_CURRENT_LOOKAHEAD, OidKind::Number, true, false, true},
    {"OID_GEN_DRIVER_VERSION", OID_GEN_DRIVER_VERSION, OidKind::Number, false, false, true},
    {"OID_GEN_MAXIMUM_TOTAL_SIZE", OID_GEN_MAXIMUM_TOTAL_SIZE, OidKind::Number, false, false, true},
    {"OID_GEN_PROTOCOL_OPTIONS", OID_GEN_PROTOCOL_OPTIONS, OidKind::Number, true, false, true},
    {"OID_GEN_MAC_OPTIONS", OID_GEN_MAC_OPTIONS, OidKind::Number, false, false, true},
    {"OID_GEN_MEDIA_CONNECT_STATUS", OID_GEN_MEDIA_CONNECT_STATUS, OidKind::Number, false, false, true},
    {"OID_GEN_MAXIMUM_SEND_PACKETS", OID_GEN_MAXIMUM_SEND_PACKETS, OidKind::Number, false, false, true},
    {"OID_GEN_VENDOR_DRIVER_VERSION", OID_GEN_VENDOR_DRIVER_VERSION, OidKind::Number, false, false, true},
    {"OID_GEN_XMIT_OK", OID_GEN_XMIT_OK, OidKind::Number, false, true, true},
    {"OID_GEN_RCV_OK", OID_GEN_RCV_OK, OidKind::Number, false, true, true},
    {"OID_GEN_XMIT_ERROR", OID_GEN_XMIT_ERROR, OidKind::Number, false, true, true},
    {"OID_GEN_RCV_ERROR", OID_GEN_RCV_ERROR, OidKind::Number, false, true, true},
    {"OID_GEN_RCV_NO_BUFFER", OID_GEN_RCV_NO_BUFFER, OidKind::Number, false, true, true},
    {"OID_802_3_PERMANENT_ADDRESS", OID_802_3_PERMANENT_ADDRESS, OidKind::Address, false, false, true},
    {"OID_802_3_CURRENT_ADDRESS", OID_802_3_CURRENT_ADDRESS, OidKind::Address, false, false, true},
    {"OID_802_3_MULTICAST_LIST", OID_802_3_MULTICAST_LIST, OidKind::AddressList, true, false, true},
    {"OID_802_3_MAXIMUM_LIST_SIZE", OID_802_3_MAXIMUM_LIST_SIZE, OidKind::Number, false, false, true},
    {"OID_802_3_RCV_ERROR_ALIGNMENT", OID_802_3_RCV_ERROR_ALIGNMENT, OidKind::Number, false, true, true},
    {"OID_802_3_XMIT_ONE_COLLISION", OID_802_3_XMIT_ONE_COLLISION, OidKind::Number, false, true, true},
    {"OID_802_3_XMIT_MORE_COLLISIONS", OID_802_3_XMIT_MORE_COLLISIONS, OidKind::Number, false, true, true},
    {"OID_VENDOR_PRIVATE", OID_VENDOR_PRIVATE, OidKind::Bytes, false, false, false},
};

// Null says that the table has no name for the OID, not that the driver lacks it; callers then
// show the number or plain bytes.
const OidName* ByOid(NDIS_OID oid) {
  for (const OidName& n : kOids) {
    if (n.oid == oid) return &n;
  }
  return nullptr;
}

// Finds a row by name, whatever the case, or by a number starting with 0x. Null has two meanings:
// the text was a valid number without a row, with *oid set, or it was neither, with *error set.
// RunOid parses the number again to tell them apart.
const OidName* ByName(const std::string& text, NDIS_OID* oid, std::string* error) {
  for (const OidName& n : kOids) {
    if (strcasecmp(n.name, text.c_str()) == 0) {
      *oid = n.oid;
      return &n;
    }
  }
  uint64_t v;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  if (text.rfind("0x", 0) == 0 && ParseUnsigned(text, 0, UINT32_MAX, &v, error)) {
    *oid = static_cast<NDIS_OID>(v);
    return ByOid(*oid);
  }
  std::vector<std::string> names;
  for (const OidName& n : kOids) names.push_back(n.name);
  // An empty result from Nearest leaves the suggestion out of the message.
  const std::string near = Nearest(text, names);
  *error = "no OID named '" + text + "'" + (near.empty() ? "" : "; did you mean " + near + "?") +
           " (or give its number, 0x...)";
  return nullptr;
}

// The first bytes of an answer as a little-endian number (0 for none).
uint32_t NumberOf(const std::vector<uint8_t>& b) {
  uint32_t v = 0;
  // Bytes 2C 01 00 00 give 0x2C + (0x01 << 8) = 300. Each byte is widened to uint32_t first,
  // because a byte of 0x80 or more shifted by 24 would overflow an int. A shorter answer leaves
  // the high bits zero, and bytes past the fourth are ignored.
  for (size_t i = 0; i < b.size() && i < 4; i++) v |= uint32_t{b[i]} << (8 * i);
  return v;
}

// These texts go into the JSON documents as well as the messages, and PrintOidAnswer compares
// against "SUCCESS" to choose the exit status, so changing that text changes the status too.
const char* StatusName(NDIS_STATUS s) {
  switch (s) {
    case NDIS_STATUS_SUCCESS: return "SUCCESS";
    case NDIS_STATUS_PENDING: return "PENDING";
    case NDIS_STATUS_NOT_SUPPORTED: return "NOT_SUPPORTED";
    case NDIS_STATUS_INVALID_LENGTH: return "INVALID_LENGTH";
    case NDIS_STATUS_BUFFER_TOO_SHORT: return "BUFFER_TOO_SHORT";
    case NDIS_STATUS_INVALID_OID: return "INVALID_OID";
    case NDIS_STATUS_INVALID_DATA: return "INVALID_DATA";
    case NDIS_STATUS_MULTICAST_FULL: return "MULTICAST_FULL";
    case NDIS_STATUS_FAILURE: return "FAILURE";
    default: return "another status";
  }
}

// Turns an answer into text by the kind of its row. An OID without a row, or a Number longer than
// four bytes, falls through to the hex dump at the end.
std::string Show(const OidName* n, const std::vector<uint8_t>& b) {
  char part[16];
  std::string s;
  const OidKind kind = n != nullptr ? n->kind : OidKind::Bytes;
  if (kind == OidKind::Number && b.size() <= 4) {
    const uint32_t v = NumberOf(b);
    // The value 300 reads "300 (0x12C)"; an empty answer reads as 0.
    return std::to_string(v) + " (0x" + [&] { std::snprintf(part, sizeof part, "%X", v); return std::string(part); }() + ")";
  }
  if (kind == OidKind::Text) return "\"" + std::string(b.begin(), b.end()) + "\"";
  if (kind == OidKind::OidList) {
    // Stops at the last whole four-byte entry, so leftover bytes of an uneven list are not read.
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
      uint32_t v;
      // Copied rather than cast, since a byte vector's data has no promised alignment for a
      // uint32_t.
      std::memcpy(&v, b.data() + i, 4);
      const OidName* m = ByOid(v);
      std::snprintf(part, sizeof part, "0x%08X", v);
      s += std::string(s.empty() ? "" : " ") + (m != nullptr ? m->name : part);
    }
    return s;
  }
  for (size_t i = 0; i < b.size(); i++) {
    // The separator depends on the position: nothing before the first byte, a space before each
    // further group of six, a colon inside a group. Twelve bytes thus read "01:00:5E:00:00:01
    // 33:33:00:00:00:01". Other kinds get a space between bytes.
    std::snprintf(part, sizeof part, kind == OidKind::Address || kind == OidKind::AddressList
                                         ? (i % 6 == 0 ? (i ? " %02X" : "%02X") : ":%02X")
                                         : (i ? " %02X" : "%02X"),
                  b[i]);
    s += part;
  }
  return s;
}

// A query with a buffer of `length` bytes.
struct Answer {
  NDIS_STATUS status;
  // As the driver reports them; written can be larger than bytes.size(), because Query cuts the
  // copy to the length it offered.
  ULONG written = 0, needed = 0;
  std::vector<uint8_t> bytes;
};
Answer Query(host::Host& h, host::Miniport& m, NDIS_OID oid, ULONG length) {
  Answer a;
  // The extra byte keeps the vector non-empty at length 0, and the fill makes bytes the driver did
  // not write differ from zeroes.
  std::vector<uint8_t> buffer(length + 1, 0xA5);
  // A length of 0 goes with a null pointer, the way a caller asks for the size alone.
  a.status = h.query(m, oid, length ? buffer.data() : nullptr, length, &a.written, &a.needed);
  // The smaller of the two, so a driver that reports more than the buffer holds cannot make the
  // copy run past its end.
  a.bytes.assign(buffer.begin(), buffer.begin() + std::min<ULONG>(a.written, length));
  return a;
}

// The checks: each a line, passed or a finding.
struct Check {
  std::string what;
  bool passed;
  // What was observed, printed for a passed check as well as for a finding.
  std::string said;
};

// Gathers results in the order the checks run. It holds references to the host and the adapter, so
// both must outlive it.
class Walk {
 public:
  Walk(host::Host& h, host::Miniport& m) : h_(h), m_(m) {}
  // A failed check is recorded and the walk goes on, so one run reports the findings together.
  void check(const std::string& what, bool passed, const std::string& said) { checks_.push_back({what, passed, said}); }
  std::vector<Check>& checks() { return checks_; }

  // Every OID of the list at lengths 0, one short, exact and large.
  void lengths(NDIS_OID oid) {
    const OidName* n = ByOid(oid);
    const std::string name = n != nullptr ? n->name : "OID " + std::to_string(oid);
    // Runs first because the size it writes is the yardstick for the other queries. If it gives 4
    // bytes, lengths 0 and 3 must be refused with BytesNeeded 4 and nothing written, and length 4
    // must succeed with 4 written.
    Answer big = Query(h_, m_, oid, 4096);
    // Without a size there is nothing to compare the other lengths with, so this OID ends with a
    // single finding.
    if (big.status != NDIS_STATUS_SUCCESS) {
      check(name + ": query with a large buffer", false, std::string("answered ") + StatusName(big.status));
      return;
    }
    const ULONG size = big.written;
    check(name + ": query with a large buffer", size > 0, "SUCCESS, " + std::to_string(size) + " bytes written");
    Answer zero = Query(h_, m_, oid, 0);
    check(name + ": query with no buffer",
          (zero.status == NDIS_STATUS_INVALID_LENGTH || zero.status == NDIS_STATUS_BUFFER_TOO_SHORT) &&
              zero.needed == size && zero.written == 0,
          std::string(StatusName(zero.status)) + ", BytesNeeded " + std::to_string(zero.needed));
    // For a one-byte answer, one byte short is the empty query already made.
    if (size > 1) {
      Answer shortly = Query(h_, m_, oid, size - 1);
      check(name + ": query one byte short",
            (shortly.status == NDIS_STATUS_INVALID_LENGTH || shortly.status == NDIS_STATUS_BUFFER_TOO_SHORT) &&
                shortly.needed == size && shortly.written == 0,
            std::string(StatusName(shortly.status)) + ", BytesNeeded " + std::to_string(shortly.needed));
    }
    Answer exact = Query(h_, m_, oid, size);
    check(name + ": query with the exact length", exact.status == NDIS_STATUS_SUCCESS && exact.written == size,
          std::string(StatusName(exact.status)) + ", BytesWritten " + std::to_string(exact.written));
  }

  uint32_t number(NDIS_OID oid) {
    // The status is dropped, so a query that writes nothing counts as 0; a counter that stops
    // answering after the traffic then shows as having gone back, unless it was 0 before.
    return NumberOf(Query(h_, m_, oid, 4).bytes);
  }

 private:
  host::Host& h_;
  host::Miniport& m_;
  std::vector<Check> checks_;
};

// Runs the checks against the first station, in an order that matters: the supported list comes
// first because the length checks walk it, and the statistics are read on both sides of the
// traffic. The packet filter and multicast list set on the way stay set while that traffic runs.
std::vector<Check> RunCheck(Scenario& sc) {
  host::Host& h = sc.host();
  host::Miniport& m = *sc.stations()[0].miniport;
  Walk w(h, m);
  Answer list = Query(h, m, OID_GEN_SUPPORTED_LIST, 4096);
  std::vector<NDIS_OID> supported;
  for (size_t i = 0; i + 4 <= list.bytes.size(); i += 4) {
    NDIS_OID v;
    std::memcpy(&v, list.bytes.data() + i, 4);
    supported.push_back(v);
  }
  // The loop above drops an incomplete last entry silently, so the remainder is tested here: 10
  // bytes would give two OIDs and still be a finding.
  w.check("OID_GEN_SUPPORTED_LIST answers a list of OIDs",
          list.status == NDIS_STATUS_SUCCESS && list.written % 4 == 0 && !supported.empty(),
          std::to_string(supported.size()) + " OIDs");
  auto listed = [&](NDIS_OID oid) { return std::find(supported.begin(), supported.end(), oid) != supported.end(); };
  for (const OidName& n : kOids) {
    if (n.mandatory) w.check(std::string(n.name) + " is in the supported list", listed(n.oid), listed(n.oid) ? "listed" : "missing");
  }
  // Queried: all but the vendor's private OID (its own records) and OID_GEN_PROTOCOL_OPTIONS,
  // which NDIS documents as set only.
  for (NDIS_OID oid : supported) {
    if (oid != OID_VENDOR_PRIVATE && oid != OID_GEN_PROTOCOL_OPTIONS) w.lengths(oid);
  }
  // Read-only OIDs refused when set; an OID nobody knows refused when queried.
  for (NDIS_OID oid : {OID_GEN_MAXIMUM_FRAME_SIZE, OID_GEN_LINK_SPEED, OID_802_3_PERMANENT_ADDRESS, OID_GEN_XMIT_OK}) {
    // Each OID is given a value of the length it would take, six bytes for the address and four
    // for the numbers, so that a refusal is about the OID and not about its length.
    uint8_t buffer[8] = {};
    ULONG read = 0, needed = 0;
    const NDIS_STATUS s = h.set(m, oid, buffer, oid == OID_802_3_PERMANENT_ADDRESS ? 6 : 4, &read, &needed);
    w.check(std::string(ByOid(oid)->name) + ": a set is refused",
            s == NDIS_STATUS_INVALID_OID || s == NDIS_STATUS_NOT_SUPPORTED, StatusName(s));
  }
  const NDIS_OID unknown = 0x00020210;  // a general statistic this driver does not keep
  Answer none = Query(h, m, unknown, 64);
  // Stricter than the sets above: INVALID_OID is not accepted here.
  w.check("an OID the driver does not know: the query is refused", none.status == NDIS_STATUS_NOT_SUPPORTED,
          StatusName(none.status));
  // The packet filter and the multicast list, set and read back.
  uint32_t filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_MULTICAST;
  ULONG read = 0, needed = 0;
  NDIS_STATUS s = h.set(m, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &read, &needed);
  Answer back = Query(h, m, OID_GEN_CURRENT_PACKET_FILTER, 4);
  const uint32_t got = NumberOf(back.bytes);
  // The status of both calls counts beside the value, so a matching number from a refused set or
  // query does not pass.
  w.check("the packet filter set reads back", s == NDIS_STATUS_SUCCESS && back.status == NDIS_STATUS_SUCCESS && got == filter,
          std::string("set ") + StatusName(s) + ", query " + StatusName(back.status) +
              (back.status == NDIS_STATUS_SUCCESS ? " " + std::to_string(got) : ""));
  uint8_t groups[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  s = h.set(m, OID_802_3_MULTICAST_LIST, groups, sizeof groups, &read, &needed);
  Answer mc = Query(h, m, OID_802_3_MULTICAST_LIST, 64);
  // The length is compared before memcmp, which ensures that all twelve bytes are there to be
  // read.
  w.check("the multicast list set reads back",
          s == NDIS_STATUS_SUCCESS && mc.status == NDIS_STATUS_SUCCESS && mc.written == sizeof groups &&
              std::memcmp(mc.bytes.data(), groups, sizeof groups) == 0,
          std::string("set ") + StatusName(s) + ", query " + StatusName(mc.status));
  // Statistics only grow across traffic, and the frames sent are counted.
  std::vector<uint32_t> before;
  // Filled in table order without the names; the loop after the traffic must skip the same rows,
  // or k would pair a counter with another one's earlier value.
  for (const OidName& n : kOids) {
    if (n.statistic) before.push_back(w.number(n.oid));
  }
  sc.run_traffic();
  size_t k = 0;
  for (const OidName& n : kOids) {
    if (!n.statistic) continue;
    const uint32_t after = w.number(n.oid);
    w.check(std::string(n.name) + " does not go back across traffic", after >= before[k],
            std::to_string(before[k]) + " -> " + std::to_string(after));
    // Moves on for statistic rows only, since before has no entry for the rows skipped above.
    k++;
  }
  const uint32_t sent = w.number(OID_GEN_XMIT_OK);
  // At least, not exactly: the counter may include frames beyond those the station's traffic
  // counted.
  w.check("OID_GEN_XMIT_OK counts the frames sent", sent >= sc.stations()[0].sent,
          std::to_string(sent) + " of " + std::to_string(sc.stations()[0].sent) + " sent");
  return w.checks();
}


// A set's value is at most this long: the multicast list's 32 addresses and room beyond them for
// a tester's longer list.
constexpr size_t kMaxSetBytes = 1024;

// list, query or set on an adapter: the fields of the oid document.
nlohmann::json OidAnswer(host::Host& h, host::Miniport& m, const std::string& action, NDIS_OID oid,
                         const std::vector<uint8_t>& set_bytes) {
  // The fields are the same for a local run and for a request through the socket, which is why
  // PrintOidAnswer serves both. The callers add "action" themselves and have checked it; any other
  // action would leave the document empty.
  nlohmann::json doc = nlohmann::json::object();
  if (action == "list") {
    Answer list = Query(h, m, OID_GEN_SUPPORTED_LIST, 4096);
    doc["oids"] = nlohmann::json::array();
    for (size_t i = 0; i + 4 <= list.bytes.size(); i += 4) {
      NDIS_OID v;
      std::memcpy(&v, list.bytes.data() + i, 4);
      const OidName* n = ByOid(v);
      // An OID without a row gets an empty name rather than no name: PrintOidAnswer reads the
      // field unconditionally, and AttachOid refuses an entry that lacks it.
      doc["oids"].push_back({{"name", n != nullptr ? n->name : ""}, {"oid", v}});
    }
  } else if (action == "query") {
    Answer a = Query(h, m, oid, 4096);
    doc["oid"] = oid;
    doc["status"] = StatusName(a.status);
    doc["bytes_written"] = a.written;
    // The value is there only on success, so its absence is how a reader tells a refused query
    // from an empty answer.
    if (a.status == NDIS_STATUS_SUCCESS) doc["value"] = Show(ByOid(oid), a.bytes);
  } else if (action == "set") {
    ULONG read = 0, needed = 0;
    std::vector<uint8_t> buffer = set_bytes;
    // An empty value, such as a multicast list without addresses, goes as a null pointer with
    // length 0.
    NDIS_STATUS s = h.set(m, oid, buffer.empty() ? nullptr : buffer.data(), static_cast<ULONG>(buffer.size()), &read, &needed);
    doc["oid"] = oid;
    doc["status"] = StatusName(s);
    doc["bytes_read"] = read;
  }
  return doc;
}

// The answer as the user reads it (nothing with --json: the document is printed whole); the
// exit status it makes.
int PrintOidAnswer(const nlohmann::json& doc, const OidOptions& o) {
  const std::string action = doc.value("action", "");
  if (action == "list") {
    for (const auto& e : doc["oids"]) {
      char number[16];
      std::snprintf(number, sizeof number, "0x%08X", e["oid"].get<unsigned>());
      const std::string n = e["name"];
      if (!o.json) std::printf("%-32s %s\n", n.empty() ? "(unnamed)" : n.c_str(), number);
    }
    // A list carries no status field, so it ends here, before the code below reads one.
    return EXIT_DONE;
  }
  const OidName* name = ByOid(doc["oid"].get<NDIS_OID>());
  // For an OID without a row, the user sees the number as typed.
  const std::string shown = name != nullptr ? name->name : o.argument;
  const std::string status = doc["status"];
  if (action == "query" && !o.json) {
    std::printf("%s: %s", shown.c_str(), status.c_str());
    if (doc.contains("value")) {
      std::printf(", %s (%u bytes)", doc["value"].get<std::string>().c_str(), doc["bytes_written"].get<unsigned>());
    }
    std::printf("\n");
  }
  if (action == "set" && !o.json) {
    std::printf("%s: set %s, %u bytes read\n", shown.c_str(), status.c_str(), doc["bytes_read"].get<unsigned>());
  }
  // With --json the status still decides the exit code, though nothing was printed here.
  return status == "SUCCESS" ? EXIT_DONE : EXIT_REFUSED;
}

// The request sent to a station of a running `wavhop net` through its management socket; the
// answer printed as a local one is.
int AttachOid(const OidOptions& o, NDIS_OID oid, const std::vector<uint8_t>& set_bytes) {
  const char* cmd = "wavhop oid";
  // Refused before the socket is asked, and again by AnswerOidRequest, which knows just list,
  // query and set.
  if (o.action == "check") {
    std::fprintf(stderr, "%s: check brings up an adapter of its own (it sends traffic and sets the filter): not with "
                 "--attach\n", cmd);
    return EXIT_USAGE;
  }
  if (!o.reg_file.empty() || !o.image.empty()) {
    std::fprintf(stderr, "%s: --attach asks the running adapter: no --reg or --image\n", cmd);
    return EXIT_USAGE;
  }
  nlohmann::json request = {{"station", o.station}, {"oid", {{"action", o.action}}}};
  // The number goes out already resolved, so the running side needs no name lookup for it.
  if (o.action != "list") request["oid"]["oid"] = oid;
  if (o.action == "set") request["oid"]["bytes"] = set_bytes;
  nlohmann::json a;
  int status = AskRun(cmd, o.attach, request, &a);
  if (status != EXIT_DONE) return status;
  // The answer is read as input like any other: only the shape the run gives is taken.
  const nlohmann::json& answer = a.value("oid", nlohmann::json());
  // The order of these tests matters. answer is const, and in nlohmann::json indexing a const
  // object by a missing key is undefined, so a field is looked up with value() or contains()
  // before it is indexed. The action must also be the one asked for: a query's answer to a set is
  // turned away.
  const bool shaped = answer.is_object() && answer.value("action", "") == o.action &&
                      (o.action == "list" ? answer.value("oids", nlohmann::json()).is_array()
                                          : answer.value("oid", nlohmann::json()).is_number_unsigned() &&
                                                answer.value("status", nlohmann::json()).is_string()) &&
                      (o.action != "list" || std::all_of(answer["oids"].begin(), answer["oids"].end(), [](const auto& e) {
                         // PrintOidAnswer takes both fields out of each entry without a check of
                         // its own, so they are checked here.
                         return e.is_object() && e.value("name", nlohmann::json()).is_string() &&
                                e.value("oid", nlohmann::json()).is_number_unsigned();
                       })) &&
                      (o.action != "query" || (answer.value("bytes_written", nlohmann::json()).is_number_unsigned() &&
                                               (!answer.contains("value") || answer["value"].is_string()))) &&
                      (o.action != "set" || answer.value("bytes_read", nlohmann::json()).is_number_unsigned());
  if (!shaped) {
    std::fprintf(stderr, "%s: the run answered what is not an OID answer\n", cmd);
    return EXIT_NOT_DONE;
  }
  nlohmann::json doc = report_json::Document("oid");
  // Merges the answer's fields over the fresh document, which gives it the layout of a local run
  // with the station added.
  doc.update(answer);
  doc["station"] = a.value("station", o.station);
  status = PrintOidAnswer(doc, o);
  if (o.json) std::printf("%s\n", doc.dump(2).c_str());
  return status;
}

}  // namespace

// Checks the arguments first, then asks a running adapter or brings up its own. Names, numbers and
// values are parsed before either path, so a typing mistake ends with EXIT_USAGE and no adapter is
// touched.
int RunOid(const OidOptions& o) {
  const char* cmd = "wavhop oid";
  if (o.action.empty() || (o.action != "list" && o.action != "query" && o.action != "set" && o.action != "check")) {
    std::fprintf(stderr, "%s: say what to do: list, query NAME|0x..., set NAME=VALUE or check\n", cmd);
    return EXIT_USAGE;
  }
  NDIS_OID oid = 0;
  const OidName* name = nullptr;
  std::string error, value;
  if (o.action == "query" || o.action == "set") {
    std::string target = o.argument;
    if (o.action == "set") {
      // The first '=' separates the two. "OID_802_3_MULTICAST_LIST=" leaves an empty value, which
      // sets an empty list.
      const size_t eq = target.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "%s: set takes NAME=VALUE\n", cmd);
        return EXIT_USAGE;
      }
      value = target.substr(eq + 1);
      target = target.substr(0, eq);
    }
    if (target.empty()) {
      std::fprintf(stderr, "%s: %s takes an OID's name or number\n", cmd, o.action.c_str());
      return EXIT_USAGE;
    }
    name = ByName(target, &oid, &error);
    // An OID without a name here goes by its number; anything else is refused.
    uint64_t number;
    std::string why;
    // Repeats the parse ByName made, for its verdict and its message: a valid number without a row
    // has already been stored in oid, so number itself is not used further.
    if (name == nullptr && !(target.rfind("0x", 0) == 0 && ParseUnsigned(target, 0, UINT32_MAX, &number, &why))) {
      // For a target starting with 0x the parser's reason is the useful one; for a name it is
      // ByName's, with the nearest match.
      std::fprintf(stderr, "%s: %s\n", cmd, (target.rfind("0x", 0) == 0 ? why : error).c_str());
      return EXIT_USAGE;
    }
    // A number without a row can be queried but not set. After this test name is not null for a
    // set, and the parsing of the value below depends on that.
    if (o.action == "set" && (name == nullptr || !name->settable)) {
      std::fprintf(stderr, "%s: %s is not an OID a protocol sets (OID_GEN_CURRENT_PACKET_FILTER, "
                   "OID_GEN_CURRENT_LOOKAHEAD, OID_GEN_PROTOCOL_OPTIONS, OID_802_3_MULTICAST_LIST)\n", cmd,
                   target.c_str());
      return EXIT_USAGE;
    }
  }
  std::vector<uint8_t> set_bytes;
  if (o.action == "set") {
    if (name->kind == OidKind::AddressList) {
      // Addresses as 01:00:5E:00:00:01, separated by commas; none: an empty list.
      std::stringstream in(value);
      // Two addresses separated by a comma give twelve bytes, back to back in the order written,
      // the layout the OID takes.
      for (std::string a; std::getline(in, a, ',');) {
        unsigned b[6];
        if (std::sscanf(a.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
          std::fprintf(stderr, "%s: '%s' is not an address (01:00:5E:00:00:01)\n", cmd, a.c_str());
          return EXIT_USAGE;
        }
        for (unsigned x : b) set_bytes.push_back(static_cast<uint8_t>(x));
      }
    } else {
      uint64_t v;
      if (!ParseUnsigned(value, 0, UINT32_MAX, &v, &error)) {
        std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
        return EXIT_USAGE;
      }
      const uint32_t n = static_cast<uint32_t>(v);
      // Four bytes in the machine's own order; on a little-endian host the value 11 becomes 0B 00
      // 00 00, the order NumberOf reads.
      set_bytes.assign(reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    }
  }
  // Leaves before any file is read or adapter brought up; AttachOid itself refuses --reg and
  // --image.
  if (!o.attach.empty()) return AttachOid(o, oid, set_bytes);
  if (!o.reg_file.empty()) {
    // Parsed just to report a bad file as a usage error; the result is dropped, and the scenario
    // is given the path below.
    host::Registry parsed;
    if (!ReadRegFile(o.reg_file, &parsed, &error)) {
      std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
      return EXIT_USAGE;
    }
  }
  // Two stations ad hoc, brought up through the driver: station A answers, B is its peer for the
  // check's traffic.
  DriverImage image;
  ScenarioOptions so;
  // load fills in so, so it has to run before the scenario is made from it. image is declared
  // ahead of sc and therefore destroyed after it.
  if (!o.image.empty() && (!image.open(o.image, &error) || !image.load(&so, &error))) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_USAGE;
  }
  so.adhoc = true;
  so.frames = 30;
  so.one_way = true;
  so.command = cmd;
  if (!o.reg_file.empty()) so.reg_files = {o.reg_file};
  Scenario sc(so);
  if (!sc.bring_up()) {
    std::fprintf(stderr, "%s: the adapter did not come up\n", cmd);
    return EXIT_NOT_DONE;
  }
  host::Host& h = sc.host();
  host::Miniport& m = *sc.stations()[0].miniport;
  nlohmann::json doc = report_json::Document("oid");
  doc["action"] = o.action;
  int status = EXIT_DONE;
  if (o.action != "check") {
    // The same call that serves socket requests, so both ways give the same fields.
    doc.update(OidAnswer(h, m, o.action, oid, set_bytes));
    status = PrintOidAnswer(doc, o);
  } else {
    std::vector<Check> checks = RunCheck(sc);
    size_t findings = 0;
    doc["checks"] = nlohmann::json::array();
    for (const Check& c : checks) {
      findings += c.passed ? 0 : 1;
      doc["checks"].push_back({{"check", c.what}, {"passed", c.passed}, {"said", c.said}});
      if (!o.json) std::printf("%-6s %s: %s\n", c.passed ? "ok" : "FINDING", c.what.c_str(), c.said.c_str());
    }
    doc["findings"] = findings;
    if (!o.json) {
      std::printf("\n%zu checks, %zu passed, %zu findings (the driver answers otherwise than NDIS documents)\n",
                  checks.size(), checks.size() - findings, findings);
    }
    // Findings have a status of their own, apart from an OID refused (EXIT_REFUSED) and an adapter
    // that did not come up (EXIT_NOT_DONE).
    if (findings != 0) status = EXIT_BROKEN;
  }
  sc.halt_all();
  if (o.json) std::printf("%s\n", doc.dump(2).c_str());
  return status;
}

// The running side of AttachOid, reached through AnswerManagement. The request comes from another
// process, so every field is checked for type and range before it is used. A refusal is an object
// with "error", a key OidAnswer does not produce, and the caller tells the two apart by it.
nlohmann::json AnswerOidRequest(host::Host& h, host::Miniport& m, const nlohmann::json& q) {
  auto refuse = [](const std::string& why) { return nlohmann::json{{"error", why}}; };
  auto natural = [](const nlohmann::json& v, uint64_t most) {
    // The unsigned test comes first, because a value above INT64_MAX read as int64_t would look
    // negative. For a byte, 255 passes while 256, -1 and 1.0 do not.
    return (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) && v.get<uint64_t>() <= most;
  };
  if (!q.is_object() || !q.value("action", nlohmann::json()).is_string()) return refuse("the OID request has no action");
  const std::string action = q["action"];
  if (action != "list" && action != "query" && action != "set") return refuse("the OID request is not list, query or set");
  NDIS_OID oid = 0;
  std::vector<uint8_t> bytes;
  if (action != "list") {
    // A missing "oid" becomes null, which natural refuses like any other value that is not a
    // number. The reference keeps the temporary from value() alive to the end of the block.
    const nlohmann::json& n = q.value("oid", nlohmann::json());
    if (!natural(n, UINT32_MAX)) return refuse("the OID is not a number of 32 bits");
    oid = n.get<NDIS_OID>();
  }
  if (action == "set") {
    const OidName* name = ByOid(oid);
    // The same rule RunOid applies, repeated because a request need not come from RunOid.
    if (name == nullptr || !name->settable) return refuse("not an OID a protocol sets");
    const nlohmann::json& b = q.value("bytes", nlohmann::json());
    // The size is tested before the loop, so an overlong list is refused without copying any of
    // it.
    if (!b.is_array() || b.size() > kMaxSetBytes) return refuse("the value is not a list of at most " + std::to_string(kMaxSetBytes) + " bytes");
    for (const auto& v : b) {
      if (!natural(v, 0xFF)) return refuse("the value is not a list of bytes");
      bytes.push_back(v.get<uint8_t>());
    }
  }
  nlohmann::json answer = OidAnswer(h, m, action, oid, bytes);
  // Echoed because AttachOid compares it with the action it asked for, and PrintOidAnswer chooses
  // its format by it.
  answer["action"] = action;
  return answer;
}
