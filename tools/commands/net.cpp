// wavhop net: the stations of the demo, each brought up through the driver, with the protocol
// side of each adapter attached to a Linux TAP device, so that the kernel's own traffic (ping,
// TCP, anything a program sends) crosses the emulated air through MiniportSend, the card and
// the receive indications. After bring-up the virtual clock follows the wall clock.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "cli_checks.h"
#include "commands.h"
#include "control.h"
#include "driver_image.h"
#include "scenario.h"
#include "tap.h"
#include "timeline.h"


namespace {

constexpr uint32_t kMaxStations = 4;
constexpr uint32_t kMtu = 1500;
constexpr size_t kMaxFrame = 1514;       // Ethernet header and the MTU
constexpr size_t kSendsInFlight = 32;    // per station, handed to MiniportSend and not yet completed
constexpr size_t kReadsPerTurn = 16;     // frames taken from one TAP before the air runs again
constexpr uint64_t kMaxSleepNs = 20'000'000;
constexpr uint64_t kStatusEveryNs = 250'000'000;
constexpr uint64_t kCommandGraceNs = 2'000'000'000;  // SIGTERM, then SIGKILL after this
constexpr uint64_t kLagReportNs = 10'000'000;        // behind real time by more than this is reported
// How often the protocol side looks at the TAP's multicast groups (the kernel joins and leaves
// them as addresses come and go).
constexpr uint64_t kGroupsEveryNs = 200'000'000;
// At the end, sends still in the driver have this much virtual time to complete before the halt
// returns the rest.
constexpr uint64_t kDrainNs = 5'000'000'000;

volatile sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int sig) { g_stop_signal = sig; }

struct TapCounts {
  uint64_t from_kernel = 0;     // frames the kernel wrote to the TAP
  uint64_t sent_ok = 0;         // completed by the driver with success
  uint64_t sent_failed = 0;     // completed with a failure status
  uint64_t refused = 0;         // too short or too long to be an Ethernet frame
  uint64_t aborted_at_halt = 0;  // still in the driver at the end, returned unsent by its halt
  uint64_t to_kernel = 0;       // frames the driver indicated, written to the TAP
  uint64_t to_kernel_dropped = 0;  // the TAP's queue was full
  uint64_t indicated = 0;       // the driver's receive indications since the TAP was attached
  uint64_t filtered = 0;        // of them, what the protocol's packet filter did not admit
  uint64_t bytes_from_kernel = 0, bytes_to_kernel = 0;
};

struct Attachment {
  Scenario::Station* station = nullptr;
  uint64_t indicated_before = 0, filtered_before = 0;  // the adapter's counts when the TAP came
  tap::Device device;
  std::unique_ptr<tap::Namespace> netns;
  std::string address;  // without the prefix length
  std::string cidr;
  std::string address6;  // the station's IPv6 address in the benchmarking range's counterpart
  std::string netns_name;
  std::vector<std::string> groups;  // the multicast list set on the adapter
  bool all_multicast = false;       // more groups than the adapter's list holds
  uint32_t list_room = 0;           // addresses the adapter's multicast list holds
  size_t in_flight = 0;
  uint64_t taken = 0;        // indications taken from the driver
  uint64_t lose_at = 0;      // the one to throw away uncounted (a fault the tests inject)
  TapCounts counts;
};

std::string StationLetter(size_t i) { return std::string(1, static_cast<char>('A' + i)); }

// Takes the driver's completions and indications of one adapter: packets freed, frames to the TAP.
void Collect(host::Host& h, Attachment& at, bool halting = false) {
  host::Miniport& m = *at.station->miniport;
  host::Protocol& p = m.protocol;
  at.counts.indicated = m.indicated - at.indicated_before;
  at.counts.filtered = m.filtered_out - at.filtered_before;
  for (auto& [packet, status] : p.completions) {
    // During the halt the card still sends what it holds; the rest comes back aborted.
    if (status == NDIS_STATUS_SUCCESS) at.counts.sent_ok++;
    else (halting ? at.counts.aborted_at_halt : at.counts.sent_failed)++;
    if (at.in_flight > 0) at.in_flight--;
    h.release_packet(packet);
  }
  p.completions.clear();
  p.completion_times_ns.clear();
  for (const host::ReceivedFrame& f : p.received) {
    if (++at.taken == at.lose_at) continue;
    ssize_t n = write(at.device.fd(), f.bytes.data(), f.bytes.size());
    bool written = n == static_cast<ssize_t>(f.bytes.size());
    (written ? at.counts.to_kernel : at.counts.to_kernel_dropped)++;
    if (written) at.counts.bytes_to_kernel += f.bytes.size();
  }
  p.received.clear();
}

