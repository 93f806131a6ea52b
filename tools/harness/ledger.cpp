/*
 * Accounts for test frames end to end: each one made gets a per-sender sequence number and an
 * entry, and its completion, arrivals and drops are later matched to that entry. Sender and
 * sequence travel inside the frame under a checksum, so an arriving frame identifies itself
 * without outside context. A frame must be made before it can be completed, received or dropped,
 * since those steps look up an existing entry. Completion and arrival are recorded independently,
 * and the summary and problem list compare the two.
 */
#include "ledger.h"

#include <cstring>

#include "ndis.h"

uint32_t LedgerChecksum(const uint8_t* data, size_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < n; i++) h = (h ^ data[i]) * 16777619u;
  return h;
}

Outcome OutcomeOf(uint32_t s) {
  if (s == NDIS_STATUS_SUCCESS) return Outcome::Ok;
  if (s == NDIS_STATUS_REQUEST_ABORTED || s == NDIS_STATUS_RESET_IN_PROGRESS) return Outcome::Aborted;
  return Outcome::Failed;
}

// Frames the access point is known to have dropped, foreign frames and aborted frames that still
// arrived do not spoil the balance; a single pending frame does, whatever loss is allowed.
bool LedgerSummary::balanced(uint64_t allowed_lost) const {
  return pending == 0 && lost <= allowed_lost && duplicated == 0 && corrupt == 0 && failed_but_delivered == 0;
}

std::vector<uint8_t> Ledger::make(uint8_t sender, const uint8_t* destination, const uint8_t* source, size_t size,
                                  uint32_t* sequence) {
  if (size < LEDGER_MIN_FRAME) size = LEDGER_MIN_FRAME;
  std::deque<Entry>& frames = frames_[sender];
  // The sequence is the entry's index in the sender's deque, so entries must only be appended,
  // never removed or reordered.
  uint32_t seq = static_cast<uint32_t>(frames.size());
  std::vector<uint8_t> f(size);
  std::memcpy(f.data(), destination, 6);
  std::memcpy(f.data() + 6, source, 6);
  f[12] = LEDGER_ETHERTYPE >> 8;
  f[13] = LEDGER_ETHERTYPE & 0xFF;
  f[14] = 'W';
  f[15] = 'H';
  f[16] = sender;
  std::memcpy(f.data() + 17, &seq, 4);
  // The payload can be recomputed from sequence, offset and sender: for sender 1, sequence 2, byte
  // 100 is 62 + 700 + 1 = 763, stored as 251.
  for (size_t i = LEDGER_MIN_FRAME; i < size; i++) f[i] = static_cast<uint8_t>(seq * 31 + i * 7 + sender);
  // The checksum covers sender, sequence and payload; the length is the frame's own.
  uint32_t sum = LedgerChecksum(f.data() + 16, 5) ^ LedgerChecksum(f.data() + LEDGER_MIN_FRAME, size - LEDGER_MIN_FRAME);
  std::memcpy(f.data() + 21, &sum, 4);
  frames.push_back(Entry{static_cast<uint32_t>(size), 0, 0, Dropped::No});
  *sequence = seq;
  return f;
}

const Ledger::Entry* Ledger::find(uint8_t sender, uint32_t sequence) const {
  auto it = frames_.find(sender);
  return it != frames_.end() && sequence < it->second.size() ? &it->second[sequence] : nullptr;
}

void Ledger::completed(uint8_t sender, uint32_t sequence, Outcome outcome) {
  Entry* found = find(sender, sequence);
  if (found == nullptr) return;
  Entry& e = *found;
  const bool was = awaited(e);
  // 0 stays reserved for "not completed yet"; both failure codes are negative, so the summary can
  // test them together.
  e.completed = outcome == Outcome::Ok ? 1 : outcome == Outcome::Failed ? -1 : -2;
  if (!was && awaited(e)) undelivered_++;
}

namespace {

bool IsLedgerFrame(const std::vector<uint8_t>& f) {
  return f.size() >= LEDGER_MIN_FRAME && f[12] == (LEDGER_ETHERTYPE >> 8) && f[13] == (LEDGER_ETHERTYPE & 0xFF) &&
         f[14] == 'W' && f[15] == 'H';
}

}  // namespace

