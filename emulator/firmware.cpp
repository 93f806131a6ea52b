/*
 * Plays the card's side of a queue protocol held in card memory. start() lays out rings and
 * buffers and must run before anything else, since the other methods work from the addresses it
 * stores. A doorbell leads to take_requests(), which hands each valid buffer to carry_out(); that
 * schedules an event, and confirm() later puts the buffer back on the buffer queue. Received
 * frames go the other way: indicate() lends out a buffer and a receive slot, and take_returns()
 * reclaims them. Injected faults branch off these paths, drawing on one seeded generator.
 */
#include "firmware.h"

#include <cstring>

#include "card.h"
#include "medium.h"
#include "mib_ids.h"

namespace emu {

namespace {

constexpr uint16_t kAreaBase = 0xDD00;
constexpr uint16_t kDebugOutSize = 1024;
constexpr uint16_t kDebugInSize = 256;
constexpr uint16_t kTxWords = 3072;      // 6 KB of transmit space
constexpr uint16_t kTxUnit = 64;         // bytes
constexpr uint16_t kRxSlotWords = 1024;  // one frame of up to 2048 bytes
// Age in card time at which allocate() may take back a transmit buffer that was handed out but not
// yet sent: one second.
constexpr uint64_t kStaleAllocationNs = 1'000'000'000;

}  // namespace

// The MAC gets this object as its host, so received frames, state changes and contention come back
// through the overridden methods. The generator depends on the seed alone, so equal seeds and
// equal calls repeat the same faults.
Firmware::Firmware(Card& card, FirmwareSettings settings, FirmwareFaults faults, Medium* medium, uint64_t seed)
    : card_(card), settings_(settings), faults_(faults), mib_(settings.station_address),
      mac_(card, mib_, medium, *this, settings.scan_ns), rng_(seed ^ 0x46574D41) {}

Firmware::~Firmware() = default;

void Firmware::mac_state_changed() { card_.set_latch(CARD_CAUSE_MAC_STATE); }

// Queue addresses are kept as 16-bit word offsets within the queue bank; the bank is added only on
// access, here and wherever a full card address is built.
uint16_t Firmware::hi(uint16_t word) const { return card_.word(layout::QUEUE_BANK | word); }
void Firmware::put(uint16_t word, uint16_t value) { card_.set_word(layout::QUEUE_BANK | word, value); }

// The result is a snapshot: a later put() to the descriptor does not change it, so loops step a
// local index. The size comes from card memory too, and Ring::after() divides by it, so it must
// not be zero there.
Firmware::Ring Firmware::ring(uint16_t at) const {
  return Ring{at, hi(at, layout::RING_SIZE), hi(at, layout::RING_WRITE), hi(at, layout::RING_READ)};
}

void Firmware::free_units(size_t first, size_t units) {
  for (size_t u = first; u < first + units; u++) tx_used_[u] = false;
}

void Firmware::start() {
  uint16_t at = kAreaBase;
  // Hands out consecutive words and has no way to give them back, so the order of the calls below
  // fixes every address in the area.
  auto take = [&](uint16_t words) {
    uint16_t here = at;
    at = static_cast<uint16_t>(at + words);
    return here;
  };
  // Equal indices mean an empty ring, so a ring of n entries holds at most n - 1 at a time.
  auto descriptor = [&](uint16_t n, uint16_t write, uint16_t read) {
    uint16_t d = take(static_cast<uint16_t>(layout::RING_ENTRIES + n));
    put(d, layout::RING_TAG, layout::RING_TAG_VALUE);
    put(d, layout::RING_SIZE, n);
    put(d, layout::RING_WRITE, write);
    put(d, layout::RING_READ, read);
    for (uint16_t i = 0; i < n; i++) put(d, static_cast<uint16_t>(layout::RING_ENTRIES + i), 0);
    return d;
  };
  // The size is in bytes but space is taken in words, two characters to a word: 1024 bytes need
  // 512 words after the header.
  auto byte_queue = [&](uint16_t size) {
    uint16_t q = take(static_cast<uint16_t>(layout::BYTES_FIRST + size / 2));
    put(q, layout::BYTES_WRITE, 0);
    put(q, layout::BYTES_READ, 0);
    put(q, layout::BYTES_SIZE, size);
    return q;
  };
  debug_out_ = byte_queue(kDebugOutSize);
  debug_in_ = byte_queue(kDebugInSize);
  uint16_t nreq = settings_.request_buffers;
  request_queue_ = descriptor(nreq, 0, 0);
  // The extra entry lets every request buffer be free at once. With 8 buffers the ring has 9
  // entries, the write index starts at 8 and the read index at 0; with only 8 entries a full ring
  // would look empty.
  buffer_queue_ = descriptor(static_cast<uint16_t>(nreq + 1), nreq, 0);
  indication_queue_ = descriptor(settings_.indication_buffers, 0, 0);
  return_queue_ = descriptor(settings_.indication_buffers, 0, 0);
  request_buffers_.clear();
  in_flight_.clear();
  taken_at_ns_.clear();
  for (uint16_t i = 0; i < nreq; i++) {
    uint16_t b = take(layout::REQUEST_WORDS);
    request_buffers_.push_back(b);
    put(buffer_queue_, static_cast<uint16_t>(layout::RING_ENTRIES + i), b);
  }
  for (uint16_t i = 0; i < settings_.indication_buffers; i++) {
    indication_buffers_.push_back(take(layout::INDICATION_WORDS));
    fragment_lists_.push_back(take(layout::FRAGMENT_LIST_WORDS));
  }
  // What is left below the control block: transmit space, then receive slots of 2048 bytes.
  tx_base_ = take(kTxWords);
  // One flag for each unit: 3072 words are 6144 bytes, or 96 units of 64 bytes.
  tx_used_.assign(kTxWords * 2 / kTxUnit, false);
  // The sum is done in 32 bits so that it cannot wrap past 0xFFFF and pass the test. There may be
  // fewer slots than indication buffers: from 0xDD00 to 0xFFF8 are 8952 words, and 5880 after
  // transmit space, so at most five slots fit even before the queues are counted.
  while (uint32_t{at} + kRxSlotWords <= 0xFFF8u && rx_slots_.size() < settings_.indication_buffers) {
    rx_slots_.push_back(take(kRxSlotWords));
  }
  rx_slot_used_.assign(rx_slots_.size(), false);
  uint16_t block[8] = {1, 1, debug_out_, debug_in_, request_queue_, buffer_queue_, indication_queue_, return_queue_};
  // Indices 4 to 7 are the request, buffer, indication and return queues. The queue itself still
  // exists in card memory; just its published address becomes zero.
  if (faults_.missing_queue >= 4 && faults_.missing_queue <= 7) block[faults_.missing_queue] = 0;
  // Counting down writes the queue addresses before words 1 and 0, so a driver that waits for the
  // first words finds the addresses already in place.
  for (int i = 7; i >= 0; i--) card_.set_word(CARD_CONTROL_BLOCK_WORD + static_cast<uint32_t>(i), block[i]);
  debug_line("WAVHOP FHSS MAC firmware 3.00 ready");
}

// The span ends at the current time, so call this when the recorded interval is over, with the
// time it began. The result is null without a timeline and must be checked before use.
host::TimelineItem* Firmware::timeline(host::TimelineKind kind, const std::string& label, uint64_t start_ns,
                                       const std::string& detail) {
  host::Timeline* tl = card_.clock().timeline;
  if (!tl) return nullptr;
  return tl->span(tl->lane(&card_, "card"), kind == host::TimelineKind::Request ? 0 : 1, kind, label, start_ns,
                  card_.now_ns(), detail);
}

void Firmware::contended(uint64_t from_ns) {
  timeline(host::TimelineKind::Contention, "contention", from_ns, "the frame waits for the air: DIFS, backoff, deferral");
}

// One write may carry several bits. Returns are handled first, so the receive slots and indication
// buffers they free are available before new requests are looked at.
void Firmware::doorbell(uint16_t bits) {
  if (card_.clock().timeline) {
    std::string which = std::string(bits & CARD_REQUEST_DOORBELL ? " request" : "") +
                        (bits & CARD_RETURN_DOORBELL ? " return" : "") + (bits & CARD_DEBUG_IN_DOORBELL ? " debug" : "");
    timeline(host::TimelineKind::Doorbell, "doorbell" + which, card_.now_ns());
  }
  if (bits & CARD_RETURN_DOORBELL) take_returns();
  if (bits & CARD_REQUEST_DOORBELL) take_requests();
  if (bits & CARD_DEBUG_IN_DOORBELL) take_debug_input();
}

void Firmware::take_requests() {
  const Ring q = ring(request_queue_);
  // This also catches a size of zero, because every index is at least zero, and so keeps after()
  // from dividing by zero.
  if (q.write >= q.n) {
    card_.driver_error("request queue write index " + std::to_string(q.write) + " beyond " + std::to_string(q.n));
    return;
  }
  uint16_t read = q.read;
  // Walks round the ring: with 8 entries, read 6 and write 1, it takes entries 6, 7 and 0. The
  // guard ends the loop after one full round whatever the indices hold.
  for (int guard = 0; read != q.write && guard < q.n; guard++) {
    uint16_t buffer = hi(q.entry(read));
    read = q.after(read);
    // The read index moves on before the buffer is checked, so a rejected entry is consumed and
    // not reported again at the next doorbell.
    put(q.at, layout::RING_READ, read);
    bool known = false;
    // confirm() will write into this buffer, so an address outside the list must not get through.
    for (uint16_t b : request_buffers_) known = known || b == buffer;
    if (!known) {
      card_.driver_error("request in a buffer that is not a request buffer: " + std::to_string(buffer));
      continue;
    }
    // The flag is set from here until the confirm. A second post in that time would have two
    // events working on the same record.
    if (in_flight_[buffer]) {
      card_.driver_error("request buffer posted twice: " + std::to_string(buffer));
      continue;
    }
    in_flight_[buffer] = true;
    if (card_.clock().timeline) taken_at_ns_[buffer] = card_.now_ns();
    requests_taken_++;
    carry_out(buffer);
  }
}

// Decides the fate of a request when it is taken: silence, loss, refusal, or normal handling after
// a delay. The request code is captured now, while the other fields are read when the event runs,
// so the driver must leave the buffer alone until its confirm.
void Firmware::carry_out(uint16_t buffer) {
  const uint16_t code = hi(buffer, layout::REQ_CODE);
  uint64_t latency = code == layout::REQUEST_START      ? settings_.start_latency_ns
                     : code == layout::REQUEST_TX_ALLOC ? settings_.allocate_latency_ns
                     : code == layout::REQUEST_TX_SEND  ? settings_.send_latency_ns
                                                        : settings_.mib_latency_ns;
  // The buffer stays marked in flight, so posting it again counts as a driver error.
  if (faults_.silent) return;
  bool data = code == layout::REQUEST_TX_ALLOC || code == layout::REQUEST_TX_SEND;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // The tests before the draw matter: no random number is used when the rate is zero or the limit
  // is reached, so the later draws do not shift. With the default limit of 0 nothing is lost,
  // whatever the rate.
  if (data && faults_.data_lose_rate > 0 && requests_lost_ < faults_.data_lose_max &&
      uniform(rng_) < faults_.data_lose_rate) {
    requests_lost_++;
    if (code == layout::REQUEST_TX_SEND) {
      // The frame is not sent; its transmit buffer goes back.
      release_allocation(hi(buffer, layout::REQ_SEND_BUFFER));
    }
    return;
  }
  if (data && faults_.data_refuse_rate > 0 && uniform(rng_) < faults_.data_refuse_rate) {
    requests_refused_++;
    card_.schedule_event(latency, [this, buffer, code] {
      // The length word doubles as the address in the reply, so it is cleared; otherwise the
      // driver could read its own length as a buffer address.
      if (code == layout::REQUEST_TX_ALLOC) put(buffer, layout::REQ_ALLOC_LENGTH, 0);
      if (code == layout::REQUEST_TX_SEND) release_allocation(hi(buffer, layout::REQ_SEND_BUFFER));
      confirm(buffer, code == layout::REQUEST_TX_ALLOC ? FW_STATUS_NO_TX_SPACE : FW_STATUS_NOT_DELIVERED);
    });
    return;
  }
  // Adds 0 to confirm_jitter_ns - 1, so requests taken in one order may be confirmed in another.
  if (faults_.confirm_jitter_ns > 0) latency += rng_() % faults_.confirm_jitter_ns;
  bool withheld = faults_.withhold_code != 0 && code == faults_.withhold_code && faults_.withhold_count != 0;
  // A negative count is left alone and withholds without end; a count of 2 withholds two confirms
  // and then stays at 0.
  if (withheld && faults_.withhold_count > 0) faults_.withhold_count--;
  card_.schedule_event(latency + faults_.confirm_late_ns, [this, buffer, code, withheld] {
    auto taken = taken_at_ns_.find(buffer);
    if (taken != taken_at_ns_.end()) timeline(host::TimelineKind::CardLatency, "request " + std::to_string(code), taken->second);
    // Refusal comes before the work and before withholding: a request with this code has no effect
    // on the MAC, the MIB or transmit space, yet is confirmed even when marked withheld.
    if (faults_.refuse_code != 0 && code == faults_.refuse_code) {
      confirm(buffer, faults_.refuse_status);
      return;
    }
    switch (code) {
      case layout::REQUEST_START:
        mac_.start();
        // Withholding drops just the confirm. The work has been done, here and in the cases below,
        // and the buffer stays in flight.
        if (!withheld) confirm(buffer, FW_STATUS_OK);
        break;
      case layout::REQUEST_MIB_GET: {
        uint16_t status = mib_get(buffer);
        if (!withheld) confirm(buffer, status);
        break;
      }
      case layout::REQUEST_MIB_SET: {
        uint16_t status = mib_set(buffer);
        if (!withheld) confirm(buffer, status);
        break;
      }
      case layout::REQUEST_TX_ALLOC: {
        uint16_t status = allocate(buffer);
        if (!withheld) confirm(buffer, status);
        break;
      }
      // send() gives its own confirm, because the result may be known only after the MAC has
      // finished with the frame.
      case layout::REQUEST_TX_SEND: send(buffer, withheld); break;
      default: confirm(buffer, FW_STATUS_UNKNOWN_REQUEST); break;
    }
  });
}

// An address that is not allocated is ignored, so the caller may pass whatever the driver wrote in
// the request.
void Firmware::release_allocation(uint16_t address) {
  auto it = tx_allocations_.find(address);
  if (it == tx_allocations_.end()) return;
  // Turns a word address back into a unit index: 64 words past the base are 128 bytes, which is
  // unit 2.
  free_units((it->first - tx_base_) * 2u / kTxUnit, it->second.units);
  tx_allocations_.erase(it);
}

uint16_t Firmware::allocate(uint16_t buffer) {
  uint16_t length = hi(buffer, layout::REQ_ALLOC_LENGTH);
  // Cleared before the checks, so every failing path leaves zero where the driver looks for an
  // address.
  put(buffer, layout::REQ_ALLOC_LENGTH, 0);
  // 14 bytes is an Ethernet header alone.
  if (length < 14 || length > 2048) return FW_STATUS_BAD_VALUE;
  // Rounds up to whole units: 100 bytes give 163 / 64 = 2 units. The largest frame takes 32, so
  // three of them fill the 96 units.
  uint16_t units = static_cast<uint16_t>((length + kTxUnit - 1) / kTxUnit);
  // The first pass searches for the lowest free run that is long enough. If none is found, old
  // allocations are dropped and the second pass searches again.
  for (int attempt = 0; attempt < 2; attempt++) {
    for (size_t first = 0; first + units <= tx_used_.size(); first++) {
      bool free = true;
      for (size_t u = first; u < first + units && free; u++) free = !tx_used_[u];
      if (!free) continue;
      for (size_t u = first; u < first + units; u++) tx_used_[u] = true;
      // The address is in words and a unit is 32 words, so unit 2 starts at the base plus 64.
      uint16_t address = static_cast<uint16_t>(tx_base_ + first * kTxUnit / 2);
      tx_allocations_[address] = TxAllocation{units, length, card_.now_ns()};
      put(buffer, layout::REQ_ALLOC_LENGTH, address);
      return FW_STATUS_OK;
    }
    // Buffers a driver asked for and never sent are taken back once they are old.
    for (auto it = tx_allocations_.begin(); it != tx_allocations_.end();) {
      if (card_.now_ns() - it->second.at_ns < kStaleAllocationNs) {
        ++it;
        continue;
      }
      free_units((it->first - tx_base_) * 2u / kTxUnit, it->second.units);
      it = tx_allocations_.erase(it);
    }
  }
  return FW_STATUS_NO_TX_SPACE;
}

void Firmware::send(uint16_t buffer, bool withhold_confirm) {
  uint16_t address = hi(buffer, layout::REQ_SEND_BUFFER);
  uint16_t length = hi(buffer, layout::REQ_SEND_LENGTH);
  auto it = tx_allocations_.find(address);
  // The frame may be shorter than the space allocated but not longer, or the copy below would read
  // into a neighbour's units.
  if (it == tx_allocations_.end() || length > it->second.length || length < 14) {
    card_.driver_error("send of " + std::to_string(length) + " bytes from a buffer not allocated for them");
    confirm(buffer, FW_STATUS_BAD_VALUE);
    return;
  }
  std::vector<uint8_t> eth(length);
  for (uint16_t i = 0; i < length; i++) eth[i] = card_.byte(2u * (layout::QUEUE_BANK | address) + i);
  size_t first = (address - tx_base_) * 2u / kTxUnit;
  uint16_t units = it->second.units;
  // Erased before sending, so a second send from this address is refused and the stale scan cannot
  // free units still in use. The units stay marked used until release() runs, which is why their
  // number is copied out first.
  tx_allocations_.erase(it);
  auto release = [this, first, units] { free_units(first, units); };
  if (!mac_.started()) {
    release();
    confirm(buffer, FW_STATUS_NOT_ALLOWED);
    return;
  }
  // Unlike the case above, a started MAC that cannot send now counts the frame as failed in the
  // MIB and reports it as not delivered.
  if (!mac_.can_send()) {
    release();
    mib_.count(mib::u32FailedTxCount);
    confirm(buffer, FW_STATUS_NOT_DELIVERED);
    return;
  }
  mac_.send(eth, [this, buffer, release, withhold_confirm](bool delivered) {
    release();
    if (withhold_confirm) {
      in_flight_[buffer] = false;  // sent, but its confirm never comes
    } else {
      confirm(buffer, delivered ? FW_STATUS_OK : FW_STATUS_NOT_DELIVERED);
    }
  });
}

void Firmware::write_bytes(uint16_t word, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) card_.set_byte(2u * (layout::QUEUE_BANK | word) + static_cast<uint32_t>(i), bytes[i]);
}

