// NDIS's side of the driver: what it keeps of the miniport's registration, its configurations,
// interrupts, timers and queued work, and the helpers its services (ndis_api.cpp,
// kernel_api.cpp) share: the handler's adapter and IRQL, a spin lock's release as a scheduling
// point, a call up to the protocol, timers, the port ranges a driver registered, the filter.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "machine/timeline.h"
#include "ndis.h"
#include "ndis/records.h"

namespace host {

class Host;

class NdisServices {
 public:
  explicit NdisServices(Host& h) : host_(h) {}
  ~NdisServices();
  NdisServices(const NdisServices&) = delete;
  NdisServices& operator=(const NdisServices&) = delete;

  // ---- NDIS's records ----
  NDIS40_MINIPORT_CHARACTERISTICS chars{};
  bool registered = false;
  bool wrapper_terminated = false;
  std::vector<std::unique_ptr<ConfigHandle>> configs;
  std::vector<std::unique_ptr<InterruptObject>> interrupts;
  std::vector<std::unique_ptr<TimerObject>> timers;
  // Work that runs at PASSIVE_LEVEL from the host loop (scheduled work items).
  std::deque<std::function<void()>> work;

  // ---- what the services share ----
  // The adapter whose handler the running processor is in (null: none).
  Miniport* calling() const;
  // Sets the running processor's IRQL; interrupts it unmasks are taken at once.
  void set_irql(KIRQL level);
  // A spin lock released: another processor may act here (an interleaving asked for, the plan).
  void after_release();
  // A call that hands something up to the protocol (a completion, an indication): the protocol
  // may call straight back into the driver, so a spin lock of the driver held across it is a
  // deadlock waiting to happen; and another processor may get ahead here.
  void calling_up(const char* call);
  // A port access the driver makes inside a call for an adapter must lie in a range that
  // adapter registered (NdisMRegisterIoPortRange): anything else is another device's.
  void check_driver_port(uint32_t port, unsigned bytes);
  // An adapter registered or gave back a port range: the range check looks again.
  void ports_changed() { port_cache_valid_ = false; }
  void arm_timer(TimerObject* t, UINT ms);
  // As the kernel does: a timer still counting is stopped (TRUE); one that has fired and whose
  // routine is queued is past stopping (FALSE), and its routine runs.
  bool cancel_timer(TimerObject* t);
  bool interrupt_live(const InterruptObject* io) const;
  // NDIS's filter decision for a received frame's destination address.
  bool filter_admits(const Miniport& m, const uint8_t* destination) const;

  // ---- the timeline (nothing when no timeline is attached to the clock) ----
  static constexpr uint32_t kTimelineTimerRow = 6;
  uint32_t timeline_lane(const Miniport* m);
  void timeline_timer(const TimerObject* t, bool cancelled);
  // A packet handed to MiniportSend ("send") or given back ("completion"), with its length.
  void timeline_packet(Miniport* m, NDIS_PACKET* packet, TimelineKind kind, NDIS_STATUS status);

 private:
  Host& host_;
  // The range the last judged access fell in (ports [lo, hi)): the driver's accesses come in runs
  // on one window, judged without a search.
  bool port_cache_valid_ = false;
  uint64_t port_cache_lo_ = 0, port_cache_hi_ = 0;
};

}  // namespace host