// Keeps the adapter's multicast list and packet filter on the TAP's groups, as a bound protocol
// keeps them on its own: the list while it fits the adapter's, all-multicast above it.
void SyncMulticast(host::Host& h, Attachment& at) {
  std::vector<std::string> groups;
  if (!tap::MulticastGroups(at.netns_name, at.device.name(), &groups)) return;
  std::sort(groups.begin(), groups.end());
  host::Miniport& m = *at.station->miniport;
  ULONG done = 0, needed = 0;
  if (at.list_room == 0) {
    uint32_t room = 0;
    if (h.query(m, OID_802_3_MAXIMUM_LIST_SIZE, &room, 4, &done, &needed) != NDIS_STATUS_SUCCESS) return;
    at.list_room = room;
  }
  bool all = groups.size() > at.list_room;
  if (groups == at.groups && all == at.all_multicast) return;
  std::string list;
  if (!all) {
    for (const std::string& g : groups) list += g;
  }
  if (h.set(m, OID_802_3_MULTICAST_LIST, list.data(), static_cast<ULONG>(list.size()), &done, &needed) !=
      NDIS_STATUS_SUCCESS)
    return;
  uint32_t filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST |
                    (all ? NDIS_PACKET_TYPE_ALL_MULTICAST : NDIS_PACKET_TYPE_MULTICAST);
  if (filter != m.packet_filter &&
      h.set(m, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &done, &needed) != NDIS_STATUS_SUCCESS)
    return;
  at.groups = groups;
  at.all_multicast = all;
}

// Answers a management request from the run's socket: {"station": "A", "requests": ["get:NAME",
// ...]} sent to that station's adapter by the vendor OID, between the simulation's steps.
std::string AnswerManagement(host::Host& h, const std::vector<std::unique_ptr<Attachment>>& ats,
                             const std::string& text) {
  nlohmann::json q = nlohmann::json::parse(text, nullptr, false);
  auto refuse = [](const std::string& why) { return nlohmann::json{{"error", why}}.dump(); };
  if (q.is_discarded() || !q.is_object() || !q.value("requests", nlohmann::json()).is_array())
    return refuse("the request is not {\"station\": ..., \"requests\": [...]}");
  std::string station = q.value("station", "A");
  size_t i = station.size() == 1 ? static_cast<size_t>(std::toupper(static_cast<unsigned char>(station[0])) - 'A') : ats.size();
  if (i >= ats.size() || ats[i]->station == nullptr) return refuse("no station " + station + " in this run");
  host::Miniport& m = *ats[i]->station->miniport;
  if (!m.initialized) return refuse("station " + station + " is not up");
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& r : q["requests"]) {
    if (!r.is_string()) return refuse("a request is not text");
    std::string t = r.get<std::string>();
    size_t colon = t.find(':');
    requests.emplace_back(t.substr(0, colon), colon == std::string::npos ? "" : t.substr(colon + 1));
    std::string error;
    if (!CheckMgmtRequest(requests.back().first, requests.back().second, &error)) return refuse(error);
  }
  std::vector<std::string> refused;
  std::vector<std::string> lines = SendMgmtRequests(h, m, requests, nullptr, &refused);
  return nlohmann::json{{"station", station}, {"lines", lines}, {"refused", refused}}.dump();
}

