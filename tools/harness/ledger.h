// The frame ledger: every test frame carries its sender, a sequence number and a checksum, so that
// at the end each frame is known delivered once, duplicated, corrupt, or missing.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

constexpr uint16_t LEDGER_ETHERTYPE = 0x88B5;  // IEEE local experimental
constexpr size_t LEDGER_MIN_FRAME = 25;        // header, tag, sender, sequence, checksum

enum class Outcome { Ok, Failed, Aborted };

// Why a frame its sender's card handed on never reached its peer, when a relay between them says
// so: the access point's queue was full, its relay was given up after the retries, or the frame
// was still queued there when the run ended.
enum class Dropped : uint8_t { No, AccessPointQueueFull, AccessPointGaveUp, AccessPointStillQueued, AccessPointGone,
                               AccessPointNotAssociated };

// How NDIS saw a packet's end: success, aborted (dropped by a reset or halt, or refused while a
// reset ran: the card may or may not have sent it), or any other failure.
Outcome OutcomeOf(uint32_t ndis_status);

struct LedgerSummary {
  uint64_t sent = 0;            // handed to the driver
  uint64_t completed_ok = 0;    // completed with success
  uint64_t completed_failed = 0;   // a failure status, aborted ones included
  uint64_t completed_aborted = 0;  // NDIS_STATUS_REQUEST_ABORTED (reset, halt)
  uint64_t pending = 0;         // not completed yet
  uint64_t delivered = 0;       // distinct frames received intact
  uint64_t duplicated = 0;      // extra copies received
  uint64_t corrupt = 0;         // received with a bad checksum
  uint64_t foreign = 0;         // received frames that are not ledger frames
  uint64_t lost = 0;            // completed with success, never delivered, nobody said why
  // Completed with success, not delivered, and dropped by the access point: its queue was full,
  // its relay given up after the retries, or still queued there at the end.
  uint64_t ap_queue_full = 0;
  uint64_t ap_gave_up = 0;
  uint64_t ap_still_queued = 0;
  uint64_t ap_gone = 0;  // held by an access point when it went off the air
  uint64_t ap_not_associated = 0;  // for a station not associated with the access point (it roamed)
  uint64_t failed_but_delivered = 0;   // a failure status, not aborted, yet delivered
  uint64_t aborted_but_delivered = 0;  // aborted while the card had it: it may still go out
  uint64_t delivered_bytes = 0;
  // Every frame completed; delivered at most once, intact; none completed with success and not
  // delivered beyond `allowed_lost` (frames the cards themselves dropped after acknowledging).
  bool balanced(uint64_t allowed_lost = 0) const;
  // Frames the access point dropped, by any cause.
  uint64_t dropped_by_access_point() const { return ap_queue_full + ap_gave_up + ap_still_queued + ap_gone + ap_not_associated;
  }
};

class Ledger {
 public:
  // A frame of `size` bytes (at least LEDGER_MIN_FRAME) from `sender`, with its next sequence number.
  std::vector<uint8_t> make(uint8_t sender, const uint8_t* destination, const uint8_t* source, size_t size,
                            uint32_t* sequence);
  void completed(uint8_t sender, uint32_t sequence, Outcome outcome);
  void received(const std::vector<uint8_t>& frame);
  // A relay dropped this frame (an Ethernet frame; not a ledger frame, or a corrupt one: ignored).
  // A copy that arrives after all counts as delivered.
  void dropped(const std::vector<uint8_t>& frame, Dropped why);
  LedgerSummary summary() const;
  // Frames completed with success and not delivered yet.
  uint64_t undelivered() const { return undelivered_; }
  // What is wrong, one line per frame, for a failing run (at most `limit` lines).
  std::vector<std::string> problems(size_t limit = 20) const;

 private:
  // Eight bytes a frame, so that a run of millions of frames keeps its ledger in a few MB.
  struct Entry {
    uint32_t size = 0;
    uint16_t received = 0;  // copies received (a count past its range goes to extra_copies_)
    int8_t completed = 0;   // 0 pending, 1 ok, -1 failed, -2 aborted
    Dropped dropped = Dropped::No;
  };
  // The entry of a ledger frame whose checksum holds; null for any other frame.
  Entry* entry_of(const std::vector<uint8_t>& frame);
  // Completed with success and neither delivered nor dropped by a relay: still to come.
  static bool awaited(const Entry& e) { return e.completed == 1 && e.received == 0 && e.dropped == Dropped::No; }
  static_assert(sizeof(Entry) == 8);
  const Entry* find(uint8_t sender, uint32_t sequence) const;
  Entry* find(uint8_t sender, uint32_t sequence) {
    return const_cast<Entry*>(static_cast<const Ledger*>(this)->find(sender, sequence));
  }
  // Each sender's frames by sequence number (the sequence is the index: make() numbers them).
  std::map<uint8_t, std::deque<Entry>> frames_;
  uint64_t extra_copies_ = 0;
  uint64_t corrupt_ = 0, foreign_ = 0;
  uint64_t undelivered_ = 0;
};

uint32_t LedgerChecksum(const uint8_t* data, size_t n);
