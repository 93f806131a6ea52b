// What the medium knows of anything with a radio on it: a card's firmware, an access point, a
// saturating sender.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phy.h"

namespace emu {

// Something with a radio on the medium.
class Station {
 public:
  virtual ~Station() = default;
  virtual Mac mac() const = 0;
  virtual bool on_air() const = 0;
  virtual std::string network() const = 0;
  virtual uint16_t hop_set() const = 0;
  // The hopping of a station that keeps its network's (an access point, a joined card); none for
  // one that follows whichever member of its network and set it finds (Medium::hopping).
  virtual std::optional<Hopping> own_hopping() const { return std::nullopt; }
  // The data rates it takes (RATE_1M, RATE_2M): its operational rate set.
  virtual uint8_t rates() const;
  virtual bool is_access_point() const { return false; }
  // A frame heard on the air; fcs_ok false when it arrived corrupted.
  virtual void receive(const std::vector<uint8_t>& mpdu, bool fcs_ok) = 0;
  // With a timeline attached: an exchange of this station's began at to_ns; its frame had been
  // contending since from_ns (DIFS, backoff, deferral to others and to the next dwell).
  virtual void contended(uint64_t from_ns, uint64_t to_ns) {
    (void)from_ns;
    (void)to_ns;
  }
};

}  // namespace emu
