// `wavhop net` as a user runs it: the kernel's own traffic (ping, ARP, TCP) between network
// namespaces, each attached to one emulated station through the driver. These run in real time
// and make namespaces and TAP devices (root, /dev/net/tun); each run removes what it made.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <sstream>

#include "air.h"
#include "control.h"
#include "mistaken_configuration.h"
#include "wavhop_command.h"
#include "tap.h"
#include "trace_events_check.h"

extern char** environ;

namespace {

// The namespaces and TAP devices a run's report names that still exist (another run on the
// machine, with its own, does not matter).
std::string LeftBy(const std::string& output) {
  std::string found;
  std::regex netns("wavhop-[0-9]+-([0-9]+|m)"), device("wh[0-9]+(t[0-9]+|m)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), netns); it != std::sregex_iterator(); ++it) {
    if (tap::NamespaceExists(it->str())) found += it->str() + " ";
  }
  for (auto it = std::sregex_iterator(output.begin(), output.end(), device); it != std::sregex_iterator(); ++it) {
    if (tap::DeviceExists(it->str())) found += it->str() + " ";
  }
  return found;
}


// Starts `wavhop ARGS` in the background (output to a file) and waits up to 30 s for its first
// namespace; the run's process id, or -1.
pid_t StartInBackground(const std::string& args, const std::string& out, pid_t* shell) {
  std::string command = std::string(WAVHOP_COMMAND) + " " + args + " > " + out + " 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  if (posix_spawnp(shell, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  // The shell runs wavhop as its last command: it is the shell's only child, with a pid of its
  // own, which names its namespaces.
  auto start = std::chrono::steady_clock::now();
  std::regex last("wavhop-([0-9]+)-([0-9]+)");
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::string list;
    tap::RunProgram({"ip", "netns", "list"}, &list);
    for (auto it = std::sregex_iterator(list.begin(), list.end(), last); it != std::sregex_iterator(); ++it) {
      pid_t pid = static_cast<pid_t>(std::stol((*it)[1]));
      std::string parent;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string id, name, state, ppid;
      if (stat >> id >> name >> state >> ppid && std::stol(ppid) == *shell) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// The management socket of run `wavhop` once it is there (up to 5 s), or "" with the reason.
std::string WaitForSocket(pid_t wavhop, std::string* error) {
  std::string path;
  for (int i = 0; i < 100 && !control::FindSocket(wavhop, &path, error); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return path;
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = tap::Unavailable(true);
    if (!why.empty()) GTEST_SKIP() << "no TAP devices or namespaces here: " << why;
    dir = std::filesystem::temp_directory_path() /
          ("wavhop-net-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (dir.empty()) return;
    std::filesystem::remove_all(dir);
    for (const std::string& output : outputs) EXPECT_EQ(LeftBy(output), "") << "left behind\n" << output;
  }
  // A run whose report's namespaces and devices must be gone at the end of the test.
  Outcome Run(const std::string& args) {
    Outcome r = Wavhop(args);
    outputs.push_back(r.output);
    return r;
  }
  std::filesystem::path dir;
  std::vector<std::string> outputs;
};

// The air time of one frame exchange (data and its ACK) with no backoff, and with the longest
// first-attempt backoff; Ethernet frames of `bytes`.
uint64_t ExchangeNs(size_t bytes, uint32_t backoff_slots) {
  size_t mpdu = emu::WLAN_HEADER + 8 + (bytes - 14);
  return emu::AIR_DIFS_NS + backoff_slots * emu::AIR_SLOT_NS + emu::air_time_ns(mpdu) + emu::AIR_SIFS_NS +
         emu::ack_time_ns();
}

TEST_F(NetTest, PingCrossesTheAirThroughTheAccessPointWithinTheModelsRoundTrip) {
  Outcome r = Run("net --netns --exec 'ping -c 10 -i 0.2 -q 198.18.0.2'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("10 packets transmitted, 10 received, 0% packet loss"), std::string::npos) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(rtt min/avg/max/mdev = ([0-9.]+)/([0-9.]+)/)"))) << r.output;
  double min_ms = std::stod(m[1]);
  // An echo and its reply (98-byte frames) each cross the air twice, through the access point.
  const double lowest = 4 * static_cast<double>(ExchangeNs(98, 0)) / 1e6;
  // The driver's interrupt and deferred handling and the backoffs add to that, but by
  // milliseconds: the best round trip stays within them. (Others may wait for the host's
  // scheduler; whether the simulation kept up is the benchmark's to say.)
  const double highest = 4 * static_cast<double>(ExchangeNs(98, emu::AIR_CW_MIN)) / 1e6 + 10;
  EXPECT_GE(min_ms, lowest * 0.95) << r.output;
  EXPECT_LE(min_ms, highest) << r.output;
}

// Before its command runs, the run says where to type: each station's namespace, device and
// addresses, and the line that opens a shell there.
TEST_F(NetTest, TheRunSaysWhereEachStationIsBeforeItsCommand) {
  Outcome r = Run("net --adhoc --netns --exec 'echo the command ran'");
  ASSERT_EQ(r.status, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(station B: namespace (wavhop-[0-9]+-2), device (wh[0-9]+t2), )"
                                                        R"(198\.18\.0\.2/24 and 2001:2::2/64\n    ip netns exec (\S+) bash)")))
      << r.output;
  EXPECT_EQ(m[3], m[1]);
  EXPECT_LT(m.position(0), r.output.find("the command ran")) << r.output;
}

