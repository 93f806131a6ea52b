// `wavhop net` as a user runs it: the kernel's own traffic (ping, ARP, TCP) between network
// namespaces, each attached to one emulated station through the driver. These run in real time
// and make namespaces and TAP devices (root, /dev/net/tun); each run removes what it made.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "air.h"
#include "wavhop_command.h"
#include "tap.h"

extern char** environ;

namespace {

// The namespaces and TAP devices of wavhop runs that exist now.
std::string Leftovers() {
  std::string out, line;
  tap::RunProgram({"ip", "netns", "list"}, &out);
  std::string devices;
  tap::RunProgram({"ip", "-o", "link", "show"}, &devices);
  std::string found;
  std::regex netns("wavhop-[0-9]+-[0-9]+"), device("wh[0-9]+t[0-9]+");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), netns); it != std::sregex_iterator(); ++it)
    found += it->str() + " ";
  for (auto it = std::sregex_iterator(devices.begin(), devices.end(), device); it != std::sregex_iterator(); ++it)
    found += it->str() + " ";
  return found;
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
    before = Leftovers();
  }
  void TearDown() override {
    if (dir.empty()) return;
    std::filesystem::remove_all(dir);
    EXPECT_EQ(Leftovers(), before) << "a namespace or device was left behind";
  }
  std::filesystem::path dir;
  std::string before;
};

// The air time of one frame exchange (data and its ACK) with no backoff, and with the longest
// first-attempt backoff; Ethernet frames of `bytes`.
uint64_t ExchangeNs(size_t bytes, uint32_t backoff_slots) {
  size_t mpdu = emu::WLAN_HEADER + 8 + (bytes - 14);
  return emu::AIR_DIFS_NS + backoff_slots * emu::AIR_SLOT_NS + emu::air_time_ns(mpdu) + emu::AIR_SIFS_NS +
         emu::ack_time_ns();
}

TEST_F(NetTest, PingCrossesTheAirThroughTheAccessPointWithinTheModelsRoundTrip) {
  Outcome r = Wavhop("net --netns --exec 'ping -c 10 -i 0.2 -q 198.18.0.2'");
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

TEST_F(NetTest, ArpResolvesThePeersStationAddressThroughTheDriversFilter) {
  Outcome r = Wavhop("net --adhoc --netns --exec 'ping -c 1 -W 5 198.18.0.2 >/dev/null && ip neigh show 198.18.0.2'");
  ASSERT_EQ(r.status, 0) << r.output;
  // Station B's address is the card's: the broadcast request and the directed reply crossed.
  EXPECT_NE(r.output.find("198.18.0.2 dev wh"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("lladdr 02:00:5a:00:01:02"), std::string::npos) << r.output;
}

// A TCP transfer of random bytes from the first namespace to the second; the bytes at the far
// end must be the bytes sent.
void TransferArrivesWhole(const std::filesystem::path& dir, const std::string& options, size_t bytes) {
  std::vector<char> data(bytes);
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  std::ofstream(dir / "sent", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::string sent = (dir / "sent").string(), received = (dir / "received").string();
  std::string script = "ip netns exec $WAVHOP_NETNS_2 nc -l 198.18.0.2 5001 > " + received +
                       " & for try in 1 2 3 4 5 6 7 8 9 10; do sleep 0.3; nc -N 198.18.0.2 5001 < " + sent +
                       " && break; done; wait";
  Outcome r = Wavhop("net " + options + " --netns --exec '" + script + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(received, std::ios::binary);
  std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), data.size()) << r.output;
  EXPECT_TRUE(got == data) << "the bytes received differ from those sent";
  EXPECT_EQ(r.output.find("verifier"), std::string::npos) << r.output;
}

TEST_F(NetTest, ATcpTransferOfTwoMegabytesArrivesWhole) { TransferArrivesWhole(dir, "--adhoc", 2'000'000); }

TEST_F(NetTest, ATcpTransferArrivesWholeWithATenthOfTheAirLost) {
  TransferArrivesWhole(dir, "--adhoc --loss 0.1 --seed 3", 500'000);
}

TEST_F(NetTest, SigtermEndsTheRunAndRemovesWhatItMade) {
  std::string out = (dir / "out").string();
  std::string command = std::string(WAVHOP_COMMAND) + " net --netns --stations 3 > " + out + " 2>&1";
  pid_t pid;
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // The shell runs wavhop as its last command: it is the shell's only child, with a pid of its
  // own; wait for its third namespace to exist.
  auto start = std::chrono::steady_clock::now();
  std::regex third("wavhop-([0-9]+)-3");
  std::smatch m;
  std::string list;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    tap::RunProgram({"ip", "netns", "list"}, &list);
    if (std::regex_search(list, m, third) && !Leftovers().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::regex_search(list, m, third)) << "no namespaces appeared";
  pid_t wavhop = static_cast<pid_t>(std::stol(m[1]));
  ASSERT_EQ(kill(wavhop, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("stopped by signal 15"), std::string::npos) << text;
  EXPECT_FALSE(tap::NamespaceExists(m[0])) << text;
}

TEST(NetUsageTest, OptionsThatNeedNamespacesAreRefusedWithoutThem) {
  for (const char* args : {"net --exec true", "net --address 198.18.0.9/24", "net --netns --address 198.18.0/24",
                           "net --stations 5"}) {
    Outcome r = Wavhop(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
  }
}

}  // namespace
