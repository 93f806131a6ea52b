// The verifier: what the driver may do with memory, spin locks and the IRQL.
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "verifier/verifier.h"

#include "host/registry.h"

// The linker's marks around the executable's image (code, data and bss).
extern "C" char __executable_start[];
extern "C" char _end[];

namespace host {

// Unmaps what the driver never freed, using the rounded length kept at allocation. No leak is
// reported here, so a test that cares must look at live_allocations() before the verifier goes.
Verifier::~Verifier() {
  for (auto& [p, a] : allocations_) munmap(p, a.mapped);
}

// Only records and prints. It neither throws nor stops, so each caller goes on afterwards and must
// itself refuse what it cannot carry out.
void Verifier::violation(const std::string& what) {
  violations_.push_back(Violation{what, clock_.now_ns()});
  std::fprintf(stderr, "verifier: %s (at %llu ns)\n", what.c_str(),
               static_cast<unsigned long long>(clock_.now_ns()));
}

void Verifier::require_irql_at_most(KIRQL max, const char* call) {
  if (scheduler_.running().irql > max) violation(std::string(call) + " called at IRQL " + std::to_string(scheduler_.running().irql));
}

void Verifier::require_irql_exactly(KIRQL level, const char* call) {
  if (scheduler_.running().irql != level) violation(std::string(call) + " called at IRQL " + std::to_string(scheduler_.running().irql));
}

void* Verifier::allocate(size_t size, ULONG tag, bool pool) {
  // Counted before the fault checks, so refused requests count too. With 5 requests behind it,
  // fail_allocation(1) sets the mark to 6 and the very next call matches.
  alloc_count_++;
  if (fail_alloc_at_ != 0 && alloc_count_ == fail_alloc_at_) {
    // Disarmed once it fires: one fail_allocation() costs the driver one allocation.
    fail_alloc_at_ = 0;
    allocations_failed_++;
    return nullptr;
  }
  // A number is drawn only while a rate is set, so the same seed and the same run of requests fail
  // at the same places.
  if (fail_alloc_rate_ > 0 && std::uniform_real_distribution<double>(0, 1)(fail_alloc_rng_) < fail_alloc_rate_) {
    allocations_failed_++;
    return nullptr;
  }
  // Whole pages: 1 byte maps 4096, 4097 bytes map 8192. Zero bytes would stay 0, which mmap
  // refuses, hence the one page below. The slack after `size` is mapped too, so a small overrun
  // does not fault; writable() judges by `size` instead.
  size_t mapped = (size + 4095) & ~size_t{4095};
  if (mapped == 0) mapped = 4096;
  // Below 4 GB, so that an address the driver publishes as a u32 is exact.
#ifdef MAP_32BIT
  const int below_4gb = MAP_32BIT;
#else
  const int below_4gb = 0;  // a 32-bit process has no other memory
#endif
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | below_4gb, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Fresh memory is not zero on the target; a pattern shows a missing zero-fill.
  std::memset(p, 0xCD, size);
  allocations_[p] = Allocation{size, mapped, tag, pool, scheduler_.running().calling};
  return p;
}

// False only when p is not the exact start of a live allocation. A wrong size or the wrong
// allocator is reported, but the memory is still released, by the recorded size.
bool Verifier::free(void* p, size_t size, bool pool, const char* call) {
  auto it = allocations_.find(p);
  if (it == allocations_.end()) {
    violation(std::string(call) + " of memory that is not allocated");
    return false;
  }
  // The size is compared for non-pool memory only; for pool memory the argument is ignored.
  if (!pool && it->second.size != size) {
    violation(std::string(call) + " with size " + std::to_string(size) + " of an allocation of " +
              std::to_string(it->second.size));
  }
  if (it->second.pool != pool) violation(std::string(call) + " of memory from the other allocator");
  auto base = reinterpret_cast<uintptr_t>(p);
  // The items are also taken out of the set, or their addresses would stay marked as queued after
  // the memory is gone and could match a later allocation placed there.
  size_t gone = std::erase_if(queued_work_items_, [&](const void* w) {
    auto at = reinterpret_cast<uintptr_t>(w);
    return at >= base && at < base + it->second.size;
  });
  if (gone != 0) violation(std::string(call) + " of memory that holds a work item still queued");
  // Must come before the unmapping and the erase: a new mapping may get this address, and stale
  // keys would then judge unrelated memory. The call also still needs the entry's size.
  ForgetLockKeys(p, it->second.size);
  munmap(p, it->second.mapped);
  allocations_.erase(it);
  return true;
}

bool Verifier::writable(const void* p, size_t n, const char* call) {
  auto at = reinterpret_cast<uintptr_t>(p);
  // upper_bound finds the first allocation that starts after p, so the one before it is the only
  // one that can contain p.
  auto it = allocations_.upper_bound(const_cast<void*>(p));
  if (it != allocations_.begin()) {
    --it;
    auto base = reinterpret_cast<uintptr_t>(it->first);
    if (at >= base && at < base + it->second.size) {
      // Compared with the room left, not by adding n to the address, so a huge n cannot wrap
      // round. At offset 90 of 100 bytes, 10 pass and 11 are refused.
      if (n <= base + it->second.size - at) return true;
      violation(std::string(call) + " would write " + std::to_string(n) + " bytes at offset " +
                std::to_string(at - base) + " of an allocation of " + std::to_string(it->second.size));
      return false;
    }
  }
  // The executable's own static data (the driver is linked into it) and the current stack.
  auto image_begin = reinterpret_cast<uintptr_t>(__executable_start);
  auto image_end = reinterpret_cast<uintptr_t>(_end);
  if (at >= image_begin && at + n <= image_end) return true;
  for (const auto& [low, size] : driver_data_) {
    // The offset is checked first, which keeps the subtraction after it from going below zero.
    if (at >= low && at - low <= size && n <= size - (at - low)) return true;
  }
  // A fiber runs on a stack of its own that pthread does not report, so its bounds are asked for
  // separately, before the thread's.
  const void* fiber_low = nullptr;
  size_t fiber_size = 0;
  if (Fiber::current_stack(&fiber_low, &fiber_size)) {
    auto low = reinterpret_cast<uintptr_t>(fiber_low);
    if (at >= low && at + n <= low + fiber_size) return true;
  }
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* stack = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &stack, &size);
    pthread_attr_destroy(&attr);
    auto low = reinterpret_cast<uintptr_t>(stack);
    if (at >= low && at + n <= low + size) return true;
  }
  char where[32];
  std::snprintf(where, sizeof where, "%#llx", static_cast<unsigned long long>(at));
  violation(std::string(call) + " would write " + std::to_string(n) + " bytes at " + where +
            ", which is neither an allocation, the driver's data nor the stack");
  return false;
}