// The same as JSON lines: where each station is at the start, the report at the end.
TEST_F(NetTest, JsonSaysWhereEachStationIsAndReportsAtTheEnd) {
  Outcome r = Run("net --adhoc --netns --json --monitor --exec 'ping -c 2 -i 0.2 -q $WAVHOP_ADDRESS_2 > /dev/null'");
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '{') events.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(events.size(), 2u) << r.output;
  EXPECT_EQ(events[0]["event"], "ready");
  ASSERT_EQ(events[0]["stations"].size(), 2u);
  EXPECT_EQ(events[0]["stations"][1]["ip_address"], "198.18.0.2/24");
  EXPECT_EQ(events[0]["stations"][1]["shell"], "ip netns exec " + events[0]["stations"][1]["namespace"].get<std::string>() + " bash");
  const nlohmann::json& report = events[1];
  EXPECT_EQ(report["event"], "report");
  EXPECT_EQ(report["balanced"], true);
  EXPECT_EQ(report["command_status"], 0);
  EXPECT_GE(report["stations"][0]["from_kernel"]["sent"].get<uint64_t>(), 2u);
  EXPECT_EQ(report["stations"][1]["namespace"], events[0]["stations"][1]["namespace"]);
  EXPECT_EQ(report["monitor"]["device"], events[0]["monitor"]["device"]);
  EXPECT_GT(report["monitor"]["frames"].get<uint64_t>(), 0u);
  // Both lines validate against the schema they name.
  if (std::system("python3 -c 'import jsonschema' 2>/dev/null") == 0) {
    const std::string lines_file = (dir / "net.lines").string();
    std::ofstream(lines_file) << r.output;
    Outcome v = Shell(std::string("python3 ") + WAVHOP_SOURCE_DIR + "/tests/tools/validate_json.py " +
                      WAVHOP_SOURCE_DIR + "/docs/schema --lines < " + lines_file + " 2>&1");
    EXPECT_EQ(v.status, 0) << v.output;
  }
}

