// The processors of the machines and the scheduler that runs them.
//
// Processor 0 is the caller's thread (tests, tools and the host loop) and works for the machine
// of the adapter it calls; each machine has a processor of its own on a fiber (and may be given
// more), which takes the machine's interrupts, runs its DPCs and the work handed to it. Exactly
// one processor runs at a time. Control moves only at scheduling points: a port access (the bus
// hands its time to the scheduler), a stall, a spin on something another processor holds, the end
// of a piece of work, and wherever the preemption policy draws a switch. Time moves only when no
// processor can run without it, so a run is as deterministic as its seed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "machine/bus.h"
#include "machine/clock.h"
#include "machine/fiber.h"
#include "machine/timeline.h"

namespace host {

struct Miniport;  // the host's record of an adapter a processor's call serves
struct Machine;

// What a processor is doing.
enum class ProcessorState : uint8_t {
  Idle,      // a machine's processor with nothing to do
  Running,   // inside a piece of work (processor 0 always is, outside the host loop)
  Waiting,   // stalled, or its thread descheduled, until `until_ns`
  Spinning,  // spinning until `ready` holds, while another processor runs
};

// One of the processors: a fiber, its IRQL, the handler call it is in and what it is doing.
struct Processor {
  int number = 0;                // unique in the host: 0 is the caller's thread
  Machine* machine = nullptr;    // null for processor 0, which runs on the machine it calls into
  std::unique_ptr<Fiber> fiber;  // null for processor 0
  Fiber* context = nullptr;      // the fiber it runs on
  uint8_t irql = 0;              // KIRQL
  Miniport* calling = nullptr;   // the adapter whose handler it runs
  Machine* serving = nullptr;    // that adapter's machine (null: none called)
  uint32_t depth = 0;            // handler calls nested on it
  std::deque<std::function<void()>> work;
  ProcessorState state = ProcessorState::Idle;
  uint64_t until_ns = 0;                        // Waiting: when it goes on
  const std::function<bool()>* ready = nullptr;  // Spinning: what it spins for
  // Taking interrupts: an interrupt frame is open on it (its ISR may itself wait or spin, and
  // what it was doing before goes on after), and no other interrupt nests on it.
  bool in_interrupt = false;
  // Work handed to it (an interleaving a test or the plan asks for) runs ahead: its port
  // accesses take their time without letting the others run, only its waits do.
  bool runs_ahead = false;
  Timeline::Context timeline;      // its place in the timeline while another runs
  uint64_t host_changes_seen = 0;  // the race detector's: the last change of host it knows of
};

// One station's computer: its own processor and DPC queue.
struct Machine {
  int index = 0;
  Processor* cpu = nullptr;
  std::deque<std::function<void()>> dpcs;
  PortCounts port_counts;  // the accesses its processors made (processor 0 while working for it)
};

// An interrupt line a driver connected on a machine, as the scheduler sees it: when its line is
// high, its deferred part is not pending and a processor of its machine is below its level, that
// processor takes it.
struct InterruptLine {
  unsigned line = 0;
  uint8_t dirql = 0;
  bool dpc_queued = false;  // the deferred part is queued: the line is not taken again before it ran
  Machine* machine = nullptr;
};

// What runs an interrupt's service routine, and what the scheduler tells of each processor's loop.
class InterruptService {
 public:
  virtual ~InterruptService() = default;
  // Runs the line's service on the running processor, at its level.
  virtual void take(InterruptLine& line) = 0;
  // A machine's processor comes round its loop (before it looks for work).
  virtual void looping(Processor& p) = 0;
};

// Where the scheduler may switch beyond the moments a processor waits, drawn from a seed.
struct PreemptionPolicy {
  double preempt = 0;       // at each scheduling point, the chance the running one is preempted
  double dpc_elsewhere = 0;  // in the host loop, the chance a DPC queued beside a busy one runs on processor 0
};

struct SchedulerStats {
  uint64_t preemptions = 0;     // switches between two processors that both had work
  uint64_t dpcs_elsewhere = 0;  // DPCs run on processor 0 beside the machine's own
  uint64_t dpcs_on_second = 0;  // DPCs a machine's second processor took
  uint64_t isrs_on_second = 0;  // ISRs a machine's second processor took
};

class Scheduler : public BusScheduler {
 public:
  Scheduler(Clock& clock, Bus& bus, InterruptService& service);
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- the machines and their processors ----
  Machine& add_machine();
  // Another processor for a machine, beside its own: it takes the machine's interrupts and DPCs
  // while the other is busy with one.
  Processor& add_processor(Machine& mc);
  size_t machine_count() const { return machines_.size(); }
  Machine& machine(size_t i) { return *machines_[i]; }
  const std::vector<std::unique_ptr<Processor>>& processors() const { return cpus_; }
  Processor& running() const { return *cpu_; }
  Processor& caller() const { return *cpus_[0]; }
  // The machine the running processor works for (processor 0 outside any call: machine 0).
  Machine* running_machine() const;