// A malformed indication in place of the one just written (a fault the swarm injects): too long,
// too many fragments, a code no driver knows, or an entry naming no buffer. Returns the entry to
// queue.
uint16_t Firmware::spoil_indication(uint16_t buffer, uint16_t data, int ib, int slot) {
  bad_indications_++;
  uint16_t entry = buffer;
  // The draw from 0 to 3 relies on BadIndication having four values numbered from zero; a fifth
  // needs a larger modulus.
  switch (static_cast<BadIndication>(rng_() % 4)) {
    case BadIndication::TooLong:
      put(buffer, layout::IND_CODE, layout::IND_RX_SINGLE);
      // Yields 2049 to 62048, which is over the 2048-byte limit and still fits in 16 bits.
      put(buffer, layout::IND_SINGLE_LENGTH, static_cast<uint16_t>(2049 + rng_() % 60000));
      put(buffer, layout::IND_SINGLE_DATA, data);
      break;
    case BadIndication::TooManyFragments:
      put(buffer, layout::IND_CODE, layout::IND_RX_FRAGMENTS);
      put(buffer, layout::IND_FRAGMENT_LIST, fragment_lists_[ib]);
      put(fragment_lists_[ib], layout::FRAG_COUNT, static_cast<uint16_t>(layout::FRAG_MAX + 1 + rng_() % 100));
      break;
    case BadIndication::UnknownCode:
      put(buffer, layout::IND_CODE, static_cast<uint16_t>(layout::IND_UNKNOWN_FIRST + rng_() % 0x100));
      break;
    case BadIndication::ZeroBuffer:
      // The queue entry names no buffer; the real one is not handed out.
      indications_out_.erase(buffer);
      rx_slot_used_[slot] = false;
      entry = 0;
      // Lets take_returns() accept one returned zero entry for each one sent, instead of reporting
      // an error.
      zero_entries_out_++;
      break;
  }
  return entry;
}

