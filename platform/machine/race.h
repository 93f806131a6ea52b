// The race detector's view of the machines (ThreadSanitizer, in the build made with
// WAVHOP_RACE_DETECTOR; nothing in any other build).
//
// Only the driver is instrumented. Every processor is a fiber of its own to the detector, and a
// switch between fibers orders nothing: two processors' accesses to the driver's memory are
// ordered only by the edges a real machine has, which the host announces here on the object that
// gives them (a spin lock, the interrupt, a queued DPC or timer, a work item, a packet handed
// across, the adapter's start). An access pair with no such edge between it is reported whether
// or not the schedule made it go wrong.
#pragma once

#include <cstddef>

#if defined(WAVHOP_RACE_DETECTOR)
#include <sanitizer/tsan_interface.h>

// The detector's annotations (its runtime defines them).
extern "C" {
void AnnotateBenignRaceSized(const char* file, int line, const volatile void* mem, size_t size, const char* why);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
}
#endif

namespace host::race {

#if defined(WAVHOP_RACE_DETECTOR)
constexpr bool kOn = true;
// What the holder of `object` did before release happens before what the acquirer does after.
inline void release(const void* object) { __tsan_release(const_cast<void*>(object)); }
inline void acquire(const void* object) { __tsan_acquire(const_cast<void*>(object)); }
inline void* current_fiber() { return __tsan_get_current_fiber(); }
inline void* create_fiber() { return __tsan_create_fiber(0); }
inline void destroy_fiber(void* f) { __tsan_destroy_fiber(f); }
// Called right before the jump: the switch itself gives no happens-before edge.
inline void switch_to_fiber(void* f) { __tsan_switch_to_fiber(f, __tsan_switch_to_fiber_no_sync); }
// Memory the driver touches without a lock on purpose, and why.
inline void unlocked(const void* mem, size_t size, const char* why) {
  AnnotateBenignRaceSized(__FILE__, __LINE__, mem, size, why);
}
// The running processor's reads are not judged until reads_judged (an ISR's unlocked reads).
inline void reads_unjudged() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
inline void reads_judged() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
#else
constexpr bool kOn = false;
inline void release(const void*) {}
inline void acquire(const void*) {}
inline void* current_fiber() { return nullptr; }
inline void* create_fiber() { return nullptr; }
inline void destroy_fiber(void*) {}
inline void switch_to_fiber(void*) {}
inline void unlocked(const void*, size_t, const char*) {}
inline void reads_unjudged() {}
inline void reads_judged() {}
#endif

}  // namespace host::race
