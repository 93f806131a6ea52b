// A station of `wavhop net` and its TAP: what crosses between the kernel and the adapter's
// protocol side, counted so that every frame is accounted for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scenario.h"
#include "tap.h"

namespace netcmd {

constexpr size_t kMaxFrame = 1514;       // Ethernet header and the MTU
constexpr size_t kSendsInFlight = 32;    // per station, handed to MiniportSend and not yet completed
constexpr size_t kReadsPerTurn = 16;     // frames taken from one TAP before the air runs again
// Management requests taken in one line: each goes through the driver while the air waits.
constexpr size_t kMaxRequestsPerLine = 256;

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

std::string StationLetter(size_t i);
// Takes the driver's completions and indications of one adapter: packets freed, frames to the TAP.
void Collect(host::Host& h, Attachment& at, bool halting = false);
// Keeps the adapter's multicast list and packet filter on the TAP's groups, as a bound protocol
// keeps them on its own: the list while it fits the adapter's, all-multicast above it.
void SyncMulticast(host::Host& h, Attachment& at);
// Answers a management request from the run's socket: {"station": "A", "requests": ["get:NAME",
// ...]} sent to that station's adapter by the vendor OID, between the simulation's steps.
std::string AnswerManagement(host::Host& h, const std::vector<std::unique_ptr<Attachment>>& ats,
                             const std::string& text);
// Hands the frames the kernel wrote to the TAP to MiniportSend, as a bound protocol would.
void TakeFromKernel(host::Host& h, Attachment& at);

}  // namespace netcmd
