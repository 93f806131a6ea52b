/*
 * Keeps a sender's frames in a vector whose front is the head frame, the one contending or on the
 * air. Frames enter through queue, already cut into fragments, and go when end_exchange reports
 * them, or when withdraw or leave drops them without a callback. While in_exchange is set the
 * front must stay put, so insertion and withdrawal start behind it; the caller clears the flag
 * before end_exchange.
 */
#include "dcf.h"

#include <algorithm>
#include <iterator>

#include "frames.h"

namespace emu {

void Dcf::leave() {
  station_ = nullptr;
  queue_.clear();
  counting = immediate = backoff_owed = false;
  frozen = false;
  in_exchange = false;
}

void Dcf::queue(std::vector<uint8_t> mpdu, const TxParams& params, TxDone done, uint64_t now_ns, uint32_t fcs_bytes,
                bool medium_busy) {
  Job j;
  if (!is_group(Header(mpdu).receiver())) {
    auto fragments = fragment_mpdu(mpdu, params.fragment_threshold, fcs_bytes);
    mpdu = std::move(fragments.front());
    j.later.assign(std::make_move_iterator(fragments.begin() + 1), std::make_move_iterator(fragments.end()));
    j.fragments = static_cast<uint32_t>(fragments.size());
  }
  j.mpdu = std::move(mpdu);
  j.params = params;
  j.cw = params.cw_min;
  j.queued_ns = now_ns;
  j.done = std::move(done);
  if (queue_.empty() && !in_exchange) ready_ns = now_ns;
  // A backoff already counting with nothing queued serves this frame too, so no new one is owed.
  if (queue_.empty() && !counting && !in_exchange) {
    if (medium_busy || params.backoff_first) backoff_owed = true;
    post_cw_ = params.cw_min;
  }
  if (params.ahead && !queue_.empty()) {
    queue_.insert(queue_.begin() + (in_exchange ? 1 : 0), std::move(j));
    return;
  }
  queue_.push_back(std::move(j));
}

void Dcf::withdraw(const std::function<bool(const std::vector<uint8_t>&)>& which) {
  for (size_t i = in_exchange ? 1 : 0; i < queue_.size();) {
    if (!which(queue_[i].mpdu)) {
      i++;
      continue;
    }
    queue_.erase(queue_.begin() + static_cast<long>(i));
  }
}

bool Dcf::expired(uint64_t now_ns) const {
  const Job& j = head();
  return j.params.lifetime_ns != UINT64_MAX && now_ns - j.queued_ns >= j.params.lifetime_ns;
}

void Dcf::next_fragment() {
  Job& j = head();
  j.mpdu = std::move(j.later.front());
  j.later.erase(j.later.begin());
  // The flag describes the fragment now in mpdu, so a new one starts untaken.
  j.taken = false;
}

Dcf::Ended Dcf::end_exchange(bool acked, bool after_rts, uint64_t now_ns) {
  Ended ended;
  backoff_owed = true;
  post_cw_ = head().params.cw_min;
  Job& j = head();
  bool report = is_group(Header(j.mpdu).receiver()) || acked;
  if (!report) {
    uint32_t& counter = after_rts ? j.long_retries : j.short_retries;
    uint32_t limit = after_rts ? j.params.long_retry_limit : j.params.short_retry_limit;
    // The count includes this failure: with a limit of 7, seven failures are retried and the
    // eighth gives up.
    if (++counter <= limit && !expired(now_ns)) {
      j.retries++;
      HeaderEdit(j.mpdu).set(WLAN_RETRY);
      // A window of 15 becomes 31, then 63, up to cw_max.
      j.cw = std::min(2 * (j.cw + 1) - 1, j.params.cw_max);
    } else {
      ended.given_up_though_taken = j.taken;
      report = true;
    }
  }
  if (report) {
    // Erasing the job invalidates j, so the callback and the report's values are taken out first.
    auto done = std::move(j.done);
    const TxReport r{acked || is_group(Header(j.mpdu).receiver()), j.retries, j.fragments, j.rts_answered,
                     j.rts_unanswered};
    queue_.erase(queue_.begin());
    if (done) ended.report = [done, r] { done(r); };
  }
  ready_ns = now_ns;
  return ended;
}

}  // namespace emu
