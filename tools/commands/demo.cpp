// wavhop demo: an access point and two stations on the emulated air, each brought up through the
// real driver, traffic both ways, and a report of what happened.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "cli_checks.h"
#include "commands.h"
#include "access_point.h"
#include "driver_image.h"
#include "monitor.h"
#include "report_json.h"
#include "scenario.h"
#include "scenario_file.h"
#include "tap.h"
#include "timeline.h"
#include "trace_dump.h"
#include "trace_events.h"

namespace {

// Takes the share of traffic done, from 0 to 1. A value clearly above 1 would make the count of
// blanks negative, which the cast to size_t turns into a huge length.
void Progress(double done) {
  int width = 40;
  // Adding 0.5 rounds to the nearest cell: 0.37 gives 14.8 + 0.5, so 15 of the 40 cells are
  // filled.
  int filled = static_cast<int>(done * width + 0.5);
  std::fprintf(stderr, "\r  traffic [%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(width - filled), ' ').c_str(), static_cast<int>(done * 100 + 0.5));
  // The carriage return redraws the bar on one line; only the last call ends that line, so later
  // messages start on a fresh one.
  if (done >= 1.0) std::fprintf(stderr, "\n");
}

nlohmann::json ToJson(const ScenarioResult& r, const DemoOptions& o) {
  nlohmann::json j = report_json::Document("demo");
  j["seed"] = o.seed;
  j["mode"] = report_json::Mode(o.adhoc);
  j["frames_per_station"] = o.frames;
  j["one_way"] = o.one_way;
  j["size"] = o.size;
  j["loss"] = o.loss;
  j["up"] = r.up;
  if (!r.error.empty()) j["error"] = r.error;
  j["stations"] = nlohmann::json::array();
  for (const StationResult& s : r.stations) j["stations"].push_back(report_json::Station(s));
  j["frames"] = report_json::Frames(r.ledger, r.through_access_point);
  j["traffic_ms"] = r.traffic_ms;
  j["goodput_mbit"] = r.goodput_mbit;
  j["link_mbit"] = r.link_mbit;
  j["air_ceiling_mbit"] = r.air_ceiling_mbit;
  j["air"] = report_json::Air(r.air);
  j["verifier_violations"] = report_json::Texts(r.verifier_violation_texts);
  j["warnings"] = report_json::Texts(r.warnings);
  if (!r.events.empty()) j["events"] = report_json::Texts(r.events);
  return j;
}

// What the run is made of, as the report's first line says it.
std::string WorldText(const DemoOptions& o, size_t access_points) {
  const std::string stations = o.stations == 2 ? "two stations" : std::to_string(o.stations) + " stations";
  if (o.adhoc) return stations + " ad-hoc";
  if (access_points <= 1) return "an access point and " + stations;
  return std::to_string(access_points) + " access points and " + stations;
}

std::string TrafficText(const std::string& pattern) {
  return pattern == "pairs" ? "each way between A and B, C and D, ..." : "from each station to the next (the last to A)";
}

// The links and events a scenario gives, as the report's scenario lines list them.
std::string LinksText(const std::vector<std::string>& links) {
  std::string text = links.empty() ? "" : ":";
  for (const std::string& l : links) text += "\n  " + l;
  return text;
}

void PrintReport(const ScenarioResult& r, const DemoOptions& o, const ScenarioOptions& so) {
  const size_t aps = so.adhoc ? 0 : std::max<size_t>(1, so.access_points.size());
  // "mix": each frame one of these sizes, drawn from the seed.
  const std::string sizes = o.size == "mix" ? "each one of 60, 128, 256, 512, 1024 or 1514 bytes" : o.size + " bytes";
  std::printf("wavhop demo: %s, %u frames %s (%s), seed %llu, air loss %.0f%%%s\n\n", WorldText(o, aps).c_str(),
              o.frames, o.one_way ? "from A to B" : o.stations == 2 ? "each way" : TrafficText(so.pattern).c_str(),
              sizes.c_str(), static_cast<unsigned long long>(o.seed), o.loss * 100,
              so.corruption != 0 ? (", corruption " + std::to_string(static_cast<int>(so.corruption * 100 + 0.5)) + "%").c_str() : "");
  if (!o.scenario.empty()) std::printf("scenario %s%s\n\n", o.scenario.c_str(), LinksText(DescribeLinks(so)).c_str());
  PrintBringUps(r);
  if (!r.up) return;
  const LedgerSummary& l = r.ledger;
  std::printf("frames      sent %llu   delivered %llu   lost %llu   duplicated %llu   corrupt %llu\n",
              static_cast<unsigned long long>(l.sent), static_cast<unsigned long long>(l.delivered),
              static_cast<unsigned long long>(l.lost), static_cast<unsigned long long>(l.duplicated),
              static_cast<unsigned long long>(l.corrupt));
  if (r.through_access_point) {
    std::printf("access point dropped %llu: its queue of %zu frames full %llu, relays given up after %u tries %llu,\n"
                "            still queued at the end %llu\n",
                static_cast<unsigned long long>(l.dropped_by_access_point()), emu::AccessPoint::kRelayQueueFrames,
                static_cast<unsigned long long>(l.ap_queue_full), emu::AccessPoint::kRelayRetryLimit + 1,
                static_cast<unsigned long long>(l.ap_gave_up), static_cast<unsigned long long>(l.ap_still_queued));
    if (l.ap_gone != 0)
      std::printf("            held when it went off the air %llu\n", static_cast<unsigned long long>(l.ap_gone));
    if (l.ap_not_associated != 0)
      std::printf("            for a station not associated with it %llu\n",
                  static_cast<unsigned long long>(l.ap_not_associated));
  }
  std::printf("completions success %llu   failure %llu   still pending %llu\n",
              static_cast<unsigned long long>(l.completed_ok), static_cast<unsigned long long>(l.completed_failed),
              static_cast<unsigned long long>(l.pending));
  for (size_t i = 0; i < r.events.size(); i++) std::printf("%s%s\n", i == 0 ? "events      " : "            ", r.events[i].c_str());
  std::printf("goodput     %.3f Mbit/s over %.1f ms of virtual time: %.0f%% of the 2 Mbit/s link, %.0f%% of the\n"
              "            air's ceiling for these frames (%.3f Mbit/s: one sender at a time%s)\n",
              r.goodput_mbit, r.traffic_ms, r.goodput_mbit / r.link_mbit * 100,
              r.air_ceiling_mbit > 0 ? r.goodput_mbit / r.air_ceiling_mbit * 100 : 0, r.air_ceiling_mbit,
              o.adhoc ? "" : ",\n            every frame crossing the air twice");
  // Why the figure is not the ceiling: senders contending wait fewer idle slots than one alone,
  // and frames the access point dropped used the air once without being delivered.
  if (r.air_ceiling_mbit > 0 && r.goodput_mbit > r.air_ceiling_mbit)
    std::printf("            (above it: senders that contend together leave the air idle for fewer backoff slots\n"
                "            than one sender alone, which the ceiling assumes)\n");
  if (l.dropped_by_access_point() != 0)
    std::printf("            (below it also because the %llu frames the access point dropped crossed the air once\n"
                "            and were not delivered)\n", static_cast<unsigned long long>(l.dropped_by_access_point()));
  PrintAirAndCounters(r);
}

// Each station's port accesses during the traffic, by kind, and per frame it sent: the counts
// behind the budget's port I/O (each access one bus cycle).
void PrintPortAccesses(const ScenarioResult& r) {
  std::printf("\nport accesses during the traffic, by kind (each a %llu ns bus cycle):\n",
              static_cast<unsigned long long>(host::Bus::kDefaultCycleNs));
  for (const StationResult& s : r.stations) {
    const host::PortCounts& c = s.traffic_port;
    std::printf("  %-10s %10llu = %llu block words + %llu registers + %llu markers", s.name.c_str(),
                static_cast<unsigned long long>(c.total()), static_cast<unsigned long long>(c.block_words),
                static_cast<unsigned long long>(c.registers), static_cast<unsigned long long>(c.markers));
    uint64_t sent = FramesSent(s);
    // A station that sent nothing gets its totals without the average, which would divide by zero.
    if (sent != 0) std::printf(", %.1f a frame sent", static_cast<double>(c.total()) / static_cast<double>(sent));
    std::printf("\n");
  }
}

}  // namespace

void PrintBringUps(const ScenarioResult& r) {
  for (const StationResult& s : r.stations) {
    std::printf("%s (%s) brought up through the driver:\n%s", s.name.c_str(), s.address.c_str(),
                FormatBringUp(s.bring_up).c_str());
    std::printf("  attach tries %llu\n\n", static_cast<unsigned long long>(s.bring_up.attach_tries));
  }
  // Printed after the stations, so the phases that did complete can be read before the reason for
  // the failure.
  if (!r.up) std::printf("bring-up failed: %s\n", r.error.c_str());
}

void PrintAirAndCounters(const ScenarioResult& r) {
  // The whole run's air, bring-up included: the capture, when one is written, holds the same frames.
  const emu::AirStats& a = r.air;
  std::printf("air         %llu transmissions (%llu of them group frames, beacons among them; %llu RTS), %llu CTS,\n"
              "            %llu ACKs; %llu collided, %llu lost, %llu corrupted, %llu ACKs lost (the whole run)\n\n",
              static_cast<unsigned long long>(a.frames), static_cast<unsigned long long>(a.group_frames),
              static_cast<unsigned long long>(a.rts), static_cast<unsigned long long>(a.cts),
              static_cast<unsigned long long>(a.acks), static_cast<unsigned long long>(a.collided_frames),
              static_cast<unsigned long long>(a.lost), static_cast<unsigned long long>(a.corrupted),
              static_cast<unsigned long long>(a.acks_lost));
  for (const StationResult& s : r.stations) {
    std::printf("%s counters (OIDs):", s.name.c_str());
    for (auto& [k, v] : s.oid) std::printf(" %s=%u", k.c_str() + 8, v);
    std::printf("\n%s firmware MIB counters (private requests):\n ", s.name.c_str());
    if (s.mib_refused != 0) std::printf(" %u of them refused by the adapter\n ", s.mib_refused);
    int col = 0;
    for (auto& [k, v] : s.mib) {
      std::printf(" %s=%u", k.c_str(), v);
      if (++col % 4 == 0) std::printf("\n ");
    }
    std::printf("\n");
  }
  // The driver keeps one debug ring for all its cards: what the first read drained is all of it.
  std::string text;
  for (const StationResult& s : r.stations) text += s.card_debug;
  size_t pos = 0;
  while ((pos = text.find('\r')) != std::string::npos) text.erase(pos, 1);
  std::printf("card debug output (the driver's debug ring, every card):\n%s\n", text.c_str());
  if (!r.problems.empty()) {
    std::printf("ledger problems:\n");
    for (const std::string& p : r.problems) std::printf("  %s\n", p.c_str());
  }
  if (r.verifier_violations) std::printf("verifier violations: %llu\n", static_cast<unsigned long long>(r.verifier_violations));
}

int DemoStatus(const ScenarioResult& r, const char* command) {
  const LedgerSummary& l = r.ledger;
  if (!r.up || r.timed_out) {
    std::fprintf(stderr, "%s: %s\n", command, r.error.c_str());
    return EXIT_NOT_DONE;
  }
  if (r.verifier_violations != 0) {
    std::fprintf(stderr, "%s: the verifier saw %llu violations\n", command,
                 static_cast<unsigned long long>(r.verifier_violations));
    return EXIT_BROKEN;
  }
  if (!l.balanced() || l.pending != 0) {
    std::fprintf(stderr, "%s: the ledger is not balanced: %llu lost, %llu duplicated, %llu corrupt, %llu never completed\n",
                 command, static_cast<unsigned long long>(l.lost), static_cast<unsigned long long>(l.duplicated),
                 static_cast<unsigned long long>(l.corrupt), static_cast<unsigned long long>(l.pending));
    return EXIT_LEDGER;
  }
  if (l.delivered + l.dropped_by_access_point() < l.sent) {
    std::fprintf(stderr, "%s: %llu of %llu frames delivered (the others completed as failed)%s\n", command,
                 static_cast<unsigned long long>(l.delivered), static_cast<unsigned long long>(l.sent),
                 l.delivered == 0 ? ": no station reached its peer; is there a network of that name?" : "");
    return EXIT_NOT_DONE;
  }
  return EXIT_DONE;
}

namespace {

// The options checked and every file named opened (or created) before any work starts.
int CheckDemoOptions(const DemoOptions& o) {
  if (o.reg_files.size() > o.stations) {
    std::fprintf(stderr, "wavhop demo: %zu --reg files for %u stations (the first is A's, the second B's)\n",
                 o.reg_files.size(), o.stations);
    return EXIT_USAGE;
  }
  std::string error;
  for (const std::string& f : o.reg_files) {
    host::Registry parsed;  // read whole now: a malformed file is bad input, refused before any work
    if (!ReadRegFile(f, &parsed, &error)) {
      std::fprintf(stderr, "wavhop demo: %s\n", error.c_str());
      return EXIT_USAGE;
    }
  }
  if (!o.pcap.empty() && !emu::kCaptureAvailable) {
    std::fprintf(stderr, "wavhop demo: this build has no capture writer (libpcap); --pcap is not available\n");
    return EXIT_USAGE;
  }
  const TimelineWindow window{o.timeline_from_ms, o.timeline_to_ms, o.timeline_last_s > 0 ? o.timeline_last_s * 1e3 : -1};
  error = TimelineOptionsError(o.timeline, window);
  if (!error.empty()) {
    std::fprintf(stderr, "wavhop demo: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  for (const std::string* f : {&o.pcap, &o.trace, &o.trace_events}) {
    if (f == &o.pcap && IsStandardOutput(*f)) continue;
    if (!f->empty() && !CheckWritable(*f, &error)) {
      std::fprintf(stderr, "wavhop demo: %s\n", error.c_str());
      return EXIT_USAGE;
    }
  }
  return EXIT_DONE;
}

// How often, and how long at most, the demo looks for a capture program on its monitor. The demo
// runs in virtual time, far faster than the air's real time: without a reader there from the
// start, its frames would be gone before anyone looked.
constexpr auto kMonitorPoll = std::chrono::milliseconds(50);
// A capture program's socket appears before it reads (dumpcap opens the device, sets up its ring
// and its filter): the air waits this long after the socket is seen, and for the socket to stay.
constexpr auto kMonitorSettle = std::chrono::seconds(1);

bool OpenDemoMonitor(AirMonitor& monitor, double wait_s) {
  std::string error;
  std::string why = tap::Unavailable(false);
  if (!why.empty() || !monitor.open(&error)) {
    std::fprintf(stderr, "wavhop demo: --monitor: %s\n", why.empty() ? error.c_str() : why.c_str());
    return false;
  }
  std::fprintf(stderr, "wavhop demo: monitor: device %s, the air live as radiotap and 802.11 (%s)\n",
               monitor.device().c_str(), monitor.tshark_line().c_str());
  if (wait_s <= 0) return true;
  std::fprintf(stderr, "wavhop demo: waiting up to %.0f s for a capture program on %s\n", wait_s,
               monitor.device().c_str());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  while (monitor.readers() == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "wavhop demo: no capture program came to %s; going on without one\n",
                   monitor.device().c_str());
      return true;
    }
    std::this_thread::sleep_for(kMonitorPoll);
  }
  for (auto settled = std::chrono::steady_clock::now() + kMonitorSettle; std::chrono::steady_clock::now() < settled;) {
    std::this_thread::sleep_for(kMonitorPoll);
    if (monitor.readers() == 0) settled = std::chrono::steady_clock::now() + kMonitorSettle;
    if (std::chrono::steady_clock::now() >= end + kMonitorSettle) break;
  }
  return true;
}

}  // namespace

