// The host: what NDIS, the HAL, the kernel and the machine do around the driver.
//
// One thread, deterministic, virtual time. A Host made current (the constructor does it) serves
// every platform call the driver makes. Tests and tools drive it: load the driver, add adapters,
// call the miniport's handlers as NDIS would, move time, and read what the verifier saw.
//
// Machines: every adapter sits on a machine of its own (unless its setup names another), a
// computer with its own processor, interrupt delivery and DPC queue; the clock, the bus and the
// air are shared. Processor 0 is the caller's thread (tests, tools and the host loop): a handler
// call runs on it, on the machine of the adapter called. Each machine's own processor runs on a
// fiber: its interrupts (MiniportISR or MiniportDisableInterrupt at DIRQL), its DPCs (the deferred
// part, expired timers) and the work handed to it. Every port access and stall takes time on the
// processor that makes it while the others go on: processors run one at a time, in virtual-time
// order, switching at those points, so one station's deferred handler never holds another back.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "machine/bus.h"
#include "machine/clock.h"
#include "machine/fiber.h"
#include "machine/timeline.h"
#include "ndis.h"
#include "host/registry.h"

typedef NTSTATUS (NTAPI* PDRIVER_ENTRY)(PVOID DriverObject, PUNICODE_STRING RegistryPath);

