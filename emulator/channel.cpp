/*
 * Tracks for each station how long the medium looks occupied, which frames collide at it and which
 * hop channel it is on. A transmission passes through begin_frame, which fixes its end and its
 * hearers, then sense_frame, which raises carrier sense and marks collisions, and finally
 * frame_ended, which closes the busy-time count. Copies of a Tx share one Heard, so damage marked
 * through one copy shows in the others. Stations are held as plain pointers, so one has to be
 * detached before it is destroyed.
 */
#include "channel.h"

#include <algorithm>
#include <cstring>

namespace emu {

void Channel::attach(Station* s) {
  if (std::find(stations_.begin(), stations_.end(), s) == stations_.end()) stations_.push_back(s);
}

// Recent frames still name the station, so it is taken out of their hearers and damage sets, and a
// frame it was sending keeps going with a null sender.
void Channel::detach(Station* s) {
  std::erase(stations_, s);
  for (Tx& x : air_) {
    std::erase(x.heard->hearers, s);
    x.heard->damaged.erase(s);
    if (x.heard->from == s) x.heard->from = nullptr;
  }
  sense_.erase(s);
}

Channel::Tx Channel::begin_frame(const Station* from, uint64_t air_ns) {
  const uint64_t now = clock_.now_ns();
  Tx x{now, now + air_ns, next_tx_++, std::make_shared<Heard>()};
  x.heard->from = from;
  std::vector<const Station*>& hearers = x.heard->hearers;
  // The sender goes first in its own list, so its own frame occupies its carrier sense and
  // collides with whatever it is hearing.
  hearers.push_back(from);
  for (const Station* st : hearers_of(from)) hearers.push_back(st);
  for (const Station* h : hearers) sense(h).mark = x.id;
  return x;
}

// Compares one id instead of searching the hearers; the mark holds just the latest frame, so the
// answer turns false once a newer one reaches h.
bool Channel::marked(const Station* h, const Tx& x) const {
  auto it = sense_.find(h);
  return it != sense_.end() && it->second.mark == x.id;
}

void Channel::sense_frame(const Tx& x) {
  const uint64_t now = clock_.now_ns();
  for (const Station* h : x.heard->hearers) {
    Sense& se = sense(h);
    se.frame_until = std::max(se.frame_until, x.end);
    // A frame ending exactly now is removed first, so back-to-back frames do not collide. With one
    // ending at 500, another sensed at 300 damages both at this hearer, while one sensed at 500
    // damages neither.
    std::erase_if(se.on_air, [now](const Tx& y) { return y.end <= now; });
    if (!se.on_air.empty()) {
      x.heard->damaged.insert(h);
      for (Tx& y : se.on_air) y.heard->damaged.insert(h);
    }
    se.on_air.push_back(x);
  }
  // What is long over can no longer matter to anyone.
  while (!air_.empty() && air_.front().end + kAirMemoryNs < now) air_.pop_front();
  // Overlapping frames count once: busy time runs from the first start to the moment the last
  // active frame ends, so each sense_frame needs one matching frame_ended.
  if (active_++ == 0) busy_since_ = now;
  air_.push_back(x);
}

void Channel::frame_ended() {
  if (--active_ == 0) busy_ns_ += clock_.now_ns() - busy_since_;
}

bool Channel::busy(const Station* h) const {
  auto it = sense_.find(h);
  const uint64_t now = clock_.now_ns();
  return it != sense_.end() && (it->second.frame_until > now || it->second.nav > now);
}

// While the station is busy this lies in the future; 0 means it has sensed nothing yet.
uint64_t Channel::idle_since(const Station* h) const {
  auto it = sense_.find(h);
  return it != sense_.end() ? std::max(it->second.frame_until, it->second.nav) : 0;
}

bool Channel::raise_nav(const Station* h, uint64_t until_ns) {
  uint64_t& nav = sense(h).nav;
  if (until_ns <= nav) return false;
  nav = until_ns;
  return true;
}

bool Channel::attached(const Station* s) const { return std::find(stations_.begin(), stations_.end(), s) != stations_.end(); }

void Channel::set_hearing(const Mac& from, const Mac& to, bool heard) { hearing_[{from, to}] = heard; }

std::optional<Hopping> Channel::network_hopping(const std::string& network, uint16_t hop_set,
                                               const Station* except) const {
  for (const Station* s : stations_) {
    if (s == except || !s->on_air()) continue;
    auto own = s->own_hopping();
    if (own && s->network() == network && s->hop_set() == hop_set) return own;
  }
  return std::nullopt;
}

Hopping Channel::hopping(const Station* s) const {
  if (auto own = s->own_hopping()) return *own;
  std::string network = s->network();
  uint16_t set = s->hop_set();
  if (auto theirs = network_hopping(network, set, s)) return *theirs;
  // With nobody to follow, a dwell of 0 makes dwell_end report no end.
  return Hopping{set, hop_pattern_for(network, set), 0, 0};
}

bool Channel::hears(const Station* a, const Station* b) const {
  return a->on_air() && hears_on(a, channel_of(a), b);
}

// Hearing is directional, looked up as sender a to listener b; a pair without an entry is heard.
bool Channel::hears_on(const Station* a, uint16_t a_channel, const Station* b) const {
  if (a == b || !b->on_air() || a_channel != channel_of(b)) return false;
  if (hearing_.empty()) return true;
  auto it = hearing_.find({a->mac(), b->mac()});
  return it == hearing_.end() || it->second;
}

std::vector<Station*> Channel::access_points(const std::string& network, uint16_t hop_set) const {
  std::vector<Station*> out;
  for (Station* s : stations_) {
    if (s->is_access_point() && s->on_air() && s->network() == network && s->hop_set() == hop_set) out.push_back(s);
  }
  return out;
}

int Channel::signal(const Mac& from, const Mac& to) const {
  auto it = signals_.find({from, to});
  return it != signals_.end() ? it->second : kDefaultSignal;
}

void Channel::set_link(const Mac& from, const Mac& to, double loss, double corruption) {
  links_[{from, to}] = Link{loss, corruption};
}

Channel::Link Channel::link(const Mac& from, const Mac& to) const {
  auto it = links_.find({from, to});
  return it != links_.end() ? it->second : Link{loss_, corruption_};
}

uint64_t Channel::dwell_end(const Hopping& h) const {
  const uint64_t now = clock_.now_ns();
  if (h.dwell_ns == 0) return UINT64_MAX;
  if (now < h.epoch_ns) return h.epoch_ns + h.dwell_ns;
  // Strictly after now: with epoch 1000 and dwell 100, time 1250 gives 1300, and 1300 itself gives
  // 1400.
  return h.epoch_ns + ((now - h.epoch_ns) / h.dwell_ns + 1) * h.dwell_ns;
}

std::vector<Station*> Channel::hearers_of(const Station* from) const {
  std::vector<Station*> out;
  if (!from->on_air()) return out;
  const uint16_t channel = channel_of(from);
  // A station that follows its network's hopping takes it from the first member that keeps its
  // own: looked up once per network here, not once per station.
  std::vector<std::pair<std::pair<std::string, uint16_t>, uint16_t>> network_channel;
  const uint64_t now = clock_.now_ns();
  for (Station* st : stations_) {
    if (st == from || !st->on_air()) continue;
    uint16_t c;
    if (auto own = st->own_hopping()) {
      c = hop_channel(*own, now);
    } else {
      std::pair<std::string, uint16_t> key{st->network(), st->hop_set()};
      auto it = std::find_if(network_channel.begin(), network_channel.end(), [&](const auto& e) { return e.first == key; });
      if (it == network_channel.end()) {
        network_channel.emplace_back(key, hop_channel(hopping(st), now));
        it = network_channel.end() - 1;
      }
      c = it->second;
    }
    if (c != channel) continue;
    if (!hearing_.empty()) {
      auto h = hearing_.find({from->mac(), st->mac()});
      if (h != hearing_.end() && !h->second) continue;
    }
    out.push_back(st);
  }
  return out;
}

Station* Channel::addressee(const Station* from, const uint8_t* address) const {
  for (Station* r : stations_) {
    Mac m = r->mac();
    // A station with the right address that cannot hear the sender is passed over, so a later one
    // with the same address may still match.
    if (std::memcmp(m.data(), address, 6) == 0 && hears(from, r)) return r;
  }
  return nullptr;
}

}  // namespace emu
