// wavhop net: the stations of the demo, each brought up through the driver, with the protocol
// side of each adapter attached to a Linux TAP device, so that the kernel's own traffic (ping,
// TCP, anything a program sends) crosses the emulated air through MiniportSend, the card and
// the receive indications. After bring-up the virtual clock follows the wall clock.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "cli_checks.h"
#include "commands.h"
#include "control.h"
#include "driver_image.h"
#include "monitor.h"
#include "net_station.h"
#include "report_json.h"
#include "trace_events.h"
#include "net_terminal.h"
#include "scenario.h"
#include "scenario_file.h"
#include "tap.h"
#include "timeline.h"

namespace {

using namespace netcmd;

constexpr uint32_t kMaxStations = kMaxScenarioStations;
constexpr uint32_t kMtu = 1500;
constexpr uint64_t kMaxSleepNs = 20'000'000;
constexpr uint64_t kStatusEveryNs = 250'000'000;
constexpr uint64_t kLagReportNs = 10'000'000;        // behind real time by more than this is reported
// How often the protocol side looks at the TAP's multicast groups (the kernel joins and leaves
// them as addresses come and go).
constexpr uint64_t kGroupsEveryNs = 200'000'000;
// At the end, sends still in the driver have this much virtual time to complete before the halt
// returns the rest.
constexpr uint64_t kDrainNs = 5'000'000'000;

volatile sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int sig) { g_stop_signal = sig; }

// One run, phase by phase: the options and names checked before anything is made; the stations
// brought up; their TAPs (and namespaces); the management socket; the command; the virtual clock
// following the wall clock; the drain and the halt; the report and the exit status.
class NetRun {
 public:
  explicit NetRun(const NetOptions& o) : o_(o), window_{o.timeline_from_ms, o.timeline_to_ms, o.timeline_last_s > 0 ? o.timeline_last_s * 1e3 : -1, true} {}
  int run();

 private:
  int check_options();
  int plan_stations();
  int claim_names();
  void catch_signals();
  void restore_signals();
  void attach_taps();
  nlohmann::json where(uint32_t i) const;
  void say_where();
  void start_command();
  void follow_wall_clock();
  void drain_and_halt();
  bool report(const ScenarioResult& r);
  int exit_status(const ScenarioResult& r, bool balanced);

  int read_world();

  static constexpr const char* cmd = "wavhop net";
  NetOptions o_;
  ScenarioOptions world_;  // the stations, access points and links of the run
  const TimelineWindow window_;
  std::string error_;
  std::vector<std::unique_ptr<Attachment>> ats_;
  std::vector<std::string> device_names_, netns_names_;
  std::string pid_ = std::to_string(getpid());
  struct sigaction old_int_{}, old_term_{}, old_hup_{}, old_quit_{}, old_pipe_{};
  std::unique_ptr<AirMonitor> monitor_;  // before the scenario: the air it watches goes first
  std::unique_ptr<Scenario> sc_;
  host::Timeline timeline_;
  bool up_ = false;
  bool made_ = false;  // the TAPs (and namespaces) are all there
  int status_ = EXIT_DONE;
  control::Server management_;
  pid_t child_ = -1;
  bool tty_ = false;
  OutputRelay relay_;
  bool relaying_ = false;
  int command_status_ = -1;
  double real_seconds_ = 0;
  uint64_t max_lag_ns_ = 0, behind_ns_ = 0;
};

// The world: the scenario file's when one is given (its traffic is the kernel's here, so the file's
// [traffic] is not used), with --seed given on the command line over its own.
int NetRun::read_world() {
  world_.adhoc = o_.adhoc;
  world_.stations = o_.stations;
  world_.seed = o_.seed;
  world_.loss = o_.loss;
  world_.reg_files = o_.reg_files;
  if (o_.scenario.empty()) return EXIT_DONE;
  if (!ReadScenarioFile(o_.scenario, &world_, &error_)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error_.c_str());
    return EXIT_USAGE;
  }
  if (std::find(o_.given.begin(), o_.given.end(), "--seed") != o_.given.end()) world_.seed = o_.seed;
  o_.adhoc = world_.adhoc;
  o_.stations = world_.stations;
  o_.seed = world_.seed;
  o_.loss = world_.loss;
  o_.reg_files = world_.reg_files;
  return EXIT_DONE;
}