namespace {

// The world of the run: the scenario file's when one is given, with the options given on the
// command line over it; the report then names what the file made of the options.
bool WorldOf(const DemoOptions& given, DemoOptions* o, ScenarioOptions* so) {
  *o = given;
  so->adhoc = o->adhoc;
  so->stations = o->stations;
  so->frames = o->frames;
  so->one_way = o->one_way;
  so->size = o->size;
  so->seed = o->seed;
  so->loss = o->loss;
  so->reg_files = o->reg_files;
  if (o->scenario.empty()) return true;
  std::string error;
  if (!ReadScenarioFile(o->scenario, so, &error)) {
    std::fprintf(stderr, "wavhop demo: %s\n", error.c_str());
    return false;
  }
  auto on_command_line = [&](const char* name) {
    return std::find(given.given.begin(), given.given.end(), name) != given.given.end();
  };
  if (on_command_line("--frames")) so->frames = given.frames;
  if (on_command_line("--size")) so->size = given.size;
  if (on_command_line("--seed")) so->seed = given.seed;
  if (on_command_line("--one-way")) so->one_way = given.one_way;
  o->adhoc = so->adhoc;
  o->stations = so->stations;
  o->frames = so->frames;
  o->one_way = so->one_way;
  o->size = so->size;
  o->seed = so->seed;
  o->loss = so->loss;
  o->reg_files = so->reg_files;
  return true;
}

}  // namespace

