// The verifier: what the driver may do with memory, spin locks and the IRQL, each breach a
// violation that fails the test that caused it; the faults a test injects into allocations and
// registrations; and what the driver was seen to read (registry keys and values, debug output).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "machine/clock.h"
#include "machine/scheduler.h"
#include "ndis.h"

namespace host {

class Host;
struct Miniport;

enum class Registration { Miniport, Configuration, PortRange, Interrupt };

// What the verifier caught; each one fails the test that caused it.
struct Violation {
  std::string what;
  uint64_t time_ns;
};

// Memory freed: the lock-key checker (lock_keys.cpp) no longer judges records inside it.
void ForgetLockKeys(const void* p, size_t size);
// The lock-key checker forgets the records of a host that goes away.
void ForgetLockKeysOf(const Host* h);

class Verifier {
 public:
  struct Allocation {
    size_t size;
    size_t mapped;
    ULONG tag;
    bool pool;
    Miniport* owner;
  };
  struct LockState {
    bool held = false;
    Miniport* owner = nullptr;
    int holder = -1;  // the processor that holds it
  };

  Verifier(Clock& clock, const Scheduler& scheduler) : clock_(clock), scheduler_(scheduler) {}
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // ---- violations ----
  void violation(const std::string& what);
  const std::vector<Violation>& violations() const { return violations_; }
  void clear_violations() { violations_.clear(); }
  void require_irql_at_most(KIRQL max, const char* call);
  void require_irql_exactly(KIRQL level, const char* call);

  // ---- memory ----
  // Memory for the driver (NdisAllocateMemory and pool alike), below 4 GB and filled with a
  // pattern; null when a fault is due.
  void* allocate(size_t size, ULONG tag, bool pool);
  bool free(void* p, size_t size, bool pool, const char* call);
  // Whether a service may write n bytes at p on the driver's behalf: inside one live allocation,
  // or in the driver's static data or the current stack. Anything else (a pointer made from
  // request data, a write past an allocation's end) is a violation, and the write is refused.
  bool writable(const void* p, size_t n, const char* call);
  // Memory that is the driver's static data besides the executable's own (a loaded image's
  // writable sections).
  void add_driver_data(const void* p, size_t n) { driver_data_.push_back({reinterpret_cast<uintptr_t>(p), n}); }
  const std::map<void*, Allocation>& allocations() const { return allocations_; }
  size_t live_allocations() const { return allocations_.size(); }
  uint64_t allocation_count() const { return alloc_count_; }
  // Work items scheduled and not yet run; freeing memory that holds one is a violation.
  std::set<const void*>& queued_work_items() { return queued_work_items_; }

  // ---- spin locks ----
  ULONG_PTR new_lock(Miniport* owner);
  LockState* lock_state(NDIS_SPIN_LOCK* lock, const char* call);
  void free_lock(NDIS_SPIN_LOCK* lock);
  bool lock_held(ULONG_PTR id) const;
  const std::map<ULONG_PTR, LockState>& locks() const { return locks_; }
  size_t live_spin_locks() const { return locks_.size(); }
  // Whether the running processor holds `lock` (the driver's assertions and the lock-key checker).
  bool spin_lock_held_here(const NDIS_SPIN_LOCK* lock) const;
  // The locks processor `number` holds.
  std::set<ULONG_PTR> held_by(int number) const;

  // ---- faults ----
  // Fails the n-th memory allocation from now (1 = the next).
  void fail_allocation(uint64_t nth) { fail_alloc_at_ = alloc_count_ + nth; }
  // Fails each allocation from now with this chance (0 stops it), drawn from the seed, as a
  // low-resource verifier does.
  void fail_allocations_at_rate(double rate, uint64_t seed) {
    fail_alloc_rate_ = rate;
    fail_alloc_rng_.seed(seed);
  }
  uint64_t allocations_failed() const { return allocations_failed_; }
  void fail_registration(Registration what, NDIS_STATUS status = NDIS_STATUS_RESOURCES);
  bool take_registration_fault(Registration what, NDIS_STATUS* status);

  // ---- what was seen ----
  // Keys the driver read or wrote through the configuration and Rtl registry services.
  const std::set<std::string>& keys_used() const { return keys_used_; }
  void note_key_used(const std::string& key);
  // The value names a driver asked for under each key, found or not, by canonical key and the
  // name as asked: what a configuration file set and no adapter asked for was not used.
  void note_value_asked(const std::string& key, const std::string& name);
  const std::map<std::string, std::set<std::string>>& values_asked() const { return values_asked_; }
  const std::string& debug_log() const { return debug_log_; }
  void debug_print(const std::string& text) { debug_log_ += text; }
  void clear_debug_log() { debug_log_.clear(); }

 private:
  Clock& clock_;
  const Scheduler& scheduler_;
  std::vector<Violation> violations_;
  std::map<void*, Allocation> allocations_;
  std::vector<std::pair<uintptr_t, size_t>> driver_data_;
  std::set<const void*> queued_work_items_;
  std::map<ULONG_PTR, LockState> locks_;
  ULONG_PTR next_lock_ = 1;
  uint64_t alloc_count_ = 0;
  uint64_t fail_alloc_at_ = 0;
  double fail_alloc_rate_ = 0;
  std::mt19937_64 fail_alloc_rng_{1};
  uint64_t allocations_failed_ = 0;
  std::map<Registration, NDIS_STATUS> registration_faults_;
  std::set<std::string> keys_used_;
  std::map<std::string, std::set<std::string>> values_asked_;
  std::string debug_log_;
};

}  // namespace host
