// The plan by which another processor acts on a machine's adapters at the points the target
// allows it: timers, a second deferred handler, sends, queries and sets, private requests,
// resets and hang checks.
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>

#include "host/call.h"
#include "host/host.h"

namespace host {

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
  if (plan.horizon != 0) {
    for (uint32_t i = 0; i < plan.change_points; i++) other_->points.insert(other_rng_() % plan.horizon);
  }
  scheduler_.set_policy(PreemptionPolicy{plan.preempt, plan.dpc_elsewhere}, plan.seed ^ 0x9E3779B97F4A7C15ull);
  other_->plan = std::move(plan);
  other_stats_ = OtherProcessorStats{};
}

void Host::clear_other_processor() {
  other_.reset();
  scheduler_.clear_policy();
}

OtherProcessorStats Host::other_processor_stats() const {
  OtherProcessorStats s = other_stats_;
  const SchedulerStats& t = scheduler_.stats();
  s.preemptions = t.preemptions;
  s.dpcs_elsewhere = t.dpcs_elsewhere;
  s.dpcs_on_second = t.dpcs_on_second;
  s.isrs_on_second = t.isrs_on_second;
  return s;
}

void Host::other_processor_point() {
  OtherState& o = *other_;
  Processor& self = cpu();
  if (!self.calling || !scheduler_.other_processor()) return;
  if (!self.calling->initialized || self.calling->halting || self.irql > DISPATCH_LEVEL) return;
  uint64_t index = other_stats_.points++;
  bool act = o.points.count(index) != 0;
  if (!act && o.plan.rate > 0) act = std::uniform_real_distribution<double>(0, 1)(other_rng_) < o.plan.rate;
  if (!act || o.plan.work.empty()) return;
  OtherWork w = o.plan.work[other_rng_() % o.plan.work.size()];
  run_other(*self.calling, w);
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
      cpu().irql = DISPATCH_LEVEL;
      NDIS_STATUS s = send(m, p);
      if (other_ && other_->plan.on_send) other_->plan.on_send(m, p, s);
      cpu().irql = PASSIVE_LEVEL;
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
  cpu().irql = w == OtherWork::PrivateByBlock ? PASSIVE_LEVEL : DISPATCH_LEVEL;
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
        call(&m, DISPATCH_LEVEL, "MiniportHandleInterrupt", [&] { ndis_.chars.HandleInterruptHandler(m.context); });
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
        // NDIS and the protocols poll the general statistics, any of them at any moment.
        static constexpr NDIS_OID kStatistics[] = {OID_GEN_XMIT_OK, OID_GEN_RCV_OK, OID_GEN_XMIT_ERROR,
                                                   OID_GEN_RCV_ERROR, OID_GEN_RCV_NO_BUFFER};
        uint32_t v = 0;
        query(m, kStatistics[other_rng_() % std::size(kStatistics)], &v, 4, &done, &needed);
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
  cpu().irql = PASSIVE_LEVEL;
}

}  // namespace host
