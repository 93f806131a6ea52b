// A small emulated network driven through the real driver: an access point (infrastructure) or
// none (ad-hoc), emulated stations each brought up through MiniportInitialize, and ledger traffic
// both ways. Used by `wavhop demo` and by the tests and the swarm.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "air.h"
#include "bringup_report.h"
#include "card.h"
#include "host/host.h"
#include "ledger.h"

// An access point of the world: its network name, hop set, beacon period and dwell (TU), and its
// DTIM period (beacons).
struct AccessPointSetting {
  std::string name;  // what a scenario calls it (AP1, AP2, ... unless it says)
  std::string ssid = "Quorvantis_Test";
  uint16_t hop_set = 0;
  uint16_t beacon_period_tu = 100;
  uint16_t dwell_tu = 100;
  uint8_t dtim_period = 1;
};

// What the air does between two stations (by index; the access points follow the stations: index
// `stations` is the first): a link's loss and corruption (negative: the air's), and whether they
// hear each other at all. Both ways unless one_way.
struct LinkSetting {
  uint32_t from = 0, to = 0;
  double loss = -1, corruption = -1;
  bool heard = true;
  bool one_way = false;
  int signal = -1;  // the RSSI each end receives from the other (0 to 63); negative: the air's default
};

// Something the world does during the traffic, `at_ms` after it began: a link changes (a station
// moving away or coming back: its loss, its corruption, whether the two hear each other), or NDIS
// resets a station's adapter (MiniportReset: its queued sends come back aborted), or an access
// point goes off the air (what it held to relay going with it) or comes back.
struct WorldEvent {
  enum class Kind { Link, Reset, AccessPointOff, AccessPointOn };
  double at_ms = 0;
  Kind kind = Kind::Link;
  LinkSetting link;      // Link: the link's state from then on
  uint32_t station = 0;  // Reset: whose adapter
  uint32_t access_point = 0;  // AccessPointOff, AccessPointOn: which (0 the first)
};

// A link in words ("A and C do not hear each other", "B to AP1: loss 10%").
struct ScenarioOptions;
std::string DescribeLink(const ScenarioOptions& o, const LinkSetting& l);
// The k-th access point's name (AP1, AP2, ... unless the scenario names it).
std::string AccessPointName(const ScenarioOptions& o, size_t k);

// A station's name by its index: A to Z, then AA, AB, ... as a spreadsheet names its columns.
std::string StationName(size_t i);

struct ScenarioOptions {
  bool adhoc = false;
  uint32_t stations = 2;
  // Infrastructure: the access points (none given: one, the default). Ad hoc: none.
  std::vector<AccessPointSetting> access_points;
  std::vector<LinkSetting> links;
  double corruption = 0;       // air corruption on every link
  // Who sends to whom: "ring" (each station to the next, the last to the first) or "pairs"
  // (A and B to each other, C and D, ...; an odd last station to the first).
  std::string pattern = "ring";
  std::vector<WorldEvent> events;  // in the order of their times
  uint32_t frames = 200;       // per station
  bool one_way = false;        // only the first station sends (to the second)
  std::string size = "mix";    // bytes, or "mix"
  uint64_t seed = 1;
  double loss = 0;             // air loss on every link
  std::vector<std::string> reg_files;  // per station, in order; the file's values apply
  std::string command = "wavhop";  // names the run in what it says about a file's values
  std::map<std::string, uint32_t> registry_values;  // REG_DWORDs in every station's key
  uint32_t flavour = 0;        // SystemVer: the registry layout of flavour 3, 4 or 5, or none
  std::string pcap;
  host::Timeline* timeline = nullptr;  // records every actor's work when set
  uint32_t window = 8;         // frames in flight per station
  // The traffic's bound in virtual time: this, and kTimePerFrameNs for every frame to send.
  uint64_t time_limit_ns = 600'000'000'000ull;
  // The driver to load: a loaded PE32 image's entry (its writable sections are the driver's data);
  // null: the driver linked into this program.
  PDRIVER_ENTRY driver_entry = nullptr;
  std::vector<std::pair<void*, size_t>> driver_data;
  // Adjusts each card before it is made (faults, fragment mode, ...).
  std::function<void(uint32_t station, emu::CardSettings&, emu::CardFaults&)> configure_card;
};

struct StationResult {
  std::string name;
  BringUpReport bring_up;
  std::string address;
  std::map<std::string, uint32_t> oid;  // OID counters by name
  std::map<std::string, uint32_t> mib;  // firmware counters read through private requests
  uint32_t mib_refused = 0;             // counters whose private request was refused
  std::string card_debug;               // the card's debug output read through private requests
  host::PortCounts traffic_port;        // its machine's port accesses during the traffic, by kind
};

