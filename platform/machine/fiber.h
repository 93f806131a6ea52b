// Stackful fibers: the emulated processors. Each fiber has a stack of its own; the thread's own
// context is a fiber too (the one that made the others). Exactly one runs at a time and control
// moves only by an explicit switch_to, so a run is as deterministic as the code that decides the
// switches.
//
// Built on Boost.Context's fcontext switch (a few nanoseconds a switch, no system call). Under
// AddressSanitizer every switch is announced to the sanitizer with the target's stack bounds, so
// it keeps checking frames that are live across a switch; under the race detector each fiber is
// a context of its own to it, and a switch orders nothing.
#pragma once

#include <cstddef>
#include <functional>

namespace host {

class Fiber {
 public:
  static constexpr size_t kDefaultStackBytes = 256 * 1024;

  // The calling thread's own context; it has no stack of its own to free.
  Fiber();
  // A fiber that runs body when first switched to. body must not return: a fiber ends by being
  // destroyed. Destroying a fiber parked inside body unwinds its stack first (its destructors run).
  explicit Fiber(std::function<void()> body, size_t stack_bytes = kDefaultStackBytes);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Suspends the running fiber (which must be this one) and runs target from where it stopped.
  void switch_to(Fiber& target);

  // The fiber running now (the thread's own when none was made current).
  static Fiber* current();
  // Bounds of the running fiber's stack: [low, low + size). False on the thread's own context.
  static bool current_stack(const void** low, size_t* size);

  bool started() const { return started_; }

 private:
  struct Impl;
  static void entry(void* transfer);
  void resumed(void* from_context);
  void* context_ = nullptr;  // where this fiber continues when switched to
  void* stack_ = nullptr;    // mapped stack, guard page included
  size_t mapped_ = 0;
  size_t usable_ = 0;
  std::function<void()> body_;
  bool started_ = false;
  bool unwinding_ = false;
  bool own_thread_ = false;
  void* fake_stack_ = nullptr;  // the sanitizer's handle while switched away
  void* race_fiber_ = nullptr;  // the race detector's context for it (its build only)
  const void* sanitizer_low_ = nullptr;
  size_t sanitizer_size_ = 0;
};

}  // namespace host