int NetRun::check_options() {
  if (o_.stations < 1 || o_.stations > kMaxStations) {
    std::fprintf(stderr, "%s: --stations %u: from 1 to %u\n", cmd, o_.stations, kMaxStations);
    return EXIT_USAGE;
  }
  if (o_.reg_files.size() > o_.stations) {
    std::fprintf(stderr, "%s: %zu --reg files for %u stations\n", cmd, o_.reg_files.size(), o_.stations);
    return EXIT_USAGE;
  }
  if (!o_.exec.empty() && !o_.netns) {
    std::fprintf(stderr, "%s: --exec runs the command in the first station's namespace: it needs --netns\n", cmd);
    return EXIT_USAGE;
  }
  if (!o_.addresses.empty() && !o_.netns) {
    std::fprintf(stderr, "%s: --address gives the namespaces' addresses: it needs --netns\n", cmd);
    return EXIT_USAGE;
  }
  if (o_.addresses.size() > o_.stations) {
    std::fprintf(stderr, "%s: %zu --address values for %u stations\n", cmd, o_.addresses.size(), o_.stations);
    return EXIT_USAGE;
  }
  for (const std::string& f : o_.reg_files) {
    host::Registry parsed;  // read whole now: a malformed file is bad input, refused before any work
    if (!ReadRegFile(f, &parsed, &error_)) {
      std::fprintf(stderr, "%s: %s\n", cmd, error_.c_str());
      return EXIT_USAGE;
    }
  }
  if (!o_.pcap.empty() && !emu::kCaptureAvailable) {
    std::fprintf(stderr, "%s: this build has no capture writer (libpcap); --pcap is not available\n", cmd);
    return EXIT_USAGE;
  }
  if (!o_.pcap.empty() && !IsStandardOutput(o_.pcap) && !CheckWritable(o_.pcap, &error_)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error_.c_str());
    return EXIT_USAGE;
  }
  if (!o_.trace_events.empty() && !CheckWritable(o_.trace_events, &error_)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error_.c_str());
    return EXIT_USAGE;
  }
  error_ = TimelineOptionsError(o_.timeline, window_);
  if (!error_.empty()) {
    std::fprintf(stderr, "%s: %s\n", cmd, error_.c_str());
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}

// Names and addresses, all checked before anything is made.
int NetRun::plan_stations() {
  for (uint32_t i = 0; i < o_.stations; i++) {
    auto at = std::make_unique<Attachment>();
    device_names_.push_back("wh" + pid_ + "t" + std::to_string(i + 1));
    netns_names_.push_back("wavhop-" + pid_ + "-" + std::to_string(i + 1));
    if (o_.netns) {
      at->cidr = i < o_.addresses.size() ? o_.addresses[i] : "198.18.0." + std::to_string(i + 1) + "/24";
      uint32_t prefix;
      if (!tap::ParseCidr(at->cidr, &at->address, &prefix, &error_)) {
        std::fprintf(stderr, "%s: --address %s\n", cmd, error_.c_str());
        return EXIT_USAGE;
      }
      at->cidr = at->address + "/" + std::to_string(prefix);
      for (const auto& other : ats_) {
        if (other->address == at->address) {
          std::fprintf(stderr, "%s: --address %s is station %s's already\n", cmd, at->cidr.c_str(),
                       StationLetter(static_cast<size_t>(&other - &ats_[0])).c_str());
          return EXIT_USAGE;
        }
      }
    }
    ats_.push_back(std::move(at));
  }
  return EXIT_DONE;
}