namespace host {

class Host;
struct Miniport;

enum class Registration { Miniport, Configuration, PortRange, Interrupt };

// What the verifier caught; each one fails the test that caused it.
struct Violation {
  std::string what;
  uint64_t time_ns;
};

// One frame as the bound protocol received it (header, look-ahead and anything transferred).
struct ReceivedFrame {
  std::vector<uint8_t> bytes;
  uint32_t indicated_lookahead;
  uint32_t packet_size;  // as indicated (after the header)
  uint64_t at_ns = 0;    // when it was indicated
};

// The bound protocol of one adapter.
struct Protocol {
  // Called during each receive indication; the default transfers the rest of the frame
  // (when the look-ahead is short) and appends the frame to `received`.
  std::function<void(Host&, Miniport&, const uint8_t* header, uint32_t header_size,
                     const uint8_t* lookahead, uint32_t lookahead_size, uint32_t packet_size)>
      on_receive;
  std::vector<ReceivedFrame> received;
  uint32_t receive_complete_count = 0;
  // A protocol that calls back, as real ones do: from its send-complete handler (send the next
  // packet) and its receive-complete handler (query an OID, send). Run after the host's own
  // bookkeeping of the call; null: the protocol only records.
  std::function<void(Host&, Miniport&, NDIS_PACKET*, NDIS_STATUS)> on_send_complete;
  std::function<void(Host&, Miniport&)> on_receive_complete;
  std::vector<std::pair<NDIS_PACKET*, NDIS_STATUS>> completions;
  std::vector<uint64_t> completion_times_ns;  // beside completions, when each came
};

struct AdapterSetup {
  std::string config_key = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters";
  std::string instance_key_name = "0000";  // handed in the wrapper configuration context
  // What the bound protocol sets as its packet filter once the adapter is up (0: nothing set):
  // directed, multicast and broadcast.
  uint32_t bind_filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
  // The machine it sits on: -1, one of its own (the first adapter takes machine 0); else the
  // index of an existing machine, which it then shares.
  int machine = -1;
};

struct PortRangeClaim {
  uint32_t initial_port;
  uint32_t count;
  uint32_t offset;
};

struct InterruptObject;
struct TimerObject;
struct Machine;

// One of the host's processors: a fiber, its IRQL and the handler it runs. Processor 0 runs on
// the host's own stack (the caller's: tests, tools and the host loop) and works for the machine
// of the adapter it calls (machine 0 outside any call); each machine's own processor runs on a
// fiber of its own, with its interrupts, its DPCs and the work it is handed. Exactly one runs at
// a time; control moves at scheduling points (a port access, a stall, a spin-lock acquire or
// release), where a processor that waits (stalls, spins on a held lock, or whose thread is
// descheduled) lets another run.
struct Processor {
  int number = 0;                // unique in the host: 0 is the caller's thread
  Machine* machine = nullptr;    // null for processor 0, which runs on the machine it calls into
  std::unique_ptr<Fiber> fiber;  // null for processor 0
  Fiber* context = nullptr;      // the fiber it runs on
  KIRQL irql = PASSIVE_LEVEL;
  Miniport* calling = nullptr;   // the adapter whose handler it runs
  uint32_t depth = 0;            // handler calls nested on it
  std::deque<std::function<void()>> work;
  bool busy = false;             // inside a piece of work (processor 0 always is)
  uint64_t waiting_until = 0;    // stalled or descheduled until then (0: not waiting)
  ULONG_PTR spinning_on = 0;     // a held spin lock it waits for (0: none)
  const std::function<bool()>* spin_ready = nullptr;  // what it spins for (null: not spinning)
  bool delivering = false;       // inside an interrupt delivery (none nests on it)
  bool joining = false;          // processor 0 waiting in the host loop for the others to finish
  // Work handed to it (an interleaving a test or the plan asks for) runs ahead: its port
  // accesses take their time without letting the others run, only its waits do.
  bool runs_ahead = false;
  Timeline::Context timeline;    // its place in the timeline while another runs
  uint64_t host_changes_seen = 0;  // the race detector's: the last change of host it knows of
};

// One station's computer: its own processor and DPC queue. Its adapters' interrupts are taken
// and their DPCs run on it, or on processor 0 while that calls into one of them.
struct Machine {
  int index = 0;
  Processor* cpu = nullptr;
  std::deque<std::function<void()>> dpcs;
  PortCounts port_counts;  // the accesses its processors made (processor 0 while working for it)
};

// What "another processor" runs when it acts, each to its end, at DISPATCH_LEVEL: the retry
// timer's routine (when armed), a second deferred-handler instance, a send the workload has
// ready, an OID query or set, a private request by the vendor OID or by the interface block,
// a reset, and NDIS's hang check (a reset when sends have waited).
enum class OtherWork { RetryTimer, DeferredHandler, Send, Query, Set, PrivateByOid, PrivateByBlock, Reset, HangCheck };
const char* OtherWorkName(OtherWork w);

// Where and how often another processor acts. Eligible points are the spin-lock releases after
// which the releasing context holds no lock, inside a handler of an initialized adapter (not its
// initialization or halt), and not inside another processor's own work. Change points are drawn
// from the seed as probabilistic concurrency testing draws them: `change_points` of the first
// `horizon` eligible points; besides them the processor acts at each point with chance `rate`.
// Memory freed: the lock-key checker no longer judges records inside it.
void ForgetLockKeys(const void* p, size_t size);
void ForgetLockKeysOf(const Host* h);

struct OtherProcessor {
  uint64_t seed = 1;
  uint32_t change_points = 3;
  uint64_t horizon = 200000;
  double rate = 0;
  // Once both processors have work: the chance at every scheduling point (each port access, lock
  // operation and stall) that the running one is preempted and the other goes on.
  double preempt = 0;
  std::vector<OtherWork> work = {OtherWork::RetryTimer, OtherWork::DeferredHandler, OtherWork::Send,
                                 OtherWork::Query, OtherWork::Set, OtherWork::PrivateByOid,
                                 OtherWork::PrivateByBlock, OtherWork::Reset, OtherWork::HangCheck};
  // The chance, each time the host loop looks, that a DPC queued on a machine whose own processor
  // is inside another runs on processor 0 instead: the timer routine beside the deferred handler.
  double dpc_elsewhere = 0;
  // A frame the workload has ready for this adapter (a packet it owns), or null.
  std::function<NDIS_PACKET*(Miniport&)> next_send;
  // Told of every send it made and its status (PENDING: the completion comes later).
  std::function<void(Miniport&, NDIS_PACKET*, NDIS_STATUS)> on_send;
  // A private request by a vendor OID, as the driver's management utility makes it: the OID, its
  // record's size, and the record written from a draw. Unset: no such work.
  NDIS_OID private_oid = 0;
  size_t private_record_size = 0;
  std::function<void(uint8_t* record, uint64_t draw)> private_record;
  // A call into the driver's own interface for its utility, and whether the adapter offers one
  // now. Unset: no such work.
  std::function<bool(Host&, Miniport&)> block_published;
  std::function<void(Host&, Miniport&)> block_call;
};

struct OtherProcessorStats {
  uint64_t points = 0;  // eligible points seen
  uint64_t acts = 0;    // work run
  uint64_t preemptions = 0;  // switches between two processors that both had work
  uint64_t dpcs_elsewhere = 0;  // DPCs run on processor 0 beside the machine's own
  // What a machine's second processor (Host::add_processor) took while its first was busy.
  uint64_t dpcs_on_second = 0;
  uint64_t isrs_on_second = 0;
  std::map<OtherWork, uint64_t> by_work;
};

// The host's record of one adapter (the NDIS miniport block); its address is the
// MiniportAdapterHandle.
struct Miniport {
  int id = 0;
  AdapterSetup setup;
  Machine* machine = nullptr;
  NDIS_INSTANCE_KEY_NAME instance_key{};
  NDIS_WRAPPER_CONFIGURATION_CONTEXT wrapper_context{};
  NDIS_HANDLE context = nullptr;  // MiniportAdapterContext from NdisMSetAttributesEx
  bool attributes_set = false;
  UINT hang_seconds = 0;
  ULONG attribute_flags = 0;
  NDIS_INTERFACE_TYPE adapter_type = NdisInterfaceInternal;
  bool initialized = false;
  bool halted = false;
  bool halting = false;  // MiniportHalt is running
  std::vector<PortRangeClaim> ports;
  InterruptObject* interrupt = nullptr;
  std::vector<TimerObject*> timers;
  Protocol protocol;
  bool indicating = false;
  NDIS_HANDLE receive_context = nullptr;
  std::set<NDIS_PACKET*> pending_sends;
  // A query or set that pended, and how it completed.
  bool request_pending = false;
  bool in_request = false;  // MiniportQueryInformation or MiniportSetInformation is running
  std::vector<NDIS_STATUS> request_completions;
  // NDIS's Ethernet filter for the bound protocol: what it set, and the adapter's address.
  uint32_t packet_filter = 0;
  std::vector<uint8_t> multicast_list;
  uint8_t current_address[6] = {};
  uint64_t indicated = 0;     // receive indications the driver made
  uint64_t filtered_out = 0;  // of them, what the protocol's filter did not admit
};

struct InterruptObject {
  Miniport* miniport;
  NDIS_MINIPORT_INTERRUPT* ndis;
  unsigned line;
  KIRQL dirql;
  bool request_isr;
  bool dpc_queued = false;
  uint64_t delivered = 0;
  uint32_t servicing = 0;  // processors inside its ISR now: deregistration waits for them
};

struct TimerObject {
  Miniport* miniport;
  PNDIS_TIMER_FUNCTION fn;
  PVOID ctx;
  Clock::EventId event = 0;
  uint64_t armed_at_ns = 0;  // for the timeline
  UINT armed_ms = 0;
  bool armed = false;
  bool dpc_queued = false;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host& current();
  static bool has_current();