int RunDemo(const DemoOptions& given) {
  DemoOptions o;
  ScenarioOptions so;
  if (!WorldOf(given, &o, &so)) return EXIT_USAGE;
  int status = CheckDemoOptions(o);
  if (status != EXIT_DONE) return status;
  std::string error;
  const TimelineWindow window{o.timeline_from_ms, o.timeline_to_ms, o.timeline_last_s > 0 ? o.timeline_last_s * 1e3 : -1};
  DriverImage image;
  if (!o.image.empty()) {
    if (!image.open(o.image, &error) || !image.load(&so, &error)) {
      std::fprintf(stderr, "wavhop demo: %s\n", error.c_str());
      return EXIT_USAGE;
    }
  }
  so.command = "wavhop demo";
  so.pcap = TakeStandardOutputForCapture(o.pcap);
  // Recording costs time and memory; it is on only when a picture or the budget is asked for.
  host::Timeline timeline;
  const bool recording = !o.timeline.empty() || o.budget || !o.trace_events.empty();
  if (recording) so.timeline = &timeline;
  std::unique_ptr<AirMonitor> monitor;  // before the scenario: the air it watches goes first
  if (o.monitor) {
    monitor = std::make_unique<AirMonitor>(std::to_string(getpid()), false);
    if (!OpenDemoMonitor(*monitor, o.monitor_wait_s)) return EXIT_NOT_DONE;
  }
  Scenario sc(so);
  if (monitor) sc.medium().set_observer(monitor.get());
  // The capture is dated from the run's start on the wall clock.
  sc.medium().set_pcap_epoch_ns(CaptureEpochNs());
  // With --trace, every entry of the driver's rings is stamped with its time, station and processor.
  std::unique_ptr<TraceStamper> stamper;
  if (!o.trace.empty()) {
    stamper = std::make_unique<TraceStamper>(sc.host(), [&sc](const host::Miniport* m) {
      for (size_t i = 0; i < sc.stations().size(); i++) {
        if (sc.stations()[i].miniport == m && m != nullptr) return StationName(i);
      }
      return std::string();
    });
  }
  bool up = sc.bring_up();
  bool tty = !o.json && isatty(STDERR_FILENO);
  if (up) sc.run_traffic(tty ? Progress : std::function<void(double)>());
  ScenarioResult r = sc.result();
  if (sc.medium().capture_failed()) {
    std::fprintf(stderr, "wavhop demo: cannot write the capture %s: it is not whole\n", o.pcap.c_str());
    return EXIT_NOT_DONE;
  }
  if (stamper) stamper->catch_up();
  if (!o.trace.empty() && !SaveTraceRings(o.trace, stamper.get())) {
    std::fprintf(stderr, "wavhop demo: cannot write %s (or the driver image has no symbols for its rings)\n", o.trace.c_str());
    return EXIT_NOT_DONE;
  }
  if (monitor) {
    sc.medium().set_observer(nullptr);
    monitor->close();
  }
  if (o.json) {
    nlohmann::json j = ToJson(r, o);
    if (recording) j["budget"] = report_json::Budget(ComputeBudget(timeline));
    if (monitor) j["monitor"] = monitor->json();
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    PrintReport(r, o, so);
    if (monitor) std::printf("%s\n", monitor->report_line().c_str());
    std::fflush(stdout);
  }
  if (recording && !FinishTimeline("wavhop demo", timeline, o.timeline, window, !o.json)) return EXIT_NOT_DONE;
  if (!o.trace_events.empty() && !WriteTraceEvents(timeline, o.trace_events, &error)) {
    std::fprintf(stderr, "wavhop demo: %s\n", error.c_str());
    return EXIT_NOT_DONE;
  }
  if (o.budget && !o.json) PrintPortAccesses(r);
  return DemoStatus(r, "wavhop demo");
}
