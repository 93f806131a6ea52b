// A test's hands on a card's queues: the words of its queue bank by record and offset, requests
// posted as a driver posts them (a free buffer from the buffer queue, its words, the request
// queue's write index, the doorbell), and the request words themselves built by name.
#pragma once

#include <cstdint>
#include <vector>

#include "card.h"
#include "host_layout.h"

namespace emu_test {

namespace layout = emu::layout;

// A request's words as the driver writes them, from the code on.
inline std::vector<uint16_t> StartRequest() { return {layout::REQUEST_START, 0}; }
inline std::vector<uint16_t> MibGet(uint16_t id) { return {layout::REQUEST_MIB_GET, 0, id}; }
inline std::vector<uint16_t> MibSet(uint16_t id, uint16_t first_word) {
  return {layout::REQUEST_MIB_SET, 0, id, first_word};
}
inline std::vector<uint16_t> Allocate(uint16_t length) { return {layout::REQUEST_TX_ALLOC, 0, length}; }
inline std::vector<uint16_t> Send(uint16_t buffer, uint16_t length) {
  std::vector<uint16_t> words(layout::REQ_SEND_LENGTH + 1, 0);
  words[layout::REQ_CODE] = layout::REQUEST_TX_SEND;
  words[layout::REQ_SEND_BUFFER] = buffer;
  words[layout::REQ_SEND_LENGTH] = length;
  return words;
}

class CardQueues {
 public:
  explicit CardQueues(emu::Card& card) : card_(card), fw_(*card.firmware()) {}

  uint16_t word(uint16_t record, uint16_t offset = 0) const {
    return card_.word(layout::QUEUE_BANK | static_cast<uint16_t>(record + offset));
  }
  void set(uint16_t record, uint16_t offset, uint16_t value) {
    card_.set_word(layout::QUEUE_BANK | static_cast<uint16_t>(record + offset), value);
  }
  uint16_t entry(uint16_t ring, uint16_t i) const {
    return word(ring, static_cast<uint16_t>(layout::RING_ENTRIES + i));
  }
  // Puts `value` in `ring` at its write index and advances the index (a producer's step).
  void produce(uint16_t ring, uint16_t value) {
    const uint16_t write = word(ring, layout::RING_WRITE);
    set(ring, static_cast<uint16_t>(layout::RING_ENTRIES + write), value);
    set(ring, layout::RING_WRITE, static_cast<uint16_t>((write + 1) % word(ring, layout::RING_SIZE)));
  }
  void ring_doorbell(uint16_t bits) { card_.io_write(0, 16, emu::CARD_CPU_RUN | bits); }

  // Posts `words` in the buffer at the buffer queue's entry `entry` and rings the request
  // doorbell; returns the buffer.
  uint16_t post(uint16_t entry_index, const std::vector<uint16_t>& words) {
    const uint16_t buffer = entry(fw_.buffer_queue(), entry_index);
    for (size_t k = 0; k < words.size(); k++) set(buffer, static_cast<uint16_t>(k), words[k]);
    produce(fw_.request_queue(), buffer);
    ring_doorbell(emu::CARD_REQUEST_DOORBELL);
    return buffer;
  }
  // Writes a frame into a transmit buffer the card allocated.
  void write_frame(uint16_t buffer, const std::vector<uint8_t>& frame) {
    for (size_t i = 0; i < frame.size(); i++)
      card_.set_byte(2u * (layout::QUEUE_BANK | buffer) + static_cast<uint32_t>(i), frame[i]);
  }

 private:
  emu::Card& card_;
  emu::Firmware& fw_;
};

}  // namespace emu_test