  Clock& clock() { return clock_; }
  Bus& bus() { return bus_; }
  Registry& registry() { return registry_; }

  // ---- the driver ----
  NTSTATUS load_driver(PDRIVER_ENTRY entry, const std::u16string& registry_path);
  NTSTATUS load_driver(PDRIVER_ENTRY entry, const std::string& registry_path =
      "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD");
  bool registered() const { return registered_; }
  const NDIS40_MINIPORT_CHARACTERISTICS& characteristics() const { return chars_; }
  bool wrapper_terminated() const { return wrapper_terminated_; }

  // ---- adapters and the calls NDIS makes ----
  Miniport& add_adapter(const AdapterSetup& setup = {});
  NDIS_STATUS initialize(Miniport& m, const std::vector<NDIS_MEDIUM>& media = {NdisMedium802_3},
                         UINT* selected = nullptr);
  void halt(Miniport& m);
  NDIS_STATUS reset(Miniport& m, BOOLEAN* addressing_reset = nullptr);
  // Returns the miniport's status; a status other than PENDING completes the packet at once.
  NDIS_STATUS send(Miniport& m, NDIS_PACKET* packet);
  NDIS_STATUS query(Miniport& m, NDIS_OID oid, void* buffer, ULONG length, ULONG* written,
                    ULONG* needed);
  NDIS_STATUS set(Miniport& m, NDIS_OID oid, void* buffer, ULONG length, ULONG* read,
                  ULONG* needed);
  // TransferData on behalf of the protocol; only during a receive indication.
  NDIS_STATUS transfer_data(Miniport& m, uint32_t offset, uint32_t bytes, NDIS_PACKET* packet,
                            UINT* transferred);

