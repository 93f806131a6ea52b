/*
 * Makes TAP devices and network namespaces for a run, starts commands inside them, and clears away
 * what ended runs left behind. Devices are created and configured with ioctls, while namespaces,
 * moves and addresses go through the `ip` program, which Ip starts with RunProgram so that a
 * failure carries what it printed. A Device is made and brought up in the current namespace;
 * move_to then hands it over by name, while the descriptor in fd_ stays with this process and
 * still carries frames. Failures come back as a return value, with the reason in `error` where
 * there is one.
 */
#include "tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace tap {

namespace {

const char kTunPath[] = "/dev/net/tun";
// Ends in a slash because names are appended directly. `ip netns add` leaves a handle here under
// the namespace's name, and that file is what gets opened for setns.
const char kNetnsDir[] = "/run/netns/";

// Reads errno at the time of the call, so the error paths below build their message before they
// close a descriptor, which could replace the value.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// An interface request on a socket of the current namespace.
bool InterfaceIoctl(unsigned long request, ifreq* ifr, std::string* error, const char* what) {
  // The socket carries no traffic; interface ioctls just need one, and its namespace decides which
  // devices a name can match. Devices are therefore configured before move_to takes them away.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *error = Errno("socket");
    return false;
  }
  bool ok = ioctl(s, request, ifr) == 0;
  if (!ok) *error = Errno(std::string(what) + " " + ifr->ifr_name);
  ::close(s);
  return ok;
}

// Runs `ip` and folds a failure into one line: the command as it was run, then the program's own
// output without its trailing newlines. A negative status is worded as "could not be run", other
// failures as "failed".
bool Ip(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  int status = RunProgram(argv, &output);
  if (status == 0) return true;
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  *error = "'" + line + "' " + (status < 0 ? "could not be run" : "failed") + (output.empty() ? "" : ": " + output);
  return false;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipe_fds[2];
  // Both ends are close-on-exec, so the child keeps just the copies that the dup2 actions make. A
  // stray write end in another process would hold back the end of file the read loop waits for.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // A program that reads its input gets end of file at once instead of waiting on the harness's
  // own input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the spawn. argv must hold at least the
  // program's name, since args[0] is what is looked up on PATH.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end is closed next, before reading: while this process held it, read would
  // never report the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  std::string text;
  char buffer[512];
  // Drains the pipe before waitpid. Waiting first could hang, with the program blocked on a full
  // pipe and this side blocked on its exit.
  for (;;) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Filled whatever the exit status, since Ip quotes it after a failure; the earlier returns of -1
  // leave it untouched.
  if (output) *output = text;
  // A program killed by a signal has no exit status and gives -1, the same as one that could not
  // be started.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Opening the device node tests both that it exists and that this user may use it; no device
// appears until TUNSETIFF. The checks for `ip` and root are made just when namespaces are wanted.
std::string Unavailable(bool namespaces) {
  int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errno(std::string("cannot open ") + kTunPath);
  ::close(fd);
  if (!namespaces) return "";
  std::string output;
  if (RunProgram({"ip", "-V"}, &output) != 0) return "the ip program (iproute2) is not available";
  if (geteuid() != 0) return "network namespaces need root";
  return "";
}

// Index 0 means no such name. The lookup is in the calling thread's namespace, so a device that
// was moved away does not count.
bool DeviceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

bool NamespaceExists(const std::string& name) {
  struct stat st;
  return stat((kNetnsDir + name).c_str(), &st) == 0;
}

bool ParseCidr(const std::string& text, std::string* address, uint32_t* prefix, std::string* error) {
  size_t slash = text.find('/');
  // Without a slash, `slash` is npos and substr takes the whole text.
  std::string a = text.substr(0, slash);
  in_addr parsed;
  if (inet_pton(AF_INET, a.c_str(), &parsed) != 1) {
    *error = "'" + text + "' is not an IPv4 address (as 198.18.0.1/24)";
    return false;
  }
  uint32_t p = 24;
  if (slash != std::string::npos) {
    std::string digits = text.substr(slash + 1);
    // The tests run left to right, so stoul sees one or two digits and cannot throw. "33" gets
    // that far and fails the range; "024" is refused for its length.
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > 32) {
      *error = "'" + text + "' has no prefix length from 0 to 32 after the slash";
      return false;
    }
    p = static_cast<uint32_t>(std::stoul(digits));
  }
  // A station's own address: one host on the link, not a group, the loopback or "any".
  uint32_t host = ntohl(parsed.s_addr);
  const char* not_unicast = host == 0                   ? "the unspecified address"
                            : (host >> 24) == 127       ? "a loopback address"
                            : (host >> 28) == 0xE       ? "a multicast address"
                            : (host >> 28) == 0xF       ? "a reserved or broadcast address"
                            : (host >> 24) == 0         ? "an address of 'this network'"
                                                        : nullptr;
  // The mask of the host part: /24 gives (1 << 8) - 1 = 0xFF. /31 and /32 set no addresses aside,
  // so 0 turns the next check off. /0 is handled apart because shifting a 32-bit value by 32 is
  // undefined.
  uint32_t host_bits = p >= 31 ? 0 : (p == 0 ? 0xFFFFFFFFu : (1u << (32 - p)) - 1);
  if (not_unicast == nullptr && host_bits != 0 && ((host & host_bits) == 0 || (host & host_bits) == host_bits))
    not_unicast = (host & host_bits) == 0 ? "the network's own address" : "the network's broadcast address";
  if (not_unicast != nullptr) {
    *error = "'" + text + "' is " + not_unicast + ", not a station's (as 198.18.0.1/24)";
    return false;
  }
  *address = a;
  *prefix = p;
  return true;
}