int NetRun::claim_names() {
  std::string why = tap::Unavailable(o_.netns);
  if (!why.empty()) {
    std::fprintf(stderr, "%s: %s\n", cmd, why.c_str());
    return EXIT_NOT_DONE;
  }
  // What runs killed before their end left behind goes first (their names could be taken again).
  for (const std::string& line : tap::RemoveLeftovers()) std::fprintf(stderr, "%s: %s\n", cmd, line.c_str());
  for (const std::string& line : control::RemoveDeadFolders()) std::fprintf(stderr, "%s: %s\n", cmd, line.c_str());
  for (uint32_t i = 0; i < o_.stations; i++) {
    if (tap::DeviceExists(device_names_[i]) || (o_.netns && tap::NamespaceExists(netns_names_[i]))) {
      std::fprintf(stderr, "%s: %s is taken; refusing to use it\n", cmd,
                   tap::DeviceExists(device_names_[i]) ? ("device " + device_names_[i]).c_str()
                                                      : ("namespace " + netns_names_[i]).c_str());
      return EXIT_NOT_DONE;
    }
  }
  if (o_.monitor) {
    AirMonitor planned(pid_, o_.netns);
    if (tap::DeviceExists(planned.device()) || (o_.netns && tap::NamespaceExists(planned.netns()))) {
      std::fprintf(stderr, "%s: the monitor's %s is taken; refusing to use it\n", cmd,
                   tap::DeviceExists(planned.device()) ? ("device " + planned.device()).c_str()
                                                       : ("namespace " + planned.netns()).c_str());
      return EXIT_NOT_DONE;
    }
  }
  return EXIT_DONE;
}

void NetRun::catch_signals() {
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // A closed terminal or a quit key ends the run as Ctrl-C does: the namespaces, devices and the
  // management folder go with it.
  sigaction(SIGINT, &sa, &old_int_);
  sigaction(SIGTERM, &sa, &old_term_);
  sigaction(SIGHUP, &sa, &old_hup_);
  sigaction(SIGQUIT, &sa, &old_quit_);
  // A peer that goes away (a management client, a TAP's reader) is an error on its write, never
  // the run's end.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old_pipe_);
  g_stop_signal = 0;
}

void NetRun::restore_signals() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  sigaction(SIGHUP, &old_hup_, nullptr);
  sigaction(SIGQUIT, &old_quit_, nullptr);
  sigaction(SIGPIPE, &old_pipe_, nullptr);
}

// The TAPs (and namespaces) exist from here until the end of the run, whatever ends it.
void NetRun::attach_taps() {
  host::Host& h = sc_->host();
  made_ = up_ && g_stop_signal == 0;
  for (uint32_t i = 0; made_ && i < o_.stations; i++) {
    Attachment& at = *ats_[i];
    at.station = &sc_->stations()[i];
    // What was indicated before the TAP existed is not the run's.
    at.station->miniport->protocol.received.clear();
    at.indicated_before = at.station->miniport->indicated;
    at.filtered_before = at.station->miniport->filtered_out;
    if (i == 0) at.lose_at = o_.lose_indication;
    if (!at.device.open(device_names_[i], at.station->address, kMtu, &error_)) made_ = false;
    if (made_ && o_.netns) {
      at.netns = std::make_unique<tap::Namespace>();
      at.netns_name = netns_names_[i];
      at.address6 = "2001:2::" + std::to_string(i + 1);
      made_ = at.netns->create(netns_names_[i], &error_) && at.device.move_to(netns_names_[i], at.cidr, &error_) &&
              tap::AddAddress6(netns_names_[i], device_names_[i], at.address6 + "/64", &error_);
    }
    if (made_) SyncMulticast(h, at);
  }
  // The monitor shows the air from here on (bring-up's frames are in the capture file only).
  if (made_ && o_.monitor) {
    monitor_ = std::make_unique<AirMonitor>(pid_, o_.netns);
    made_ = monitor_->open(&error_);
    if (made_) {
      sc_->medium().set_observer(monitor_.get());
    } else {
      error_ = "--monitor: " + error_;
    }
  }
  if (up_ && !made_ && g_stop_signal == 0) {
    std::fprintf(stderr, "%s: %s\n", cmd, error_.c_str());
    status_ = EXIT_NOT_DONE;
  }
  // The management socket: `wavhop mgmt --attach PID` reaches the running adapters. A run whose
  // socket cannot be made as it must be does not go on without it.
  if (made_ && !management_.open(&error_)) {
    std::fprintf(stderr, "%s: no management socket: %s\n", cmd, error_.c_str());
    status_ = EXIT_NOT_DONE;
    made_ = false;
  }
}

nlohmann::json NetRun::where(uint32_t i) const {
  nlohmann::json st = {{"name", StationLetter(i)}, {"device", device_names_[i]}};
  if (o_.netns) {
    st["namespace"] = netns_names_[i];
    st["ip_address"] = ats_[i]->cidr;
    st["ip6_address"] = ats_[i]->address6 + "/64";
    st["shell"] = "ip netns exec " + netns_names_[i] + " bash";
  }
  return st;
}

