#include "machine/fiber.h"

#include "machine/race.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define WAVHOP_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WAVHOP_FIBER_ASAN 1
#endif
#endif

#ifdef WAVHOP_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(WAVHOP_RACE_DETECTOR)
// The race detector judges the driver's own accesses only: the host and the card are not
// instrumented, and what their library calls (allocation, copies) touch on the processors'
// fibers is the machine's business, not the driver's.
extern "C" const char* __tsan_default_options() {
  return "ignore_interceptors_accesses=1:halt_on_error=1:exitcode=66:second_deadlock_stack=1";
}
#endif

namespace host {

namespace ctx = boost::context::detail;

namespace {

thread_local Fiber* g_current = nullptr;
thread_local Fiber* g_thread_fiber = nullptr;  // made on first use when nobody made one

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fiber: %s\n", what);
  std::abort();
}

// Announces a switch to the sanitizer (nothing without it). A fiber that will never run again
// passes no save slot, so its fake stack is released.
void start_switch(void** save, const void* low, size_t size) {
#ifdef WAVHOP_FIBER_ASAN
  __sanitizer_start_switch_fiber(save, low, size);
#else
  (void)save, (void)low, (void)size;
#endif
}

// Clears what the sanitizer knows of a stack's memory: the frames a parked fiber leaves behind
// keep their redzones in the shadow after the stack is unmapped, and a later stack mapped at the
// same address would inherit them (a false report on the first local it writes).
void forget_stack(const void* low, size_t size) {
#ifdef WAVHOP_FIBER_ASAN
  __asan_unpoison_memory_region(low, size);
#else
  (void)low, (void)size;
#endif
}

void finish_switch(void* save, const void** from_low, size_t* from_size) {
#ifdef WAVHOP_FIBER_ASAN
  __sanitizer_finish_switch_fiber(save, from_low, from_size);
#else
  (void)save, (void)from_low, (void)from_size;
#endif
}

}  // namespace

Fiber::Fiber() : started_(true), own_thread_(true) { race_fiber_ = race::current_fiber(); }

Fiber::Fiber(std::function<void()> body, size_t stack_bytes) : body_(std::move(body)) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  usable_ = (stack_bytes + page - 1) / page * page;
  mapped_ = usable_ + page;  // a guard page below the stack catches an overflow
  stack_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack_ == MAP_FAILED) die("no memory for a stack");
  mprotect(stack_, page, PROT_NONE);
  sanitizer_low_ = static_cast<char*>(stack_) + page;
  sanitizer_size_ = usable_;
  forget_stack(sanitizer_low_, sanitizer_size_);
  race_fiber_ = race::create_fiber();
  race::release(this);  // what its maker did before is done when it starts, as for a thread
  context_ = ctx::make_fcontext(static_cast<char*>(stack_) + mapped_, usable_, [](ctx::transfer_t t) {
    entry(&t);
  });
}

Fiber::~Fiber() {
  if (g_current == this && !own_thread_) die("a fiber destroyed while it runs");
  if (g_current == this) g_current = nullptr;
  // A fiber parked inside its body is not unwound: the driver's frames on it carry no unwind
  // information. Its owner lets the work finish before it destroys the fiber.
  if (stack_ != nullptr) {
    forget_stack(sanitizer_low_, sanitizer_size_);
    munmap(stack_, mapped_);
    race::destroy_fiber(race_fiber_);
  }
  if (g_thread_fiber == this) g_thread_fiber = nullptr;
}

Fiber* Fiber::current() {
  if (g_current == nullptr) {
    if (g_thread_fiber == nullptr) {
      static thread_local Fiber thread_fiber;
      g_thread_fiber = &thread_fiber;
    }
    g_current = g_thread_fiber;
  }
  return g_current;
}

bool Fiber::current_stack(const void** low, size_t* size) {
  Fiber* f = current();
  if (f->own_thread_) return false;
  *low = f->sanitizer_low_;
  *size = f->sanitizer_size_;
  return true;
}

void Fiber::switch_to(Fiber& target) {
  if (current() != this) die("switch_to from a fiber that is not running");
  if (&target == this) return;
  if (target.own_thread_ && target.context_ == nullptr) die("switch to a thread that never switched away");
  g_current = &target;
  start_switch(&fake_stack_, target.sanitizer_low_, target.sanitizer_size_);
  race::switch_to_fiber(target.race_fiber_);
  ctx::transfer_t t = ctx::jump_fcontext(target.context_, this);
  resumed(&t);
}

// Back on this fiber: keep where the one that switched here continues.
void Fiber::resumed(void* transfer) {
  auto* t = static_cast<ctx::transfer_t*>(transfer);
  Fiber* from = static_cast<Fiber*>(t->data);
  from->context_ = t->fctx;
  g_current = this;
  finish_switch(fake_stack_, &from->sanitizer_low_, &from->sanitizer_size_);
}

void Fiber::entry(void* transfer) {
  Fiber* self = g_current;
  self->started_ = true;
  auto* t = static_cast<ctx::transfer_t*>(transfer);
  Fiber* from = static_cast<Fiber*>(t->data);
  from->context_ = t->fctx;
  finish_switch(nullptr, &from->sanitizer_low_, &from->sanitizer_size_);
  race::acquire(self);
  self->body_();
  die("a fiber's body returned");
}

}  // namespace host
