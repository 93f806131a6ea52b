// The I/O bus: devices claim port ranges; every access costs one bus cycle of virtual time and can
// be recorded. A port nobody claims floats: it reads all ones and ignores writes.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/clock.h"

namespace host {

// What a card implements to sit on the bus. Offsets are from the start of the claimed range.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  virtual uint16_t io_read(uint32_t offset, int width_bits) = 0;
  virtual void io_write(uint32_t offset, int width_bits, uint16_t value) = 0;
};

// How an access was made: through the HAL routines, a HAL buffered transfer, or the processor's
// own port instructions.
enum class Via : uint8_t { Hal, HalBuffered, Instruction };

// Port accesses by kind, each a bus cycle: the words a buffered HAL transfer moves (frames, records
// and descriptors copied to and from card memory), single reads and writes of a device's registers,
// and accesses to ports no device claims (the driver's trace markers).
struct PortCounts {
  uint64_t block_words = 0;
  uint64_t registers = 0;
  uint64_t markers = 0;
  uint64_t total() const { return block_words + registers + markers; }
  PortCounts operator-(const PortCounts& o) const {
    return {block_words - o.block_words, registers - o.registers, markers - o.markers};
  }
};

struct Access {
  uint32_t port;
  bool write;
  uint8_t width_bits;
  uint16_t value;
  Via via;
  uint64_t time_ns;
};

std::string to_string(const Access& a);

// What runs the processors that make the accesses. The bus hands it each access's time (the
// accessing processor's, while the others go on), asks where to count the access, and tells it
// after each access and when a line goes high, so that interrupts are taken between accesses.
class BusScheduler {
 public:
  virtual ~BusScheduler() = default;
  virtual void spend(uint64_t ns) = 0;
  virtual PortCounts& counts() = 0;
  virtual void after_access() = 0;
  virtual void line_raised(unsigned line) = 0;
};

// Sees every access as it is made (tools that watch the driver pass its markers).
class AccessObserver {
 public:
  virtual ~AccessObserver() = default;
  virtual void seen(const Access& a) = 0;
};

class Bus {
 public:
  explicit Bus(Clock& clock) : clock_(clock) {}

  // Claims [base, base + count). Overlapping an existing claim is refused (false).
  bool attach(uint32_t base, uint32_t count, BusDevice* device);
  void detach(BusDevice* device);

  uint16_t read(uint32_t port, int width_bits, Via via);
  void write(uint32_t port, int width_bits, uint16_t value, Via via);

  // Interrupt lines, driven by devices (level-sensitive): a line is high while any device on it
  // drives it high. Each device names itself (its address); cards on lines of their own need not.
  // Lines 0 to kLines - 1: every station of a large world is a machine with a line of its own.
  static constexpr unsigned kLines = 256;
  void set_irq(unsigned line, bool level, const void* source = nullptr);
  bool irq(unsigned line) const { return line < kLines && irq_levels_.test(line); }
  bool any_irq() const { return irq_levels_.any(); }
  // The scheduler of the processors on the bus (the host's); without one an access simply
  // moves the clock and is counted in the bus's own counts.
  void set_scheduler(BusScheduler* s) { scheduler_ = s; }
  // Installs an observer (null: none) and returns the one it replaces.
  AccessObserver* set_observer(AccessObserver* o) {
    AccessObserver* previous = observer_;
    observer_ = o;
    return previous;
  }

  // Cost of one access.
  static constexpr uint64_t kDefaultCycleNs = 1000;
  uint64_t cycle_ns = kDefaultCycleNs;

  // Recording.
  void start_recording() { recording_ = true; }
  void stop_recording() { recording_ = false; }
  void clear_record() { record_.clear(); }
  const std::vector<Access>& record() const { return record_; }
  uint64_t access_count() const { return access_count_; }

 private:
  struct Claim {
    uint32_t base;
    uint32_t count;
    BusDevice* device;
  };
  const Claim* find(uint32_t port) const;
  // Counts and records an access; `claimed` when a device holds the port.
  void note(uint32_t port, bool write, int width_bits, uint16_t value, Via via, bool claimed);

  // An access's time spent, and interrupts looked at after it.
  void finish_access();

  Clock& clock_;
  BusScheduler* scheduler_ = nullptr;
  AccessObserver* observer_ = nullptr;
  PortCounts own_counts_;
  std::vector<Claim> claims_;
  mutable size_t last_claim_ = SIZE_MAX;  // index of the claim the last access found
  std::vector<Access> record_;
  bool recording_ = false;
  uint64_t access_count_ = 0;
  std::bitset<kLines> irq_levels_;
  std::vector<std::pair<const void*, std::bitset<kLines>>> drivers_;  // each device's lines driven high
};

}  // namespace host