// Where to type: each station's namespace, device and addresses, before anything runs there.
void NetRun::say_where() {
  if (made_ && o_.json) {
    nlohmann::json ready = report_json::Document("net");
    ready["event"] = "ready";
    ready["stations"] = nlohmann::json::array();
    if (management_.fd() >= 0) ready["management_socket"] = management_.path();
    if (monitor_) ready["monitor"] = monitor_->json();
    for (uint32_t i = 0; i < o_.stations; i++) ready["stations"].push_back(where(i));
    std::printf("%s\n", ready.dump().c_str());
  }
  for (uint32_t i = 0; made_ && !o_.json && i < o_.stations; i++) {
    const Attachment& at = *ats_[i];
    if (o_.netns) {
      std::printf("station %s: namespace %s, device %s, %s and %s/64\n    ip netns exec %s bash\n",
                  StationLetter(i).c_str(), netns_names_[i].c_str(), device_names_[i].c_str(), at.cidr.c_str(),
                  at.address6.c_str(), netns_names_[i].c_str());
    } else {
      std::printf("station %s: device %s in this namespace, no address (ip addr add ... dev %s)\n",
                  StationLetter(i).c_str(), device_names_[i].c_str(), device_names_[i].c_str());
    }
  }
  if (made_ && !o_.json && monitor_) {
    std::printf("monitor: device %s%s, the air live as radiotap and 802.11\n    %s\n", monitor_->device().c_str(),
                monitor_->netns().empty() ? " in this namespace" : (" in namespace " + monitor_->netns()).c_str(),
                monitor_->tshark_line().c_str());
  }
  if (made_ && !o_.json && management_.fd() >= 0) {
    std::printf("management: wavhop mgmt --attach %s [--station B] get:NAME ... (socket %s)\n", pid_.c_str(),
                management_.path().c_str());
  }
  if (made_ && !o_.json) std::printf("\n");
  std::fflush(stdout);
}

void NetRun::start_command() {
  tty_ = isatty(STDERR_FILENO);
  relaying_ = tty_ && isatty(STDOUT_FILENO) && !o_.exec.empty() && relay_.open();
  if (!made_ || o_.exec.empty()) return;
  std::vector<std::pair<std::string, std::string>> env;
  for (uint32_t i = 0; i < o_.stations; i++) {
    std::string n = std::to_string(i + 1);
    env.emplace_back("WAVHOP_NETNS_" + n, netns_names_[i]);
    env.emplace_back("WAVHOP_ADDRESS_" + n, ats_[i]->address);
    env.emplace_back("WAVHOP_ADDRESS6_" + n, ats_[i]->address6);
    env.emplace_back("WAVHOP_DEVICE_" + n, device_names_[i]);
  }
  if (monitor_) {
    env.emplace_back("WAVHOP_MONITOR", monitor_->device());
    env.emplace_back("WAVHOP_MONITOR_NETNS", monitor_->netns());
  }
  child_ = tap::StartInNamespace(netns_names_[0], o_.exec, env, &error_, relaying_ ? relay_.slave() : -1);
  relay_.close_slave();
  if (child_ < 0) {
    std::fprintf(stderr, "%s: %s\n", cmd, error_.c_str());
    status_ = EXIT_NOT_DONE;
    made_ = false;
  }
}

