// wavhop sweep: one sender's goodput through the driver across frame sizes, ad-hoc and through
// the access point, beside two ceilings: the air's (one frame exchange after another, the
// sender alone) and the driver's design ceiling (the air's exchange plus what the driver's
// design adds to every frame), as a CSV and a gnuplot picture.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "report_json.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli_checks.h"
#include "commands.h"
#include "datapath/datapath.h"
#include "firmware.h"
#include "scenario.h"
#include "tap.h"

double DesignCeilingMbit(size_t frame_bytes, bool through_access_point, double accesses_per_frame) {
  // One frame's exchange on the air, its sender alone: with contention (DIFS and the mean backoff)
  // when frames come back to back, without when a frame finds the air idle and goes at once.
  const uint32_t threshold = emu::FW_DEFAULT_FRAGMENT_THRESHOLD;
  const double contention_ns = emu::AIR_DIFS_NS + 7.5 * emu::AIR_SLOT_NS;
  const double air_ns = FrameAirNs(frame_bytes, threshold);
  const double exchange_ns = air_ns - contention_ns;
  // What the driver adds on a frame's critical path, one frame at a time: two request/confirm
  // round trips with the card (its allocate and send latencies), the deferred handler's stall
  // before each confirm, and the sender's port accesses a frame, each a bus cycle, as counted (the
  // frame's words, its records and descriptors, the registers and the trace markers). The pause
  // after each burst of frames is left out.
  emu::FirmwareSettings fw;
  double cycle_ns = static_cast<double>(host::Bus::kDefaultCycleNs);
  double driver_ns = static_cast<double>(fw.allocate_latency_ns + fw.send_latency_ns) +
                     2.0 * ISR_HANDLER_STALL_US * 1e3 + accesses_per_frame * cycle_ns;
  // A frame's time is at least its exchange after the driver's part (the air idle when it comes),
  // and at least the air's own when frames come faster than the air takes them. Through the access
  // point the relay's exchange (whole frames, DIFS after the sender's) overlaps the driver's work.
  if (!through_access_point) return static_cast<double>(frame_bytes) * 8 / std::max(air_ns, exchange_ns + driver_ns) * 1e3;
  const double relay_air_ns = FrameAirNs(frame_bytes, UINT32_MAX);
  const double relay_ns = relay_air_ns - contention_ns + emu::AIR_DIFS_NS;
  const double per_frame = std::max(air_ns + relay_air_ns, exchange_ns + std::max(relay_ns, driver_ns));
  return static_cast<double>(frame_bytes) * 8 / per_frame * 1e3;
}

