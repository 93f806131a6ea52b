// The lock-key checker of the race detector's build. The driver tells the host, once an adapter is
// live, which lock each field of its records answers to (HostLockKeyedRecord, from the keys beside
// the fields); the driver is compiled with a callback before every load and store
// (-fsanitize-coverage=trace-loads,trace-stores), and each access to a keyed field is judged
// against the locks the running processor holds at that moment. Unlike the happens-before
// detector, this needs no second processor to come near: a counter bumped after its lock is
// dropped is named the first time the code runs, whatever the schedule.
//
// The keys: (a) the record's lock held; (i) the record's lock held to write, read unlocked only
// at the interrupt's level; (x) the record's lock held to write, read freely; (d) the driver-wide
// lock held; every other key is not judged here.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ndis/api_support.h"

#if defined(WAVHOP_RACE_DETECTOR)
#include <sanitizer/common_interface_defs.h>
#endif

namespace host {
namespace {

struct KeyedRecord {
  uintptr_t base = 0;
  size_t size = 0;
  std::string name;
  std::vector<HOST_LOCK_KEY> keys;  // in offset order
  NDIS_SPIN_LOCK* lock = nullptr;
  NDIS_SPIN_LOCK* driver_lock = nullptr;
  Host* host = nullptr;  // whose memory it is
  // The sites and fields already reported (each once, for as long as the record is keyed).
  mutable std::set<std::pair<void*, const char*>> reported;
};

std::vector<KeyedRecord>& Records() {
  static std::vector<KeyedRecord> records;
  return records;
}

// The span every keyed record lies in: the one comparison most accesses take.
uintptr_t g_low = UINTPTR_MAX;
uintptr_t g_high = 0;

void Recompute() {
  g_low = UINTPTR_MAX;
  g_high = 0;
  for (const KeyedRecord& r : Records()) {
    g_low = std::min(g_low, r.base);
    g_high = std::max(g_high, r.base + r.size);
  }
}

}  // namespace

// Memory freed: records inside it are no longer judged.
void ForgetLockKeys(const void* p, size_t size) {
  auto base = reinterpret_cast<uintptr_t>(p);
  if (std::erase_if(Records(), [&](const KeyedRecord& r) { return r.base >= base && r.base < base + size; }))
    Recompute();
}

// A host goes: its records (the driver's globals too, keyed again by the next DriverEntry).
void ForgetLockKeysOf(const Host* h) {
  if (std::erase_if(Records(), [&](const KeyedRecord& r) { return r.host == h; })) Recompute();
}

#if defined(WAVHOP_RACE_DETECTOR)
namespace {

// Where the driver made the access, for the report.
std::string Site(void* pc) {
  char text[512] = {};
  __sanitizer_symbolize_pc(static_cast<char*>(pc) - 1, "%f %s:%l", text, sizeof text);
  std::string s = text;
  if (size_t at = s.find("/driver/"); at != std::string::npos) s = s.substr(0, s.rfind(' ', at) + 1) + s.substr(at + 1);
  return s;
}

void Judge(const KeyedRecord& r, uintptr_t at, bool write, void* pc) {
  size_t offset = at - r.base;
  const HOST_LOCK_KEY* f = nullptr;
  size_t lo = 0, hi = r.keys.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r.keys[mid].Offset <= offset) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return;
  f = &r.keys[lo - 1];
  if (offset >= f->Offset + f->Size) return;  // padding
  NDIS_SPIN_LOCK* need = nullptr;
  switch (f->Key) {
    case 'a': need = r.lock; break;
    case 'i': if (write || r.host->scheduler().running().irql <= DISPATCH_LEVEL) need = r.lock; break;
    case 'x': if (write) need = r.lock; break;
    case 'd': need = r.driver_lock; break;
    default: return;
  }
  if (need == nullptr || r.host->verifier().spin_lock_held_here(need)) return;
  if (!r.reported.emplace(pc, f->Name).second) return;
  r.host->verifier().violation(std::string("lock key: ") + r.name + "." + f->Name + " (" + f->Key + ") " +
                            (write ? "written" : "read") + " without " +
                            (need == r.lock ? "its record's lock" : "the driver-wide lock") + ", in " + Site(pc));
}

inline void JudgeAccess(const void* p, bool write, void* pc) {
  auto at = reinterpret_cast<uintptr_t>(p);
  if (at - g_low >= g_high - g_low) return;
  for (const KeyedRecord& r : Records()) {
    if (at - r.base < r.size) {
      // The driver's globals as another host (one that never ran DriverEntry) uses them: not
      // judged against the locks of the host that keyed them.
      if (Host::has_current() && r.host == &Host::current()) Judge(r, at, write, pc);
      return;
    }
  }
}

}  // namespace
#endif

}  // namespace host

VOID NTAPI HostLockKeyedRecord(PVOID Record, ULONG Size, const char* Name, const HOST_LOCK_KEY* Keys, ULONG Count,
                               PNDIS_SPIN_LOCK RecordLock, PNDIS_SPIN_LOCK DriverWideLock) {
  host::ForgetLockKeys(Record, Size);
  host::KeyedRecord r;
  r.base = reinterpret_cast<uintptr_t>(Record);
  r.size = Size;
  r.name = Name;
  r.keys.assign(Keys, Keys + Count);
  std::sort(r.keys.begin(), r.keys.end(), [](const HOST_LOCK_KEY& x, const HOST_LOCK_KEY& y) { return x.Offset < y.Offset; });
  r.lock = RecordLock;
  r.driver_lock = DriverWideLock;
  r.host = &host::Host::current();
  host::Records().push_back(std::move(r));
  host::Recompute();
}

#if defined(WAVHOP_RACE_DETECTOR)
// The driver's loads and stores (the compiler's callbacks; the host itself is not compiled with
// them).
#define WAVHOP_ACCESS_HOOKS(bits, type)                                                              \
  extern "C" void __sanitizer_cov_load##bits(type* p) { host::JudgeAccess(p, false, __builtin_return_address(0)); } \
  extern "C" void __sanitizer_cov_store##bits(type* p) { host::JudgeAccess(p, true, __builtin_return_address(0)); }
WAVHOP_ACCESS_HOOKS(1, uint8_t)
WAVHOP_ACCESS_HOOKS(2, uint16_t)
WAVHOP_ACCESS_HOOKS(4, uint32_t)
WAVHOP_ACCESS_HOOKS(8, uint64_t)
WAVHOP_ACCESS_HOOKS(16, __int128)
#endif