  // Packets owned by the host, built from a chain of buffers (zero-length buffers allowed).
  NDIS_PACKET* make_packet(const std::vector<std::vector<uint8_t>>& chain);
  // Frees a host-owned packet the driver is done with; releasing one still pending in a send
  // is a violation (the packet is kept).
  void release_packet(NDIS_PACKET* packet);
  size_t live_packets() const { return packets_.size(); }
  std::vector<uint8_t> packet_bytes(NDIS_PACKET* packet) const;

  // ---- the host loop ----
  // Runs pending interrupts, DPCs and due timers until nothing is runnable without moving time.
  void run_until_idle();
  // Moves virtual time forward, running everything that falls due on the way.
  void advance(uint64_t ns);
  // Moves time until pred() holds or the limit passes; true when it held.
  bool advance_until(const std::function<bool()>& pred, uint64_t limit_ns,
                     uint64_t step_ns = 100000);
  KIRQL irql() const { return cpu_->irql; }

  // Runs fn "on another processor" right after the next spin-lock release that finds one free
  // (the machine's own after a release on processor 0; processor 0, idle in the host loop, after
  // a release on a machine's own): it starts fn at once and runs until it waits (a stall, a held
  // lock) or ends. When deschedule_ns is given and the releasing context runs at PASSIVE_LEVEL (a
  // thread), that thread is descheduled for so long first, as a busy system does to a utility's
  // thread.
  void interleave_on_release(std::function<void()> fn, uint64_t deschedule_ns = 0) {
    interleave_ = std::move(fn);
    interleave_deschedule_ns_ = deschedule_ns;
  }
  // Hands fn to the other processor and lets it run now, until it waits or ends: the machine's own
  // processor of the adapter called (of machine 0 outside any call), or processor 0 when called
  // on a machine's own.
  void run_on_other_processor(std::function<void()> fn);
  // The same, on the given machine's own processor (from a machine's own processor: on
  // processor 0 when it idles in the host loop, else here).
  void run_on_machine(Machine& mc, std::function<void()> fn);
  // Hands fn to processor 0, the caller's thread: it runs when that thread next waits for the
  // machines (at once if it waits now, while theirs may be in the middle of a DPC or an ISR),
  // else after the call it is in.
  void post_to_caller(std::function<void()> fn);
  // Another processor for a machine, beside its own: it takes the machine's interrupts and DPCs
  // while the other is busy with one (a timer routine beside the deferred handler, the ISR beside
  // either).
  Processor& add_processor(Machine& mc);
  // The processor that can take work beside the running one now: the running machine's own from
  // processor 0, processor 0 from a machine's own while it idles in the host loop; null if busy.
  Processor* other_processor();
  // fn, run with the running processor's port accesses not yielding (see Processor::runs_ahead).
  std::function<void()> ahead(std::function<void()> fn);
  // The machines, and the one the running processor works for (processor 0 outside any call
  // works for machine 0).
  size_t machine_count() const { return machines_.size(); }
  Machine& machine(size_t i) { return *machines_[i]; }
  Machine* running_machine() const;
  // Whether a processor other than the running one, on the interrupt's machine, is at or above
  // the IRQL (it services or synchronizes with the interrupt there).
  bool raised_elsewhere(const InterruptObject& io, KIRQL level) const;
  // Lets every other processor finish its work (moving time while all wait); processor 0 only.
  void join_processors();
  // The race detector's edge across hosts made and gone on the caller's thread (host.cpp).
  void change_of_host();
  void after_change_of_host(Processor& p);
  // The running processor, and all of them.
  Processor& processor() { return *cpu_; }
  size_t processor_count() const { return cpus_.size(); }
  // A scheduling point of the running processor: another may run here.
  void scheduling_point();
  // A call that hands something up to the protocol (a completion, an indication): the protocol
  // may call straight back into the driver (send from its completion handler, query an OID from
  // its receive-complete handler), so a spin lock of the driver held across it is a deadlock
  // waiting to happen; and another processor may get ahead here.
  void calling_up(const char* call);
  // The running processor waits until t (a stall, or its thread descheduled): the others run
  // meanwhile, and time moves when none can.
  void wait_until(uint64_t t_ns);
  // The running processor spins until ready() holds, letting the others run; false when nothing
  // else can make it hold (a deadlock).
  bool spin_until(const std::function<bool()>& ready);
  // Lets another processor act at the eligible points, as the plan draws them from its seed.
  void set_other_processor(OtherProcessor plan);
  void clear_other_processor() { other_.reset(); }
  const OtherProcessorStats& other_processor_stats() const { return other_stats_; }
  // Runs one piece of another processor's work on the adapter now; false when there was none to
  // run (no armed timer, no frame ready, a request already outstanding, ...).
  bool run_other(Miniport& m, OtherWork w);
  // Runs fn as a thread's call into the driver for the adapter (a management utility calling an
  // interface of the driver's own), at PASSIVE_LEVEL with the verifier's checks around it.
  void call_thread(Miniport& m, const char* name, const std::function<void()>& fn);
  // Queues a DPC-level call on the running machine (machine 0 outside any call).
  void queue_dpc(std::function<void()> fn);
  // Queues work that runs at PASSIVE_LEVEL from the host loop.
  void queue_work(std::function<void()> fn) { work_.push_back(std::move(fn)); }
  // Work items scheduled and not yet run; freeing memory that holds one is a violation.
  std::set<const void*> queued_work_items_;
  // NDIS's filter decision for a received frame's destination address.
  bool filter_admits(const Miniport& m, const uint8_t* destination) const;

