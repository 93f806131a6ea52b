#include "host/host.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

// The linker's marks around the executable's image (code, data and bss).
extern "C" char __executable_start[];
extern "C" char _end[];

namespace host {

namespace {
Host* g_current = nullptr;
}

Host::Host() : bus_(clock_) {
  previous_ = g_current;
  g_current = this;
  auto p0 = std::make_unique<Processor>();
  p0->context = Fiber::current();
  p0->busy = true;
  cpus_.push_back(std::move(p0));
  cpu_ = cpus_[0].get();
  add_machine();
  // A port access takes its cycle on the processor that makes it; the others go on meanwhile.
  bus_.spend = [this](uint64_t ns) {
    // Alone (every other processor idle) the access simply takes its time: another woken by an
    // event meanwhile runs from the next access on, a bus cycle later at most.
    if (cpu_->runs_ahead || !others_active()) advance_clock_to(clock_.now_ns() + ns);
    else wait_until(clock_.now_ns() + ns);
  };
  bus_.after_access = [this] {
    check_interrupts();
    scheduling_point();
  };
  bus_.on_irq_change = [this](unsigned, bool level) {
    if (level) check_interrupts();
  };
}

Machine& Host::add_machine() {
  auto mc = std::make_unique<Machine>();
  mc->index = static_cast<int>(machines_.size());
  auto p = std::make_unique<Processor>();
  p->number = static_cast<int>(cpus_.size());
  p->machine = mc.get();
  Processor* self = p.get();
  p->fiber = std::make_unique<Fiber>([this, self] { processor_main(*self); });
  p->context = p->fiber.get();
  mc->cpu = self;
  cpus_.push_back(std::move(p));
  machines_.push_back(std::move(mc));
  return *machines_.back();
}

Host::~Host() {
  if (cpu_ == cpus_[0].get()) join_processors();
  for (auto& p : cpus_) {
    if (p->busy && p->number != 0)
      std::fprintf(stderr, "host: processor %d still busy when its machine went away\n", p->number);
  }
  for (auto& [p, a] : allocations_) munmap(p, a.mapped);
  g_current = previous_;
}

Host& Host::current() {
  if (!g_current) {
    std::fprintf(stderr, "platform call with no current host\n");
    std::abort();
  }
  return *g_current;
}

bool Host::has_current() { return g_current != nullptr; }

void Host::violation(const std::string& what) {
  violations_.push_back(Violation{what, clock_.now_ns()});
  std::fprintf(stderr, "verifier: %s (at %llu ns)\n", what.c_str(),
               static_cast<unsigned long long>(clock_.now_ns()));
}

void Host::require_irql_at_most(KIRQL max, const char* call) {
  if (cpu_->irql > max) violation(std::string(call) + " called at IRQL " + std::to_string(cpu_->irql));
}

void Host::require_irql_exactly(KIRQL level, const char* call) {
  if (cpu_->irql != level) violation(std::string(call) + " called at IRQL " + std::to_string(cpu_->irql));
}

void Host::set_irql(KIRQL level) {
  KIRQL old = cpu_->irql;
  cpu_->irql = level;
  if (level < old) check_interrupts();
}

// ---------------------------------------------------------------- memory

void* Host::allocate(size_t size, ULONG tag, bool pool) {
  alloc_count_++;
  if (fail_alloc_at_ != 0 && alloc_count_ == fail_alloc_at_) {
    fail_alloc_at_ = 0;
    allocations_failed_++;
    return nullptr;
  }
  if (fail_alloc_rate_ > 0 && std::uniform_real_distribution<double>(0, 1)(fail_alloc_rng_) < fail_alloc_rate_) {
    allocations_failed_++;
    return nullptr;
  }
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
  allocations_[p] = Allocation{size, mapped, tag, pool, cpu_->calling};
  return p;
}

bool Host::free(void* p, size_t size, bool pool, const char* call) {
  auto it = allocations_.find(p);
  if (it == allocations_.end()) {
    violation(std::string(call) + " of memory that is not allocated");
    return false;
  }
  if (!pool && it->second.size != size) {
    violation(std::string(call) + " with size " + std::to_string(size) + " of an allocation of " +
              std::to_string(it->second.size));
  }
  if (it->second.pool != pool) violation(std::string(call) + " of memory from the other allocator");
  auto base = reinterpret_cast<uintptr_t>(p);
  size_t gone = std::erase_if(queued_work_items_, [&](const void* w) {
    auto at = reinterpret_cast<uintptr_t>(w);
    return at >= base && at < base + it->second.size;
  });
  if (gone != 0) violation(std::string(call) + " of memory that holds a work item still queued");
  munmap(p, it->second.mapped);
  allocations_.erase(it);
  return true;
}

bool Host::writable(const void* p, size_t n, const char* call) {
  auto at = reinterpret_cast<uintptr_t>(p);
  auto it = allocations_.upper_bound(const_cast<void*>(p));
  if (it != allocations_.begin()) {
    --it;
    auto base = reinterpret_cast<uintptr_t>(it->first);
    if (at >= base && at < base + it->second.size) {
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
    if (at >= low && at - low <= size && n <= size - (at - low)) return true;
  }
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

// ---------------------------------------------------------------- locks

ULONG_PTR Host::new_lock(Miniport* owner) {
  ULONG_PTR id = next_lock_++;
  locks_[id] = LockState{false, owner};
  return id;
}

Host::LockState* Host::lock_state(NDIS_SPIN_LOCK* lock, const char* call) {
  auto it = lock ? locks_.find(lock->SpinLock) : locks_.end();
  if (it == locks_.end()) {
    violation(std::string(call) + " on a spin lock that is not allocated");
    return nullptr;
  }
  return &it->second;
}

void Host::free_lock(NDIS_SPIN_LOCK* lock) {
  LockState* s = lock_state(lock, "NdisFreeSpinLock");
  if (!s) return;
  if (s->held) violation("NdisFreeSpinLock of a held spin lock");
  locks_.erase(lock->SpinLock);
  lock->SpinLock = 0;
}

size_t Host::live_spin_locks() const { return locks_.size(); }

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

// ---------------------------------------------------------------- processors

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

void Host::processor_main(Processor& p) {
  for (;;) {
    check_interrupts();
    if (!p.work.empty()) {
      std::function<void()> fn = std::move(p.work.front());
      p.work.pop_front();
      p.busy = true;
      p.irql = PASSIVE_LEVEL;
      fn();
      p.busy = false;
      continue;
    }
    if (!p.machine->dpcs.empty()) {
      std::function<void()> fn = std::move(p.machine->dpcs.front());
      p.machine->dpcs.pop_front();
      p.busy = true;
      p.irql = DISPATCH_LEVEL;
      fn();
      p.irql = PASSIVE_LEVEL;
      p.busy = false;
      continue;
    }
    // Nothing left: the processor idles and the caller's thread takes over.
    switch_to(*cpus_[0]);
  }
}

bool Host::interrupt_waiting(const Processor& p) const {
  if (p.delivering) return false;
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
  bool idle_dpcs = p.machine && !p.busy && !p.machine->dpcs.empty();
  if (!p.busy && p.work.empty() && !idle_dpcs && !interrupt_waiting(p)) return false;
  // An interrupt breaks into a stall or a spin.
  if (interrupt_waiting(p)) return true;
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
      std::function<void()> fn = std::move(self.work.front());
      self.work.pop_front();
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
    std::function<void()> fn = std::move(mc->dpcs.front());
    mc->dpcs.pop_front();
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

void Host::wait_until(uint64_t t_ns) {
  Processor& self = *cpu_;
  self.waiting_until = t_ns;
  while (clock_.now_ns() < t_ns) {
    if (Processor* o = other_runnable()) {
      switch_to(*o);
    } else {
      uint64_t next = next_wake(&self);
      step_clock(next < t_ns ? next : t_ns);
    }
    // An interrupt of this processor's machine breaks into the wait.
    check_interrupts();
  }
  self.waiting_until = 0;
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

// ---------------------------------------------------------------- faults

void Host::fail_registration(Registration what, NDIS_STATUS status) {
  registration_faults_[what] = status;
}

bool Host::take_registration_fault(Registration what, NDIS_STATUS* status) {
  auto it = registration_faults_.find(what);
  if (it == registration_faults_.end()) return false;
  *status = it->second;
  registration_faults_.erase(it);
  return true;
}

// ---------------------------------------------------------------- driver and adapters

NTSTATUS Host::load_driver(PDRIVER_ENTRY entry, const std::u16string& registry_path) {
  static int driver_object;  // only its address is used
  std::vector<uint16_t> buffer(registry_path.begin(), registry_path.end());
  buffer.push_back(0);
  UNICODE_STRING path{static_cast<USHORT>(registry_path.size() * 2),
                      static_cast<USHORT>(buffer.size() * 2), buffer.data()};
  cpu_->irql = PASSIVE_LEVEL;
  return entry(&driver_object, &path);
}

NTSTATUS Host::load_driver(PDRIVER_ENTRY entry, const std::string& registry_path) {
  return load_driver(entry, utf8_to_utf16(registry_path));
}

Miniport& Host::add_adapter(const AdapterSetup& setup) {
  auto m = std::make_unique<Miniport>();
  m->id = static_cast<int>(miniports_.size());
  m->setup = setup;
  m->instance_key.Length = static_cast<USHORT>(m->setup.instance_key_name.size());
  m->instance_key.Buffer = m->setup.instance_key_name.data();
  m->wrapper_context.InstanceKeyName = &m->instance_key;
  m->wrapper_context.HostConfiguration = m.get();
  if (setup.machine >= 0 && static_cast<size_t>(setup.machine) < machines_.size()) {
    m->machine = machines_[setup.machine].get();
  } else {
    bool first_free = true;
    for (auto& other : miniports_) {
      if (other->machine == machines_[0].get()) first_free = false;
    }
    m->machine = first_free ? machines_[0].get() : &add_machine();
  }
  registry_.create_key(setup.config_key);
  miniports_.push_back(std::move(m));
  return *miniports_.back();
}

std::vector<Miniport*> Host::adapters() {
  std::vector<Miniport*> out;
  for (auto& m : miniports_) out.push_back(m.get());
  return out;
}

template <typename F>
auto Host::call(Miniport* m, KIRQL level, const char* name, F&& f) {
  std::set<ULONG_PTR> held_before;
  Processor& self = *cpu_;
  for (auto& [id, s] : locks_) if (s.held && s.holder == self.number) held_before.insert(id);
  self.depth++;
  Miniport* saved_calling = cpu_->calling;
  KIRQL saved_irql = cpu_->irql;
  cpu_->calling = m;
  cpu_->irql = level;
  // The timeline shows the call as a span on the driver's lane, what it did nested inside.
  Timeline* tl = clock_.timeline;
  uint64_t started = clock_.now_ns();
  Timeline::Context outer;
  uint32_t lane = Timeline::kNoLane;
  if (tl) {
    lane = timeline_lane(m);
    outer = tl->enter(lane);
  }
  auto finish = [&] {
    if (tl) {
      uint32_t depth = tl->context().depth;
      tl->leave(outer);
      // Which processor made it: the caller's thread, or the machine's own.
      tl->span(lane, depth, "call", name, started, clock_.now_ns(),
               self.machine ? "on processor " + std::to_string(self.number) + ", machine " +
                                  std::to_string(self.machine->index) + "'s own"
                            : "on processor 0, the caller's thread");
    }
    for (auto& [id, s] : locks_) {
      if (s.held && s.holder == self.number && !held_before.count(id))
        violation(std::string(name) + " returned holding a spin lock");
    }
    if (cpu_->irql != level) violation(std::string(name) + " returned at another IRQL");
    cpu_->calling = saved_calling;
    cpu_->irql = saved_irql;
    // The host's own processor goes back to its loop only when the others are done.
    if (--self.depth == 0 && self.number == 0) join_processors();
  };
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    finish();
  } else {
    auto r = f();
    finish();
    return r;
  }
}

void Host::check_released(Miniport& m, const char* when) {
  if (!m.ports.empty()) violation(std::string("port range still registered ") + when);
  if (m.interrupt) violation(std::string("interrupt still registered ") + when);
  for (auto& [p, a] : allocations_) {
    if (a.owner == &m) violation(std::string("memory of ") + std::to_string(a.size) +
                                 " bytes still allocated " + when);
  }
  for (auto& [id, s] : locks_) {
    if (s.owner == &m) violation(std::string("spin lock still allocated ") + when);
  }
  for (TimerObject* t : m.timers) {
    if (t->armed || t->dpc_queued) violation(std::string("timer still pending ") + when);
  }
}

NDIS_STATUS Host::initialize(Miniport& m, const std::vector<NDIS_MEDIUM>& media, UINT* selected) {
  if (!registered_) {
    violation("initialize with no miniport registered");
    return NDIS_STATUS_FAILURE;
  }
  std::vector<NDIS_MEDIUM> array = media;
  NDIS_STATUS open_error = 0xDEADBEEF;
  UINT index = 0xFFFFFFFF;
  size_t configs_before = configs_.size();
  NDIS_STATUS status = call(&m, PASSIVE_LEVEL, "MiniportInitialize", [&] {
    return chars_.InitializeHandler(&open_error, &index, array.data(),
                                    static_cast<UINT>(array.size()), &m, &m.wrapper_context);
  });
  if (configs_.size() != configs_before) violation("MiniportInitialize left a configuration open");
  if (status == NDIS_STATUS_PENDING) violation("MiniportInitialize returned NDIS_STATUS_PENDING");
  if (selected) *selected = index;
  if (status == NDIS_STATUS_SUCCESS) {
    m.initialized = true;
    m.halted = false;
    if (!m.attributes_set) violation("MiniportInitialize succeeded without NdisMSetAttributesEx");
    if (index >= array.size() || array[index] != NdisMedium802_3)
      violation("MiniportInitialize selected no 802.3 medium");
    run_until_idle();
    // As NDIS does for its Ethernet filter: learn the station address; then the protocol binds.
    ULONG written = 0, needed = 0;
    if (query(m, OID_802_3_CURRENT_ADDRESS, m.current_address, 6, &written, &needed) != NDIS_STATUS_SUCCESS)
      violation("OID_802_3_CURRENT_ADDRESS not answered after initialization");
    if (m.setup.bind_filter != 0) {
      uint32_t filter = m.setup.bind_filter;
      ULONG read = 0;
      set(m, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &read, &needed);
    }
  } else {
    check_released(m, "after a failed MiniportInitialize");
  }
  run_until_idle();
  return status;
}

void Host::halt(Miniport& m) {
  if (!m.initialized) {
    violation("halt of an adapter that is not initialized");
    return;
  }
  m.halting = true;
  call(&m, PASSIVE_LEVEL, "MiniportHalt", [&] { chars_.HaltHandler(m.context); });
  m.halting = false;
  m.initialized = false;
  m.halted = true;
  check_released(m, "after MiniportHalt");
  if (!m.pending_sends.empty())
    violation(std::to_string(m.pending_sends.size()) + " sent packet(s) never completed at halt");
  if (m.request_pending) violation("a query or set still pending at halt");
  for (TimerObject* t : m.timers) {
    if (t->armed) clock_.cancel(t->event);
    t->armed = false;
  }
  m.timers.clear();
}

NDIS_STATUS Host::reset(Miniport& m, BOOLEAN* addressing_reset) {
  BOOLEAN ar = FALSE;
  NDIS_STATUS s = call(&m, DISPATCH_LEVEL, "MiniportReset",
                       [&] { return chars_.ResetHandler(&ar, m.context); });
  if (s == NDIS_STATUS_PENDING) violation("MiniportReset returned NDIS_STATUS_PENDING");
  if (addressing_reset) *addressing_reset = ar;
  return s;
}

void Host::timeline_packet(Miniport* m, NDIS_PACKET* packet, const char* kind, NDIS_STATUS status) {
  if (!clock_.timeline) return;
  char id[32];
  std::snprintf(id, sizeof id, "packet %p", static_cast<void*>(packet));
  std::string detail = id;
  if (std::string(kind) == "completion") {
    char st[32];
    std::snprintf(st, sizeof st, ", status 0x%08X", static_cast<unsigned>(status));
    detail += st;
  }
  clock_.timeline->instant(timeline_lane(m), 0, kind, std::to_string(packet->Private.TotalLength) + " bytes",
                           clock_.now_ns(), detail);
}

NDIS_STATUS Host::send(Miniport& m, NDIS_PACKET* packet) {
  m.pending_sends.insert(packet);
  timeline_packet(&m, packet, "send", NDIS_STATUS_PENDING);
  NDIS_STATUS s = call(&m, DISPATCH_LEVEL, "MiniportSend",
                       [&] { return chars_.SendHandler(m.context, packet, 0); });
  if (s != NDIS_STATUS_PENDING) {
    if (m.pending_sends.erase(packet)) {
      timeline_packet(&m, packet, "completion", s);
      m.protocol.completions.emplace_back(packet, s);
      m.protocol.completion_times_ns.push_back(clock_.now_ns());
    }
    else violation("MiniportSend returned a status for a packet it already completed");
  }
  return s;
}

NDIS_STATUS Host::query(Miniport& m, NDIS_OID oid, void* buffer, ULONG length, ULONG* written,
                        ULONG* needed) {
  if (m.request_pending || m.in_request) violation("a query made while another request pends");
  // The outputs stay the caller's until the query completes (it may pend).
  ULONG dummy_w = 0, dummy_n = 0;
  ULONG* w = written ? written : &dummy_w;
  ULONG* n = needed ? needed : &dummy_n;
  *w = 0;
  m.in_request = true;
  NDIS_STATUS s = call(&m, DISPATCH_LEVEL, "MiniportQueryInformation", [&] {
    return chars_.QueryInformationHandler(m.context, oid, buffer, length, w, n);
  });
  m.in_request = false;
  if (s == NDIS_STATUS_PENDING) {
    if (!written || !needed) violation("a pending query needs outputs that outlive the call");
    m.request_pending = true;
  } else if (s == NDIS_STATUS_SUCCESS && *w > length) {
    violation("MiniportQueryInformation wrote past the buffer");
  }
  return s;
}

NDIS_STATUS Host::set(Miniport& m, NDIS_OID oid, void* buffer, ULONG length, ULONG* read,
                      ULONG* needed) {
  // The caller's outputs are handed over as they are: a handler may leave them untouched.
  ULONG dummy_r = 0, dummy_n = 0;
  ULONG* r = read ? read : &dummy_r;
  ULONG* n = needed ? needed : &dummy_n;
  if (m.request_pending || m.in_request) violation("a set made while another request pends");
  m.in_request = true;
  NDIS_STATUS s = call(&m, DISPATCH_LEVEL, "MiniportSetInformation", [&] {
    return chars_.SetInformationHandler(m.context, oid, buffer, length, r, n);
  });
  m.in_request = false;
  if (s == NDIS_STATUS_PENDING) violation("MiniportSetInformation returned NDIS_STATUS_PENDING");
  // NDIS keeps what the filter needs.
  if (s == NDIS_STATUS_SUCCESS && oid == OID_GEN_CURRENT_PACKET_FILTER && length >= 4) std::memcpy(&m.packet_filter, buffer, 4);
  if (s == NDIS_STATUS_SUCCESS && oid == OID_802_3_MULTICAST_LIST) {
    const uint8_t* b = static_cast<const uint8_t*>(buffer);
    m.multicast_list.assign(b, b + length);
  }
  return s;
}

NDIS_STATUS Host::transfer_data(Miniport& m, uint32_t offset, uint32_t bytes, NDIS_PACKET* packet,
                                UINT* transferred) {
  if (!m.indicating) {
    violation("TransferData outside of a receive indication");
    return NDIS_STATUS_FAILURE;
  }
  UINT t = 0;
  // The protocol calls from within the indication, so the IRQL and the driver's context stay.
  NDIS_STATUS s = chars_.TransferDataHandler(packet, &t, m.context, m.receive_context, offset, bytes);
  if (s == NDIS_STATUS_PENDING) violation("MiniportTransferData returned NDIS_STATUS_PENDING");
  if (transferred) *transferred = t;
  return s;
}

NDIS_PACKET* Host::make_packet(const std::vector<std::vector<uint8_t>>& chain) {
  auto op = std::make_unique<OwnedPacket>();
  op->data = chain;
  op->buffers.resize(chain.size());
  UINT total = 0;
  for (size_t i = 0; i < chain.size(); i++) {
    op->buffers[i].VirtualAddress = op->data[i].data();
    op->buffers[i].Length = static_cast<UINT>(op->data[i].size());
    op->buffers[i].Next = i + 1 < chain.size() ? &op->buffers[i + 1] : nullptr;
    total += op->buffers[i].Length;
  }
  op->packet.Private.Head = chain.empty() ? nullptr : &op->buffers[0];
  op->packet.Private.Tail = chain.empty() ? nullptr : &op->buffers.back();
  op->packet.Private.Count = static_cast<UINT>(chain.size());
  op->packet.Private.PhysicalCount = static_cast<UINT>(chain.size());
  op->packet.Private.TotalLength = total;
  NDIS_PACKET* packet = &op->packet;
  packets_[packet] = std::move(op);
  return packet;
}

void Host::release_packet(NDIS_PACKET* packet) {
  for (auto& m : miniports_) {
    if (m->pending_sends.count(packet)) {
      violation("a packet released while its send is pending");
      return;
    }
  }
  packets_.erase(packet);
}

std::vector<uint8_t> Host::packet_bytes(NDIS_PACKET* packet) const {
  std::vector<uint8_t> out;
  for (NDIS_BUFFER* b = packet->Private.Head; b; b = b->Next) {
    const uint8_t* p = static_cast<const uint8_t*>(b->VirtualAddress);
    out.insert(out.end(), p, p + b->Length);
  }
  return out;
}

// ---------------------------------------------------------------- interrupts, DPCs, time

void Host::deliver(InterruptObject& io) {
  Miniport& m = *io.miniport;
  io.delivered++;
  io.servicing++;
  bool queue = true;
  call(&m, io.dirql, io.request_isr ? "MiniportISR" : "MiniportDisableInterrupt", [&] {
    if (io.request_isr) {
      BOOLEAN recognized = FALSE, queue_dpc = FALSE;
      chars_.ISRHandler(&recognized, &queue_dpc, m.context);
      queue = recognized && queue_dpc;
    } else {
      chars_.DisableInterruptHandler(m.context);
    }
    // A level line that stays high is not taken again until the deferred part has run.
    io.dpc_queued = true;
    io.servicing--;
  });
  // From here the object may be gone: a halt on the other processor may have deregistered it
  // as soon as the ISR ended (the end of the call lets that processor finish).
  InterruptObject* p = &io;
  m.machine->dpcs.push_back([this, p, queue] {
    if (!interrupt_live(p)) return;  // deregistered while the DPC waited
    if (queue) interrupt_dpc(p);
    else p->dpc_queued = false;
  });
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

uint32_t Host::timeline_lane(const Miniport* m) {
  if (!clock_.timeline || m == nullptr) return Timeline::kNoLane;
  return clock_.timeline->lane(m, "driver " + m->setup.config_key);
}

void Host::timeline_timer(const TimerObject* t, bool cancelled) {
  if (!clock_.timeline) return;
  clock_.timeline->span(timeline_lane(t->miniport), kTimelineTimerRow, "timer",
                        "timer " + std::to_string(t->armed_ms) + " ms" + (cancelled ? " (cancelled)" : ""),
                        t->armed_at_ns, clock_.now_ns());
}

void Host::arm_timer(TimerObject* t, UINT ms) {
  if (t->armed) {
    timeline_timer(t, true);
    clock_.cancel(t->event);
  }
  t->armed = true;
  t->armed_at_ns = clock_.now_ns();
  t->armed_ms = ms;
  t->event = clock_.schedule_in(uint64_t{ms} * 1000000, [this, t] {
    timeline_timer(t, false);
    t->armed = false;
    t->dpc_queued = true;
    t->miniport->machine->dpcs.push_back([this, t] {
      if (!t->dpc_queued) return;  // cancelled while queued
      t->dpc_queued = false;
      call(t->miniport, DISPATCH_LEVEL, "timer routine",
           [&] { t->fn(nullptr, t->ctx, nullptr, nullptr); });
    });
  });
}

bool Host::cancel_timer(TimerObject* t) {
  bool was = t->armed || t->dpc_queued;
  if (t->armed) {
    timeline_timer(t, true);
    clock_.cancel(t->event);
  }
  t->armed = false;
  t->dpc_queued = false;
  return was;
}

void Host::check_interrupts() {
  // Taken on the running processor when it is on the interrupt's machine; another machine's
  // processor takes its own when it next runs.
  Processor& self = *cpu_;
  if (self.delivering) return;
  self.delivering = true;
  for (size_t i = 0; i < interrupts_.size(); i++) {
    InterruptObject& io = *interrupts_[i];
    if (io.dpc_queued || self.irql >= io.dirql || !bus_.irq(io.line)) continue;
    if (!on_machine(self, io.miniport->machine) || raised_elsewhere(io, io.dirql)) continue;
    bool was_busy = self.busy;
    self.busy = true;  // an idle processor woken by the interrupt is busy with it
    deliver(io);
    self.busy = was_busy;
  }
  self.delivering = false;
}

bool Host::filter_admits(const Miniport& m, const uint8_t* d) const {
  uint32_t f = m.packet_filter;
  if (f & (NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_ALL_LOCAL)) return true;
  bool group = d[0] & 1;
  if (!group) return (f & NDIS_PACKET_TYPE_DIRECTED) && std::memcmp(d, m.current_address, 6) == 0;
  static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (std::memcmp(d, broadcast, 6) == 0) return (f & NDIS_PACKET_TYPE_BROADCAST) != 0;
  if (f & NDIS_PACKET_TYPE_ALL_MULTICAST) return true;
  if (!(f & NDIS_PACKET_TYPE_MULTICAST)) return false;
  for (size_t i = 0; i + 6 <= m.multicast_list.size(); i += 6) {
    if (std::memcmp(d, m.multicast_list.data() + i, 6) == 0) return true;
  }
  return false;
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

// ---------------------------------------------------------------- another processor

const char* OtherWorkName(OtherWork w) {
  switch (w) {
    case OtherWork::RetryTimer: return "retry timer";
    case OtherWork::DeferredHandler: return "deferred handler";
    case OtherWork::Send: return "send";
    case OtherWork::Query: return "query";
    case OtherWork::Set: return "set";
    case OtherWork::PrivateByOid: return "private request (OID)";
    case OtherWork::PrivateByBlock: return "private request (interface block)";
    case OtherWork::Reset: return "reset";
    case OtherWork::HangCheck: return "hang check";
  }
  return "?";
}

void Host::call_thread(Miniport& m, const char* name, const std::function<void()>& fn) {
  call(&m, PASSIVE_LEVEL, name, fn);
}

void Host::set_other_processor(OtherProcessor plan) {
  other_ = std::make_unique<OtherState>();
  other_rng_.seed(plan.seed);
  preempt_rng_.seed(plan.seed ^ 0x9E3779B97F4A7C15ull);
  if (plan.horizon != 0) {
    for (uint32_t i = 0; i < plan.change_points; i++) other_->points.insert(other_rng_() % plan.horizon);
  }
  other_->plan = std::move(plan);
  other_stats_ = OtherProcessorStats{};
}

void Host::other_processor_point() {
  OtherState& o = *other_;
  if (!cpu_->calling || !other_processor()) return;
  if (!cpu_->calling->initialized || cpu_->calling->halting || cpu_->irql > DISPATCH_LEVEL) return;
  uint64_t index = other_stats_.points++;
  bool act = o.points.count(index) != 0;
  if (!act && o.plan.rate > 0) act = std::uniform_real_distribution<double>(0, 1)(other_rng_) < o.plan.rate;
  if (!act || o.plan.work.empty()) return;
  OtherWork w = o.plan.work[other_rng_() % o.plan.work.size()];
  run_other(*cpu_->calling, w);
}

bool Host::other_work_ready(Miniport& m, OtherWork w) {
  switch (w) {
    case OtherWork::RetryTimer:
      for (TimerObject* t : m.timers) {
        if (t->armed) return true;
      }
      return false;
    case OtherWork::PrivateByOid:
      if (!other_ || !other_->plan.private_record) return false;
      [[fallthrough]];
    case OtherWork::Query:
    case OtherWork::Set:
      // NDIS hands a miniport one request at a time.
      return !m.request_pending && !m.in_request;
    case OtherWork::HangCheck:
      return !m.pending_sends.empty();
    case OtherWork::PrivateByBlock:
      return other_ && other_->plan.block_published && other_->plan.block_call &&
             other_->plan.block_published(*this, m);
    default:
      return true;
  }
}

bool Host::run_other(Miniport& m, OtherWork w) {
  if (!m.initialized || m.halting || !other_work_ready(m, w)) return false;
  if (w == OtherWork::Send) {
    // The workload's frame is taken now, so that "no frame ready" is known before it runs.
    NDIS_PACKET* p = other_ && other_->plan.next_send ? other_->plan.next_send(m) : nullptr;
    if (!p) return false;
    other_stats_.acts++;
    other_stats_.by_work[w]++;
    run_on_machine(*m.machine, [this, &m, p] {
      cpu_->irql = DISPATCH_LEVEL;
      NDIS_STATUS s = send(m, p);
      if (other_ && other_->plan.on_send) other_->plan.on_send(m, p, s);
      cpu_->irql = PASSIVE_LEVEL;
    });
    return true;
  }
  if (w == OtherWork::Query || w == OtherWork::Set || w == OtherWork::PrivateByOid) m.in_request = true;
  other_stats_.acts++;
  other_stats_.by_work[w]++;
  run_on_machine(*m.machine, [this, &m, w] { other_work(m, w); });
  return true;
}

void Host::other_work(Miniport& m, OtherWork w) {
  // The utility's thread calls at PASSIVE_LEVEL; everything else NDIS runs at DISPATCH_LEVEL.
  cpu_->irql = w == OtherWork::PrivateByBlock ? PASSIVE_LEVEL : DISPATCH_LEVEL;
  switch (w) {
    case OtherWork::RetryTimer: {
      TimerObject* armed = nullptr;
      for (TimerObject* t : m.timers) {
        if (t->armed) armed = t;
      }
      if (!armed) break;  // it fell due meanwhile
      // The timer falls due now, on the other processor.
      clock_.cancel(armed->event);
      armed->armed = false;
      call(&m, DISPATCH_LEVEL, "timer routine", [&] { armed->fn(nullptr, armed->ctx, nullptr, nullptr); });
      break;
    }
    case OtherWork::DeferredHandler:
      if (m.initialized && !m.halting)
        call(&m, DISPATCH_LEVEL, "MiniportHandleInterrupt", [&] { chars_.HandleInterruptHandler(m.context); });
      break;
    case OtherWork::Send:
      break;  // run_other hands the frame over itself
    case OtherWork::Query:
    case OtherWork::Set:
    case OtherWork::PrivateByOid: {
      m.in_request = false;
      if (!m.initialized || m.halting || m.request_pending) break;
      // What NDIS keeps of a request until it completes (a registry request pends).
      OtherRequest& q = other_requests_.emplace_back();
      if (other_requests_.size() > 64) other_requests_.pop_front();
      ULONG& done = q.done;
      ULONG& needed = q.needed;
      if (w == OtherWork::Query) {
        uint32_t v = 0;
        query(m, OID_GEN_XMIT_OK, &v, 4, &done, &needed);
      } else if (w == OtherWork::Set) {
        uint32_t filter = m.packet_filter;
        set(m, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &done, &needed);
      } else if (other_ && other_->plan.private_record) {
        // The utility's request by the vendor OID; the record stays NDIS's until the request
        // completes.
        const OtherProcessor& plan = other_->plan;
        q.record.assign(plan.private_record_size, 0);
        plan.private_record(q.record.data(), other_rng_());
        query(m, plan.private_oid, q.record.data(), static_cast<ULONG>(q.record.size()), &done, &needed);
      }
      break;
    }
    case OtherWork::PrivateByBlock:
      if (other_ && other_->plan.block_call) other_->plan.block_call(*this, m);
      break;
    case OtherWork::Reset:
      if (m.initialized && !m.halting) reset(m);
      break;
    case OtherWork::HangCheck:
      if (m.initialized && !m.halting && !m.pending_sends.empty()) reset(m);
      break;
  }
  cpu_->irql = PASSIVE_LEVEL;
}

}  // namespace host
