// One radio's distributed coordination function: its queue of frames, its backoff, the retry
// counters of its head frame against the limits, the RTS of its exchanges that were answered, and
// the report to its radio when a frame's sending ends.
//
// A unicast frame above the sender's fragmentation threshold is cut into its fragments once, when
// it is queued; the fragments go in order, each one the head frame's `mpdu` in turn, and the
// report says how many there were. The Medium runs the exchanges on the air (they involve the
// addressee and every station that hears them) and tells the Dcf how each attempt ended.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "phy.h"
#include "station.h"

namespace emu {

// What a sender's MIB sets for its frames: the contention window, the retry limits and the RTS
// threshold (MPDUs longer than it go after an RTS/CTS exchange and count long retries).
struct TxParams {
  uint32_t cw_min = 15;
  uint32_t cw_max = 1023;
  uint32_t short_retry_limit = 7;
  uint32_t long_retry_limit = 4;
  uint32_t rts_threshold = 3000;
  // A frame not acknowledged this long after it was queued is given up before its next try (the
  // MSDU's transmit lifetime), so that its receiver's duplicate filter, which remembers a sender's
  // last frame for the receive lifetime, always sees a retry of it in time.
  uint64_t lifetime_ns = UINT64_MAX;
  // Unicast MPDUs longer than this (FCS included) go as fragments, each acknowledged, in one burst.
  uint32_t fragment_threshold = UINT32_MAX;
  // The sender's operational and basic rate sets: a unicast frame goes at the highest rate it
  // shares with its addressee, a group frame at the highest basic one (all stations take those).
  uint8_t rates = RATE_1M | RATE_2M;
  uint8_t basic_rates = RATE_1M | RATE_2M;
  // The frame counts a backoff from its window even on a medium long idle: an IBSS beacon's
  // random delay, which keeps the members' beacons apart.
  bool backoff_first = false;
  // The frame goes before those queued (after one in an exchange): an access point's beacon at its
  // target beacon time, which a real one sends from a queue of its own ahead of the data.
  bool ahead = false;
};

// How a queued frame's sending ended, told to its sender once: acknowledged (or sent, for a group
// frame) or given up; the tries after the first; the fragments it went as; and the RTS of its
// exchanges that a CTS answered and that none did.
struct TxReport {
  bool delivered = false;
  uint32_t retries = 0;
  uint32_t fragments = 1;
  uint32_t rts_answered = 0;
  uint32_t rts_unanswered = 0;
};
using TxDone = std::function<void(const TxReport&)>;

class Dcf {
 public:
  // A queued frame: the MPDU (of a fragmented frame, the fragment now going), the fragments after
  // it, and its counters.
  struct Job {
    std::vector<uint8_t> mpdu;
    TxParams params;
    uint32_t retries = 0;        // attempts after the first
    uint32_t short_retries = 0;  // retry counters against the limits
    uint32_t long_retries = 0;
    uint32_t cw = 0;
    bool taken = false;          // its addressee took its last fragment whole at least once
    uint64_t queued_ns = 0;
    std::vector<std::vector<uint8_t>> later;  // the fragments after the one in mpdu
    uint32_t fragments = 1;
    uint32_t rts_answered = 0, rts_unanswered = 0;
    TxDone done;
  };

  explicit Dcf(Station* station) : station_(station) {}

  Station* station() const { return station_; }
  // The station left: its frames are dropped unsent (their callbacks are not run), its backoff and
  // exchange forgotten; the exchange's later events find it gone.
  void leave();
  // Left, or no frame queued: an exchange's later events do nothing.
  bool gone() const { return station_ == nullptr || queue_.empty(); }
  bool idle() const { return queue_.empty(); }
  Job& head() { return queue_.front(); }
  const Job& head() const { return queue_.front(); }

  // Queues a frame (cut into fragments here when it is unicast and above its threshold). A frame
  // that is the sender's next contends from now; one that finds its medium busy, or that asks for
  // it, owes a backoff first.
  void queue(std::vector<uint8_t> mpdu, const TxParams& params, TxDone done, uint64_t now_ns, uint32_t fcs_bytes,
             bool medium_busy);
  // Takes back the queued frames `which` picks that are not on the air.
  void withdraw(const std::function<bool(const std::vector<uint8_t>&)>& which);

  bool uses_rts(uint32_t fcs_bytes) const { return head().mpdu.size() + fcs_bytes > head().params.rts_threshold; }
  // The head frame is past its transmit lifetime.
  bool expired(uint64_t now_ns) const;
  // The window the next backoff is drawn from: the head frame's, or the first window after a
  // transmission with nothing queued (the post-backoff).
  uint32_t window() const { return queue_.empty() ? post_cw_ : queue_.front().cw; }
  void rts_answered() { head().rts_answered++; }
  void rts_unanswered() { head().rts_unanswered++; }
  // The head frame's fragment was acknowledged: the next one becomes the head's MPDU.
  void next_fragment();

  // How an exchange ended for the sender. Every transmission is followed by a backoff. An
  // acknowledged frame (or a group frame, sent) is reported delivered; an unacknowledged one is
  // retried with a doubled window (a data frame after its RTS/CTS counts against the long limit,
  // a collided RTS or a frame sent without one, the short) until its limit or its lifetime, then
  // reported given up. The report's callback is returned for the caller to run when its own
  // bookkeeping is done (it may queue frames); `given_up_though_taken` says the addressee had
  // taken a try of a frame given up.
  struct Ended {
    std::function<void()> report;
    bool given_up_though_taken = false;
  };
  Ended end_exchange(bool acked, bool after_rts, uint64_t now_ns);

  // Contention state, run by the Medium's rounds on the slot grid of the sender's idle medium.
  bool counting = false;      // a backoff is drawn and counting (or an immediate access is due)
  uint64_t tx_slot = 0;       // the slot of its idle medium's grid at which it sends
  bool frozen = false;        // its medium went busy while it counted
  uint64_t ready_ns = 0;      // since when its head frame contends
  bool backoff_owed = false;  // it transmitted, or its frame found the medium busy
  bool immediate = false;     // counting is an immediate access at immediate_at, off the grid
  uint64_t immediate_at = 0;
  bool in_exchange = false;
  uint64_t exchange_start = 0;
  uint64_t attempts = 0;
  uint64_t collided = 0;

 private:
  Station* station_;
  std::vector<Job> queue_;
  uint32_t post_cw_ = 0;  // the window of a post-backoff drawn with no frame queued
};

}  // namespace emu
