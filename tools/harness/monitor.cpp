#include "monitor.h"

#include <net/if.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

AirMonitor::AirMonitor(const std::string& pid, bool own_namespace)
    : device_name_("wh" + pid + "m"), netns_name_(own_namespace ? "wavhop-" + pid + "-m" : "") {}

AirMonitor::~AirMonitor() { close(); }

bool AirMonitor::open(std::string* error) {
  if (!device_.open_monitor(device_name_, error)) return false;
  if (netns_name_.empty()) return true;
  netns_ = std::make_unique<tap::Namespace>();
  return netns_->create(netns_name_, error) && device_.move_to(netns_name_, "", error);
}

namespace {
// Longer than a capture program's block timeout (libpcap's is a few hundred milliseconds).
constexpr auto kLinger = std::chrono::seconds(1);
}  // namespace

void AirMonitor::close() {
  if (device_.fd() >= 0 && written_ > 0 && (netns_ || readers() > 0)) std::this_thread::sleep_for(kLinger);
  device_.close();
  if (netns_) netns_->remove();
  netns_.reset();
}

void AirMonitor::frame(uint64_t /*start_ns*/, const std::vector<uint8_t>& record) {
  if (device_.fd() < 0) return;
  // A frame the kernel does not take (its queue full) is counted, never waited for: the air does
  // not slow down for a reader.
  if (device_.write(record)) {
    written_++;
  } else {
    not_written_++;
  }
}

std::string AirMonitor::tshark_line() const {
  return (netns_name_.empty() ? "" : "ip netns exec " + netns_name_ + " ") + "tshark -i " + device_name_;
}

size_t AirMonitor::readers() const {
  if (!netns_name_.empty()) return 0;
  unsigned index = if_nametoindex(device_name_.c_str());
  return index == 0 ? 0 : tap::PacketSocketsOn(index);
}

nlohmann::json AirMonitor::json() const {
  return {{"device", device_name_}, {"namespace", netns_name_}, {"frames", written_}, {"frames_not_taken", not_written_}};
}

std::string AirMonitor::report_line() const {
  return "monitor     " + device_name_ + (netns_name_.empty() ? "" : " in " + netns_name_) + ": " +
         std::to_string(written_) + " frames shown live, " + std::to_string(not_written_) +
         " not taken by the kernel";
}
