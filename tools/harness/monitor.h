// `--monitor`: the air shown live on a monitor interface, every frame as the capture file holds
// it (radiotap and 802.11), for tcpdump, tshark or Wireshark on the interface while the run goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "medium.h"
#include "tap.h"

#include <nlohmann/json_fwd.hpp>

class AirMonitor : public emu::AirObserver {
 public:
  // The monitor of run `pid`: device whPIDm, in namespace wavhop-PID-m when `own_namespace`
  // (reachable from any namespace by `ip netns exec`), else in the caller's.
  AirMonitor(const std::string& pid, bool own_namespace);
  ~AirMonitor() override;

  // Makes the device (and its namespace); false with the reason.
  bool open(std::string* error);
  // Takes the device (and its namespace) away. Capture programs take what the kernel queued for
  // them in blocks, retired on a timer: when one may be reading, the device stays a moment first
  // so that the last frames reach it.
  void close();
  void frame(uint64_t start_ns, const std::vector<uint8_t>& record) override;

  const std::string& device() const { return device_name_; }
  // The namespace it is in; "" for the one the run started in.
  const std::string& netns() const { return netns_name_; }
  // The line that runs a capture program on it, as the user types it.
  std::string tshark_line() const;
  // How many capture programs are reading it now (in the caller's namespace only; 0 elsewhere).
  size_t readers() const;
  uint64_t written() const { return written_; }
  uint64_t not_written() const { return not_written_; }
  // Where it is and what went through it, for a report: a line, and the JSON object.
  std::string report_line() const;
  nlohmann::json json() const;

 private:
  std::string device_name_, netns_name_;
  tap::Device device_;
  std::unique_ptr<tap::Namespace> netns_;
  uint64_t written_ = 0, not_written_ = 0;
};