// Hands the frames the kernel wrote to the TAP to MiniportSend, as a bound protocol would.
void TakeFromKernel(host::Host& h, Attachment& at) {
  uint8_t frame[65536];
  for (size_t turn = 0; turn < kReadsPerTurn && at.in_flight < kSendsInFlight; turn++) {
    ssize_t n = read(at.device.fd(), frame, sizeof frame);
    if (n <= 0) return;
    at.counts.from_kernel++;
    at.counts.bytes_from_kernel += static_cast<uint64_t>(n);
    if (n < 14 || static_cast<size_t>(n) > kMaxFrame) {
      at.counts.refused++;
      continue;
    }
    NDIS_PACKET* packet = h.make_packet({std::vector<uint8_t>(frame, frame + n)});
    at.in_flight++;
    h.send(*at.station->miniport, packet);
  }
}

__attribute__((format(printf, 1, 2))) std::string Format(const char* f, ...) {
  char b[128];
  va_list args;
  va_start(args, f);
  std::vsnprintf(b, sizeof b, f, args);
  va_end(args);
  return b;
}

// The status line (on a terminal): the last second's air use and each station's kbit/s each way.
// It is redrawn in place and cleared before any other line the run prints.
// The command's output on a terminal of its own, copied to ours between status lines: the
// command still sees a terminal (line by line, colours), and its lines never land on the status
// line. Used only when our output and errors are one terminal.
class OutputRelay {
 public:
  ~OutputRelay() {
    if (master_ >= 0) ::close(master_);
    close_slave();
  }
  bool open() {
    winsize size{};
    bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
    // Our terminal's settings, but line ends as the command wrote them: ours adds the \r.
    termios settings{};
    bool set = tcgetattr(STDOUT_FILENO, &settings) == 0;
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (openpty(&master_, &slave_, nullptr, set ? &settings : nullptr, sized ? &size : nullptr) != 0) return false;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);  // the command gets it as its output, not as a spare
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
  }
  // The terminal to watch for the command's output, -1 once nothing can write there.
  int watch() const { return hung_up_ ? -1 : master_; }
  int slave() const { return slave_; }
  // Once the command has it: what the command leaves running keeps it open, not us.
  void close_slave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }
  // Copies what the command wrote so far; true when there was any.
  bool copy() {
    bool any = false;
    char buffer[4096];
    for (int rounds = 0; master_ >= 0 && rounds < kMaxRounds; rounds++) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EIO) hung_up_ = true;  // nothing holds the command's terminal any more
      if (n <= 0) break;                           // or nothing more now (EAGAIN)
      any = true;
      line_open_ = buffer[n - 1] != '\n';
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(STDOUT_FILENO, buffer + done, static_cast<size_t>(n - done));
        if (w <= 0) break;
        done += w;
      }
    }
    return any;
  }
  // A status line now would land on the command's unfinished line (a prompt, a progress bar).
  bool line_open() const { return line_open_; }

 private:
  static constexpr int kMaxRounds = 64;  // 256 KB at a time, then the simulation runs again
  int master_ = -1, slave_ = -1;
  bool line_open_ = false;
  bool hung_up_ = false;
};

class StatusLine {
 public:
  explicit StatusLine(bool tty) : tty_(tty) {}
  void show(uint64_t wall_ns, const std::vector<std::unique_ptr<Attachment>>& ats, const emu::AirStats& air,
            double lag_ms) {
    if (!tty_) return;
    Sample now{wall_ns, air.busy_ns, {}};
    for (const auto& at : ats) now.bytes.push_back({at->counts.bytes_from_kernel, at->counts.bytes_to_kernel});
    history_.push_back(now);
    while (history_.size() > 1 && wall_ns - history_.front().wall_ns > kWindowNs + kWindowNs / 4) history_.pop_front();
    const Sample& then = history_.front();
    double seconds = static_cast<double>(wall_ns - then.wall_ns) / 1e9;
    std::string line = "\r\033[K  " + Format("%6.1f s", static_cast<double>(wall_ns) / 1e9);
    for (size_t i = 0; i < now.bytes.size() && seconds > 0; i++) {
      auto kbit = [&](uint64_t a, uint64_t b) { return static_cast<double>(a - b) * 8 / seconds / 1e3; };
      line += Format("  %c tx %.0f rx %.0f kbit/s", 'A' + static_cast<int>(i), kbit(now.bytes[i].first, then.bytes[i].first),
                     kbit(now.bytes[i].second, then.bytes[i].second));
    }
    if (seconds > 0) line += Format("  air %3.0f%%", static_cast<double>(now.air_busy_ns - then.air_busy_ns) / (seconds * 1e9) * 100);
    line += Format("  lag %.1f ms", lag_ms);
    std::fputs(line.c_str(), stderr);
    shown_ = true;
  }
  // Before any other output: the line goes.
  void clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  static constexpr uint64_t kWindowNs = 1'000'000'000;
  struct Sample {
    uint64_t wall_ns, air_busy_ns;
    std::vector<std::pair<uint64_t, uint64_t>> bytes;  // per station: from the kernel, to the kernel
  };
  bool tty_;
  bool shown_ = false;
  std::deque<Sample> history_;
};

