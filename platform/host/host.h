// The host: what NDIS, the HAL and the kernel do around the driver, composed of its rooms.
//
// One thread, deterministic, virtual time. A Host made current (the constructor does it) serves
// every platform call the driver makes. Tests and tools drive it: load the driver, add adapters,
// call the miniport's handlers as NDIS would, move time, and read what the verifier saw.
//
// It is made of the machine (the clock and the bus), the scheduler of the processors
// (machine/scheduler.h: every adapter sits on a machine of its own unless its setup names
// another; processor 0 is the caller's thread, each machine's own processor a fiber), the
// verifier (verifier/verifier.h), NDIS's records and the helpers its services share
// (ndis/services.h), and the registry. The Host itself keeps the adapters, the calls NDIS makes
// to them, the packets the protocol owns, the host loop, and the plan by which another processor
// acts.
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
#include "machine/scheduler.h"
#include "machine/timeline.h"
#include "ndis.h"
#include "host/registry.h"
#include "ndis/records.h"
#include "ndis/services.h"
#include "verifier/verifier.h"

typedef NTSTATUS (NTAPI* PDRIVER_ENTRY)(PVOID DriverObject, PUNICODE_STRING RegistryPath);

namespace host {

class Host;
struct Miniport;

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

class Host : private InterruptService {
 public:
  Host();
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host& current();
  static bool has_current();

  // The rooms it is made of: the machine's clock and bus, the scheduler of its processors, the
  // verifier, the registry, and NDIS's own records of the driver.
  Clock& clock() { return clock_; }
  Bus& bus() { return bus_; }
  Scheduler& scheduler() { return scheduler_; }
  Verifier& verifier() { return verifier_; }
  const Verifier& verifier() const { return verifier_; }
  Registry& registry() { return registry_; }
  NdisServices& ndis() { return ndis_; }

  // ---- the driver ----
  NTSTATUS load_driver(PDRIVER_ENTRY entry, const std::u16string& registry_path);
  NTSTATUS load_driver(PDRIVER_ENTRY entry, const std::string& registry_path =
      "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD");

  // ---- adapters and the calls NDIS makes ----
  Miniport& add_adapter(const AdapterSetup& setup = {});
  std::vector<Miniport*> adapters();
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
  // Runs fn as a thread's call into the driver for the adapter (a management utility calling an
  // interface of the driver's own), at PASSIVE_LEVEL with the verifier's checks around it.
  void call_thread(Miniport& m, const char* name, const std::function<void()>& fn);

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
  KIRQL irql() const { return scheduler_.running().irql; }

  // ---- other processors ----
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
  // Lets another processor act at the eligible points, as the plan draws them from its seed.
  void set_other_processor(OtherProcessor plan);
  void clear_other_processor();
  OtherProcessorStats other_processor_stats() const;
  // Runs one piece of another processor's work on the adapter now; false when there was none to
  // run (no armed timer, no frame ready, a request already outstanding, ...).
  bool run_other(Miniport& m, OtherWork w);

 private:
  friend class NdisServices;
  // Calls a miniport handler at the given IRQL with the verifier's checks around it.
  template <typename F>
  auto call(Miniport* m, KIRQL level, const char* name, F&& f);
  void check_released(Miniport& m, const char* when);
  // The interrupt service the scheduler runs: the driver's ISR, its deferred part queued.
  void take(InterruptLine& line) override;
  void looping(Processor& p) override;
  void interrupt_dpc(InterruptObject* io);
  // The race detector's edge across hosts made and gone on the caller's thread (host.cpp).
  void change_of_host();
  // Another processor's chance at a point the plan may act at.
  void other_processor_point();
  bool other_work_ready(Miniport& m, OtherWork w);
  void other_work(Miniport& m, OtherWork w);
  Processor& cpu() const { return scheduler_.running(); }

  Clock clock_;
  Bus bus_;
  Scheduler scheduler_;
  Verifier verifier_;
  Registry registry_;
  NdisServices ndis_;
  std::vector<std::unique_ptr<Miniport>> miniports_;
  std::function<void()> interleave_;
  uint64_t interleave_deschedule_ns_ = 0;
  struct OtherState {
    OtherProcessor plan;
    std::set<uint64_t> points;  // change points, as indices of eligible points
    bool active = false;        // its work is running now
  };
  std::unique_ptr<OtherState> other_;
  std::mt19937_64 other_rng_{1};
  struct OtherRequest {
    std::vector<uint8_t> record;
    ULONG done = 0, needed = 0;
  };
  std::deque<OtherRequest> other_requests_;  // what NDIS keeps of a request until it completes
  OtherProcessorStats other_stats_;
  struct OwnedPacket {
    NDIS_PACKET packet{};
    std::vector<NDIS_BUFFER> buffers;
    std::vector<std::vector<uint8_t>> data;
  };
  std::map<const NDIS_PACKET*, std::unique_ptr<OwnedPacket>> packets_;
  Host* previous_ = nullptr;
};

}  // namespace host