namespace {

struct Point {
  size_t size;
  double goodput[2], air[2], design[2];  // [0] ad-hoc, [1] through the access point
  double accesses[2];                    // the sender's port accesses a frame
};

std::string Extension(const std::string& path) {
  size_t dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(dot + 1);
}

std::string Quote(const std::string& path) {
  std::string q = "'";
  for (char c : path) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

}  // namespace

namespace {

// One size's point: the sender's goodput ad hoc and through the access point, with the ceilings.
// EXIT_DONE, or the status of a run that went wrong.
int MeasurePoint(const SweepOptions& o, uint32_t size, Point* out) {
  const char* cmd = "wavhop sweep";
  Point& p = *out;
  p = Point{size, {}, {}, {}, {}};
  for (int ap = 0; ap < 2; ap++) {
    ScenarioOptions so;
    so.adhoc = ap == 0;
    so.one_way = true;
    so.size = std::to_string(size);
    so.frames = o.frames;
    so.seed = o.seed;
    Scenario sc(so);
    if (!sc.bring_up()) {
      std::fprintf(stderr, "%s: %s\n", cmd, sc.result().error.c_str());
      return EXIT_NOT_DONE;
    }
    sc.run_traffic();
    ScenarioResult r = sc.result();
    int status = DemoStatus(r, cmd);
    if (status != EXIT_DONE) return status;
    p.goodput[ap] = r.goodput_mbit;
    p.air[ap] = AirCeilingMbit(size, ap == 1);
    const StationResult& sender = r.stations[0];
    uint64_t sent = FramesSent(sender);
    p.accesses[ap] = sent ? static_cast<double>(sender.traffic_port.total()) / static_cast<double>(sent) : 0;
    p.design[ap] = DesignCeilingMbit(size, ap == 1, p.accesses[ap]);
  }
  return EXIT_DONE;
}

void PrintJson(const SweepOptions& o, const std::vector<Point>& points) {
  nlohmann::json all = nlohmann::json::array();
  for (const Point& p : points) {
    nlohmann::json point = {{"bytes", p.size}};
    for (int ap = 0; ap < 2; ap++) {
      point[report_json::Mode(ap == 0)] = {{"goodput_mbit", p.goodput[ap]},
                                                       {"air_ceiling_mbit", p.air[ap]},
                                                       {"design_ceiling_mbit", p.design[ap]},
                                                       {"port_accesses_per_frame", p.accesses[ap]}};
    }
    all.push_back(point);
  }
  nlohmann::json doc = report_json::Document("sweep");
  doc["frames_per_point"] = o.frames;
  doc["seed"] = o.seed;
  doc["points"] = all;
  std::printf("%s\n", doc.dump(2).c_str());
}

bool WriteCsv(const std::string& csv, const std::vector<Point>& points) {
  const char* cmd = "wavhop sweep";
  std::ofstream out(csv);
  out << "bytes,ad_hoc_mbit,ad_hoc_air_ceiling_mbit,ad_hoc_design_ceiling_mbit,infrastructure_mbit,"
         "infrastructure_air_ceiling_mbit,infrastructure_design_ceiling_mbit,ad_hoc_port_accesses_per_frame,"
         "infrastructure_port_accesses_per_frame\n";
  for (const Point& p : points) {
    out << p.size << ',' << p.goodput[0] << ',' << p.air[0] << ',' << p.design[0] << ',' << p.goodput[1] << ','
        << p.air[1] << ',' << p.design[1] << ',' << p.accesses[0] << ',' << p.accesses[1] << '\n';
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", cmd, csv.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Draws the curves with gnuplot from the CSV; false (said on stderr) when it cannot.
bool Plot(const SweepOptions& o, const std::string& kind, const std::string& csv) {
  const char* cmd = "wavhop sweep";
  std::string script_path = o.plot + ".gp";
  {
    std::ofstream gp(script_path);
    // The legend below the plot, where it covers no curve; the measured points drawn first and
    // the ceilings over them, dashed and thicker, so that a ceiling the measurement meets still
    // shows; colours colour-blind readers tell apart (blue, vermillion).
    gp << (kind == "svg" ? "set terminal svg size 900,640 dynamic background rgb 'white'\n"
                         : "set terminal pngcairo size 900,640\n");
    gp << "set output " << Quote(o.plot) << "\n"
       << "set datafile separator ','\n"
       << "set key below maxrows 3\nset grid\n"
       << "set title 'One sender through the driver: goodput against frame size'\n"
       << "set xlabel 'Ethernet frame (bytes)'\nset ylabel 'Mbit/s of Ethernet frames'\n"
       << "set yrange [0:*]\n"
       << "plot " << Quote(csv)
       << " using 1:2 with linespoints lw 1.5 pt 7 ps 0.8 lc rgb '#0072B2' title 'ad hoc: measured', \\\n"
       << "  '' using 1:5 with linespoints lw 1.5 pt 5 ps 0.8 lc rgb '#D55E00' title 'infrastructure: measured', \\\n"
       << "  '' using 1:3 with lines dt 2 lw 2 lc rgb '#0072B2' title 'ad hoc: air ceiling', \\\n"
       << "  '' using 1:6 with lines dt 2 lw 2 lc rgb '#D55E00' title 'infrastructure: air ceiling', \\\n"
       << "  '' using 1:4 with lines dt 3 lw 3 lc rgb '#56B4E9' title 'ad hoc: design ceiling', \\\n"
       << "  '' using 1:7 with lines dt 3 lw 3 lc rgb '#E69F00' title 'infrastructure: design ceiling'\n";
  }
  std::string output;
  int rc = tap::RunProgram({"gnuplot", script_path}, &output);
  std::remove(script_path.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "%s: gnuplot %s%s\n", cmd, rc < 0 ? "could not be run (install gnuplot-nox)" : "failed: ",
                 rc < 0 ? "" : output.c_str());
    return false;
  }
  if (!o.json) std::printf("picture %s, data %s\n", o.plot.c_str(), csv.c_str());
  return true;
}

}  // namespace

int RunSweep(const SweepOptions& o) {
  const char* cmd = "wavhop sweep";
  std::string error, kind = Extension(o.plot);
  if (!o.plot.empty() && kind != "svg" && kind != "png") {
    std::fprintf(stderr, "%s: --plot %s: the picture is an .svg or a .png file\n", cmd, o.plot.c_str());
    return EXIT_USAGE;
  }
  std::string csv = !o.csv.empty() ? o.csv : !o.plot.empty() ? o.plot.substr(0, o.plot.size() - 3) + "csv" : "";
  for (const std::string* f : {&o.plot, static_cast<const std::string*>(&csv)}) {
    if (!f->empty() && !CheckWritable(*f, &error)) {
      std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
      return EXIT_USAGE;
    }
  }
  std::vector<Point> points;
  if (!o.json) {
    std::printf("goodput of one sender through the driver (Mbit/s of Ethernet frames), %u frames a point, seed %llu\n",
                o.frames, static_cast<unsigned long long>(o.seed));
    std::printf(" bytes    ad-hoc   air  design  I/O     via AP   air  design  I/O\n");
  }
  for (uint32_t size : o.sizes) {
    Point p;
    int status = MeasurePoint(o, size, &p);
    if (status != EXIT_DONE) return status;
    if (!o.json) {
      std::printf("%6zu  %6.3f %6.3f %6.3f %5.0f   %6.3f %6.3f %6.3f %5.0f\n", p.size, p.goodput[0], p.air[0],
                  p.design[0], p.accesses[0], p.goodput[1], p.air[1], p.design[1], p.accesses[1]);
      std::fflush(stdout);
    }
    points.push_back(p);
  }
  if (o.json) PrintJson(o, points);
  if (!csv.empty() && !WriteCsv(csv, points)) return EXIT_NOT_DONE;
  if (!o.plot.empty() && !Plot(o, kind, csv)) return EXIT_NOT_DONE;
  return EXIT_DONE;
}