uint64_t WallNs(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

// Ends the command's process group: SIGTERM, then SIGKILL after a grace period.
int StopCommand(pid_t pid) {
  int status = 0;
  kill(-pid, SIGTERM);
  auto start = std::chrono::steady_clock::now();
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (WallNs(start) > kCommandGraceNs) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10'000);
  }
  kill(-pid, SIGKILL);  // whatever it left behind in its group
  return status;
}

// The run's status for its command's end: 0 when it succeeded or the run itself stopped it (its
// --for, a Ctrl-C), else one that says the command failed or was killed, the command's own status
// or signal said in a line (the shell's statuses would collide with the run's own).
int CommandStatus(int wait_status, bool stopped_by_run) {
  const char* cmd = "wavhop net";
  if (stopped_by_run) return EXIT_DONE;
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return EXIT_DONE;
    std::fprintf(stderr, "%s: the command exited with status %d\n", cmd, WEXITSTATUS(wait_status));
    return EXIT_COMMAND_FAILED;
  }
  if (WIFSIGNALED(wait_status)) {
    std::fprintf(stderr, "%s: the command was ended by signal %d\n", cmd, WTERMSIG(wait_status));
    return EXIT_COMMAND_KILLED;
  }
  return EXIT_COMMAND_FAILED;
}

}  // namespace

