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
  std::set<ULONG_PTR> held_before;
  Processor& self = *cpu_;
  for (auto& [id, s] : locks_) if (s.held && s.holder == self.number) held_before.insert(id);
  self.depth++;
  Miniport* saved_calling = cpu_->calling;
  KIRQL saved_irql = cpu_->irql;
  cpu_->calling = m;
  cpu_->irql = level;
  // NDIS calls a handler only once it has seen MiniportInitialize end: what that wrote is there.
  if (m != nullptr) race::acquire(m);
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
      tl->span(lane, depth, TimelineKind::Call, name, started, clock_.now_ns(),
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

}  // namespace host