  // ---- interrupts ----
  void connect(InterruptLine& l) { lines_.push_back(&l); }
  void disconnect(const InterruptLine* l) { std::erase(lines_, l); }
  // Whether processor p may take the line now: the one rule for taking an interrupt.
  bool may_take(const Processor& p, const InterruptLine& l) const;
  // Whether a processor other than the running one, on the machine, is at or above level (it
  // services or synchronizes with an interrupt there).
  bool raised_elsewhere(const Machine* mc, uint8_t level) const;
  // Takes every interrupt the running processor may take now.
  void check_interrupts();

  // ---- work ----
  // Hands fn to processor 0: it runs when that thread next waits for the machines, else after
  // the call it is in.
  void post_to_caller(std::function<void()> fn) { cpus_[0]->work.push_back(std::move(fn)); }
  // The processor that can take work beside the running one now (null: none).
  Processor* other_processor();
  // Runs fn now on the machine's own processor (see Host::run_on_machine).
  void run_on_machine(Machine& mc, std::function<void()> fn);
  // fn, run with the running processor's port accesses not yielding.
  std::function<void()> ahead(std::function<void()> fn);
  // Switches to p (it runs until it waits or ends, then whatever it lets run).
  void switch_to(Processor& p);

  // ---- waiting ----
  // A scheduling point of the running processor: the policy may preempt it here.
  void scheduling_point();
  // The running processor waits until t: the others run meanwhile, and time moves when none can.
  void wait_until(uint64_t t_ns);
  // The running processor spins until ready() holds, letting the others run; false when nothing
  // else can make it hold (a deadlock).
  bool spin_until(const std::function<bool()>& ready);
  // Processor 0 lets every other processor finish its work, moving time while all wait.
  void join_processors();
  // Advances the clock to t, stopping at each event so interrupts are taken on time.
  void advance_clock_to(uint64_t t_ns);
  // Processors that spin for what nothing will do (a deadlock), besides the running one.
  std::vector<int> stuck_spinning() const;
  // The machines go away: what is in progress finishes, nothing new starts.
  void shut_down();

  void set_policy(const PreemptionPolicy& p, uint64_t seed);
  void clear_policy() { policy_on_ = false; }
  const SchedulerStats& stats() const { return stats_; }

  // The bus's side: an access's time, where it is counted, and interrupts between accesses.
  void spend(uint64_t ns) override;
  PortCounts& counts() override { return running_machine()->port_counts; }
  void after_access() override;
  void line_raised(unsigned line) override;

 private:
  // Whether p works for the machine now (processor 0: for the machine of the adapter it calls).
  bool on_machine(const Processor& p, const Machine* mc) const;
  void processor_main(Processor& p);
  bool interrupt_waiting(const Processor& p) const;
  Processor* idle_sibling(const Processor& self, const InterruptLine& l);
  bool runnable(const Processor& p) const;
  Processor* other_runnable();
  bool others_active() const;
  bool take_dpc_elsewhere();
  void run_dpcs_below_dispatch();
  void step_clock(uint64_t t_ns);
  uint64_t next_wake(const Processor* self) const;
  bool draw(double chance);

  Clock& clock_;
  Bus& bus_;
  InterruptService& service_;
  std::vector<std::unique_ptr<Processor>> cpus_;
  std::vector<std::unique_ptr<Machine>> machines_;
  std::vector<InterruptLine*> lines_;
  Processor* cpu_ = nullptr;  // the running processor
  // Processor 0 is in the host loop waiting for the others: only work handed to it wakes it
  // (an interrupt it takes there does not leave the loop).
  bool joining_ = false;
  bool shutting_down_ = false;
  PreemptionPolicy policy_;
  bool policy_on_ = false;
  std::mt19937_64 rng_{1};
  SchedulerStats stats_;
};

}  // namespace host