// The caller must have passed the frame through IsLedgerFrame first, because the header fields are
// read here without a length check.
Ledger::Entry* Ledger::entry_of(const std::vector<uint8_t>& f) {
  uint32_t seq, sum;
  std::memcpy(&seq, f.data() + 17, 4);
  std::memcpy(&sum, f.data() + 21, 4);
  Entry* e = find(f[16], seq);
  // Short frames come back padded to 60 bytes; the checksum covers the frame as it was made.
  size_t size = e != nullptr ? e->size : f.size();
  // A frame made with 40 bytes and received with 60 is summed over its first 40 only, while one
  // shorter than it was made is rejected before the sum could read past its end.
  if (e == nullptr || f.size() < size ||
      sum != (LedgerChecksum(f.data() + 16, 5) ^ LedgerChecksum(f.data() + LEDGER_MIN_FRAME, size - LEDGER_MIN_FRAME)))
    return nullptr;
  return e;
}

void Ledger::received(const std::vector<uint8_t>& f) {
  if (!IsLedgerFrame(f)) {
    foreign_++;
    return;
  }
  Entry* e = entry_of(f);
  if (e == nullptr) {
    corrupt_++;
    return;
  }
  // The 16-bit count stops at 65535 and further copies go to a shared counter: 65537 arrivals give
  // 65534 + 2 = 65536 duplicates in the summary.
  if (e->received == UINT16_MAX) {
    extra_copies_++;
    return;
  }
  const bool was = awaited(*e);
  e->received++;
  // An arrival overrides a drop noted earlier, and dropped() ignores frames already received, so
  // delivery wins in either order.
  e->dropped = Dropped::No;
  if (was) undelivered_--;
}

void Ledger::dropped(const std::vector<uint8_t>& f, Dropped why) {
  Entry* e = IsLedgerFrame(f) ? entry_of(f) : nullptr;
  if (e == nullptr || e->received != 0) return;
  const bool was = awaited(*e);
  e->dropped = why;
  if (was) undelivered_--;
}

LedgerSummary Ledger::summary() const {
  LedgerSummary s;
  s.corrupt = corrupt_;
  s.foreign = foreign_;
  s.duplicated = extra_copies_;
  for (auto& [sender, frames] : frames_) {
    for (const Entry& e : frames) {
      s.sent++;
      if (e.completed == 1) s.completed_ok++;
      // Aborted frames count here as well as in their own total on the next line.
      if (e.completed < 0) s.completed_failed++;
      if (e.completed == -2) s.completed_aborted++;
      if (e.completed == 0) s.pending++;
      if (e.received > 0) {
        s.delivered++;
        s.delivered_bytes += e.size;
      }
      if (e.received > 1) s.duplicated += e.received - 1;
      if (e.completed == 1 && e.received == 0) {
        switch (e.dropped) {
          case Dropped::No: s.lost++; break;
          case Dropped::AccessPointQueueFull: s.ap_queue_full++; break;
          case Dropped::AccessPointGaveUp: s.ap_gave_up++; break;
          case Dropped::AccessPointStillQueued: s.ap_still_queued++; break;
          case Dropped::AccessPointGone: s.ap_gone++; break;
          case Dropped::AccessPointNotAssociated: s.ap_not_associated++; break;
        }
      }
      if (e.completed == -1 && e.received > 0) s.failed_but_delivered++;
      if (e.completed == -2 && e.received > 0) s.aborted_but_delivered++;
    }
  }
  return s;
}

std::vector<std::string> Ledger::problems(size_t limit) const {
  std::vector<std::string> out;
  for (auto& [sender, frames] : frames_) {
    // The limit holds across all senders, and each frame yields at most one line, the first
    // matching case.
    for (uint32_t seq = 0; seq < frames.size() && out.size() < limit; seq++) {
      const Entry& e = frames[seq];
      std::string what;
      if (e.completed == 0) what = "never completed";
      else if (awaited(e)) what = "completed but never delivered";
      else if (e.received > 1) what = "delivered " + std::to_string(e.received) + " times";
      else if (e.completed == -1 && e.received > 0) what = "completed failed but delivered";
      if (!what.empty()) out.push_back("sender " + std::to_string(sender) + " seq " + std::to_string(seq) + ": " + what);
    }
  }
  return out;
}