// Real time: the virtual clock follows the wall clock until the time asked for, the command's
// end or a signal.
void NetRun::follow_wall_clock() {
  host::Host& h = sc_->host();
  uint64_t v0 = h.clock().now_ns();
  auto w0 = std::chrono::steady_clock::now();
  StatusLine status_line(tty_);
  uint64_t next_status = 0, next_groups = kGroupsEveryNs;
  std::vector<pollfd> fds;
  while (made_ && g_stop_signal == 0) {
    uint64_t wall = WallNs(w0);
    if (o_.seconds > 0 && static_cast<double>(wall) >= o_.seconds * 1e9) break;
    uint64_t target = v0 + wall;
    // How late the earliest event still waiting runs: whatever held the loop up (the host's
    // scheduler, a management request, a burst from the kernel) shows here. The air has events
    // every dwell and beacon, so a stall never goes unseen for long.
    uint64_t due = std::max(h.clock().next_event_ns(), h.clock().now_ns());
    uint64_t late = target > due ? target - due : 0;
    if (target > h.clock().now_ns()) h.advance(target - h.clock().now_ns());
    // The driver's port accesses and stalls move the virtual clock while no wall time passes:
    // what it did then is handed to the kernel only once the wall clock has caught up.
    uint64_t ahead = h.clock().now_ns() - v0;
    for (uint64_t w = WallNs(w0); ahead > w; w = WallNs(w0)) {
      timespec catch_up{0, static_cast<long>(std::min<uint64_t>(ahead - w, kMaxSleepNs))};
      nanosleep(&catch_up, nullptr);
    }
    for (auto& at : ats_) Collect(h, *at);
    uint64_t after = WallNs(w0);
    uint64_t lag = std::max(late, after - std::min(after, h.clock().now_ns() - v0));
    max_lag_ns_ = std::max(max_lag_ns_, lag);
    if (lag > kLagReportNs) behind_ns_ = std::max(behind_ns_, lag);
    if (child_ > 0) {
      int ws;
      if (waitpid(child_, &ws, WNOHANG) == child_) {
        status_line.clear();
        if (relaying_) relay_.copy();
        command_status_ = CommandStatus(ws, false);
        kill(-child_, SIGTERM);  // what it left running in its group ends with it
        child_ = -1;
        break;
      }
    }
    if (wall >= next_groups) {
      for (auto& at : ats_) SyncMulticast(h, *at);
      next_groups = wall + kGroupsEveryNs;
    }
    if (wall >= next_status && !relay_.line_open()) {
      status_line.show(wall, ats_, sc_->medium().stats(), static_cast<double>(lag) / 1e6);
      next_status = wall + kStatusEveryNs;
    }
    // Sleep until the next virtual event falls due in real time, or a frame comes.
    uint64_t next = h.clock().next_event_ns();
    uint64_t now_v = v0 + WallNs(w0);
    uint64_t sleep = next > now_v ? std::min(next - now_v, kMaxSleepNs) : 0;
    fds.clear();
    for (auto& at : ats_) {
      fds.push_back({at->device.fd(), static_cast<short>(at->in_flight < kSendsInFlight ? POLLIN : 0), 0});
    }
    fds.push_back({relaying_ ? relay_.watch() : -1, POLLIN, 0});
    management_.add_poll(&fds);
    timespec ts{static_cast<time_t>(sleep / 1'000'000'000), static_cast<long>(sleep % 1'000'000'000)};
    int ready = ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (ready < 0 && errno != EINTR) break;
    for (size_t i = 0; ready > 0 && i < ats_.size(); i++) {
      if (fds[i].revents & POLLIN) TakeFromKernel(h, *ats_[i]);
    }
    if (ready > 0 && (fds[ats_.size()].revents & (POLLIN | POLLHUP))) {
      status_line.clear();
      relay_.copy();
    }
    // Served on every turn, never blocking: a connection's deadline passes whether or not its
    // client sends anything.
    management_.serve([&](const std::string& request) { return AnswerManagement(h, ats_, request); });
  }
  real_seconds_ = static_cast<double>(WallNs(w0)) / 1e9;
  status_line.clear();
  if (child_ > 0) command_status_ = CommandStatus(StopCommand(child_), true);
  if (relaying_) relay_.copy();
  if (g_stop_signal != 0) std::fprintf(stderr, "%s: stopped by signal %d\n", cmd, static_cast<int>(g_stop_signal));
}

// What is still on its way completes in virtual time (bounded); the counters are read; the halt
// returns what the driver still holds; then the TAPs and namespaces go.
void NetRun::drain_and_halt() {
  host::Host& h = sc_->host();
  bool attached = up_ && ats_[0]->station != nullptr;
  auto collect_all = [&](bool halting) {
    for (auto& at : ats_) {
      if (at->station != nullptr) Collect(h, *at, halting);
    }
  };
  if (attached) {
    uint64_t drain_end = h.clock().now_ns() + kDrainNs;
    auto holding = [&] {
      for (auto& at : ats_) {
        if (at->in_flight > 0) return true;
      }
      return false;
    };
    collect_all(false);
    while (holding() && h.clock().now_ns() < drain_end) {
      h.advance(10'000'000);
      collect_all(false);
    }
    h.advance(100'000'000);  // frames on their way arrive
    collect_all(false);
  }
  ScenarioResult r = sc_->result();
  if (attached) {
    sc_->halt_all();
    collect_all(true);
  }
  for (auto& at : ats_) {
    at->device.close();
    if (at->netns) at->netns->remove();
  }
  if (monitor_) {
    sc_->medium().set_observer(nullptr);
    monitor_->close();
  }
  restore_signals();
  const bool balanced = report(r);
  status_ = exit_status(r, balanced);
}