// `wavhop oid --attach` asks a running adapter its standard OIDs: a counter read before and after
// a ping grows, a set takes, the answer validates as the oid report; the walk, which brings up an
// adapter of its own, is refused there.
TEST_F(NetTest, OidAttachQueriesAndSetsTheRunningAdapter) {
  const std::string oid = std::string(WAVHOP_COMMAND) + " oid --attach $PPID";
  const std::string answer = (dir / "answer.json").string();
  Outcome r = Run("net --adhoc --netns --exec '" + oid + " query OID_GEN_XMIT_OK; ping -c 3 -i 0.2 -q $WAVHOP_ADDRESS_2; " +
                  oid + " query OID_GEN_XMIT_OK && " + oid + " --station B set OID_GEN_CURRENT_LOOKAHEAD=100 && " + oid +
                  " --json query OID_802_3_CURRENT_ADDRESS > " + answer + "; " + oid + " check; echo check $?'");
  ASSERT_EQ(r.status, 0) << r.output;
  std::regex read(R"(OID_GEN_XMIT_OK: SUCCESS, (\d+) )");
  std::vector<uint64_t> reads;
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), read); it != std::sregex_iterator(); ++it)
    reads.push_back(std::stoull((*it)[1]));
  ASSERT_EQ(reads.size(), 2u) << r.output;
  EXPECT_GE(reads[1], reads[0] + 3) << r.output;
  EXPECT_NE(r.output.find("OID_GEN_CURRENT_LOOKAHEAD: set SUCCESS, 4 bytes read"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("not with --attach"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("check 2"), std::string::npos) << r.output;
  std::ifstream in(answer);
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.output;
  EXPECT_EQ(doc["station"], "A");
  EXPECT_EQ(doc["value"], "02:00:5A:00:01:01");
  if (std::system("python3 -c 'import jsonschema' 2>/dev/null") == 0) {
    Outcome v = Shell(std::string("python3 ") + WAVHOP_SOURCE_DIR + "/tests/tools/validate_json.py " + WAVHOP_SOURCE_DIR +
                      "/docs/schema < " + answer + " 2>&1");
    EXPECT_EQ(v.status, 0) << v.output;
  }
}

// A running adapter answers `wavhop mgmt --attach` (the run's command finds the run as its parent):
// live counters change between two reads, and an RTS threshold set on station B makes it use
// RTS/CTS for the longer replies that follow.
TEST_F(NetTest, MgmtAttachReadsLiveCountersAndSetsTheRunningAdapter) {
  std::string mgmt = std::string(WAVHOP_COMMAND) + " mgmt --attach $PPID";
  Outcome r = Run("net --adhoc --netns --exec '" + mgmt + " get:u32TxFragmentCount; ping -c 3 -i 0.2 -q $WAVHOP_ADDRESS_2; " +
                  mgmt + " get:u32TxFragmentCount && " + mgmt + " --station B set:u16RTSthreshold=100 && " +
                  "ping -c 3 -i 0.2 -s 1000 -q $WAVHOP_ADDRESS_2 > /dev/null'");
  ASSERT_EQ(r.status, 0) << r.output;
  std::regex read(R"(get u32TxFragmentCount\s+(\d+))");
  std::vector<uint64_t> reads;
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), read); it != std::sregex_iterator(); ++it)
    reads.push_back(std::stoull((*it)[1]));
  ASSERT_EQ(reads.size(), 2u) << r.output;
  EXPECT_GT(reads[1], reads[0]) << r.output;
  EXPECT_NE(r.output.find("set u16RTSthreshold                      100"), std::string::npos) << r.output;
  // Station B's counters in the report: RTS exchanges since the set.
  std::smatch m;
  size_t b = r.output.find("station B firmware MIB counters");
  ASSERT_NE(b, std::string::npos) << r.output;
  std::string tail = r.output.substr(b);
  ASSERT_TRUE(std::regex_search(tail, m, std::regex(R"(u32RTSsuccess=(\d+))"))) << r.output;
  EXPECT_GE(std::stoull(m[1]), 3u) << r.output;
}