  // ---- fault hooks ----
  // Fails the n-th memory allocation from now (1 = the next), NdisAllocateMemory and pool alike.
  void fail_allocation(uint64_t nth) { fail_alloc_at_ = alloc_count_ + nth; }
  // Fails each allocation from now with this chance (0 stops it), drawn from the seed, as a
  // low-resource verifier does.
  void fail_allocations_at_rate(double rate, uint64_t seed) {
    fail_alloc_rate_ = rate;
    fail_alloc_rng_.seed(seed);
  }
  uint64_t allocations_failed() const { return allocations_failed_; }
  void fail_registration(Registration what, NDIS_STATUS status = NDIS_STATUS_RESOURCES);

  // ---- what was seen ----
  // Keys the driver read or wrote through the configuration and Rtl registry services.
  const std::set<std::string>& keys_used() const { return keys_used_; }
  void note_key_used(const std::string& key) { keys_used_.insert(Registry::canonical(key)); }
  // The value names a driver asked for under each key (NdisReadConfiguration, RtlQueryRegistryValues),
  // found or not, by canonical key and the name as asked: what a configuration file set and no
  // adapter asked for was not used.
  void note_value_asked(const std::string& key, const std::string& name) {
    values_asked_[Registry::canonical(key)].insert(name);
  }
  const std::map<std::string, std::set<std::string>>& values_asked() const { return values_asked_; }
  const std::vector<Violation>& violations() const { return violations_; }
  void clear_violations() { violations_.clear(); }
  void violation(const std::string& what);
  const std::string& debug_log() const { return debug_log_; }
  void clear_debug_log() { debug_log_.clear(); }
  size_t live_allocations() const { return allocations_.size(); }
  uint64_t allocation_count() const { return alloc_count_; }
  size_t live_spin_locks() const;
  // Whether the running processor holds `lock` (the driver's assertions and the lock-key checker).
  bool spin_lock_held_here(const NDIS_SPIN_LOCK* lock) const;
  std::vector<Miniport*> adapters();