// Needs three things at once: a free receive slot, a free indication buffer and room in the ring.
// If one is lacking, the frame is dropped and counted with nothing written to card memory.
bool Firmware::indicate(const std::vector<uint8_t>& eth, bool force_fragments) {
  const Ring q = ring(indication_queue_);
  int slot = -1;
  for (size_t i = 0; i < rx_slot_used_.size() && slot < 0; i++) {
    if (!rx_slot_used_[i]) slot = static_cast<int>(i);
  }
  int ib = -1;
  for (size_t i = 0; i < indication_buffers_.size() && ib < 0; i++) {
    if (!indications_out_.count(indication_buffers_[i])) ib = static_cast<int>(i);
  }
  // The size test must stand before after(), which would divide by zero. The ring is full when the
  // next write index would equal the read index.
  if (eth.size() > 2048 || slot < 0 || ib < 0 || q.n == 0 || q.after(q.write) == q.read) {
    rx_dropped_++;
    return false;
  }
  uint16_t buffer = indication_buffers_[ib];
  uint16_t data = rx_slots_[slot];
  write_bytes(data, eth);
  bool fragments = force_fragments || settings_.fragments == FragmentMode::Always ||
                   (settings_.fragments == FragmentMode::Above && eth.size() > settings_.fragments_above);
  // Clears what an earlier use of the buffer left, since the two formats fill different words.
  for (uint16_t k = 0; k < layout::INDICATION_WORDS; k++) put(buffer, k, 0);
  if (fragments) {
    uint16_t list = fragment_lists_[ib];
    // Fragment addresses count words, so each fragment must start at an even byte. A size of 257
    // becomes 256, and 0 or 1 becomes 2, which also keeps the loop advancing.
    uint16_t size = std::max<uint16_t>(2, settings_.fragment_size & 0xFFFE);
    uint16_t count_fragments = 0;
    const uint16_t last = layout::FRAG_MAX - 1;
    // A 600-byte frame with size 256 gives lengths 256, 256 and 88 at data, data + 128 and data +
    // 256. The fragments point into the one receive slot; no bytes are copied again.
    for (size_t off = 0; off < eth.size() && count_fragments <= last; off += size, count_fragments++) {
      uint16_t len = static_cast<uint16_t>(std::min<size_t>(size, eth.size() - off));
      // The last fragment takes whatever is left, so that the list always covers the frame.
      if (count_fragments == last) len = static_cast<uint16_t>(eth.size() - off);
      put(list, layout::fragment_length_word(count_fragments), len);
      put(list, layout::fragment_address_word(count_fragments), static_cast<uint16_t>(data + off / 2));
      if (count_fragments == last) {
        // The break skips the loop's own increment, so the last fragment is counted here.
        count_fragments++;
        break;
      }
    }
    put(list, layout::FRAG_COUNT, count_fragments);
    put(list, layout::FRAG_SPARE, 0);
    put(buffer, layout::IND_CODE, layout::IND_RX_FRAGMENTS);
    put(buffer, layout::IND_FRAGMENT_LIST, list);
  } else {
    put(buffer, layout::IND_CODE, layout::IND_RX_SINGLE);
    put(buffer, layout::IND_SINGLE_LENGTH, static_cast<uint16_t>(eth.size()));
    put(buffer, layout::IND_SINGLE_DATA, data);
  }
  uint16_t entry = buffer;
  // Recorded before the fault is drawn, because spoil_indication() may have to undo both marks.
  indications_out_[buffer] = slot;
  rx_slot_used_[slot] = true;
  if (faults_.bad_indication_rate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < faults_.bad_indication_rate) {
    entry = spoil_indication(buffer, data, ib, slot);
  } else {
    indicated_++;
  }
  // The entry goes in before the write index moves, so the index does not cover an entry that is
  // not yet filled.
  put(q.entry(q.write), entry);
  put(q.at, layout::RING_WRITE, q.after(q.write));
  if (host::TimelineItem* i = timeline(host::TimelineKind::Indication, "indication " + std::to_string(eth.size()) + " bytes",
                                       card_.now_ns(), fragments ? "as fragments" : "single buffer")) {
    i->bytes = static_cast<uint32_t>(eth.size());
    if (eth.size() > 12) i->frame = host::timeline_frame_key(eth.data() + 6, eth.data() + 12, eth.size() - 12);
  }
  card_.update_irq();
  return true;
}