// The management socket is the run's owner's only: another user cannot reach it.
TEST_F(NetTest, MgmtAttachFromAnotherUserIsRefused) {
  std::string out = (dir / "out").string();
  pid_t shell;
  pid_t wavhop = StartInBackground("net --adhoc --netns --for 20", out, &shell);
  ASSERT_GT(wavhop, 0) << "no namespaces appeared";
  std::string error, path = WaitForSocket(wavhop, &error);
  ASSERT_TRUE(std::filesystem::exists(path)) << error;
  pid_t child = fork();
  if (child == 0) {
    // As the unprivileged user: the folder keeps it out, or the credentials check refuses it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string answer, why;
    bool answered = control::Ask(path, R"({"station": "A", "requests": []})", &answer, &why);
    _exit(!answered || answer.find("\"error\"") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user reached the socket";
  // The owner can.
  std::string answer;
  EXPECT_TRUE(control::Ask(path, R"({"station": "A", "requests": []})", &answer, &error)) << error;
  EXPECT_NE(answer.find("interface version"), std::string::npos) << answer;
  kill(wavhop, SIGTERM);
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  std::ifstream in(out);
  outputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket outlived the run";
}

// A live run under a table of hostile clients keeps its pace: every ping answered, the run's
// exit 0, each hostile client answered with its reason.
TEST_F(NetTest, HostileManagementClientsNeitherEndNorSlowTheRun) {
  std::string out = (dir / "out").string();
  pid_t shell;
  pid_t wavhop = StartInBackground("net --adhoc --netns --exec 'sleep 1; ping -c 30 -i 0.2 -q 198.18.0.2'", out, &shell);
  ASSERT_GT(wavhop, 0) << "no namespaces appeared";
  std::string error, path = WaitForSocket(wavhop, &error);
  ASSERT_FALSE(path.empty()) << error;
  auto connect_to = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : (close(fd), -1);
  };
  auto ask = [&](const std::string& request) {
    std::string answer, why;
    return control::Ask(path, request, &answer, &why, wavhop) ? answer : "failed: " + why;
  };
  struct {
    std::string request;
    std::string says;
  } malformed[] = {
      {R"({"station":1,"requests":[]})", "is not a letter"},
      {R"({"station":"A","requests":[1]})", "a request is not text"},
      {"[]", "the request is not"},
      {"not json", "the request is not"},
      {R"({"station":"Z","requests":[]})", "no station Z"},
      {R"({"station":"A","requests":["get:u16NoSuchAttribute"]})", "error"},
  };
  for (const auto& m : malformed) EXPECT_NE(ask(m.request).find(m.says), std::string::npos) << m.request;
  // Early closes, idle connections, a slow sender, an oversized line and a crowd, all at once.
  std::vector<int> idle;
  for (int i = 0; i < 3; i++) idle.push_back(connect_to());
  for (int i = 0; i < 20; i++) close(connect_to());
  std::thread slow([&] {
    int fd = connect_to();
    for (int i = 0; i < 20 && send(fd, "{", 1, MSG_NOSIGNAL) == 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(fd);
  });
  // Until the server has seen the early closes go, it may be full: "try again" is its answer then.
  std::string oversized;
  for (int tries = 0; tries < 50; tries++) {
    oversized = ask(std::string(control::kMaxRequest + 100, ' '));
    if (oversized.find("try again") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(oversized.find("longer than"), std::string::npos) << oversized;
  // A crowd of proper clients at once: each is answered or told to come back.
  constexpr int kCrowd = 40;
  std::vector<std::thread> crowd;
  std::vector<std::string> crowd_answers(kCrowd);
  for (int i = 0; i < kCrowd; i++) {
    crowd.emplace_back([&, i] { crowd_answers[i] = ask(R"({"station":"A","requests":["get:u32TxFragmentCount"]})"); });
  }
  for (auto& t : crowd) t.join();
  for (const std::string& a : crowd_answers) {
    EXPECT_TRUE(a.find("u32TxFragmentCount") != std::string::npos || a.find("try again") != std::string::npos) << a;
  }
  pid_t other = fork();
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string answer, why;
    _exit(control::Ask(path, R"({"station":"A","requests":[]})", &answer, &why) && answer.find("error") == std::string::npos);
  }
  int status = 0;
  waitpid(other, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user was answered";
  slow.join();
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  for (int fd : idle) close(fd);
  std::ifstream in(out);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  outputs.push_back(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("30 packets transmitted, 30 received, 0% packet loss"), std::string::npos) << output;
}

// Management reaches only a run that exists, and a station it has.
TEST(NetUsageTest, MgmtAttachToNoRunSaysSo) {
  for (const char* to : {"999999999", "/nonexistent/control.sock"}) {
    Outcome r = Wavhop(std::string("mgmt --attach ") + to + " get:u16RTSthreshold");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("is the run still going?"), std::string::npos) << r.output;
  }
  Outcome r = Wavhop("mgmt --attach 1 --via-block get:u16RTSthreshold");
  EXPECT_EQ(r.status, 2) << r.output;
}

TEST_F(NetTest, ArpResolvesThePeersStationAddressThroughTheDriversFilter) {
  Outcome r = Run("net --adhoc --netns --exec 'ping -c 1 -W 5 198.18.0.2 >/dev/null && ip neigh show 198.18.0.2'");
  ASSERT_EQ(r.status, 0) << r.output;
  // Station B's address is the card's: the broadcast request and the directed reply crossed.
  EXPECT_NE(r.output.find("198.18.0.2 dev wh"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("lladdr 02:00:5a:00:01:02"), std::string::npos) << r.output;
}

// A TCP transfer of random bytes from the first namespace to the second; the bytes at the far
// end must be the bytes sent.
void TransferArrivesWhole(const std::filesystem::path& dir, const std::string& options, size_t bytes,
                          std::vector<std::string>* outputs) {
  std::vector<char> data(bytes);
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  std::ofstream(dir / "sent", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::string sent = (dir / "sent").string(), received = (dir / "received").string();
  std::string script = "ip netns exec $WAVHOP_NETNS_2 nc -l 198.18.0.2 5001 > " + received +
                       " & for try in 1 2 3 4 5 6 7 8 9 10; do sleep 0.3; nc -N 198.18.0.2 5001 < " + sent +
                       " && break; done; wait";
  Outcome r = Wavhop("net " + options + " --netns --exec '" + script + "'");
  outputs->push_back(r.output);
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(received, std::ios::binary);
  std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), data.size()) << r.output;
  EXPECT_TRUE(got == data) << "the bytes received differ from those sent";
  EXPECT_EQ(r.output.find("verifier"), std::string::npos) << r.output;
}

TEST_F(NetTest, ATcpTransferOfTwoMegabytesArrivesWhole) { TransferArrivesWhole(dir, "--adhoc", 2'000'000, &outputs); }

TEST_F(NetTest, ATcpTransferArrivesWholeWithATenthOfTheAirLost) {
  TransferArrivesWhole(dir, "--adhoc --loss 0.1 --seed 3", 500'000, &outputs);
}

// IPv6 crosses: the kernel's multicast groups (neighbour discovery's solicited-node groups among
// them) reach the driver's multicast list, so that the far end's filter admits the solicitations;
// to the peer's global address (2001:2::/48, the benchmarking range's counterpart) and to its
// link-local one, derived from its station address 02:00:5A:00:01:02.
TEST_F(NetTest, Ping6CrossesAdHocAndThroughTheAccessPoint) {
  for (const char* mode : {"--adhoc", ""}) {
    Outcome r = Run(std::string("net --netns ") + mode +
                    " --exec 'sleep 2.5; ping -6 -c 3 -i 0.3 -W 5 $WAVHOP_ADDRESS6_2 && "
                    "ping -6 -c 3 -i 0.3 -W 5 fe80::5aff:fe00:102%$WAVHOP_DEVICE_1'");
    ASSERT_EQ(r.status, 0) << mode << "\n" << r.output;
    size_t first = r.output.find("3 packets transmitted, 3 received, 0% packet loss");
    ASSERT_NE(first, std::string::npos) << mode << "\n" << r.output;
    EXPECT_NE(r.output.find("3 packets transmitted, 3 received, 0% packet loss", first + 1), std::string::npos)
        << mode << "\n" << r.output;
  }
}

// A capture of a real-time run carries wall-clock times: the run's start plus virtual time.
TEST_F(NetTest, ACapturesTimesAreTheWallClocks) {
  if (!emu::kCaptureAvailable) GTEST_SKIP() << "this build has no capture writer";
  std::string pcap = (dir / "air.pcap").string();
  auto seconds_now = [] {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  uint32_t before = seconds_now();
  Outcome r = Run("net --adhoc --netns --pcap " + pcap + " --exec 'ping -c 2 -i 0.2 -q $WAVHOP_ADDRESS_2'");
  uint32_t after = seconds_now();
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(pcap, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 24u + 16u);
  uint32_t first = 0, last = 0;
  for (size_t at = 24; at + 16 <= bytes.size();) {
    auto word = [&](size_t i) {
      return uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 | uint32_t{bytes[i + 3]} << 24;
    };
    if (first == 0) first = word(at);
    EXPECT_GE(word(at), last) << "times go back";
    last = word(at);
    at += 16 + word(at + 8);
  }
  // The run's start plus virtual time: the first frames (bring-up's, a virtual second or two in)
  // come about when the run was; the last (the stations' halt, in virtual time after the real
  // part) some seconds later.
  EXPECT_GE(first, before);
  EXPECT_LE(first, after + 3);
  EXPECT_LE(last, after + 15);
}

// The frames tshark read from a capture: one summary line each ("" when tshark is missing).
std::vector<std::string> Frames(const std::string& capture, const std::string& filter = "") {
  Outcome r = Shell("tshark -r " + capture + (filter.empty() ? "" : " -Y '" + filter + "'") + " 2>/dev/null");
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `--monitor` on a running net: tshark on the monitor interface, in the monitor's own namespace
// (the command reaches it from station A's), sees a ping cross the air as 802.11 while it runs:
// the echoes (each twice, the access point relaying it), the ACKs and the beacons.
TEST_F(NetTest, TheMonitorShowsTheAirLiveToTshark) {
  if (std::system("command -v tshark > /dev/null") != 0) GTEST_SKIP() << "no tshark to read the monitor";
  const std::string live = (dir / "live.pcapng").string(), log = (dir / "tshark.log").string();
  // tshark says "Capturing on" as it starts; the ping waits for that (10 s at most) and a second
  // more, and tshark is stopped two seconds after it (its last block of frames taken).
  Outcome r = Run("net --netns --monitor --exec 'ip netns exec $WAVHOP_MONITOR_NETNS tshark -i $WAVHOP_MONITOR -a duration:30 -w " +
                  live + " 2> " + log + " & t=$!; for i in $(seq 100); do grep -q Capturing " + log +
                  " && break; sleep 0.1; done; sleep 1; ping -c 3 -i 0.2 -q 198.18.0.2; sleep 2; kill -INT $t; wait $t'");
  ASSERT_EQ(r.status, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(monitor: device (wh[0-9]+m) in namespace (wavhop-[0-9]+-m))")))
      << r.output;
  EXPECT_NE(r.output.find("ip netns exec " + m[2].str() + " tshark -i " + m[1].str()), std::string::npos) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(monitor +wh[0-9]+m in wavhop-[0-9]+-m: [1-9][0-9]* frames shown live, 0 not taken)")))
      << r.output;
  // Each echo and each reply crosses the air twice (to the access point, and relayed), and more
  // often when a try collides and is sent again; a reader that starts late may miss the first.
  EXPECT_GE(Frames(live, "icmp.type == 8 && wlan.fc.type == 2").size(), 4u);
  EXPECT_GE(Frames(live, "icmp.type == 0 && wlan.fc.type == 2").size(), 4u);
  EXPECT_GE(Frames(live, "wlan.fc.type_subtype == 0x1d").size(), 8u);
  EXPECT_GE(Frames(live, "wlan.fc.type_subtype == 0x08 && wlan.ssid").size(), 1u);
}

// A net run's timeline for Perfetto passes the checks a demo's does; a ping's echo requests are
// among its flows, each from A's send across the air to B.
TEST_F(NetTest, ARunsTraceEventsAreWellFormedAndFollowEachFrame) {
  const std::string file = (dir / "net.trace.json").string();
  Outcome r = Run("net --adhoc --netns --trace-events " + file + " --exec 'ping -c 3 -i 0.2 -q $WAVHOP_ADDRESS_2'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_GE(CheckTraceEvents(file, false), 6u) << "the echoes and their replies";
}

// The groups of a device in a namespace are read from the kernel's table in this process (the
// thread steps in and back): a group added there is found, and the thread is home after.
TEST_F(NetTest, MulticastGroupsAreReadInsideTheNamespace) {
  tap::Namespace ns;
  std::string error;
  const std::string name = "wavhop-" + std::to_string(::getpid()) + "-9";
  ASSERT_TRUE(ns.create(name, &error)) << error;
  tap::Device device;
  const std::string dev = "wh" + std::to_string(::getpid()) + "t9";
  const uint8_t mac[6] = {0x02, 0, 0x5A, 0, 0, 9};
  ASSERT_TRUE(device.open(dev, mac, 1500, &error) && device.move_to(name, "", &error)) << error;
  ASSERT_EQ(tap::RunProgram({"ip", "-n", name, "maddr", "add", "33:33:00:00:12:34", "dev", dev}), 0);
  const std::string before = std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
  std::vector<std::string> groups;
  ASSERT_TRUE(tap::MulticastGroups(name, dev, &groups));
  EXPECT_NE(std::find(groups.begin(), groups.end(), std::string("\x33\x33\x00\x00\x12\x34", 6)), groups.end());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/thread-self/ns/net").string(), before);
  EXPECT_FALSE(tap::DeviceExists(dev)) << "the device is the namespace's, not this one's";
  EXPECT_FALSE(tap::MulticastGroups("wavhop-no-such-namespace", dev, &groups));
}

// More stations than letters of a hand: twelve namespaces (from the twelfth on, interrupt vectors
// repeat, each machine's its own), a ping from A to the last across the access point, and every
// station's TAP line in the report.
TEST_F(NetTest, TwelveStationsPingAcrossTheAccessPoint) {
  Outcome r = Run("net --netns --stations 12 --exec 'ping -c 3 -i 0.2 -q 198.18.0.12'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("3 packets transmitted, 3 received"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("station L TAP wh"), std::string::npos) << r.output;
}

// A world from a scenario file: its three stations and their links, named before the command; A
// reaches C (hidden from it) through the access point.
TEST_F(NetTest, AScenariosWorldCarriesTheKernelsTraffic) {
  Outcome r = Run(std::string("net --netns --scenario ") + WAVHOP_SOURCE_DIR +
                  "/examples/hidden.toml --exec 'ping -c 3 -i 0.2 -q 198.18.0.3'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("an access point, 3 stations, seed 3"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  A and C do not hear each other\n  B to AP1: loss 10%"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("3 packets transmitted, 3 received"), std::string::npos) << r.output;
}

// The demo's monitor carries every frame of the air, as its capture file does: the demo waits
// for tshark on the interface, and tshark reads as many frames as the file holds.
TEST_F(NetTest, TheDemosMonitorCarriesEveryFrameOfTheCapture) {
  if (std::system("command -v tshark > /dev/null") != 0) GTEST_SKIP() << "no tshark to read the monitor";
  if (!emu::kCaptureAvailable) GTEST_SKIP() << "this build has no capture writer";
  const std::string d = dir.string();
  Outcome r = Shell(std::string(WAVHOP_COMMAND) + " demo --frames 20 --monitor --pcap " + d + "/air.pcap > " + d +
                    "/out 2> " + d + "/err & demo=$!; for i in $(seq 100); do dev=$(grep -o 'device wh[0-9]*m' " + d +
                    "/err | cut -d' ' -f2); [ -n \"$dev\" ] && break; sleep 0.1; done; timeout 60 tshark -i \"$dev\" -w " +
                    d + "/live.pcapng 2>/dev/null; wait $demo; echo demo $?; cat " + d + "/out " + d + "/err");
  ASSERT_NE(r.output.find("demo 0"), std::string::npos) << r.output;
  outputs.push_back(r.output);
  const size_t file = Frames(d + "/air.pcap").size();
  EXPECT_GT(file, 100u);
  EXPECT_EQ(Frames(d + "/live.pcapng").size(), file) << r.output;
  EXPECT_NE(r.output.find(": " + std::to_string(file) + " frames shown live, 0 not taken"), std::string::npos) << r.output;
}

// A UDP overload ended by the run's --for while the driver still holds frames: the stations drain
// and halt before the report, and each station's line adds up.
TEST_F(NetTest, EveryFrameIsAccountedAfterAnOverload) {
  Outcome r = Run("net --adhoc --netns --for 3 --exec 'ip netns exec $WAVHOP_NETNS_2 iperf3 -s -D; sleep 0.3; "
                  "iperf3 -u -b 10M -t 30 -c 198.18.0.2 > /dev/null'");
  ASSERT_EQ(r.status, 0) << r.output;
  std::regex line(R"((station [A-Z]) TAP .*: from the kernel (\d+) = sent (\d+) \+ failed (\d+) \+ refused (\d+) \+ )"
                  R"(returned at halt (\d+); indicated (\d+) = to the kernel (\d+) \+ filtered (\d+) \+ dropped by the TAP (\d+))");
  int stations = 0;
  uint64_t most = 0;
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), line); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    auto n = [&](int i) { return std::stoull(m[i]); };
    EXPECT_EQ(n(2), n(3) + n(4) + n(5) + n(6)) << m[0];
    EXPECT_EQ(n(7), n(8) + n(9) + n(10)) << m[0];
    most = std::max<uint64_t>(most, n(2));
    stations++;
  }
  EXPECT_EQ(stations, 2) << r.output;
  EXPECT_GT(most, 100u) << "the overload did not happen\n" << r.output;
}

// The configuration's mistakes are named as in the other subcommands.
TEST_F(NetTest, ConfigurationMistakesAreNamed) {
  std::string reg = (dir / "mistaken.reg").string();
  std::ofstream(reg) << kMistakenConfiguration;
  Outcome r = Run("net --adhoc --netns --for 0.5 --reg " + reg);
  for (const char* note : kConfigurationNotes) EXPECT_NE(r.output.find(note), std::string::npos) << note << "\n" << r.output;
}

// A frame lost between the driver and the TAP (a fault injected by a hidden option) leaves
// station A's indications short of what went on: the run says which station and exits 4.
TEST_F(NetTest, AFrameLostBetweenTheDriverAndTheTapFailsTheRun) {
  Outcome r = Run("net --adhoc --netns --lose-indication 1 --exec 'ping -c 3 -i 0.2 -W 1 198.18.0.2 > /dev/null'");
  EXPECT_EQ(r.status, 4) << r.output;
  EXPECT_NE(r.output.find("station A"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("do not add up"), std::string::npos) << r.output;
}

// On a terminal the command's output goes through a terminal of the run's own, and the status
// line is cleared before each of its lines and not drawn over an unfinished one.
TEST_F(NetTest, TheCommandsOutputNeverLandsOnTheStatusLine) {
  if (std::system("command -v script > /dev/null") != 0) GTEST_SKIP() << "no script(1) to give the run a terminal";
  std::string command = std::string("script -qec \"") + WAVHOP_COMMAND +
                        " net --adhoc --netns --exec 'printf partial; sleep 1.5; echo _whole; "
                        "for i in 1 2 3; do echo line\\$i; sleep 0.4; done'\" /dev/null 2>&1";
  Outcome r = Shell(command);
  const std::string& output = r.output;
  outputs.push_back(output);
  ASSERT_EQ(r.status, 0) << output;
  // What a terminal shows of each line: a carriage return starts it again, ESC [K clears the rest.
  std::vector<std::string> shown;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    line = line.substr(line.find_last_of('\r') == std::string::npos ? 0 : line.find_last_of('\r') + 1);
    for (size_t at; (at = line.find("\033[K")) != std::string::npos;) line.erase(at, 3);
    shown.push_back(line);
  }
  for (const char* expected : {"partial_whole", "line1", "line2", "line3"}) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), expected), shown.end()) << expected << "\n" << output;
  }
  EXPECT_NE(output.find("kbit/s"), std::string::npos) << "no status line was drawn\n" << output;
}

// A Ctrl-C, a SIGTERM, a closed terminal (SIGHUP) or a quit key (SIGQUIT) ends the run as its own
// end does: status 0, everything it made removed, its management folder too.
TEST_F(NetTest, ASignalEndsTheRunAndRemovesWhatItMade) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    std::string out = (dir / "out").string();
    pid_t shell;
    pid_t wavhop = StartInBackground("net --netns --stations 3", out, &shell);
    ASSERT_GT(wavhop, 0) << "no namespaces appeared";
    std::string error, socket = WaitForSocket(wavhop, &error);
    ASSERT_EQ(kill(wavhop, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(shell, &status, 0), shell);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    outputs.push_back(text);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("stopped by signal " + std::to_string(sig)), std::string::npos) << text;
    EXPECT_FALSE(tap::NamespaceExists("wavhop-" + std::to_string(wavhop) + "-3")) << text;
    EXPECT_FALSE(socket.empty() || std::filesystem::exists(std::filesystem::path(socket).parent_path())) << socket;
  }
}

