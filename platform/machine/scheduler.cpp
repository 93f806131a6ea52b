// The scheduler: which processor runs, when time moves, when an interrupt is taken.
#include "machine/scheduler.h"

#include <algorithm>

#include "machine/race.h"

namespace host {

namespace {

// The next piece of queued work, taken off its queue.
std::function<void()> TakeFront(std::deque<std::function<void()>>& queue) {
  std::function<void()> fn = std::move(queue.front());
  queue.pop_front();
  return fn;
}

constexpr uint8_t kPassive = 0;
constexpr uint8_t kDispatch = 2;

// What a processor was doing before an interrupt, a DPC or a wait broke in; it goes on after.
struct Doing {
  ProcessorState state;
  uint64_t until_ns;
  const std::function<bool()>* ready;
};

Doing Save(const Processor& p) { return Doing{p.state, p.until_ns, p.ready}; }

void Restore(Processor& p, const Doing& d) {
  p.state = d.state;
  p.until_ns = d.until_ns;
  p.ready = d.ready;
}

void Run(Processor& p) {
  p.state = ProcessorState::Running;
  p.until_ns = 0;
  p.ready = nullptr;
}

}  // namespace

Scheduler::Scheduler(Clock& clock, Bus& bus, InterruptService& service)
    : clock_(clock), bus_(bus), service_(service) {
  auto p0 = std::make_unique<Processor>();
  p0->context = Fiber::current();
  p0->state = ProcessorState::Running;
  cpus_.push_back(std::move(p0));
  cpu_ = cpus_[0].get();
  bus_.set_scheduler(this);
}

Scheduler::~Scheduler() { bus_.set_scheduler(nullptr); }

Machine& Scheduler::add_machine() {
  auto mc = std::make_unique<Machine>();
  mc->index = static_cast<int>(machines_.size());
  mc->cpu = &add_processor(*mc);
  machines_.push_back(std::move(mc));
  return *machines_.back();
}

Processor& Scheduler::add_processor(Machine& mc) {
  auto p = std::make_unique<Processor>();
  p->number = static_cast<int>(cpus_.size());
  p->machine = &mc;
  Processor* self = p.get();
  p->fiber = std::make_unique<Fiber>([this, self] { processor_main(*self); });
  p->context = p->fiber.get();
  cpus_.push_back(std::move(p));
  return *self;
}

Machine* Scheduler::running_machine() const {
  if (cpu_->machine) return cpu_->machine;
  return cpu_->serving ? cpu_->serving : machines_[0].get();
}

bool Scheduler::on_machine(const Processor& p, const Machine* mc) const {
  if (p.machine) return p.machine == mc;
  return (p.serving ? p.serving : machines_[0].get()) == mc;
}

bool Scheduler::raised_elsewhere(const Machine* mc, uint8_t level) const {
  for (auto& p : cpus_) {
    if (p.get() != cpu_ && p->irql >= level && on_machine(*p, mc)) return true;
  }
  return false;
}

bool Scheduler::may_take(const Processor& p, const InterruptLine& l) const {
  if (p.in_interrupt || shutting_down_) return false;
  if (l.dpc_queued || p.irql >= l.dirql || !bus_.irq(l.line) || !on_machine(p, l.machine)) return false;
  // Another processor of the machine at the line's level services or synchronizes with it.
  for (auto& o : cpus_) {
    if (o.get() != &p && o->irql >= l.dirql && on_machine(*o, l.machine)) return false;
  }
  return true;
}

void Scheduler::processor_main(Processor& p) {
  for (;;) {
    service_.looping(p);
    check_interrupts();
    if (!p.work.empty()) {
      std::function<void()> fn = TakeFront(p.work);
      p.state = ProcessorState::Running;
      p.irql = kPassive;
      fn();
      p.state = ProcessorState::Idle;
      continue;
    }
    if (!p.machine->dpcs.empty() && !shutting_down_) {
      std::function<void()> fn = TakeFront(p.machine->dpcs);
      if (&p != p.machine->cpu) stats_.dpcs_on_second++;
      p.state = ProcessorState::Running;
      p.irql = kDispatch;
      fn();
      p.irql = kPassive;
      p.state = ProcessorState::Idle;
      continue;
    }
    // Nothing left: the processor idles and the caller's thread takes over.
    race::release(this);
    switch_to(*cpus_[0]);
  }
}

bool Scheduler::interrupt_waiting(const Processor& p) const {
  if (!bus_.any_irq()) return false;
  for (InterruptLine* l : lines_) {
    if (may_take(p, *l)) return true;
  }
  return false;
}

bool Scheduler::runnable(const Processor& p) const {
  if (&p == cpus_[0].get() && joining_) return !p.work.empty();  // woken by the others when they are done
  // An interrupt breaks into a stall or a spin.
  if (interrupt_waiting(p)) return true;
  switch (p.state) {
    case ProcessorState::Idle:
      return !p.work.empty() || (p.machine && !p.machine->dpcs.empty() && !shutting_down_);
    case ProcessorState::Running:
      return true;
    case ProcessorState::Waiting:
      return clock_.now_ns() >= p.until_ns;
    case ProcessorState::Spinning:
      return p.ready == nullptr || (*p.ready)();
  }
  return false;
}

bool Scheduler::others_active() const {
  bool lines = bus_.any_irq();
  for (auto& p : cpus_) {
    if (p.get() == cpu_) continue;
    if (p->machine == nullptr) {
      if (!joining_ || !p->work.empty()) return true;
      continue;
    }
    if (p->state != ProcessorState::Idle || !p->work.empty() || !p->machine->dpcs.empty()) return true;
    if (lines && interrupt_waiting(*p)) return true;
  }
  return false;
}

Processor* Scheduler::other_runnable() {
  for (auto& p : cpus_) {
    if (p.get() != cpu_ && runnable(*p)) return p.get();
  }
  return nullptr;
}

void Scheduler::switch_to(Processor& p) {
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

Processor* Scheduler::other_processor() {
  Processor& world = *cpus_[0];
  if (cpu_ == &world) {
    Processor* own = running_machine()->cpu;
    return own->state != ProcessorState::Idle || !own->work.empty() ? nullptr : own;
  }
  // On a machine's own processor, the other is the caller's thread, while it idles in the host
  // loop.
  return joining_ && world.work.empty() ? &world : nullptr;
}

std::function<void()> Scheduler::ahead(std::function<void()> fn) {
  return [this, fn = std::move(fn)] {
    Processor& self = *cpu_;
    bool was = self.runs_ahead;
    self.runs_ahead = true;
    fn();
    self.runs_ahead = was;
  };
}

void Scheduler::run_on_machine(Machine& mc, std::function<void()> fn) {
  fn = ahead(std::move(fn));
  if (cpu_->machine != nullptr) {
    Processor& world = *cpus_[0];
    if (!joining_) {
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

uint64_t Scheduler::next_wake(const Processor* self) const {
  uint64_t next = UINT64_MAX;
  for (auto& p : cpus_) {
    if (p.get() == self || p->state != ProcessorState::Waiting) continue;
    if (p->until_ns > clock_.now_ns() && p->until_ns < next) next = p->until_ns;
  }
  return next;
}

void Scheduler::step_clock(uint64_t t_ns) {
  uint64_t event = clock_.next_event_ns();
  advance_clock_to(event < t_ns ? event : t_ns);
}

void Scheduler::join_processors() {
  Processor& self = *cpus_[0];
  if (cpu_ != &self) return;
  joining_ = true;
  for (;;) {
    check_interrupts();
    if (!self.work.empty()) {
      // Work a machine's processor handed to this one (another processor, for its adapter).
      std::function<void()> fn = TakeFront(self.work);
      joining_ = false;
      uint8_t irql = self.irql;
      fn();
      self.irql = irql;
      joining_ = true;
      continue;
    }
    if (take_dpc_elsewhere()) continue;
    if (Processor* o = other_runnable()) {
      switch_to(*o);
      continue;
    }
    bool busy = false;
    for (auto& p : cpus_) {
      if (p.get() != &self && (p->state != ProcessorState::Idle || !p->work.empty() ||
                               interrupt_waiting(*p) || (p->machine && !p->machine->dpcs.empty())))
        busy = true;
    }
    uint64_t next = next_wake(&self);
    // Done, or the rest spin for what this processor has still to do (a later join finishes it).
    if (!busy || next == UINT64_MAX) break;
    step_clock(next);
  }
  joining_ = false;
}

bool Scheduler::draw(double chance) { return std::uniform_real_distribution<double>(0, 1)(rng_) < chance; }

bool Scheduler::take_dpc_elsewhere() {
  if (!policy_on_ || policy_.dpc_elsewhere <= 0) return false;
  Processor& self = *cpu_;
  for (auto& mc : machines_) {
    if (mc->dpcs.empty() || mc->cpu->state == ProcessorState::Idle) continue;
    if (!draw(policy_.dpc_elsewhere)) continue;
    std::function<void()> fn = TakeFront(mc->dpcs);
    stats_.dpcs_elsewhere++;
    joining_ = false;
    uint8_t irql = self.irql;
    self.irql = kDispatch;
    fn();
    self.irql = irql;
    joining_ = true;
    return true;
  }
  return false;
}

void Scheduler::set_policy(const PreemptionPolicy& p, uint64_t seed) {
  policy_ = p;
  policy_on_ = true;
  rng_.seed(seed);
  stats_ = SchedulerStats{};
}

void Scheduler::scheduling_point() {
  // Besides the moments a processor waits, the policy may preempt it here.
  if (!policy_on_ || policy_.preempt <= 0) return;
  Processor* o = other_runnable();
  if (o == nullptr) return;
  if (!draw(policy_.preempt)) return;
  stats_.preemptions++;
  switch_to(*o);
}

void Scheduler::wait_until(uint64_t t_ns) {
  Processor& self = *cpu_;
  // A wait nests in another when an interrupt breaks into it: the outer one goes on after.
  Doing outer = Save(self);
  self.state = ProcessorState::Waiting;
  self.until_ns = t_ns;
  self.ready = nullptr;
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
  Restore(self, outer);
}

void Scheduler::run_dpcs_below_dispatch() {
  Processor& self = *cpu_;
  if (self.machine == nullptr || self.irql >= kDispatch || self.in_interrupt || shutting_down_) return;
  while (!self.machine->dpcs.empty() && !shutting_down_) {
    std::function<void()> fn = TakeFront(self.machine->dpcs);
    Doing waiting = Save(self);
    Run(self);
    uint8_t irql = self.irql;
    self.irql = kDispatch;
    fn();
    self.irql = irql;
    Restore(self, waiting);
  }
}

bool Scheduler::spin_until(const std::function<bool()>& ready) {
  Processor& self = *cpu_;
  while (!ready()) {
    Processor* o = other_runnable();
    if (o) {
      Doing before = Save(self);
      self.state = ProcessorState::Spinning;
      self.ready = &ready;
      switch_to(*o);
      Restore(self, before);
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

Processor* Scheduler::idle_sibling(const Processor& self, const InterruptLine& l) {
  if (self.machine == nullptr) return nullptr;
  for (auto& q : cpus_) {
    if (q.get() == &self || q->machine != self.machine) continue;
    if (q->state == ProcessorState::Idle && q->work.empty() && !q->in_interrupt && q->irql < l.dirql)
      return q.get();
  }
  return nullptr;
}

void Scheduler::check_interrupts() {
  // Taken on the running processor when it is on the interrupt's machine; another machine's
  // processor takes its own when it next runs.
  Processor& self = *cpu_;
  // No line high: nothing to take (the common case, decided at once).
  if (self.in_interrupt || shutting_down_ || !bus_.any_irq()) return;
  self.in_interrupt = true;
  for (size_t i = 0; i < lines_.size(); i++) {
    InterruptLine& l = *lines_[i];
    if (l.dpc_queued || self.irql >= l.dirql || !bus_.irq(l.line)) continue;
    if (!on_machine(self, l.machine) || raised_elsewhere(l.machine, l.dirql)) continue;
    // Lowest-priority delivery: a machine's processor that is busy leaves the interrupt to an
    // idle one of the same machine (add_processor), which takes it now.
    if (Processor* idle = self.state != ProcessorState::Idle ? idle_sibling(self, l) : nullptr) {
      self.in_interrupt = false;
      switch_to(*idle);
      self.in_interrupt = true;
      continue;
    }
    // The processor runs the ISR now: busy with it (woken from idle), no longer waiting or
    // spinning for what it was; that wait or spin goes on after.
    Doing before = Save(self);
    Run(self);
    if (self.machine != nullptr && self.machine->cpu != &self) stats_.isrs_on_second++;
    service_.take(l);
    Restore(self, before);
  }
  self.in_interrupt = false;
}

void Scheduler::advance_clock_to(uint64_t t_ns) {
  while (clock_.next_event_ns() <= t_ns) {
    clock_.advance_to(clock_.next_event_ns());
    check_interrupts();
  }
  clock_.advance_to(t_ns);
  check_interrupts();
}

std::vector<int> Scheduler::stuck_spinning() const {
  std::vector<int> out;
  for (auto& p : cpus_) {
    if (p->number != 0 && p->state == ProcessorState::Spinning && p->ready != nullptr && !runnable(*p))
      out.push_back(p->number);
  }
  return out;
}

void Scheduler::shut_down() {
  shutting_down_ = true;
  for (auto& mc : machines_) mc->dpcs.clear();
  if (cpu_ == cpus_[0].get()) join_processors();
}

void Scheduler::spend(uint64_t ns) {
  // Alone (every other processor idle) the access simply takes its time: another woken by an
  // event meanwhile runs from the next access on, a bus cycle later at most.
  if (cpu_->runs_ahead || !others_active()) advance_clock_to(clock_.now_ns() + ns);
  else wait_until(clock_.now_ns() + ns);
}

void Scheduler::after_access() {
  check_interrupts();
  scheduling_point();
}

void Scheduler::line_raised(unsigned) { check_interrupts(); }

}  // namespace host