  // ---- platform internals (called by the platform API implementation) ----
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
  struct ConfigHandle {
    Miniport* miniport;
    std::deque<NDIS_CONFIGURATION_PARAMETER> params;
    std::deque<std::vector<uint16_t>> strings;
    std::vector<uint8_t> network_address;
  };

  void require_irql_at_most(KIRQL max, const char* call);
  void require_irql_exactly(KIRQL level, const char* call);
  void set_irql(KIRQL level);
  void* allocate(size_t size, ULONG tag, bool pool);
  bool free(void* p, size_t size, bool pool, const char* call);
  // Whether a service may write n bytes at p on the driver's behalf: inside one live allocation,
  // or in the driver's static data or the current stack. Anything else (a pointer made from
  // request data, a write past an allocation's end) is a violation, and the write is refused.
  bool writable(const void* p, size_t n, const char* call);
  // Memory that is the driver's static data besides the executable's own (a loaded image's
  // writable sections).
  void add_driver_data(const void* p, size_t n) {
    driver_data_.push_back({reinterpret_cast<uintptr_t>(p), n});
  }
  bool take_registration_fault(Registration what, NDIS_STATUS* status);
  LockState* lock_state(NDIS_SPIN_LOCK* lock, const char* call);
  ULONG_PTR new_lock(Miniport* owner);
  void free_lock(NDIS_SPIN_LOCK* lock);
  void after_release();
  Miniport* calling() const { return cpu_->calling; }
  // A port access the driver makes inside a call for an adapter must lie in a range that
  // adapter registered (NdisMRegisterIoPortRange): anything else is another device's.
  void check_driver_port(uint32_t port, unsigned bytes);
  void debug_print(const std::string& text) { debug_log_ += text; }
  void arm_timer(TimerObject* t, UINT ms);
  bool cancel_timer(TimerObject* t);
  // Timeline records (nothing when no timeline is attached to the clock).
  static constexpr uint32_t kTimelineTimerRow = 6;
  uint32_t timeline_lane(const Miniport* m);
  void timeline_timer(const TimerObject* t, bool cancelled);
  // A packet handed to MiniportSend ("send") or given back ("completion"), with its length.
  void timeline_packet(Miniport* m, NDIS_PACKET* packet, TimelineKind kind, NDIS_STATUS status);
  // Delivers every pending interrupt the IRQL allows; called between accesses.
  void check_interrupts();
  // Advances the clock to t, stopping at each event so interrupts are taken on time.
  void advance_clock_to(uint64_t t_ns);

  NDIS40_MINIPORT_CHARACTERISTICS chars_{};
  bool registered_ = false;
  bool wrapper_terminated_ = false;
  std::vector<std::unique_ptr<ConfigHandle>> configs_;
  std::vector<std::unique_ptr<InterruptObject>> interrupts_;
  std::vector<std::unique_ptr<TimerObject>> timers_;
  std::map<void*, Allocation> allocations_;
  std::map<ULONG_PTR, LockState> locks_;
  ULONG_PTR next_lock_ = 1;