// Prints (or writes as JSON) the run's figures; true when every station's frames add up.
bool NetRun::report(const ScenarioResult& r) {
  bool balanced = true;
  const double threshold_ms = static_cast<double>(kLagReportNs) / 1e6;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  nlohmann::json report = report_json::Document("net");
  report["event"] = "report";
  report["up"] = r.up;
  report["stations"] = nlohmann::json::array();
  if (!o_.json) PrintBringUps(r);
  if (up_) {
    if (!o_.json) {
      std::printf("real time   %.1f s with the virtual clock following the wall clock; ", real_seconds_);
      if (behind_ns_ > 0) {
        std::printf("the simulation fell behind real time by more than %.0f ms, up to %.1f ms\n", threshold_ms,
                    static_cast<double>(behind_ns_) / 1e6);
      } else {
        std::printf("it never fell behind by more than %.0f ms (largest lag %.2f ms)\n", threshold_ms,
                    static_cast<double>(max_lag_ns_) / 1e6);
      }
    }
    report["real_ms"] = real_seconds_ * 1e3;
    report["lag"] = {{"threshold_ms", threshold_ms}, {"largest_ms", static_cast<double>(max_lag_ns_) / 1e6},
                     {"behind_ms", static_cast<double>(behind_ns_) / 1e6}};
    for (size_t i = 0; i < ats_.size() && ats_[i]->station != nullptr; i++) {
      const TapCounts& c = ats_[i]->counts;
      if (!o_.json) {
        std::printf("%s TAP %s%s%s: from the kernel %llu = sent %llu + failed %llu + refused %llu + returned at halt "
                    "%llu; indicated %llu = to the kernel %llu + filtered %llu + dropped by the TAP %llu\n",
                    r.stations[i].name.c_str(), device_names_[i].c_str(), o_.netns ? " in " : "",
                    o_.netns ? (netns_names_[i] + " " + ats_[i]->cidr).c_str() : "", u(c.from_kernel), u(c.sent_ok),
                    u(c.sent_failed), u(c.refused), u(c.aborted_at_halt), u(c.indicated), u(c.to_kernel),
                    u(c.filtered), u(c.to_kernel_dropped));
      }
      nlohmann::json st = where(static_cast<uint32_t>(i));
      st["from_kernel"] = {{"frames", c.from_kernel}, {"sent", c.sent_ok}, {"failed", c.sent_failed},
                           {"refused", c.refused}, {"returned_at_halt", c.aborted_at_halt}};
      st["indicated"] = {{"frames", c.indicated}, {"to_kernel", c.to_kernel}, {"filtered", c.filtered},
                         {"dropped_by_tap", c.to_kernel_dropped}};
      st["oid"] = r.stations[i].oid;
      st["mib"] = r.stations[i].mib;
      report["stations"].push_back(st);
      bool sends = c.from_kernel == c.sent_ok + c.sent_failed + c.refused + c.aborted_at_halt;
      bool receives = c.indicated == c.to_kernel + c.filtered + c.to_kernel_dropped;
      if (!sends || !receives) {
        balanced = false;
        std::fprintf(stderr, "%s: %s: the %s do not add up\n", cmd, r.stations[i].name.c_str(),
                     !sends ? "frames from the kernel" : "indications");
      }
    }
    report["balanced"] = balanced;
    report["air"] = report_json::Air(r.air);
    if (monitor_) report["monitor"] = monitor_->json();
    if (!o_.json) PrintAirAndCounters(r);
    if (!o_.json && monitor_) std::printf("%s\n", monitor_->report_line().c_str());
  }
  if (o_.json) {
    if (!r.error.empty()) report["error"] = r.error;
    if (command_status_ >= 0) report["command_status"] = command_status_;
    report["verifier_violations"] = report_json::Texts(r.verifier_violation_texts);
    report["warnings"] = report_json::Texts(r.warnings);
    std::printf("%s\n", report.dump().c_str());
  }
  std::fflush(stdout);
  return balanced;
}

