// Linux TAP devices and network namespaces, for carrying the kernel's own traffic through the
// driver (`wavhop net`). Programs are run without a shell: every argument is passed as it stands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tap {

// Runs a program found on PATH with these arguments and waits for it; its exit status, or -1
// when it could not be run. What it printed goes to `output` when given.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// Why TAP devices or namespaces cannot be made here (no /dev/net/tun, not allowed, no `ip`
// program), or "" when they can.
std::string Unavailable(bool namespaces);

bool DeviceExists(const std::string& name);
bool NamespaceExists(const std::string& name);

// An IPv4 address with its prefix length ("198.18.0.1/24"); false with the reason.
bool ParseCidr(const std::string& text, std::string* address, uint32_t* prefix, std::string* error);

// One TAP device (frames without the packet-information header), open while the object lives;
// the kernel removes the device when it is closed.
class Device {
 public:
  Device() = default;
  ~Device() { close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Creates the device with this name, sets its MAC address and MTU and brings it up.
  bool open(const std::string& name, const uint8_t mac[6], uint32_t mtu, std::string* error);
  // Creates a monitor interface with this name: a TAP device whose link type is radiotap
  // (ARPHRD_IEEE80211_RADIOTAP), brought up, so that every record written to it (a radiotap
  // header, then an 802.11 frame) reaches the capture programs on it (tcpdump -i, tshark -i,
  // Wireshark) as a frame received there. It has no address: the kernel's own stack leaves it
  // alone.
  bool open_monitor(const std::string& name, std::string* error);
  // Moves it into a namespace, gives it an address there (none when cidr is empty) and brings it
  // (and the loopback) up.
  bool move_to(const std::string& netns, const std::string& cidr, std::string* error);
  // Writes one frame to the device: the kernel receives it there. False when it was not taken.
  bool write(const std::vector<uint8_t>& frame);
  void close();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  // The device made (frames without the packet-information header), and brought up.
  bool make(const std::string& name, std::string* error);
  bool bring_up(std::string* error);
  int fd_ = -1;
  std::string name_;
};

// How many packet sockets (capture programs) are bound to the device with this index, in the
// current namespace.
size_t PacketSocketsOn(unsigned ifindex);

// The link-layer multicast groups a device belongs to (the kernel joins them for IPv6 neighbour
// discovery, IPv4 multicast and the like), as 6-byte addresses; netns "" for the current one.
// Read from the kernel's table in this process (the calling thread steps into the namespace and
// back). False when they could not be read.
bool MulticastGroups(const std::string& netns, const std::string& device, std::vector<std::string>* groups);

// Adds an IPv6 address ("2001:2::1/64") to a device in a namespace, without duplicate detection.
bool AddAddress6(const std::string& netns, const std::string& device, const std::string& cidr, std::string* error);

// Whether a process with this id exists and is not a zombie waiting for its parent.
bool Alive(pid_t pid);

// Ends every process in a namespace: SIGTERM, then SIGKILL to those still there after a grace
// period. How many there were.
size_t EndProcessesIn(const std::string& netns);

// Namespaces (wavhop-PID-N, a monitor's wavhop-PID-m) and devices (whPIDtN, whPIDm) of wavhop
// runs whose process no longer exists: their processes are ended and they are removed. One line
// for each, saying what went.
std::vector<std::string> RemoveLeftovers();

// A network namespace made for the run and deleted by remove() (and at destruction), after the
// processes still in it are ended (a daemon the run's command started would keep it alive).
class Namespace {
 public:
  Namespace() = default;
  ~Namespace() { remove(); }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool create(const std::string& name, std::string* error);
  void remove();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// Starts `sh -c command` inside a namespace, in a process group of its own, with these
// variables added to its environment, its output and errors on `output_fd` when one is given;
// its process id, or -1 with the reason.
int StartInNamespace(const std::string& netns, const std::string& command,
                     const std::vector<std::pair<std::string, std::string>>& environment, std::string* error,
                     int output_fd = -1);

}  // namespace tap
