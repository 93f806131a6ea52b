// NDIS's services' shared helpers: the handler's adapter and IRQL, spin-lock releases and calls
// up to the protocol as scheduling points, timers, the driver's port ranges, the filter, the
// timeline's records.
#include "ndis/services.h"

#include <cstdio>
#include <cstring>

#include "host/call.h"
#include "host/host.h"
#include "machine/race.h"

namespace host {

NdisServices::~NdisServices() = default;

Miniport* NdisServices::calling() const { return host_.cpu().calling; }

void NdisServices::set_irql(KIRQL level) {
  Processor& p = host_.cpu();
  KIRQL old = p.irql;
  p.irql = level;
  if (level < old) host_.scheduler_.check_interrupts();
}

void NdisServices::after_release() {
  Processor* free = host_.interleave_ ? host_.scheduler_.other_processor() : nullptr;
  if (free) {
    auto fn = std::move(host_.interleave_);
    host_.interleave_ = nullptr;
    uint64_t deschedule = host_.interleave_deschedule_ns_;
    host_.interleave_deschedule_ns_ = 0;
    Processor& self = host_.cpu();
    Processor& other = *free;
    other.work.push_back(host_.scheduler_.ahead([this, fn = std::move(fn)] {
      host_.cpu().irql = DISPATCH_LEVEL;
      fn();
      host_.cpu().irql = PASSIVE_LEVEL;
    }));
    if (deschedule != 0 && self.irql == PASSIVE_LEVEL) {
      // The thread loses its processor: the other work starts, and this thread comes back later.
      host_.scheduler_.wait_until(host_.clock_.now_ns() + deschedule);
    } else {
      host_.scheduler_.switch_to(other);
    }
  }
  if (host_.other_) host_.other_processor_point();
  host_.scheduler_.scheduling_point();
}

void NdisServices::calling_up(const char* call) {
  for (const auto& [id, lock] : host_.verifier_.locks()) {
    if (lock.held && lock.holder == host_.cpu().number) {
      host_.verifier_.violation(std::string(call) + " with a spin lock of the driver held: the protocol may call back into the driver");
      break;
    }
  }
  // The protocol's handler may run while another processor starts a handler of the driver.
  if (host_.other_) host_.other_processor_point();
  host_.scheduler_.scheduling_point();
}

void NdisServices::check_driver_port(uint32_t port, unsigned bytes) {
  // Only accesses made inside a call into the driver are judged. The interface block serves the
  // driver's newest adapter whichever adapter the call came in for, so a range any adapter of the
  // driver holds will do; a port none holds (a base not registered, a range given back at halt)
  // is another device's.
  const Miniport* calling = host_.cpu().calling;
  if (calling == nullptr) return;
  if (port_cache_valid_ && port >= port_cache_lo_ && uint64_t{port} + bytes <= port_cache_hi_) return;
  // Most often in a range of the adapter the call is for.
  for (const PortRangeClaim& r : calling->ports) {
    if (port >= r.initial_port && uint64_t{port} + bytes <= uint64_t{r.initial_port} + r.count) return;
  }
  for (const auto& m : host_.miniports_) {
    for (const PortRangeClaim& r : m->ports) {
      if (port >= r.initial_port && uint64_t{port} + bytes <= uint64_t{r.initial_port} + r.count) {
        port_cache_valid_ = true;
        port_cache_lo_ = r.initial_port;
        port_cache_hi_ = uint64_t{r.initial_port} + r.count;
        return;
      }
    }
  }
  char what[120];
  std::snprintf(what, sizeof what, "port access at 0x%X outside every port range the driver registered", port);
  host_.verifier_.violation(what);
}

void NdisServices::arm_timer(TimerObject* t, UINT ms) {
  if (t->armed) {
    timeline_timer(t, true);
    host_.clock_.cancel(t->event);
  }
  t->armed = true;
  race::release(t);  // the setter's work is there for the routine, and for a cancel
  t->armed_at_ns = host_.clock_.now_ns();
  t->armed_ms = ms;
  t->event = host_.clock_.schedule_in(uint64_t{ms} * 1000000, [this, t] {
    timeline_timer(t, false);
    t->armed = false;
    t->dpc_queued = true;
    t->miniport->machine->dpcs.push_back([this, t] {
      if (!t->dpc_queued) return;  // cancelled while queued
      t->dpc_queued = false;
      race::acquire(t);
      host_.call(t->miniport, DISPATCH_LEVEL, "timer routine",
           [&] { t->fn(nullptr, t->ctx, nullptr, nullptr); });
    });
  });
}

// As the kernel does: a timer still counting is stopped (TRUE); one that has fired and whose
// routine is queued is past stopping (FALSE), and its routine runs.
bool NdisServices::cancel_timer(TimerObject* t) {
  race::acquire(t);
  if (!t->armed) return false;
  timeline_timer(t, true);
  host_.clock_.cancel(t->event);
  t->armed = false;
  return true;
}

bool NdisServices::interrupt_live(const InterruptObject* io) const {
  for (auto& i : interrupts) {
    if (i.get() == io) return true;
  }
  return false;
}

uint32_t NdisServices::timeline_lane(const Miniport* m) {
  if (!host_.clock_.timeline || m == nullptr) return Timeline::kNoLane;
  return host_.clock_.timeline->lane(m, "driver " + m->setup.config_key);
}

void NdisServices::timeline_timer(const TimerObject* t, bool cancelled) {
  if (!host_.clock_.timeline) return;
  if (TimelineItem* i = host_.clock_.timeline->span(
          timeline_lane(t->miniport), kTimelineTimerRow, TimelineKind::Timer,
          "timer " + std::to_string(t->armed_ms) + " ms" + (cancelled ? " (cancelled)" : ""), t->armed_at_ns,
          host_.clock_.now_ns()))
    i->purpose = host_.clock_.timeline->timer_purpose(t->armed_ms);
}

void NdisServices::timeline_packet(Miniport* m, NDIS_PACKET* packet, TimelineKind kind, NDIS_STATUS status) {
  if (!host_.clock_.timeline) return;
  char id[32];
  std::snprintf(id, sizeof id, "packet %p", static_cast<void*>(packet));
  std::string detail = id;
  if (kind == TimelineKind::Completion) {
    char st[32];
    std::snprintf(st, sizeof st, ", status 0x%08X", static_cast<unsigned>(status));
    detail += st;
  }
  const uint32_t bytes = packet->Private.TotalLength;
  if (TimelineItem* i = host_.clock_.timeline->instant(timeline_lane(m), 0, kind, std::to_string(bytes) + " bytes",
                                                 host_.clock_.now_ns(), detail)) {
    i->packet = reinterpret_cast<uintptr_t>(packet);
    i->bytes = bytes;
    if (kind == TimelineKind::Send) {
      const std::vector<uint8_t> frame = host_.packet_bytes(packet);
      if (frame.size() > 12) i->frame = host::timeline_frame_key(frame.data() + 6, frame.data() + 12, frame.size() - 12);
    }
  }
}

bool NdisServices::filter_admits(const Miniport& m, const uint8_t* d) const {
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

}  // namespace host