// The run's status for its command's end: the command's success, its failure and its death by a
// signal each have their own; the run's own --for ending it is a success.
TEST_F(NetTest, TheRunsStatusSaysHowItsCommandEnded) {
  struct Case {
    const char* args;
    int status;
    const char* said;
  } cases[] = {
      {"--exec true", 0, ""},
      {"--exec false", 6, "the command exited with status 1"},
      {"--exec 'kill -KILL $$'", 7, "the command was ended by signal 9"},
      {"--for 1 --exec 'sleep 30'", 0, ""},
  };
  for (const Case& c : cases) {
    Outcome r = Run(std::string("net --adhoc --netns ") + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << c.args << "\n" << r.output;
  }
}

// A daemon the command started, in its namespace or another station's, outside the command's
// process group, is ended before the namespaces go (it would keep a deleted namespace alive).
TEST_F(NetTest, ProcessesLeftInTheNamespacesAreEnded) {
  std::string pids = (dir / "pids").string();
  Outcome r = Run("net --adhoc --netns --exec 'setsid sleep 1000 & echo $! > " + pids +
                  "; ip netns exec $WAVHOP_NETNS_2 setsid sleep 1000 & sleep 0.5; echo $! >> " + pids + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(pids);
  pid_t pid;
  int seen = 0;
  while (in >> pid) {
    seen++;
    EXPECT_FALSE(tap::Alive(pid)) << "process " << pid << " outlived the run";
  }
  EXPECT_EQ(seen, 2);
}

// A run killed outright leaves its namespaces (and what runs in them); the next run removes them
// and says so; --cleanup does only that.
TEST_F(NetTest, WhatAKilledRunLeftIsRemovedByTheNext) {
  std::string out = (dir / "out").string(), pids = (dir / "pids").string();
  pid_t shell;
  pid_t wavhop = StartInBackground("net --netns --exec 'echo $$ > " + pids + "; sleep 100'", out, &shell);
  ASSERT_GT(wavhop, 0) << "no namespaces appeared";
  std::string ns = "wavhop-" + std::to_string(wavhop) + "-1";
  for (int i = 0; i < 100 && !std::filesystem::exists(pids); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(kill(wavhop, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  ASSERT_TRUE(tap::NamespaceExists(ns));
  pid_t command = 0;
  std::ifstream(pids) >> command;
  Outcome r = Run("net --cleanup");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("removed namespace " + ns + " left by process " + std::to_string(wavhop)), std::string::npos)
      << r.output;
  EXPECT_FALSE(tap::NamespaceExists(ns));
  EXPECT_FALSE(command > 0 && tap::Alive(command)) << "the killed run's command is still running";
  EXPECT_NE(r.output.find("removed management folder"), std::string::npos) << r.output;
  std::string socket, error;
  EXPECT_FALSE(control::FindSocket(wavhop, &socket, &error)) << socket;
}

TEST(NetUsageTest, OptionsThatNeedNamespacesAreRefusedWithoutThem) {
  for (const char* args : {"net --exec true", "net --address 198.18.0.9/24", "net --netns --address 198.18.0/24",
                           "net --stations 201", "net --netns --exec ''", "net --netns --exec ' '",
                           "net --scenario /nonexistent.toml",
                           "net --netns --adhoc --scenario " WAVHOP_SOURCE_DIR "/examples/hidden.toml"}) {
    Outcome r = Wavhop(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
  }
}

// A station's address is one host's: not a group, the loopback, "any" or its network's own
// addresses, and no two stations share one. Refused before anything is made.
TEST(NetUsageTest, AddressesThatNoStationCanHaveAreRefused) {
  struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--address 127.0.0.1/8", "is a loopback address"},
      {"--address 224.0.0.1/24", "is a multicast address"},
      {"--address 0.0.0.0/0", "is the unspecified address"},
      {"--address 255.255.255.255/32", "reserved or broadcast"},
      {"--address 198.18.0.0/24", "the network's own address"},
      {"--address 198.18.0.255/24", "the network's broadcast address"},
      {"--address 198.18.0.7/24 --address 198.18.0.7/16", "is station A's already"},
  };
  for (const auto& c : cases) {
    Outcome r = Wavhop(std::string("net --netns --for 1 ") + c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
}

}  // namespace
