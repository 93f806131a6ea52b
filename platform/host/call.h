// A miniport handler called as NDIS calls it, with the verifier's checks around it: the locks it
// returns holding, the IRQL it returns at, its span on the timeline. Shared by the host's services
// and its machines.
#pragma once

#include <set>
#include <type_traits>

#include "host/host.h"
#include "machine/race.h"

namespace host {

template <typename F>
auto Host::call(Miniport* m, KIRQL level, const char* name, F&& f) {
  Processor& self = cpu();
  const std::set<ULONG_PTR> held_before = verifier_.held_by(self.number);
  self.depth++;
  Miniport* saved_calling = self.calling;
  Machine* saved_serving = self.serving;
  KIRQL saved_irql = self.irql;
  self.calling = m;
  self.serving = m ? m->machine : nullptr;
  self.irql = level;
  // NDIS calls a handler only once it has seen MiniportInitialize end: what that wrote is there.
  if (m != nullptr) race::acquire(m);
  // The timeline shows the call as a span on the driver's lane, what it did nested inside.
  Timeline* tl = clock_.timeline;
  uint64_t started = clock_.now_ns();
  Timeline::Context outer;
  uint32_t lane = Timeline::kNoLane;
  if (tl) {
    lane = ndis_.timeline_lane(m);
    outer = tl->enter(lane);
  }
  auto finish = [&] {
    if (tl) {
      uint32_t depth = tl->context().depth;
      tl->leave(outer);
      // Which processor made it: the caller's thread, or the machine's own.
      tl->span(lane, depth, TimelineKind::Call, name, started, clock_.now_ns(),
               self.machine ? "on processor " + std::to_string(self.number) + ", machine " +
                                  std::to_string(self.machine->index) + "'s own"
                            : "on processor 0, the caller's thread");
    }
    for (auto& [id, s] : verifier_.locks()) {
      if (s.held && s.holder == self.number && !held_before.count(id))
        verifier_.violation(std::string(name) + " returned holding a spin lock");
    }
    if (self.irql != level) verifier_.violation(std::string(name) + " returned at another IRQL");
    self.calling = saved_calling;
    self.serving = saved_serving;
    self.irql = saved_irql;
    // The host's own processor goes back to its loop only when the others are done.
    if (--self.depth == 0 && self.number == 0) scheduler_.join_processors();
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

}  // namespace host