int RunNet(const NetOptions& o) {
  const char* cmd = "wavhop net";
  std::string error;
  if (o.cleanup) {
    std::string why = tap::Unavailable(true);
    if (!why.empty()) {
      std::fprintf(stderr, "%s: --cleanup: %s\n", cmd, why.c_str());
      return EXIT_NOT_DONE;
    }
    std::vector<std::string> said = tap::RemoveLeftovers();
    for (const std::string& line : said) std::printf("%s\n", line.c_str());
    if (said.empty()) std::printf("nothing left by earlier runs\n");
    return EXIT_DONE;
  }
  if (o.stations < 1 || o.stations > kMaxStations) {
    std::fprintf(stderr, "%s: --stations %u: from 1 to %u\n", cmd, o.stations, kMaxStations);
    return EXIT_USAGE;
  }
  if (o.reg_files.size() > o.stations) {
    std::fprintf(stderr, "%s: %zu --reg files for %u stations\n", cmd, o.reg_files.size(), o.stations);
    return EXIT_USAGE;
  }
  if (!o.exec.empty() && !o.netns) {
    std::fprintf(stderr, "%s: --exec runs the command in the first station's namespace: it needs --netns\n", cmd);
    return EXIT_USAGE;
  }
  if (!o.addresses.empty() && !o.netns) {
    std::fprintf(stderr, "%s: --address gives the namespaces' addresses: it needs --netns\n", cmd);
    return EXIT_USAGE;
  }
  if (o.addresses.size() > o.stations) {
    std::fprintf(stderr, "%s: %zu --address values for %u stations\n", cmd, o.addresses.size(), o.stations);
    return EXIT_USAGE;
  }
  for (const std::string& f : o.reg_files) {
    host::Registry parsed;  // read whole now: a malformed file is bad input, refused before any work
    if (!ReadRegFile(f, &parsed, &error)) {
      std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
      return EXIT_USAGE;
    }
  }
  if (!o.pcap.empty() && !emu::kCaptureAvailable) {
    std::fprintf(stderr, "%s: this build has no capture writer (libpcap); --pcap is not available\n", cmd);
    return EXIT_USAGE;
  }
  if (!o.pcap.empty() && !CheckWritable(o.pcap, &error)) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_USAGE;
  }
  const TimelineWindow window{o.timeline_from_ms, o.timeline_to_ms};
  error = TimelineOptionsError(o.timeline, window);
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    return EXIT_USAGE;
  }
  // Names and addresses, all checked before anything is made.
  std::vector<std::unique_ptr<Attachment>> ats;
  std::vector<std::string> device_names, netns_names;
  std::string pid = std::to_string(getpid());
  for (uint32_t i = 0; i < o.stations; i++) {
    auto at = std::make_unique<Attachment>();
    device_names.push_back("wh" + pid + "t" + std::to_string(i + 1));
    netns_names.push_back("wavhop-" + pid + "-" + std::to_string(i + 1));
    if (o.netns) {
      at->cidr = i < o.addresses.size() ? o.addresses[i] : "198.18.0." + std::to_string(i + 1) + "/24";
      uint32_t prefix;
      if (!tap::ParseCidr(at->cidr, &at->address, &prefix, &error)) {
        std::fprintf(stderr, "%s: --address %s\n", cmd, error.c_str());
        return EXIT_USAGE;
      }
      at->cidr = at->address + "/" + std::to_string(prefix);
      for (const auto& other : ats) {
        if (other->address == at->address) {
          std::fprintf(stderr, "%s: --address %s is station %s's already\n", cmd, at->cidr.c_str(),
                       StationLetter(static_cast<size_t>(&other - &ats[0])).c_str());
          return EXIT_USAGE;
        }
      }
    }
    ats.push_back(std::move(at));
  }
  std::string why = tap::Unavailable(o.netns);
  if (!why.empty()) {
    std::fprintf(stderr, "%s: %s\n", cmd, why.c_str());
    return EXIT_NOT_DONE;
  }
  // What runs killed before their end left behind goes first (their names could be taken again).
  for (const std::string& line : tap::RemoveLeftovers()) std::fprintf(stderr, "%s: %s\n", cmd, line.c_str());
  for (uint32_t i = 0; i < o.stations; i++) {
    if (tap::DeviceExists(device_names[i]) || (o.netns && tap::NamespaceExists(netns_names[i]))) {
      std::fprintf(stderr, "%s: %s is taken; refusing to use it\n", cmd,
                   tap::DeviceExists(device_names[i]) ? ("device " + device_names[i]).c_str()
                                                     : ("namespace " + netns_names[i]).c_str());
      return EXIT_NOT_DONE;
    }
  }

  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int{}, old_term{};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  g_stop_signal = 0;

  ScenarioOptions so;
  DriverImage image;
  std::string image_error;
  if (!image.open_for("wavhop net", o.image) || !image.load(&so, &image_error)) {
    if (!image_error.empty()) std::fprintf(stderr, "wavhop net: %s\n", image_error.c_str());
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    return EXIT_USAGE;
  }
  so.adhoc = o.adhoc;
  so.stations = o.stations;
  so.frames = 0;
  so.seed = o.seed;
  so.loss = o.loss;
  so.command = cmd;
  so.reg_files = o.reg_files;
  so.pcap = o.pcap;
  host::Timeline timeline;
  if (!o.timeline.empty()) so.timeline = &timeline;
  Scenario sc(so);
  // A capture's times are the run's start on the wall clock plus virtual time (ahead of the wall
  // clock by what bring-up took in virtual time beyond its real time, about a second and a half).
  sc.medium().set_pcap_epoch_ns(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  if (!o.json) {
    std::printf("wavhop net: %s, %u station%s, seed %llu, air loss %.0f%%\n\n",
                o.adhoc ? "ad-hoc" : "an access point", o.stations, o.stations == 1 ? "" : "s",
                static_cast<unsigned long long>(o.seed), o.loss * 100);
  }
  std::fflush(stdout);
  bool up = sc.bring_up();
  host::Host& h = sc.host();

  // The TAPs (and namespaces) exist from here until the end of the run, whatever ends it.
  int status = EXIT_DONE;
  bool made = up && g_stop_signal == 0;
  for (uint32_t i = 0; made && i < o.stations; i++) {
    Attachment& at = *ats[i];
    at.station = &sc.stations()[i];
    // What was indicated before the TAP existed is not the run's.
    at.station->miniport->protocol.received.clear();
    at.indicated_before = at.station->miniport->indicated;
    at.filtered_before = at.station->miniport->filtered_out;
    if (i == 0) at.lose_at = o.lose_indication;
    if (!at.device.open(device_names[i], at.station->address, kMtu, &error)) made = false;
    if (made && o.netns) {
      at.netns = std::make_unique<tap::Namespace>();
      at.netns_name = netns_names[i];
      at.address6 = "2001:2::" + std::to_string(i + 1);
      made = at.netns->create(netns_names[i], &error) && at.device.move_to(netns_names[i], at.cidr, &error) &&
             tap::AddAddress6(netns_names[i], device_names[i], at.address6 + "/64", &error);
    }
    if (made) SyncMulticast(h, at);
  }
  if (up && !made && g_stop_signal == 0) {
    std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
    status = EXIT_NOT_DONE;
  }

  // The management socket: `wavhop mgmt --attach PID` reaches the running adapters.
  control::Server management;
  if (made && !management.open(&error)) {
    std::fprintf(stderr, "%s: no management socket: %s\n", cmd, error.c_str());
  }

  // Where to type: each station's namespace, device and addresses, before anything runs there.
  auto where = [&](uint32_t i) {
    nlohmann::json st = {{"station", StationLetter(i)}, {"device", device_names[i]}};
    if (o.netns) {
      st["namespace"] = netns_names[i];
      st["address"] = ats[i]->cidr;
      st["address6"] = ats[i]->address6 + "/64";
      st["shell"] = "ip netns exec " + netns_names[i] + " bash";
    }
    return st;
  };
  if (made && o.json) {
    nlohmann::json ready = {{"event", "ready"}, {"stations", nlohmann::json::array()}};
    if (management.fd() >= 0) ready["management_socket"] = management.path();
    for (uint32_t i = 0; i < o.stations; i++) ready["stations"].push_back(where(i));
    std::printf("%s\n", ready.dump().c_str());
  }
  for (uint32_t i = 0; made && !o.json && i < o.stations; i++) {
    const Attachment& at = *ats[i];
    if (o.netns) {
      std::printf("station %s: namespace %s, device %s, %s and %s/64\n    ip netns exec %s bash\n",
                  StationLetter(i).c_str(), netns_names[i].c_str(), device_names[i].c_str(), at.cidr.c_str(),
                  at.address6.c_str(), netns_names[i].c_str());
    } else {
      std::printf("station %s: device %s in this namespace, no address (ip addr add ... dev %s)\n",
                  StationLetter(i).c_str(), device_names[i].c_str(), device_names[i].c_str());
    }
  }
  if (made && !o.json && management.fd() >= 0) {
    std::printf("management: wavhop mgmt --attach %s [--station B] get:NAME ... (socket %s)\n", pid.c_str(),
                management.path().c_str());
  }
  if (made && !o.json) std::printf("\n");
  std::fflush(stdout);

  pid_t child = -1;
  bool tty = isatty(STDERR_FILENO);
  OutputRelay relay;
  bool relaying = tty && isatty(STDOUT_FILENO) && !o.exec.empty() && relay.open();
  if (made && !o.exec.empty()) {
    std::vector<std::pair<std::string, std::string>> env;
    for (uint32_t i = 0; i < o.stations; i++) {
      std::string n = std::to_string(i + 1);
      env.emplace_back("WAVHOP_NETNS_" + n, netns_names[i]);
      env.emplace_back("WAVHOP_ADDRESS_" + n, ats[i]->address);
      env.emplace_back("WAVHOP_ADDRESS6_" + n, ats[i]->address6);
      env.emplace_back("WAVHOP_DEVICE_" + n, device_names[i]);
    }
    child = tap::StartInNamespace(netns_names[0], o.exec, env, &error, relaying ? relay.slave() : -1);
    relay.close_slave();
    if (child < 0) {
      std::fprintf(stderr, "%s: %s\n", cmd, error.c_str());
      status = EXIT_NOT_DONE;
      made = false;
    }
  }

  // Real time: the virtual clock follows the wall clock from here.
  uint64_t v0 = h.clock().now_ns();
  auto w0 = std::chrono::steady_clock::now();
  StatusLine status_line(tty);
  uint64_t max_lag_ns = 0, behind_ns = 0, next_status = 0, next_groups = kGroupsEveryNs;
  int command_status = -1;
  std::vector<pollfd> fds;
  while (made && g_stop_signal == 0) {
    uint64_t wall = WallNs(w0);
    if (o.seconds > 0 && static_cast<double>(wall) >= o.seconds * 1e9) break;
    uint64_t target = v0 + wall;
    if (target > h.clock().now_ns()) h.advance(target - h.clock().now_ns());
    // The driver's port accesses and stalls move the virtual clock while no wall time passes:
    // what it did then is handed to the kernel only once the wall clock has caught up.
    uint64_t ahead = h.clock().now_ns() - v0;
    for (uint64_t w = WallNs(w0); ahead > w; w = WallNs(w0)) {
      timespec catch_up{0, static_cast<long>(std::min<uint64_t>(ahead - w, kMaxSleepNs))};
      nanosleep(&catch_up, nullptr);
    }
    for (auto& at : ats) Collect(h, *at);
    uint64_t after = WallNs(w0);
    uint64_t lag = after - std::min(after, h.clock().now_ns() - v0);
    max_lag_ns = std::max(max_lag_ns, lag);
    if (lag > kLagReportNs) behind_ns = std::max(behind_ns, lag);
    if (child > 0) {
      int ws;
      if (waitpid(child, &ws, WNOHANG) == child) {
        status_line.clear();
        if (relaying) relay.copy();
        command_status = CommandStatus(ws, false);
        kill(-child, SIGTERM);  // what it left running in its group ends with it
        child = -1;
        break;
      }
    }
    if (wall >= next_groups) {
      for (auto& at : ats) SyncMulticast(h, *at);
      next_groups = wall + kGroupsEveryNs;
    }
    if (wall >= next_status && !relay.line_open()) {
      status_line.show(wall, ats, sc.medium().stats(), static_cast<double>(lag) / 1e6);
      next_status = wall + kStatusEveryNs;
    }
    // Sleep until the next virtual event falls due in real time, or a frame comes.
    uint64_t next = h.clock().next_event_ns();
    uint64_t now_v = v0 + WallNs(w0);
    uint64_t sleep = next > now_v ? std::min(next - now_v, kMaxSleepNs) : 0;
    fds.clear();
    for (auto& at : ats) {
      fds.push_back({at->device.fd(), static_cast<short>(at->in_flight < kSendsInFlight ? POLLIN : 0), 0});
    }
    fds.push_back({relaying ? relay.watch() : -1, POLLIN, 0});
    fds.push_back({management.fd(), POLLIN, 0});
    timespec ts{static_cast<time_t>(sleep / 1'000'000'000), static_cast<long>(sleep % 1'000'000'000)};
    int ready = ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (ready < 0 && errno != EINTR) break;
    for (size_t i = 0; ready > 0 && i < ats.size(); i++) {
      if (fds[i].revents & POLLIN) TakeFromKernel(h, *ats[i]);
    }
    if (ready > 0 && (fds[ats.size()].revents & (POLLIN | POLLHUP))) {
      status_line.clear();
      relay.copy();
    }
    if (ready > 0 && (fds.back().revents & POLLIN)) {
      management.serve([&](const std::string& request) { return AnswerManagement(h, ats, request); });
    }
  }
  double real_seconds = static_cast<double>(WallNs(w0)) / 1e9;
  status_line.clear();
  if (child > 0) command_status = CommandStatus(StopCommand(child), true);
  if (relaying) relay.copy();
  if (g_stop_signal != 0) std::fprintf(stderr, "%s: stopped by signal %d\n", cmd, static_cast<int>(g_stop_signal));

  // What is still on its way completes in virtual time (bounded); the counters are read; the halt
  // returns what the driver still holds; then the TAPs and namespaces go.
  bool attached = up && ats[0]->station != nullptr;
  auto collect_all = [&](bool halting) {
    for (auto& at : ats) {
      if (at->station != nullptr) Collect(h, *at, halting);
    }
  };
  if (attached) {
    uint64_t drain_end = h.clock().now_ns() + kDrainNs;
    auto holding = [&] {
      for (auto& at : ats) {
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
  ScenarioResult r = sc.result();
  if (attached) {
    sc.halt_all();
    collect_all(true);
  }
  for (auto& at : ats) {
    at->device.close();
    if (at->netns) at->netns->remove();
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);

  bool balanced = true;
  const double threshold_ms = static_cast<double>(kLagReportNs) / 1e6;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  nlohmann::json report = {{"event", "report"}, {"up", r.up}, {"stations", nlohmann::json::array()}};
  if (!o.json) PrintBringUps(r);
  if (up) {
    if (!o.json) {
      std::printf("real time   %.1f s with the virtual clock following the wall clock; ", real_seconds);
      if (behind_ns > 0) {
        std::printf("the simulation fell behind real time by more than %.0f ms, up to %.1f ms\n", threshold_ms,
                    static_cast<double>(behind_ns) / 1e6);
      } else {
        std::printf("it never fell behind by more than %.0f ms (largest lag %.2f ms)\n", threshold_ms,
                    static_cast<double>(max_lag_ns) / 1e6);
      }
    }
    report["real_seconds"] = real_seconds;
    report["lag_ms"] = {{"threshold", threshold_ms}, {"largest", static_cast<double>(max_lag_ns) / 1e6},
                        {"behind", static_cast<double>(behind_ns) / 1e6}};
    for (size_t i = 0; i < ats.size() && ats[i]->station != nullptr; i++) {
      const TapCounts& c = ats[i]->counts;
      if (!o.json) {
        std::printf("%s TAP %s%s%s: from the kernel %llu = sent %llu + failed %llu + refused %llu + returned at halt "
                    "%llu; indicated %llu = to the kernel %llu + filtered %llu + dropped by the TAP %llu\n",
                    r.stations[i].name.c_str(), device_names[i].c_str(), o.netns ? " in " : "",
                    o.netns ? (netns_names[i] + " " + ats[i]->cidr).c_str() : "", u(c.from_kernel), u(c.sent_ok),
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
    report["air"] = {{"transmissions", r.air.frames}, {"acks", r.air.acks}, {"lost", r.air.lost},
                     {"corrupted", r.air.corrupted}};
    if (!o.json) PrintAirAndCounters(r);
  }
  if (o.json) {
    if (!r.error.empty()) report["error"] = r.error;
    if (command_status >= 0) report["command_status"] = command_status;
    std::printf("%s\n", report.dump().c_str());
  }
  std::fflush(stdout);
  if (!o.timeline.empty() && !FinishTimeline(cmd, timeline, o.timeline, window, up)) return EXIT_NOT_DONE;
  if (!r.up) {
    std::fprintf(stderr, "%s: %s\n", cmd, r.error.c_str());
    return EXIT_NOT_DONE;
  }
  if (r.verifier_violations != 0) {
    std::fprintf(stderr, "%s: the verifier saw %llu violations\n", cmd, static_cast<unsigned long long>(r.verifier_violations));
    return EXIT_BROKEN;
  }
  if (status != EXIT_DONE) return status;
  if (!balanced) return EXIT_LEDGER;
  if (sc.medium().capture_failed()) {
    std::fprintf(stderr, "%s: cannot write the capture %s: it is not whole\n", cmd, o.pcap.c_str());
    return EXIT_NOT_DONE;
  }
  if (command_status >= 0) return command_status;
  return EXIT_DONE;
}