// The first step of open and open_monitor. It drops any device already held, and sets fd_ and
// name_ once the kernel has accepted the new one, so a failure leaves nothing open.
bool Device::make(const std::string& name, std::string* error) {
  close();
  // IFNAMSIZ counts the terminating null. Refusing longer names here means the strncpy calls never
  // cut one short and act on another device.
  if (name.size() >= IFNAMSIZ) {
    *error = "device name '" + name + "' is too long";
    return false;
  }
  int fd = ::open(kTunPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno(std::string("cannot open ") + kTunPath);
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // IFF_NO_PI makes a buffer start directly with the link header, which is the form write passes
  // on.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *error = Errno("cannot make TAP device " + name);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  name_ = name;
  return true;
}

// SIOCSIFFLAGS replaces the whole set of flags, so they are read first and written back with
// IFF_UP added.
bool Device::bring_up(std::string* error) {
  ifreq req{};
  std::strncpy(req.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  if (!InterfaceIoctl(SIOCGIFFLAGS, &req, error, "cannot read the flags of")) return false;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  return InterfaceIoctl(SIOCSIFFLAGS, &req, error, "cannot bring up");
}

// Address and MTU are set before the device comes up, so the kernel does not start using it with
// other values. If a step after make fails, fd_ stays open until close, the next make or the
// destructor.
bool Device::open(const std::string& name, const uint8_t mac[6], uint32_t mtu, std::string* error) {
  if (!make(name, error)) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The family has to match the device's link type, or the kernel refuses the address.
  req.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(req.ifr_hwaddr.sa_data, mac, 6);
  if (!InterfaceIoctl(SIOCSIFHWADDR, &req, error, "cannot set the MAC address of")) return false;
  // The address and the MTU share a union inside ifreq, so the request is cleared and the name
  // written again.
  req = ifreq{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_mtu = static_cast<int>(mtu);
  if (!InterfaceIoctl(SIOCSIFMTU, &req, error, "cannot set the MTU of")) return false;
  return bring_up(error);
}

bool Device::open_monitor(const std::string& name, std::string* error) {
  if (!make(name, error)) return false;
  // The link type is set while the device is down; capture programs read it from the device.
  if (ioctl(fd_, TUNSETLINK, static_cast<unsigned long>(ARPHRD_IEEE80211_RADIOTAP)) != 0) {
    *error = Errno("cannot make " + name + " a radiotap device");
    return false;
  }
  return bring_up(error);
}

// The first failing step stops the chain and leaves its reason in `error`. After the move the name
// is known just inside `netns`, hence `-n`. The address and "up" follow the move because changing
// namespace takes a device down and drops its addresses.
bool Device::move_to(const std::string& netns, const std::string& cidr, std::string* error) {
  return Ip({"link", "set", name_, "netns", netns}, error) &&
         (cidr.empty() || Ip({"-n", netns, "addr", "add", cidr, "dev", name_}, error)) &&
         Ip({"-n", netns, "link", "set", name_, "up"}, error) && Ip({"-n", netns, "link", "set", "lo", "up"}, error);
}

// One call carries one frame. A short count is a failure and is not continued, because the kernel
// would take the remainder for a new frame; an interrupted call is simply repeated.
bool Device::write(const std::vector<uint8_t>& frame) {
  if (fd_ < 0) return false;
  for (;;) {
    ssize_t n = ::write(fd_, frame.data(), frame.size());
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(frame.size());
  }
}

// A table that cannot be opened gives 0, which the caller cannot tell from a device without
// listeners.
size_t PacketSocketsOn(unsigned ifindex) {
  // sk RefCnt Type Proto Iface R Rmem User Inode
  FILE* f = std::fopen("/proc/net/packet", "r");
  if (f == nullptr) return 0;
  size_t found = 0;
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    char sk[64];
    unsigned refs, type, proto, iface;
    // The protocol column is hexadecimal, the others decimal. A socket bound to no device is
    // listed with interface 0, so it does not count for a real index.
    if (std::sscanf(line, "%63s %u %u %x %u", sk, &refs, &type, &proto, &iface) == 5 && iface == ifindex) found++;
  }
  std::fclose(f);
  return found;
}

// May be called repeatedly or before any make, since fd_ is -1 when nothing is open. name_ keeps
// its last value.
void Device::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A namespace already held is removed first, so the object owns at most one. made_ is set after
// `ip` succeeds, so remove never deletes a namespace of the same name that this object did not
// create.
bool Namespace::create(const std::string& name, std::string* error) {
  remove();
  if (!Ip({"netns", "add", name}, error)) return false;
  name_ = name;
  made_ = true;
  return true;
}

void Namespace::remove() {
  if (!made_) return;
  EndProcessesIn(name_);
  std::string error;
  Ip({"netns", "del", name_}, &error);
  made_ = false;
}

namespace {

// The link-layer groups of `device` in the table the kernel keeps for the calling thread's
// namespace (/proc/thread-self/net/dev_mcast: index, name, users, global users, the address in
// hex). False when the table could not be read.
bool ReadDevMcast(const std::string& device, std::vector<std::string>* groups) {
  // thread-self matters here: setns moves the calling thread alone, while /proc/self follows the
  // process's main thread and could show another namespace's table.
  FILE* f = std::fopen("/proc/thread-self/net/dev_mcast", "r");
  if (f == nullptr) return false;
  groups->clear();
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned index, users, global;
    // The sizes leave room for the null after the widths in the sscanf below, 16 and 32
    // characters.
    char name[IFNAMSIZ + 1], hex[33];
    if (std::sscanf(line, "%u %16s %u %u %32s", &index, name, &users, &global, hex) != 5) continue;
    if (device != name || std::strlen(hex) != 12) continue;
    std::string mac;
    // Two digits make one byte: 01005e000001 becomes 01 00 5e 00 00 01. If a pair does not parse,
    // the address stays short and is left out.
    for (size_t i = 0; i < 12; i += 2) {
      unsigned byte;
      if (std::sscanf(hex + i, "%2x", &byte) != 1) break;
      mac.push_back(static_cast<char>(byte));
    }
    if (mac.size() == 6) groups->push_back(mac);
  }
  std::fclose(f);
  return true;
}

}  // namespace

bool MulticastGroups(const std::string& netns, const std::string& device, std::vector<std::string>* groups) {
  // Read in this process, not by a program started for it: the thread steps into the namespace,
  // reads the kernel's table and steps back.
  if (netns.empty()) return ReadDevMcast(device, groups);
  int target = ::open((kNetnsDir + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) return false;
  // Taken before the switch; afterwards this path would name the target namespace and the way back
  // would be lost.
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  bool ok = false;
  if (home >= 0 && setns(target, CLONE_NEWNET) == 0) {
    ok = ReadDevMcast(device, groups);
    // The thread must come home: every socket and device it makes next is the run's.
    if (setns(home, CLONE_NEWNET) != 0) std::abort();
  }
  if (home >= 0) ::close(home);
  ::close(target);
  return ok;
}

// With duplicate detection the address would stay tentative for a while, and programs could not
// bind to it at once.
bool AddAddress6(const std::string& netns, const std::string& device, const std::string& cidr, std::string* error) {
  return Ip({"-n", netns, "-6", "addr", "add", cidr, "dev", device, "nodad"}, error);
}

namespace {

// How long the processes of a namespace have to end after SIGTERM before SIGKILL.
constexpr auto kProcessGrace = std::chrono::seconds(2);

// An empty result means either no processes or that `ip` failed.
std::vector<pid_t> ProcessesIn(const std::string& netns) {
  std::string output;
  std::vector<pid_t> pids;
  if (RunProgram({"ip", "netns", "pids", netns}, &output) != 0) return pids;
  std::istringstream in(output);
  long pid;
  while (in >> pid) {
    // Whatever is returned gets signalled, so init and this process are left out. Zero and
    // negative numbers are too, because kill would take them for process groups.
    if (pid > 1 && pid != getpid()) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

}  // namespace

bool Alive(pid_t pid) {
  // Signal 0 tests for existence alone. A refusal for lack of permission still means that the
  // process exists.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char state = '?';
  int scanned = std::fscanf(f, "%*d %*s %c", &state);
  std::fclose(f);
  // An ended child keeps its id until its parent waits for it. Counting it as alive would make
  // EndProcessesIn sit out the whole grace period.
  return !(scanned == 1 && (state == 'Z' || state == 'X'));
}

size_t EndProcessesIn(const std::string& netns) {
  std::vector<pid_t> pids = ProcessesIn(netns);
  for (pid_t p : pids) kill(p, SIGTERM);
  // One clock for all of them: every process has had SIGTERM by now, so the whole wait is about
  // two seconds, however many there are.
  auto start = std::chrono::steady_clock::now();
  for (pid_t p : pids) {
    while (Alive(p) && std::chrono::steady_clock::now() - start < kProcessGrace)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Alive(p)) kill(p, SIGKILL);
  }
  return pids.size();
}

std::vector<std::string> RemoveLeftovers() {
  std::vector<std::string> said;
  // wavhop-4321-0 and wavhop-4321-m match the first pattern, wh4321t0 and wh4321m the second.
  // Group 1 is the process id in both.
  const std::regex netns("wavhop-([0-9]+)-([0-9]+|m)"), device("wh([0-9]+)(t[0-9]+|m)");
  // A name carrying this process's id belongs to the current run. An id that is in use again by
  // some other program also keeps its item in place.
  auto gone = [](const std::string& pid) {
    long p = std::stol(pid);
    return p > 0 && p != getpid() && !Alive(static_cast<pid_t>(p));
  };
  std::smatch m;
  if (DIR* d = opendir(kNetnsDir)) {
    // The names are copied and the directory closed before anything is deleted, since deleting
    // changes the directory being listed.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
      if (!std::regex_match(name, m, netns) || !gone(m[1])) continue;
      size_t ended = EndProcessesIn(name);
      std::string error;
      bool removed = Ip({"netns", "del", name}, &error);
      said.push_back((removed ? "removed namespace " : "could not remove namespace ") + name + " left by process " +
                     m[1].str() + ", which no longer exists" +
                     (ended ? " (" + std::to_string(ended) + " processes in it ended)" : "") +
                     (removed ? "" : ": " + error));
    }
  }
  // Sees the devices of the current namespace; those inside a namespace go with it.
  if (struct if_nameindex* list = if_nameindex()) {
    std::vector<std::string> names;
    for (struct if_nameindex* i = list; i->if_index != 0; i++) names.emplace_back(i->if_name);
    if_freenameindex(list);
    for (const std::string& name : names) {
      if (!std::regex_match(name, m, device) || !gone(m[1])) continue;
      std::string error;
      bool removed = Ip({"link", "del", name}, &error);
      said.push_back((removed ? "removed device " : "could not remove device ") + name + " left by process " +
                     m[1].str() + ", which no longer exists" + (removed ? "" : ": " + error));
    }
  }
  return said;
}

// Returns without waiting for the command, so the caller has to reap the process. The namespace is
// opened before the fork so that a missing one is reported with its reason; later failures in the
// child show just as exit status 127.
int StartInNamespace(const std::string& netns, const std::string& command,
                     const std::vector<std::pair<std::string, std::string>>& environment, std::string* error,
                     int output_fd) {
  int ns = ::open((kNetnsDir + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) {
    *error = Errno("cannot open namespace " + netns);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = Errno("fork");
    ::close(ns);
    return -1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    // Done after the fork, so the harness itself stays where it is. _exit skips the parent's exit
    // handlers and buffered output, which the child holds copies of.
    if (setns(ns, CLONE_NEWNET) != 0) _exit(127);
    if (output_fd >= 0 && (dup2(output_fd, STDOUT_FILENO) < 0 || dup2(output_fd, STDERR_FILENO) < 0)) _exit(127);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Set on both sides of the fork: whichever runs first, the group exists before the command
  // starts and before the caller gets the id to signal.
  setpgid(pid, pid);
  ::close(ns);
  return pid;
}

}  // namespace tap