uint64_t Firmware::indications_outstanding() const {
  // Buffers handed out and not back, plus the entries without a buffer.
  return indications_out_.size() + zero_entries_out_;
}

void Firmware::take_returns() {
  const Ring q = ring(return_queue_);
  // With both indices below the size, stepping round the ring must reach the write index, so the
  // loop below ends without a guard.
  if (q.n == 0 || q.write >= q.n || q.read >= q.n) {
    card_.driver_error("returned-indication queue index beyond its size");
    return;
  }
  uint16_t read = q.read;
  while (read != q.write) {
    uint16_t entry = hi(q.entry(read));
    read = q.after(read);
    auto it = indications_out_.find(entry);
    if (it != indications_out_.end()) {
      if (it->second >= 0) rx_slot_used_[static_cast<size_t>(it->second)] = false;
      // Erasing makes a second return of the same buffer an error and lets indicate() use the
      // buffer again.
      indications_out_.erase(it);
    } else if (entry == 0 && zero_entries_out_ > 0) {
      zero_entries_out_--;
    } else {
      card_.driver_error("returned indication buffer " + std::to_string(entry) + " was not handed out");
    }
  }
  put(q.at, layout::RING_READ, read);
}

uint16_t Firmware::mib_get(uint16_t buffer) {
  uint16_t id = hi(buffer, layout::REQ_MIB_ID);
  // Brings the hop attributes up to date first, so the lookup does not return old values for them.
  mac_.refresh_hop_attributes();
  const Mib::Attribute* a = mib_.attribute(id);
  if (a == nullptr) return FW_STATUS_UNKNOWN_ATTRIBUTE;
  // Copies a fixed number of words whatever the attribute's own size, so its value array must be
  // at least that long. The low byte comes first: bytes 0x34, 0x12 become the word 0x1234.
  for (uint16_t k = 0; k < layout::REQ_MIB_VALUE_WORDS; k++) {
    const uint8_t* v = a->value + 2 * k;
    put(buffer, static_cast<uint16_t>(layout::REQ_MIB_VALUE + k), static_cast<uint16_t>(v[0] | v[1] << 8));
  }
  return FW_STATUS_OK;
}

