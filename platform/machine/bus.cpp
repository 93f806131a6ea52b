/*
 * Routes each port access to the device whose claimed range holds the port, then counts it and
 * charges it one bus cycle. Reads and writes share one path: find the claim, let the device act,
 * note the access, and last spend the time, which is when a scheduler gets its after-access call.
 * Interrupt lines are kept apart from this, as the OR of what each source drives.
 */
#include "machine/bus.h"

#include <algorithm>
#include <cstdio>

#include "machine/timeline.h"

namespace host {

std::string to_string(const Access& a) {
  char text[96];
  const char* via = a.via == Via::Hal ? "hal" : a.via == Via::HalBuffered ? "buf" : "ins";
  std::snprintf(text, sizeof text, "%s%u 0x%04X %s 0x%04X", a.write ? "out" : "in",
                static_cast<unsigned>(a.width_bits), static_cast<unsigned>(a.port), via,
                static_cast<unsigned>(a.value));
  return text;
}

bool Bus::attach(uint32_t base, uint32_t count, BusDevice* device) {
  for (const Claim& c : claims_) {
    // Ranges are half-open: with 0x300 to 0x31F claimed, a base of 0x320 is accepted and 0x31F
    // refused.
    if (base < c.base + c.count && c.base < base + count) return false;
  }
  claims_.push_back(Claim{base, count, device});
  return true;
}

void Bus::detach(BusDevice* device) {
  std::erase_if(claims_, [device](const Claim& c) { return c.device == device; });
  // Erasing shifts the indices, so the remembered one is dropped and the next find scans afresh.
  last_claim_ = SIZE_MAX;
}

const Bus::Claim* Bus::find(uint32_t port) const {
  // Accesses come in runs on one device's window: the last claim found is looked at first.
  if (last_claim_ < claims_.size()) {
    const Claim& c = claims_[last_claim_];
    if (port >= c.base && port < c.base + c.count) return &c;
  }
  for (size_t i = 0; i < claims_.size(); i++) {
    const Claim& c = claims_[i];
    if (port >= c.base && port < c.base + c.count) {
      last_claim_ = i;
      return &c;
    }
  }
  return nullptr;
}

void Bus::note(uint32_t port, bool write, int width_bits, uint16_t value, Via via, bool claimed) {
  access_count_++;
  PortCounts& c = scheduler_ ? scheduler_->counts() : own_counts_;
  // The buffered test comes first, so such a word counts here even when its port is unclaimed.
  if (via == Via::HalBuffered) c.block_words++;
  else if (claimed) c.registers++;
  else c.markers++;
  if (!recording_ && !observer_) return;
  // Stamped before finish_access charges this access's cycle.
  Access a{port, write, static_cast<uint8_t>(width_bits), value, via, clock_.now_ns()};
  if (recording_) record_.push_back(a);
  if (observer_) observer_->seen(a);
}

void Bus::finish_access() {
  if (clock_.timeline) clock_.timeline->port_io(clock_.now_ns(), clock_.now_ns() + cycle_ns);
  if (scheduler_ == nullptr) {
    clock_.advance(cycle_ns);
    return;
  }
  scheduler_->spend(cycle_ns);
  scheduler_->after_access();
}

uint16_t Bus::read(uint32_t port, int width_bits, Via via) {
  const Claim* c = find(port);
  uint16_t mask = width_bits == 8 ? 0x00FF : 0xFFFF;
  // An 8-bit read keeps the low byte: 0x1234 from the device becomes 0x34, and an unclaimed port
  // gives 0xFF.
  uint16_t value = c ? static_cast<uint16_t>(c->device->io_read(port - c->base, width_bits) & mask)
                     : mask;
  note(port, false, width_bits, value, via, c != nullptr);
  finish_access();
  return value;
}

void Bus::write(uint32_t port, int width_bits, uint16_t value, Via via) {
  const Claim* c = find(port);
  if (c) c->device->io_write(port - c->base, width_bits, value);
  note(port, true, width_bits, value, via, c != nullptr);
  finish_access();
}

void Bus::set_irq(unsigned line, bool level, const void* source) {
  if (line >= kLines) return;
  const bool old = irq_levels_.test(line);
  // A level line is the wired OR of what every device on it drives.
  auto it = std::find_if(drivers_.begin(), drivers_.end(), [&](const auto& d) { return d.first == source; });
  if (it == drivers_.end()) it = drivers_.insert(drivers_.end(), {source, std::bitset<kLines>()});
  it->second.set(line, level);
  bool now = false;
  for (const auto& d : drivers_) now = now || d.second.test(line);
  irq_levels_.set(line, now);
  // Only a low-to-high change is announced. If two sources hold a line and one lets go, it stays
  // high and nothing is signalled.
  if (!old && now && scheduler_) scheduler_->line_raised(line);
}

}  // namespace host
