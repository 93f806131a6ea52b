// Who hears whom on the air: the stations on it, the channel each is on as its hopping puts it,
// the links that do not hear, and each link's loss and corruption. It decides nothing of when a
// station sends (the medium's coordination function does); it answers who would hear it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/clock.h"
#include "phy.h"
#include "station.h"

namespace emu {

class Channel {
 public:
  struct Link {
    double loss;
    double corruption;
  };

  Channel(host::Clock& clock, double loss, double corruption)
      : clock_(clock), loss_(loss), corruption_(corruption) {}

  void attach(Station* s);
  void detach(Station* s);
  bool attached(const Station* s) const;
  // In attachment order.
  const std::vector<Station*>& stations() const { return stations_; }

  // A link's loss and corruption (sender to receiver) of data frames; every other link has the
  // channel's.
  void set_link(const Mac& from, const Mac& to, double loss, double corruption);
  void set_loss(double loss) { loss_ = loss; }
  void set_corruption(double corruption) { corruption_ = corruption; }
  Link link(const Mac& from, const Mac& to) const;
  // Whether `to` hears `from` (default: every station of a network hears every other). A station
  // hidden from a sender senses nothing of it, defers to nothing of it, and its frames collide
  // with the sender's at the receivers that hear both.
  void set_hearing(const Mac& from, const Mac& to, bool heard);
  bool hears(const Station* a, const Station* b) const;
  // Whether b hears a, whose radio is on and on `a_channel` now.
  bool hears_on(const Station* a, uint16_t a_channel, const Station* b) const;
  // The stations that hear `from` on its channel now, in attachment order.
  std::vector<Station*> hearers_of(const Station* from) const;
  // The station with this address that hears `from`, or null.
  Station* addressee(const Station* from, const uint8_t* address) const;

  // An access point with this network and hopping set, or null.
  Station* access_point(const std::string& network, uint16_t hop_set) const;
  // The hopping of a network member other than `except` that keeps its own, if any.
  std::optional<Hopping> network_hopping(const std::string& network, uint16_t hop_set,
                                         const Station* except = nullptr) const;
  // A station's hopping: its own, else its network's, else its pattern's sequence standing still.
  Hopping hopping(const Station* s) const;
  uint16_t channel_of(const Station* s) const { return hop_channel(hopping(s), clock_.now_ns()); }
  // When the dwell now under way in a hopping ends (UINT64_MAX when it does not hop).
  uint64_t dwell_end(const Hopping& h) const;

 private:
  host::Clock& clock_;
  double loss_;
  double corruption_;
  std::vector<Station*> stations_;
  std::map<std::pair<Mac, Mac>, bool> hearing_;  // links that do not hear (default: all do)
  std::map<std::pair<Mac, Mac>, Link> links_;
};

}  // namespace emu