 private:
  // Calls a miniport handler at the given IRQL with the verifier's checks around it.
  template <typename F>
  auto call(Miniport* m, KIRQL level, const char* name, F&& f);
  void check_released(Miniport& m, const char* when);
  void deliver(InterruptObject& io);
  void interrupt_dpc(InterruptObject* io);
 public:
  bool interrupt_live(const InterruptObject* io) const;
 private:

  Clock clock_;
  Bus bus_;
  Registry registry_;
  std::vector<std::unique_ptr<Processor>> cpus_;
  std::vector<std::pair<uintptr_t, size_t>> driver_data_;
  Processor* cpu_ = nullptr;  // the running processor
  bool shutting_down_ = false;  // the host is going away: no interrupt or DPC starts
  std::vector<std::unique_ptr<Machine>> machines_;
  Machine& add_machine();
  bool on_machine(const Processor& p, const Machine* mc) const;
  bool interrupt_waiting(const Processor& p) const;
  // Another processor of self's machine that is idle and could take io now (null: none).
  Processor* idle_sibling(const Processor& self, const InterruptObject& io);
  bool runnable(const Processor& p) const;
  Processor* other_runnable();
  // Processor 0 in the host loop runs a DPC queued beside the one a machine's own processor runs,
  // as the plan's chance draws it; true when it ran one.
  bool take_dpc_elsewhere();
  // Whether any processor besides the running one has something to do or waits to go on.
  bool others_active() const;
  void switch_to(Processor& p);
  void processor_main(Processor& p);
  // Moves the clock towards t: to the next event when one comes first (so that a processor it
  // wakes runs on time), else to t.
  void step_clock(uint64_t t_ns);
  // The earliest time a processor other than self waits for, or UINT64_MAX.
  uint64_t next_wake(const Processor* self) const;
  std::vector<std::unique_ptr<Miniport>> miniports_;
  std::deque<std::function<void()>> work_;
  std::function<void()> interleave_;
  uint64_t interleave_deschedule_ns_ = 0;
  void other_processor_point();
  // Runs the DPCs of the running processor's machine when it waits below DISPATCH_LEVEL (a
  // thread's stall): a DPC breaks into it as on the real machine.
  void run_dpcs_below_dispatch();
  bool other_work_ready(Miniport& m, OtherWork w);
  void other_work(Miniport& m, OtherWork w);
  struct OtherState {
    OtherProcessor plan;
    std::set<uint64_t> points;  // change points, as indices of eligible points
    bool active = false;        // its work is running now
  };
  std::unique_ptr<OtherState> other_;
  std::mt19937_64 other_rng_{1};
  std::mt19937_64 preempt_rng_{1};
  struct OtherRequest {
    std::vector<uint8_t> record;
    ULONG done = 0, needed = 0;
  };
  std::deque<OtherRequest> other_requests_;  // what NDIS keeps of a request until it completes
  OtherProcessorStats other_stats_;
  std::vector<Violation> violations_;
  std::string debug_log_;
  std::set<std::string> keys_used_;
  std::map<std::string, std::set<std::string>> values_asked_;
  uint64_t alloc_count_ = 0;
  uint64_t fail_alloc_at_ = 0;
  double fail_alloc_rate_ = 0;
  std::mt19937_64 fail_alloc_rng_{1};
  uint64_t allocations_failed_ = 0;
  std::map<Registration, NDIS_STATUS> registration_faults_;
  struct OwnedPacket {
    NDIS_PACKET packet{};
    std::vector<NDIS_BUFFER> buffers;
    std::vector<std::vector<uint8_t>> data;
  };
  std::map<const NDIS_PACKET*, std::unique_ptr<OwnedPacket>> packets_;
  Host* previous_ = nullptr;
};

}  // namespace host
