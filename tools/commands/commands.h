// The subcommands of the wavhop command; each returns the process exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "configuration.h"

namespace host {
class Host;
class Registry;
struct Miniport;
}

struct ImageOptions {
  std::string file;
  std::string builtin;
  bool json = false;  // the summary as one JSON object
};
int RunImage(const ImageOptions& o);

struct BootOptions {
  uint64_t seed = 1;
  uint32_t memory_size = 0x40000;
  uint32_t upper_memory_size = 0;
  std::vector<std::string> faults;
  bool json = false;
};
int RunBoot(const BootOptions& o);

struct UpOptions {
  std::string reg_file;
  std::string key = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters";
  uint64_t seed = 1;
  bool no_card = false;
  std::string image;  // a PE32 image of the driver to run (32-bit build)
  bool json = false;
};
int RunUp(const UpOptions& o);

struct DemoOptions {
  bool adhoc = false;
  uint32_t frames = 200;
  bool one_way = false;
  std::string size = "mix";
  uint64_t seed = 1;
  double loss = 0;
  std::vector<std::string> reg_files;
  std::string pcap;
  std::string trace;
  bool json = false;
  std::string timeline;        // SVG of every actor's work and the time budget
  std::string trace_events;    // the timeline in the Trace Event Format (Perfetto)
  double timeline_from_ms = -1;  // the window shown; negative: the first frames
  double timeline_to_ms = -1;
  double timeline_last_s = -1;   // positive: the run's last seconds
  bool budget = false;         // the per-frame time budget in the report
  std::string image;           // run this PE32 image of the driver (32-bit build), not the linked one
  bool monitor = false;        // the air live on a monitor interface
  double monitor_wait_s = 30;  // how long the run waits for a capture program on it
  uint32_t stations = 2;
  std::string scenario;        // a world described in TOML (docs/scenario.md)
  std::vector<std::string> given;  // the options given on the command line (over the scenario's)
};
int RunDemo(const DemoOptions& o);
struct ScenarioResult;
// The exit status of a run of the scenario, with its reason on stderr.
int DemoStatus(const ScenarioResult& r, const char* command);
// The report's parts: each station's bring-up; the air, the counters and the cards' debug output.
void PrintBringUps(const ScenarioResult& r);
void PrintAirAndCounters(const ScenarioResult& r);

struct NetOptions {
  bool adhoc = false;
  uint32_t stations = 2;
  std::vector<std::string> reg_files;
  double loss = 0;
  std::string pcap;
  uint64_t seed = 1;
  bool netns = false;
  std::vector<std::string> addresses;  // per station, CIDR; default 198.18.0.N/24
  std::string exec;
  double seconds = 0;                  // 0: until Ctrl-C (or the command's end)
  std::string timeline;                // SVG of every actor's work and the time budget
  std::string trace_events;            // the timeline in the Trace Event Format (Perfetto)
  double timeline_from_ms = -1;  // negative: the last frames (the user's traffic)
  double timeline_to_ms = -1;
  double timeline_last_s = -1;
  std::string image;  // a PE32 image of the driver to run (32-bit build)
  bool cleanup = false;  // only remove what runs that no longer exist left behind
  bool json = false;     // where each station is, then the report, as JSON lines
  bool monitor = false;  // the air live on a monitor interface
  std::string scenario;  // the world from a TOML file (its stations, access points, links)
  std::vector<std::string> given;  // the options given on the command line (over the scenario's)
  uint64_t lose_indication = 0;  // fault for the tests: the N-th frame station A's driver
                                 // indicates is thrown away uncounted (0: none)
};
int RunNet(const NetOptions& o);

struct AirBenchOptions {
  std::vector<uint32_t> stations{1, 2, 5, 10, 20, 50};
  std::vector<std::string> access{"basic"};
  uint32_t cw_min = 31;
  uint32_t cw_max = 255;
  uint64_t seconds = 100;
  uint64_t seed = 1;
  bool chain = false;  // freeze as the analysis's chain does
  bool json = false;
};
int RunAirBench(const AirBenchOptions& o);

