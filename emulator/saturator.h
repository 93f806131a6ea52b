// A sender that never runs out of frames, for the saturation analysis and for load on the air.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "medium.h"

namespace emu {

// A radio that always has a frame to send (the saturation analysis's station, or load that
// contends with the cards): frames of `bytes` to `to`, each queued as the last one is done, until
// stop(). It hears and answers nothing.
class Saturator : public Station {
 public:
  Saturator(Medium& medium, const Mac& mac, const Mac& to, std::string network, uint16_t hop_set, size_t bytes,
            const TxParams& params);
  ~Saturator() override;
  Mac mac() const override { return mac_; }
  bool on_air() const override { return on_; }
  std::string network() const override { return network_; }
  uint16_t hop_set() const override { return hop_set_; }
  void receive(const std::vector<uint8_t>&, bool) override {}
  void stop() { on_ = false; }
  uint64_t delivered() const { return delivered_; }

 private:
  void send();
  Medium& medium_;
  Mac mac_, to_;
  std::string network_;
  uint16_t hop_set_;
  size_t bytes_;
  TxParams params_;
  bool on_ = true;
  uint16_t sequence_ = 0;
  uint64_t delivered_ = 0;
};

}  // namespace emu