int NetRun::exit_status(const ScenarioResult& r, bool balanced) {
  if (!o_.timeline.empty() && !FinishTimeline(cmd, timeline_, o_.timeline, window_, up_)) return EXIT_NOT_DONE;
  std::string error;
  if (!o_.trace_events.empty() && !WriteTraceEvents(timeline_, o_.trace_events, &error)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_NOT_DONE;
  }
  if (!r.up) {
    std::fprintf(stderr, "%s: %s\n", cmd, r.error.c_str());
    return EXIT_NOT_DONE;
  }
  if (r.verifier_violations != 0) {
    std::fprintf(stderr, "%s: the verifier saw %llu violations\n", cmd, static_cast<unsigned long long>(r.verifier_violations));
    return EXIT_BROKEN;
  }
  if (status_ != EXIT_DONE) return status_;
  if (!balanced) return EXIT_LEDGER;
  if (sc_->medium().capture_failed()) {
    std::fprintf(stderr, "%s: cannot write the capture %s: it is not whole\n", cmd, o_.pcap.c_str());
    return EXIT_NOT_DONE;
  }
  if (command_status_ >= 0) return command_status_;
  return EXIT_DONE;
}

int NetRun::run() {
  int status = read_world();
  if (status == EXIT_DONE) status = check_options();
  if (status == EXIT_DONE) status = plan_stations();
  if (status == EXIT_DONE) status = claim_names();
  if (status != EXIT_DONE) return status;
  catch_signals();
  ScenarioOptions so;
  DriverImage image;
  std::string image_error;
  if (!image.open_for("wavhop net", o_.image) || !image.load(&so, &image_error)) {
    if (!image_error.empty()) std::fprintf(stderr, "wavhop net: %s\n", image_error.c_str());
    restore_signals();
    return EXIT_USAGE;
  }
  {
    // The world's stations, access points and links; the image's entry stays as loaded.
    ScenarioOptions w = world_;
    w.driver_entry = so.driver_entry;
    w.driver_data = so.driver_data;
    so = std::move(w);
  }
  so.frames = 0;
  so.command = cmd;
  so.pcap = TakeStandardOutputForCapture(o_.pcap);
  if (!o_.timeline.empty() || !o_.trace_events.empty()) so.timeline = &timeline_;
  sc_ = std::make_unique<Scenario>(so);
  // A capture's times are the run's start on the wall clock plus virtual time (ahead of the wall
  // clock by what bring-up took in virtual time beyond its real time, about a second and a half).
  sc_->medium().set_pcap_epoch_ns(CaptureEpochNs());
  if (!o_.json) {
    const size_t aps = o_.adhoc ? 0 : std::max<size_t>(1, world_.access_points.size());
    std::printf("wavhop net: %s, %u station%s, seed %llu, air loss %.0f%%\n\n",
                o_.adhoc ? "ad-hoc" : aps == 1 ? "an access point" : (std::to_string(aps) + " access points").c_str(),
                o_.stations, o_.stations == 1 ? "" : "s", static_cast<unsigned long long>(o_.seed), o_.loss * 100);
    if (!o_.scenario.empty()) {
      std::printf("scenario %s\n", o_.scenario.c_str());
      for (const std::string& l : DescribeLinks(world_)) std::printf("  %s\n", l.c_str());
      std::printf("\n");
    }
  }
  std::fflush(stdout);
  up_ = sc_->bring_up();
  attach_taps();
  say_where();
  start_command();
  follow_wall_clock();
  drain_and_halt();
  return status_;
}

}  // namespace

int RunNet(const NetOptions& o) {
  if (o.cleanup) {
    std::string why = tap::Unavailable(true);
    if (!why.empty()) {
      std::fprintf(stderr, "wavhop net: --cleanup: %s\n", why.c_str());
      return EXIT_NOT_DONE;
    }
    std::vector<std::string> said = tap::RemoveLeftovers();
    for (const std::string& line : control::RemoveDeadFolders()) said.push_back(line);
    for (const std::string& line : said) std::printf("%s\n", line.c_str());
    if (said.empty()) std::printf("nothing left by earlier runs\n");
    return EXIT_DONE;
  }
  return NetRun(o).run();
}