struct SweepOptions {
  // 378 and 379 bytes: the largest frame the card's default fragmentation threshold (400 bytes of
  // MPDU with its FCS) lets go whole, and the smallest it cuts in two, where the curve drops.
  std::vector<uint32_t> sizes{60, 128, 256, 378, 379, 512, 1024, 1514};
  uint32_t frames = 200;
  uint64_t seed = 1;
  std::string plot;  // .svg or .png
  std::string csv;   // default: beside the plot
  bool json = false;  // the points as a JSON array in place of the table
};
int RunSweep(const SweepOptions& o);
// The most one sender can get through the driver for frames of this size, by the driver's design
// and the emulator's timing (Mbit/s of Ethernet).
double DesignCeilingMbit(size_t frame_bytes, bool through_access_point, double accesses_per_frame);

struct TraceOptions {
  std::string file;
  std::string save;
  bool json = false;
};
int RunTrace(const TraceOptions& o);

struct SwarmOptions {
  uint64_t seeds = 20;
  uint64_t first = 1;
  double fault_s = 3;
  uint32_t frames = 400;
  std::string artifacts;
  bool verbose = false;
  bool no_interleave = false;
  bool infrastructure_worlds = true;  // half the seeds through access points (--adhoc-only: none)
  std::string image;  // a PE32 image of the driver to run (32-bit build)
  uint32_t jobs = 1;  // processes running seeds at once
  double seed_timeout_s = 300;  // wall time a seed may take before it is stopped as hung
  std::string shard;  // "K/N": only the K-th of N interleaved parts of the seeds
  std::string json;   // the result (seeds, outcomes, totals, replay commands) as JSON here; "-": stdout
  std::vector<std::string> merge;  // with `swarm merge`: shard results to add up
  std::string build;  // the build's identity: shards of one swarm come from one build
};
int RunSwarm(const SwarmOptions& o);
int RunSwarmMerge(const SwarmOptions& o);

struct MgmtOptions {
  std::vector<std::pair<std::string, std::string>> requests;  // (kind, argument) in order
  std::string debug_write;
  bool debug_read = false;
  bool via_block = false;
  std::string reg_file;
  std::string image;  // a PE32 image of the driver to run (32-bit build)
  std::string attach;  // a running `wavhop net` (its process id or socket path) to manage
  std::string station = "A";  // with attach: which of its stations
  bool json = false;          // with attach or list: the answer as JSON
  bool list = false;          // list the attributes whose name holds `pattern`
  std::string pattern;
};
int RunMgmt(const MgmtOptions& o);

struct OidOptions {
  std::string action;    // list, query, set, check
  std::string argument;  // query: NAME or 0x...; set: NAME=VALUE
  std::string reg_file;  // the adapter's configuration
  std::string image;
  std::string attach;    // a running `wavhop net`: its process id or its socket's path
  std::string station = "A";
  bool json = false;
};
// Standard OIDs by name against an adapter brought up through the driver (station A of two ad
// hoc), and the walk an NDIS tester makes over them.
int RunOid(const OidOptions& o);
// An OID request of `wavhop oid --attach` carried out on a running adapter: {"action": "list" |
// "query" | "set", "oid": N, "bytes": [...]}, checked as outside input; the answer's fields, or
// {"error": why}.
nlohmann::json AnswerOidRequest(host::Host& h, host::Miniport& m, const nlohmann::json& request);
// Sends a request to a running `wavhop net` (its process id, or its socket's path) and takes its
// answer as outside input: a JSON object, or an error the run gives, said. EXIT_DONE or the status.
int AskRun(const char* cmd, const std::string& attach, const nlohmann::json& request, nlohmann::json* answer);
// Management requests (kind "get", "set", "reg-read", "reg-write" or "default", and the argument)
// checked, then sent in order to an adapter as private request records by the vendor OID, or
// through the interface block's entry when one is given: one line of answer each, and the
// requests refused; with `answers`, each answer as JSON too (the request, the attribute, whether
// it was answered, the Length and the value: a number, or the text or hex bytes).
bool CheckMgmtRequest(const std::string& kind, const std::string& arg, std::string* error);
std::vector<std::string> SendMgmtRequests(host::Host& h, host::Miniport& m,
                                          const std::vector<std::pair<std::string, std::string>>& requests,
                                          const std::function<void(void* record)>& block_entry,
                                          std::vector<std::string>* refused, nlohmann::json* answers = nullptr);