// Ids start at 1 and go up, so a freed lock's id is not handed out again, and 0 can stand for no
// lock.
ULONG_PTR Verifier::new_lock(Miniport* owner) {
  ULONG_PTR id = next_lock_++;
  locks_[id] = LockState{false, owner};
  return id;
}

// A null lock, a freed one and one never allocated all end in the same violation. The pointer
// returned leads into the map and is good until that lock is freed.
Verifier::LockState* Verifier::lock_state(NDIS_SPIN_LOCK* lock, const char* call) {
  auto it = lock ? locks_.find(lock->SpinLock) : locks_.end();
  if (it == locks_.end()) {
    violation(std::string(call) + " on a spin lock that is not allocated");
    return nullptr;
  }
  return &it->second;
}

void Verifier::free_lock(NDIS_SPIN_LOCK* lock) {
  LockState* s = lock_state(lock, "NdisFreeSpinLock");
  if (!s) return;
  // Reported, yet the lock is freed all the same. Its id is then zeroed, so a second free or a
  // later use through this record is caught by lock_state().
  if (s->held) violation("NdisFreeSpinLock of a held spin lock");
  locks_.erase(lock->SpinLock);
  lock->SpinLock = 0;
}

bool Verifier::lock_held(ULONG_PTR id) const {
  auto it = locks_.find(id);
  return it != locks_.end() && it->second.held;
}

std::set<ULONG_PTR> Verifier::held_by(int number) const {
  std::set<ULONG_PTR> held;
  for (auto& [id, s] : locks_) if (s.held && s.holder == number) held.insert(id);
  return held;
}

void Verifier::note_key_used(const std::string& key) { keys_used_.insert(Registry::canonical(key)); }

void Verifier::note_value_asked(const std::string& key, const std::string& name) {
  values_asked_[Registry::canonical(key)].insert(name);
}

// Narrower than lock_held(): a lock held by another processor gives false here. `lock` is read
// without a null check.
bool Verifier::spin_lock_held_here(const NDIS_SPIN_LOCK* lock) const {
  auto it = locks_.find(lock->SpinLock);
  return it != locks_.end() && it->second.held && it->second.holder == scheduler_.running().number;
}

// One fault is kept per kind of registration; a second call before it is taken replaces the
// status.
void Verifier::fail_registration(Registration what, NDIS_STATUS status) {
  registration_faults_[what] = status;
}

// The fault is used up by the call that takes it, so the next registration of that kind goes
// through. `status` is left untouched when false comes back.
bool Verifier::take_registration_fault(Registration what, NDIS_STATUS* status) {
  auto it = registration_faults_.find(what);
  if (it == registration_faults_.end()) return false;
  *status = it->second;
  registration_faults_.erase(it);
  return true;
}

}  // namespace host
