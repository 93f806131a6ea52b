// The machines: processors on fibers, interrupt delivery, DPCs, timers and time.
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>

#include "host/call.h"
#include "host/host.h"
#include "machine/race.h"

namespace host {

Machine& Host::add_machine() {
  auto mc = std::make_unique<Machine>();
  mc->index = static_cast<int>(machines_.size());
  mc->cpu = &add_processor(*mc);
  machines_.push_back(std::move(mc));
  return *machines_.back();
}

Processor& Host::add_processor(Machine& mc) {
  auto p = std::make_unique<Processor>();
  p->number = static_cast<int>(cpus_.size());
  p->machine = &mc;
  Processor* self = p.get();
  p->fiber = std::make_unique<Fiber>([this, self] { processor_main(*self); });
  p->context = p->fiber.get();
  cpus_.push_back(std::move(p));
  return *self;
}

void Host::post_to_caller(std::function<void()> fn) { cpus_[0]->work.push_back(std::move(fn)); }

void Host::set_irql(KIRQL level) {
  KIRQL old = cpu_->irql;
  cpu_->irql = level;
  if (level < old) check_interrupts();
}

void Host::after_release() {
  Processor* free = interleave_ ? other_processor() : nullptr;
  if (free) {
    auto fn = std::move(interleave_);
    interleave_ = nullptr;
    uint64_t deschedule = interleave_deschedule_ns_;
    interleave_deschedule_ns_ = 0;
    Processor& self = *cpu_;
    Processor& other = *free;
    other.work.push_back(ahead([this, fn = std::move(fn)] {
      cpu_->irql = DISPATCH_LEVEL;
      fn();
      cpu_->irql = PASSIVE_LEVEL;
    }));
    if (deschedule != 0 && self.irql == PASSIVE_LEVEL) {
      // The thread loses its processor: the other work starts, and this thread comes back later.
      wait_until(clock_.now_ns() + deschedule);
    } else {
      switch_to(other);
    }
  }
  if (other_) other_processor_point();
  scheduling_point();
}

Machine* Host::running_machine() const {
  if (cpu_->machine) return cpu_->machine;
  return cpu_->calling ? cpu_->calling->machine : machines_[0].get();
}

bool Host::on_machine(const Processor& p, const Machine* mc) const {
  if (p.machine) return p.machine == mc;
  return (p.calling ? p.calling->machine : machines_[0].get()) == mc;
}

bool Host::raised_elsewhere(const InterruptObject& io, KIRQL level) const {
  for (auto& p : cpus_) {
    if (p.get() != cpu_ && p->irql >= level && on_machine(*p, io.miniport->machine)) return true;
  }
  return false;
}

void Host::queue_dpc(std::function<void()> fn) {
  running_machine()->dpcs.push_back(std::move(fn));
}

namespace {

// The next piece of queued work, taken off its queue.
std::function<void()> TakeFront(std::deque<std::function<void()>>& queue) {
  std::function<void()> fn = std::move(queue.front());
  queue.pop_front();
  return fn;
}

}  // namespace

void Host::processor_main(Processor& p) {
  for (;;) {
    after_change_of_host(p);
    check_interrupts();
    if (!p.work.empty()) {
      std::function<void()> fn = TakeFront(p.work);
      p.busy = true;
      p.irql = PASSIVE_LEVEL;
      fn();
      p.busy = false;
      continue;
    }
    if (!p.machine->dpcs.empty() && !shutting_down_) {
      std::function<void()> fn = TakeFront(p.machine->dpcs);
      if (&p != p.machine->cpu) other_stats_.dpcs_on_second++;
      p.busy = true;
      p.irql = DISPATCH_LEVEL;
      fn();
      p.irql = PASSIVE_LEVEL;
      p.busy = false;
      continue;
    }
    // Nothing left: the processor idles and the caller's thread takes over.
    race::release(&shutting_down_);
    switch_to(*cpus_[0]);
  }
}

bool Host::interrupt_waiting(const Processor& p) const {
  if (p.delivering || shutting_down_) return false;
  for (auto& io : interrupts_) {
    if (io->dpc_queued || p.irql >= io->dirql || !bus_.irq(io->line)) continue;
    if (!on_machine(p, io->miniport->machine)) continue;
    bool raised = false;
    for (auto& o : cpus_) {
      if (o.get() != &p && o->irql >= io->dirql && on_machine(*o, io->miniport->machine)) raised = true;
    }
    if (!raised) return true;
  }
  return false;
}

bool Host::runnable(const Processor& p) const {
  if (p.joining) return !p.work.empty();  // woken by the others when they are done
  bool idle_dpcs = p.machine && !p.busy && !p.machine->dpcs.empty() && !shutting_down_;
  // An interrupt breaks into a stall or a spin.
  if (interrupt_waiting(p)) return true;
  if (!p.busy && p.work.empty() && !idle_dpcs) return false;
  if (p.waiting_until != 0 && clock_.now_ns() < p.waiting_until) return false;
  if (p.spin_ready != nullptr && !(*p.spin_ready)()) return false;
  if (p.spinning_on != 0) {
    auto it = locks_.find(p.spinning_on);
    if (it != locks_.end() && it->second.held) return false;
  }
  return true;
}

bool Host::others_active() const {
  bool lines = bus_.any_irq();
  for (auto& p : cpus_) {
    if (p.get() == cpu_) continue;
    if (p->machine == nullptr) {
      if (!p->joining || !p->work.empty()) return true;
      continue;
    }
    if (p->busy || !p->work.empty() || !p->machine->dpcs.empty()) return true;
    if (lines && interrupt_waiting(*p)) return true;
  }
  return false;
}

Processor* Host::other_runnable() {
  for (auto& p : cpus_) {
    if (p.get() != cpu_ && runnable(*p)) return p.get();
  }
  return nullptr;
}

void Host::switch_to(Processor& p) {
  Processor* self = cpu_;
  if (&p == self) return;
  Timeline* tl = clock_.timeline;
  if (tl) {
    self->timeline = tl->context();
    tl->leave(p.timeline);
  }
  cpu_ = &p;
  self->context->switch_to(*p.context);
  cpu_ = self;
  if (tl) tl->leave(self->timeline);
}

Processor* Host::other_processor() {
  Processor& world = *cpus_[0];
  if (cpu_ == &world) {
    Processor* own = running_machine()->cpu;
    return own->busy || !own->work.empty() ? nullptr : own;
  }
  // On a machine's own processor, the other is the caller's thread, while it idles in the host
  // loop.
  return world.joining && world.work.empty() ? &world : nullptr;
}

void Host::run_on_other_processor(std::function<void()> fn) {
  run_on_machine(*running_machine(), std::move(fn));
}

std::function<void()> Host::ahead(std::function<void()> fn) {
  return [this, fn = std::move(fn)] {
    Processor& self = *cpu_;
    bool was = self.runs_ahead;
    self.runs_ahead = true;
    fn();
    self.runs_ahead = was;
  };
}

void Host::run_on_machine(Machine& mc, std::function<void()> fn) {
  fn = ahead(std::move(fn));
  if (cpu_->machine != nullptr) {
    Processor& world = *cpus_[0];
    if (!world.joining) {
      fn();  // the caller's thread is inside a call of its own: run it here
      return;
    }
    world.work.push_back(std::move(fn));
    switch_to(world);
    return;
  }
  Processor& other = *mc.cpu;
  other.work.push_back(std::move(fn));
  if (runnable(other)) switch_to(other);
  // Called from the host's loop (no handler running): the caller waits for the work to end.
  if (cpu_->depth == 0) join_processors();
}

uint64_t Host::next_wake(const Processor* self) const {
  uint64_t next = UINT64_MAX;
  for (auto& p : cpus_) {
    if (p.get() != self && p->waiting_until > clock_.now_ns() && p->waiting_until < next) next = p->waiting_until;
  }
  return next;
}

void Host::step_clock(uint64_t t_ns) {
  uint64_t event = clock_.next_event_ns();
  advance_clock_to(event < t_ns ? event : t_ns);
}

void Host::join_processors() {
  Processor& self = *cpus_[0];
  if (cpu_ != &self) return;
  self.joining = true;
  for (;;) {
    check_interrupts();
    if (!self.work.empty()) {
      // Work a machine's processor handed to this one (another processor, for its adapter).
      std::function<void()> fn = TakeFront(self.work);
      self.joining = false;
      KIRQL irql = self.irql;
      fn();
      self.irql = irql;
      self.joining = true;
      continue;
    }
    if (take_dpc_elsewhere()) continue;
    if (Processor* o = other_runnable()) {
      switch_to(*o);
      continue;
    }
    bool busy = false;
    for (auto& p : cpus_) {
      if (p.get() != &self && (p->busy || !p->work.empty() || interrupt_waiting(*p) ||
                               (p->machine && !p->machine->dpcs.empty())))
        busy = true;
    }
    uint64_t next = next_wake(&self);
    // Done, or the rest spin for what this processor has still to do (a later join finishes it).
    if (!busy || next == UINT64_MAX) break;
    step_clock(next);
  }
  self.joining = false;
}

bool Host::take_dpc_elsewhere() {
  if (!other_ || other_->plan.dpc_elsewhere <= 0) return false;
  Processor& self = *cpu_;
  for (auto& mc : machines_) {
    if (mc->dpcs.empty() || !mc->cpu->busy) continue;
    if (std::uniform_real_distribution<double>(0, 1)(preempt_rng_) >= other_->plan.dpc_elsewhere) continue;
    std::function<void()> fn = TakeFront(mc->dpcs);
    other_stats_.dpcs_elsewhere++;
    self.joining = false;
    KIRQL irql = self.irql;
    self.irql = DISPATCH_LEVEL;
    fn();
    self.irql = irql;
    self.joining = true;
    return true;
  }
  return false;
}

void Host::scheduling_point() {
  // Besides the moments a processor waits, the plan may preempt it here.
  if (!other_ || other_->plan.preempt <= 0) return;
  Processor* o = other_runnable();
  if (o == nullptr) return;
  if (std::uniform_real_distribution<double>(0, 1)(preempt_rng_) >= other_->plan.preempt) return;
  other_stats_.preemptions++;
  switch_to(*o);
}

void Host::calling_up(const char* call) {
  for (const auto& [id, lock] : locks_) {
    if (lock.held && lock.holder == cpu_->number) {
      violation(std::string(call) + " with a spin lock of the driver held: the protocol may call back into the driver");
      break;
    }
  }
  // The protocol's handler may run while another processor starts a handler of the driver.
  if (other_) other_processor_point();
  scheduling_point();
}

void Host::wait_until(uint64_t t_ns) {
  Processor& self = *cpu_;
  // A wait nests in another when an interrupt breaks into it: the outer one goes on after.
  uint64_t outer = self.waiting_until;
  self.waiting_until = t_ns;
  while (clock_.now_ns() < t_ns) {
    if (Processor* o = other_runnable()) {
      switch_to(*o);
    } else {
      uint64_t next = next_wake(&self);
      step_clock(next < t_ns ? next : t_ns);
    }
    // An interrupt of this processor's machine breaks into the wait, and so do its DPCs while
    // it waits below DISPATCH_LEVEL (a thread's stall is no bar to them).
    check_interrupts();
    run_dpcs_below_dispatch();
  }
  self.waiting_until = outer;
}

void Host::run_dpcs_below_dispatch() {
  Processor& self = *cpu_;
  if (self.machine == nullptr || self.irql >= DISPATCH_LEVEL || self.delivering || shutting_down_) return;
  while (!self.machine->dpcs.empty() && !shutting_down_) {
    std::function<void()> fn = TakeFront(self.machine->dpcs);
    uint64_t waiting = self.waiting_until;
    self.waiting_until = 0;
    KIRQL irql = self.irql;
    self.irql = DISPATCH_LEVEL;
    fn();
    self.irql = irql;
    self.waiting_until = waiting;
  }
}

bool Host::spin_until(const std::function<bool()>& ready) {
  Processor& self = *cpu_;
  while (!ready()) {
    Processor* o = other_runnable();
    if (o) {
      self.spin_ready = &ready;
      switch_to(*o);
      self.spin_ready = nullptr;
      check_interrupts();
      continue;
    }
    uint64_t next = next_wake(&self);
    if (next == UINT64_MAX) return false;
    step_clock(next);
    check_interrupts();
  }
  return true;
}

void Host::deliver(InterruptObject& io) {
  Miniport& m = *io.miniport;
  io.delivered++;
  io.servicing++;
  bool queue = true;
  // Taken by the host's own processor between calls (in its loop, a wait or a join), the ISR's
  // end does not wait for the machines as a call's end does: the deferred part is queued first,
  // and the loop the processor came from runs it on the machine.
  Processor& self = *cpu_;
  if (self.machine != nullptr && self.machine->cpu != &self) other_stats_.isrs_on_second++;
  self.depth++;
  // The interrupt's own lock (against NdisMSynchronizeWithInterrupt), and the end of the last
  // deferred part: the line is not taken again before it ran.
  race::acquire(&io);
  race::acquire(&io.dpc_queued);
  call(&m, io.dirql, io.request_isr ? "MiniportISR" : "MiniportDisableInterrupt", [&] {
    if (io.request_isr) {
      BOOLEAN recognized = FALSE, queue_dpc = FALSE;
      // At the interrupt's level the ISR reads what the lock's holders write: by design (the
      // fields keyed (i) in the adapter record); what it writes is still judged.
      race::reads_unjudged();
      chars_.ISRHandler(&recognized, &queue_dpc, m.context);
      race::reads_judged();
      queue = recognized && queue_dpc;
    } else {
      chars_.DisableInterruptHandler(m.context);
    }
    // A level line that stays high is not taken again until the deferred part has run.
    io.dpc_queued = true;
    race::release(&io);
    race::release(&io.dpc_queued);  // the ISR's work is there for the deferred part it queues
    io.servicing--;
  });
  // From here the object may be gone: a halt on the other processor may have deregistered it
  // as soon as the ISR ended (the end of the call lets that processor finish).
  InterruptObject* p = &io;
  m.machine->dpcs.push_back([this, p, queue] {
    if (!interrupt_live(p)) return;  // deregistered while the DPC waited
    race::acquire(&p->dpc_queued);
    if (queue) interrupt_dpc(p);
    else p->dpc_queued = false;
    if (interrupt_live(p)) race::release(&p->dpc_queued);
  });
  self.depth--;
}

bool Host::interrupt_live(const InterruptObject* io) const {
  for (auto& i : interrupts_) {
    if (i.get() == io) return true;
  }
  return false;
}

void Host::interrupt_dpc(InterruptObject* io) {
  // The interrupt may be deregistered while the DPC waited, and after each call (its end lets
  // the other processor finish a halt).
  if (!interrupt_live(io)) return;
  Miniport& m = *io->miniport;
  bool request_isr = io->request_isr;
  call(&m, DISPATCH_LEVEL, "MiniportHandleInterrupt", [&] { chars_.HandleInterruptHandler(m.context); });
  if (!interrupt_live(io)) return;
  if (!request_isr && chars_.EnableInterruptHandler)
    call(&m, DISPATCH_LEVEL, "MiniportEnableInterrupt", [&] { chars_.EnableInterruptHandler(m.context); });
  if (interrupt_live(io)) io->dpc_queued = false;
}

void Host::arm_timer(TimerObject* t, UINT ms) {
  if (t->armed) {
    timeline_timer(t, true);
    clock_.cancel(t->event);
  }
  t->armed = true;
  race::release(t);  // the setter's work is there for the routine, and for a cancel
  t->armed_at_ns = clock_.now_ns();
  t->armed_ms = ms;
  t->event = clock_.schedule_in(uint64_t{ms} * 1000000, [this, t] {
    timeline_timer(t, false);
    t->armed = false;
    t->dpc_queued = true;
    t->miniport->machine->dpcs.push_back([this, t] {
      if (!t->dpc_queued) return;  // cancelled while queued
      t->dpc_queued = false;
      race::acquire(t);
      call(t->miniport, DISPATCH_LEVEL, "timer routine",
           [&] { t->fn(nullptr, t->ctx, nullptr, nullptr); });
    });
  });
}

// As the kernel does: a timer still counting is stopped (TRUE); one that has fired and whose
// routine is queued is past stopping (FALSE), and its routine runs.
bool Host::cancel_timer(TimerObject* t) {
  race::acquire(t);
  if (!t->armed) return false;
  timeline_timer(t, true);
  clock_.cancel(t->event);
  t->armed = false;
  return true;
}

Processor* Host::idle_sibling(const Processor& self, const InterruptObject& io) {
  if (self.machine == nullptr) return nullptr;
  for (auto& q : cpus_) {
    if (q.get() == &self || q->machine != self.machine) continue;
    if (!q->busy && q->work.empty() && !q->delivering && q->irql < io.dirql) return q.get();
  }
  return nullptr;
}

void Host::check_interrupts() {
  // Taken on the running processor when it is on the interrupt's machine; another machine's
  // processor takes its own when it next runs.
  Processor& self = *cpu_;
  if (self.delivering || shutting_down_) return;
  self.delivering = true;
  for (size_t i = 0; i < interrupts_.size(); i++) {
    InterruptObject& io = *interrupts_[i];
    if (io.dpc_queued || self.irql >= io.dirql || !bus_.irq(io.line)) continue;
    if (!on_machine(self, io.miniport->machine) || raised_elsewhere(io, io.dirql)) continue;
    // Lowest-priority delivery: a machine's processor that is busy leaves the interrupt to an
    // idle one of the same machine (Host::add_processor), which takes it now.
    if (Processor* idle = self.busy ? idle_sibling(self, io) : nullptr) {
      self.delivering = false;
      switch_to(*idle);
      self.delivering = true;
      continue;
    }
    // The processor runs the ISR now: busy with it (woken from idle), no longer waiting or
    // spinning for what it was; that wait or spin goes on after.
    bool was_busy = self.busy;
    uint64_t waiting = self.waiting_until;
    ULONG_PTR spinning = self.spinning_on;
    const std::function<bool()>* ready = self.spin_ready;
    self.busy = true;
    self.waiting_until = 0;
    self.spinning_on = 0;
    self.spin_ready = nullptr;
    deliver(io);
    self.busy = was_busy;
    self.waiting_until = waiting;
    self.spinning_on = spinning;
    self.spin_ready = ready;
  }
  self.delivering = false;
}

void Host::advance_clock_to(uint64_t t_ns) {
  while (clock_.next_event_ns() <= t_ns) {
    clock_.advance_to(clock_.next_event_ns());
    check_interrupts();
  }
  clock_.advance_to(t_ns);
  check_interrupts();
}

void Host::run_until_idle() {
  if (cpu_->irql >= DISPATCH_LEVEL || cpu_ != cpus_[0].get()) return;
  // The machines' processors take their interrupts and DPCs; events due now (time does not move
  // for them, only for a processor's own waits) and passive work.
  for (int guard = 0; guard < 1000000; guard++) {
    join_processors();
    if (!work_.empty() && cpu_->irql == PASSIVE_LEVEL) {
      auto fn = std::move(work_.front());
      work_.pop_front();
      fn();
      continue;
    }
    if (clock_.next_event_ns() <= clock_.now_ns()) {
      advance_clock_to(clock_.now_ns());
      continue;
    }
    break;
  }
  for (auto& p : cpus_) {
    if (p->number != 0 && p->busy && p->spin_ready != nullptr && !runnable(*p) && p->waiting_until == 0)
      violation("processor " + std::to_string(p->number) + " spins for what nothing will do (a deadlock)");
  }
}

void Host::advance(uint64_t ns) {
  uint64_t target = clock_.now_ns() + ns;
  run_until_idle();
  while (clock_.next_event_ns() <= target) {
    clock_.advance_to(clock_.next_event_ns());
    run_until_idle();
  }
  clock_.advance_to(target);
  run_until_idle();
}

bool Host::advance_until(const std::function<bool()>& pred, uint64_t limit_ns, uint64_t step_ns) {
  uint64_t end = clock_.now_ns() + limit_ns;
  run_until_idle();
  while (!pred()) {
    if (clock_.now_ns() >= end) return false;
    advance(std::min(step_ns, end - clock_.now_ns()));
  }
  return true;
}

}  // namespace host