uint16_t Firmware::mib_set(uint16_t buffer) {
  uint16_t id = hi(buffer, layout::REQ_MIB_ID);
  uint8_t v[2 * layout::REQ_MIB_VALUE_WORDS];
  for (uint16_t k = 0; k < layout::REQ_MIB_VALUE_WORDS; k++) {
    uint16_t w = hi(buffer, static_cast<uint16_t>(layout::REQ_MIB_VALUE + k));
    v[2 * k] = static_cast<uint8_t>(w);
    v[2 * k + 1] = static_cast<uint8_t>(w >> 8);
  }
  switch (mib_.set(id, v)) {
    case Mib::SetResult::Ok: return FW_STATUS_OK;
    case Mib::SetResult::Unknown: return FW_STATUS_UNKNOWN_ATTRIBUTE;
    case Mib::SetResult::ReadOnly: return FW_STATUS_READ_ONLY;
    case Mib::SetResult::BadValue: return FW_STATUS_BAD_VALUE;
  }
  // Reached only if set() returns something outside its four results.
  return FW_STATUS_BAD_VALUE;
}

// The status goes into the buffer before the buffer is queued, and the latch is set last, so a
// driver woken by it finds a complete confirm. There is no test for a full ring: this relies on
// the ring having one entry more than there are request buffers.
void Firmware::confirm(uint16_t buffer, uint16_t status) {
  put(buffer, layout::REQ_STATUS, status);
  const Ring q = ring(buffer_queue_);
  put(q.entry(static_cast<uint16_t>(q.write % q.n)), buffer);
  put(q.at, layout::RING_WRITE, q.after(q.write));
  in_flight_[buffer] = false;
  auto taken = taken_at_ns_.find(buffer);
  if (taken != taken_at_ns_.end()) {
    char text[48];
    std::snprintf(text, sizeof text, "request %u, confirm 0x%04X", static_cast<unsigned>(hi(buffer, layout::REQ_CODE)),
                  static_cast<unsigned>(status));
    timeline(host::TimelineKind::Request, text, taken->second);
    taken_at_ns_.erase(taken);
  }
  confirms_given_++;
  card_.set_latch(CARD_CAUSE_CONFIRM);
}