// The frames a station's driver completed, with success or failure, by its OID counters.
uint64_t FramesSent(const StationResult& s);

struct ScenarioResult {
  bool up = false;
  std::string error;
  bool timed_out = false;  // the traffic had not ended at the time limit (error says so)
  std::vector<StationResult> stations;
  LedgerSummary ledger;
  std::vector<std::string> problems;
  double traffic_ms = 0;
  double goodput_mbit = 0;
  double link_mbit = 2.0;
  double air_ceiling_mbit = 0;
  emu::AirStats air;              // the whole run, bring-up included, to the result
  bool through_access_point = false;
  uint64_t verifier_violations = 0;
  std::vector<std::string> verifier_violation_texts;
  std::vector<std::string> warnings;  // what the configuration files drew (also said on stderr)
  std::vector<std::string> events;    // the world's events that took place, with their times
};

class Scenario {
 public:
  explicit Scenario(ScenarioOptions options);
  ~Scenario();
  bool bring_up();
  // Once the traffic is over: frames still on their way are given time to arrive (an access
  // point's queue, a receiver's card), and what an access point still holds is said to be there.
  void await_deliveries();
  void run_traffic(const std::function<void(double done)>& progress = nullptr);
  ScenarioResult result();
  void halt_all();
  host::Host& host() { return *host_; }
  const std::vector<std::unique_ptr<emu::AccessPoint>>& access_points() const { return aps_; }
  emu::Medium& medium() { return *medium_; }
  struct Station {
    std::unique_ptr<emu::Card> card;
    host::Miniport* miniport = nullptr;
    StationResult result;
    uint32_t sent = 0;
    std::map<NDIS_PACKET*, uint32_t> in_flight;  // packet -> sequence
    std::map<NDIS_PACKET*, uint32_t> made;       // made and not yet handed to MiniportSend
    uint8_t address[6] = {};                     // kept while the adapter is halted
    uint32_t window_base = 0;
    // The packets MiniportSend pended, and how their completions went since the adapter last
    // came up (counted_since_ns): what its OID_GEN_XMIT_OK and OID_GEN_XMIT_ERROR must say.
    std::set<NDIS_PACKET*> pended;
    uint64_t counted_since_ns = 0;
    uint64_t completed_ok = 0, completed_failed = 0;
  };
  std::deque<Station>& stations() { return stations_; }
  Ledger& ledger() { return ledger_; }
  // Sends the next frames while the window allows; takes completions and receptions in.
  void pump();
  // The next ledger frame of a station's adapter, when its window allows one (null if not), and
  // the status MiniportSend gave it: for sends made by another processor.
  NDIS_PACKET* next_frame_for(host::Miniport& m);
  void sent_by(host::Miniport& m, NDIS_PACKET* packet, NDIS_STATUS status);
  bool traffic_done() const;
  // Stops making new frames (those in flight still complete).
  void stop_sending() { stop_sending_ = true; }
  void resume_sending() { stop_sending_ = false; }
  // The adapter of station i came up again (a new adapter record): its completions count afresh.
  void count_afresh(size_t i);

 private:
  size_t frame_size(uint32_t n);
  uint32_t frames_of(size_t i) const { return o_.one_way && i != 0 ? 0 : o_.frames; }
  NDIS_PACKET* next_frame(size_t i);
  void sent(size_t i, NDIS_PACKET* packet, NDIS_STATUS status);
  void read_counters(Station& s);
  ScenarioOptions o_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<emu::Medium> medium_;
  // The wire between the access points of each network name (before the access points, which
  // leave it as they go).
  std::map<std::string, std::unique_ptr<emu::DistributionSystem>> distribution_;
  std::vector<std::unique_ptr<emu::AccessPoint>> aps_;
  size_t peer_of(size_t i) const;
  // A link of the world as it is from now on.
  void apply_link(const LinkSetting& l);
  size_t next_event_ = 0;
  std::vector<std::string> events_done_;
  std::deque<Station> stations_;
  Ledger ledger_;
  uint64_t traffic_start_ns_ = 0, traffic_end_ns_ = 0;
  std::mt19937_64 rng_;
  std::string error_;
  std::vector<std::string> warnings_;
  bool timed_out_ = false;
  bool up_ = false;
  bool stop_sending_ = false;
};

// One Ethernet frame's time on an idle air, its sender alone: DIFS, the mean first backoff, and
// its frames and ACKs, cut into fragments by the threshold (UINT32_MAX: none).
double FrameAirNs(size_t frame_bytes, uint32_t fragment_threshold);
// The most one sender can get through the air for frames of this size (Mbit/s of Ethernet): its
// card's frames fragmented by the MIB's default threshold, the access point's relay whole.
double AirCeilingMbit(size_t frame_bytes, bool through_access_point);
