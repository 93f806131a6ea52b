// Who hears whom on the air: the stations on it, the channel each is on as its hopping puts it,
// the links that do not hear, and each link's loss and corruption; the frames on the air, who
// heard each, where two overlapped (a collision there), and each station's carrier sense (the
// frames it hears and its NAV). It decides nothing of when a station sends (the medium's
// coordination function does).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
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

  // A frame on the air: from its first bit to its last plus propagation; who hears it (its
  // sender among them), fixed when it begins, and at which of them another frame overlapped it.
  // The copies of a frame share these lists, which a station's leaving edits.
  struct Heard {
    const Station* from;
    std::vector<const Station*> hearers;
    std::unordered_set<const Station*> damaged;
  };
  struct Tx {
    uint64_t start, end;
    uint64_t id;
    std::shared_ptr<Heard> heard;
  };

  Channel(host::Clock& clock, double loss, double corruption)
      : clock_(clock), loss_(loss), corruption_(corruption) {}

  // ---- frames and carrier sense ----
  // A frame of `from` begins, on the air for `air_ns`: its hearers are fixed (the sender among
  // them) and marked, before any of them senses it.
  Tx begin_frame(const Station* from, uint64_t air_ns);
  // Whether h is among the hearers of the frame being begun.
  bool marked(const Station* h, const Tx& x) const;
  // The hearers sense the frame to its end; one that hears another frame still on the air takes
  // neither whole.
  void sense_frame(const Tx& x);
  // A frame's end passed (the air's busy time is counted).
  void frame_ended();
  uint64_t busy_ns() const { return busy_ns_; }
  // h senses a frame, or its NAV is set.
  bool busy(const Station* h) const;
  // When h's medium last went idle (asked only of a station whose medium is idle).
  uint64_t idle_since(const Station* h) const;
  // r heard another frame while x was on the air.
  bool collided_at(const Station* r, const Tx& x) const { return x.heard->damaged.count(r) != 0; }
  // Raises h's NAV to until_ns; false when it already ran that long.
  bool raise_nav(const Station* h, uint64_t until_ns);

  void attach(Station* s);
  // The air forgets the station: what it sent still holds the medium for those who heard it.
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
  // The signal `to` receives from `from`, in the cards' RSSI units (0 to 63); every other link has
  // kDefaultSignal. A card picks its access point by it and roams when it falls under its MIB's
  // threshold.
  static constexpr int kDefaultSignal = 40;
  void set_signal(const Mac& from, const Mac& to, int signal) { signals_[{from, to}] = signal; }
  int signal(const Mac& from, const Mac& to) const;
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

  // The access points on the air with this network and hopping set, in attachment order.
  std::vector<Station*> access_points(const std::string& network, uint16_t hop_set) const;
  // The hopping of a network member other than `except` that keeps its own, if any.
  std::optional<Hopping> network_hopping(const std::string& network, uint16_t hop_set,
                                         const Station* except = nullptr) const;
  // A station's hopping: its own, else its network's, else its pattern's sequence standing still.
  Hopping hopping(const Station* s) const;
  uint16_t channel_of(const Station* s) const { return hop_channel(hopping(s), clock_.now_ns()); }
  // When the dwell now under way in a hopping ends (UINT64_MAX when it does not hop).
  uint64_t dwell_end(const Hopping& h) const;

 private:
  // One station's carrier sense, kept as frames begin and its NAV is set: busy while a frame it
  // hears is on the air or its NAV runs.
  struct Sense {
    uint64_t frame_until = 0;   // when the last frame it heard ends (or ended)
    uint64_t nav = 0;           // until when it keeps off the air
    uint64_t mark = 0;          // the id of the frame being begun, when it is among its hearers
    std::vector<Tx> on_air;     // frames it heard that may still be on the air
  };
  // How long the air remembers a transmission for a leaving station (far longer than any frame).
  static constexpr uint64_t kAirMemoryNs = 50'000'000;
  Sense& sense(const Station* h) { return sense_[h]; }

  host::Clock& clock_;
  double loss_;
  double corruption_;
  std::vector<Station*> stations_;
  std::map<std::pair<Mac, Mac>, bool> hearing_;  // links that do not hear (default: all do)
  std::map<std::pair<Mac, Mac>, Link> links_;
  std::map<std::pair<Mac, Mac>, int> signals_;
  std::deque<Tx> air_;  // recent and current transmissions
  uint64_t next_tx_ = 1;
  std::unordered_map<const Station*, Sense> sense_;
  uint64_t active_ = 0, busy_since_ = 0;  // frames on the air now, since when
  uint64_t busy_ns_ = 0;
};

}  // namespace emu
