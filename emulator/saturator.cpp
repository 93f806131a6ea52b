/*
 * Keeps the air loaded by chaining sends: the constructor attaches and queues the first frame, and
 * each report queues the next, whether or not the last was delivered, until stop() makes send()
 * return early.
 */
#include "saturator.h"

#include <algorithm>
#include <utility>

namespace emu {

Saturator::Saturator(Medium& medium, const Mac& mac, const Mac& to, std::string network, uint16_t hop_set,
                     size_t bytes, const TxParams& params)
    : medium_(medium), mac_(mac), to_(to), network_(std::move(network)), hop_set_(hop_set), bytes_(bytes),
      params_(params) {
  medium_.attach(this);
  send();
}

Saturator::~Saturator() { medium_.detach(this); }

void Saturator::send() {
  if (!on_) return;
  std::vector<uint8_t> mpdu = ethernet_to_wlan({}, 0, to_, mac_, to_, sequence_++);
  // A size below the header's is raised to it.
  mpdu.resize(std::max(bytes_, WLAN_HEADER));
  medium_.transmit(this, std::move(mpdu), params_, [this](const TxReport& r) {
    if (r.delivered) delivered_++;
    send();
  });
}

}  // namespace emu
