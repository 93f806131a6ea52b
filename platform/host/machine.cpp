// The host's side of the machines: the driver's interrupt service and its deferred part, the
// host loop and time.
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>

#include "host/call.h"
#include "host/host.h"
#include "machine/race.h"

namespace host {

void Host::run_on_other_processor(std::function<void()> fn) {
  scheduler_.run_on_machine(*scheduler_.running_machine(), std::move(fn));
}

void Host::run_on_machine(Machine& mc, std::function<void()> fn) { scheduler_.run_on_machine(mc, std::move(fn)); }

void Host::take(InterruptLine& line) {
  InterruptObject& io = static_cast<InterruptObject&>(line);
  Miniport& m = *io.miniport;
  io.delivered++;
  io.servicing++;
  bool queue = true;
  // Taken by the host's own processor between calls (in its loop, a wait or a join), the ISR's
  // end does not wait for the machines as a call's end does: the deferred part is queued first,
  // and the loop the processor came from runs it on the machine.
  Processor& self = cpu();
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
      ndis_.chars.ISRHandler(&recognized, &queue_dpc, m.context);
      race::reads_judged();
      queue = recognized && queue_dpc;
    } else {
      ndis_.chars.DisableInterruptHandler(m.context);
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
    if (!ndis_.interrupt_live(p)) return;  // deregistered while the DPC waited
    race::acquire(&p->dpc_queued);
    if (queue) interrupt_dpc(p);
    else p->dpc_queued = false;
    if (ndis_.interrupt_live(p)) race::release(&p->dpc_queued);
  });
  self.depth--;
}

void Host::interrupt_dpc(InterruptObject* io) {
  // The interrupt may be deregistered while the DPC waited, and after each call (its end lets
  // the other processor finish a halt).
  if (!ndis_.interrupt_live(io)) return;
  Miniport& m = *io->miniport;
  bool request_isr = io->request_isr;
  call(&m, DISPATCH_LEVEL, "MiniportHandleInterrupt", [&] { ndis_.chars.HandleInterruptHandler(m.context); });
  if (!ndis_.interrupt_live(io)) return;
  if (!request_isr && ndis_.chars.EnableInterruptHandler)
    call(&m, DISPATCH_LEVEL, "MiniportEnableInterrupt", [&] { ndis_.chars.EnableInterruptHandler(m.context); });
  if (ndis_.interrupt_live(io)) io->dpc_queued = false;
}

void Host::run_until_idle() {
  if (cpu().irql >= DISPATCH_LEVEL || &cpu() != &scheduler_.caller()) return;
  // The machines' processors take their interrupts and DPCs; events due now (time does not move
  // for them, only for a processor's own waits) and passive work.
  for (int guard = 0; guard < 1000000; guard++) {
    scheduler_.join_processors();
    if (!ndis_.work.empty() && cpu().irql == PASSIVE_LEVEL) {
      auto fn = std::move(ndis_.work.front());
      ndis_.work.pop_front();
      fn();
      continue;
    }
    if (clock_.next_event_ns() <= clock_.now_ns()) {
      scheduler_.advance_clock_to(clock_.now_ns());
      continue;
    }
    break;
  }
  for (int number : scheduler_.stuck_spinning())
    verifier_.violation("processor " + std::to_string(number) + " spins for what nothing will do (a deadlock)");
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
