#include "channel.h"

#include <algorithm>
#include <cstring>

namespace emu {

void Channel::attach(Station* s) {
  if (std::find(stations_.begin(), stations_.end(), s) == stations_.end()) stations_.push_back(s);
}

void Channel::detach(Station* s) { std::erase(stations_, s); }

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
  return Hopping{set, hop_pattern_for(network, set), 0, 0};
}

bool Channel::hears(const Station* a, const Station* b) const {
  return a->on_air() && hears_on(a, channel_of(a), b);
}

bool Channel::hears_on(const Station* a, uint16_t a_channel, const Station* b) const {
  if (a == b || !b->on_air() || a_channel != channel_of(b)) return false;
  if (hearing_.empty()) return true;
  auto it = hearing_.find({a->mac(), b->mac()});
  return it == hearing_.end() || it->second;
}

Station* Channel::access_point(const std::string& network, uint16_t hop_set) const {
  for (Station* s : stations_) {
    if (s->is_access_point() && s->on_air() && s->network() == network && s->hop_set() == hop_set) return s;
  }
  return nullptr;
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
    if (std::memcmp(m.data(), address, 6) == 0 && hears(from, r)) return r;
  }
  return nullptr;
}

}  // namespace emu