void Firmware::debug_line(const std::string& line) {
  debug_text_ += line + "\n";
  // The text keeps the newest lines only, so that a card that runs for hours stays small.
  if (debug_text_.size() > kDebugTextKeep) {
    // Once over 65536 bytes, cuts to about the newest 32768, moving on to the next newline so that
    // the kept text begins with a whole line.
    size_t cut = debug_text_.find('\n', debug_text_.size() - kDebugTextKeep / 2);
    debug_text_.erase(0, cut == std::string::npos ? debug_text_.size() : cut + 1);
  }
  uint16_t size = hi(debug_out_, layout::BYTES_SIZE);
  uint16_t write = hi(debug_out_, layout::BYTES_WRITE);
  uint16_t read = hi(debug_out_, layout::BYTES_READ);
  // A zero size would divide by zero in the loop; the line has already been kept in debug_text_.
  if (size == 0) return;
  std::string text = line + "\r\n";
  for (char c : text) {
    uint16_t next = static_cast<uint16_t>((write + 1) % size);
    if (next == read) break;  // full: the rest is dropped, nothing unread is overwritten
    uint32_t w = layout::QUEUE_BANK | static_cast<uint16_t>(debug_out_ + layout::BYTES_FIRST + write / 2);
    uint16_t word = card_.word(w);
    // An even index fills the low byte and an odd one the high byte, each keeping the other half:
    // "ab" written from index 0 gives 0x6261.
    word = write & 1 ? static_cast<uint16_t>((word & 0x00FF) | static_cast<uint8_t>(c) << 8)
                     : static_cast<uint16_t>((word & 0xFF00) | static_cast<uint8_t>(c));
    card_.set_word(w, word);
    write = next;
  }
  // The write index is stored once, after the characters, so a reader does not see positions that
  // are not yet filled.
  put(debug_out_, layout::BYTES_WRITE, write);
  card_.update_irq();
}

void Firmware::take_debug_input() {
  uint16_t size = hi(debug_in_, layout::BYTES_SIZE);
  uint16_t write = hi(debug_in_, layout::BYTES_WRITE);
  uint16_t read = hi(debug_in_, layout::BYTES_READ);
  // Indices within the size make sure that the loop below meets the write index and reads inside
  // the queue.
  if (size == 0 || write >= size || read >= size) {
    card_.driver_error("debug input queue indices out of range");
    return;
  }
  while (read != write) {
    uint16_t word = hi(debug_in_, static_cast<uint16_t>(layout::BYTES_FIRST + read / 2));
    char c = static_cast<char>(read & 1 ? word >> 8 : word & 0xFF);
    read = static_cast<uint16_t>((read + 1) % size);
    if (c == '\r' || c == '\n') {
      // Either character ends a line, so "ver\r\n" runs once: the second one finds the line empty.
      // A line without an end stays in input_line_ until a later doorbell completes it.
      if (!input_line_.empty()) monitor(input_line_);
      input_line_.clear();
    } else if (input_line_.size() < 80) {
      input_line_ += c;
    }
  }
  put(debug_in_, layout::BYTES_READ, read);
}

void Firmware::monitor(const std::string& line) {
  if (line == "ver") {
    debug_line("WAVHOP FHSS MAC firmware 3.00");
  } else if (line == "stat") {
    debug_line("requests " + std::to_string(requests_taken_) + " confirms " + std::to_string(confirms_given_));
  } else if (line.rfind("mib ", 0) == 0) {
    mac_.refresh_hop_attributes();
    Mib::Attribute* a = mib_.by_name(line.substr(4));
    if (!a) {
      debug_line("no such attribute");
      return;
    }
    std::string hex;
    static const char digits[] = "0123456789ABCDEF";
    // Prints the bytes in stored order, so a 16-bit value of 0x1234 kept low byte first shows as
    // "34 12".
    for (uint16_t i = 0; i < a->size; i++) {
      hex += digits[a->value[i] >> 4];
      hex += digits[a->value[i] & 15];
      hex += ' ';
    }
    debug_line(a->name + " = " + hex);
  } else if (line == "help") {
    debug_line("commands: ver stat mib NAME help");
  } else {
    debug_line("unknown command: " + line);
  }
}

}  // namespace emu
