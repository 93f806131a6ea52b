#include "firmware.h"

#include <cstring>

#include "card.h"

namespace emu {

namespace {

struct MibDefault {
  uint16_t id;
  uint16_t size;
  const char* name;
  bool read_only;
  std::vector<uint8_t> value;
};

// The 97 attributes the firmware keeps: id, size, name, whether a set is refused, default value.
const MibDefault kMib[] = {
#include "mib_table.inc"
};

constexpr uint32_t kHi = 0x10000;  // the queue area lies in bank 1
constexpr uint16_t kAreaBase = 0xDD00;
constexpr uint16_t kDebugOutSize = 1024;
constexpr uint16_t kDebugInSize = 256;
constexpr uint16_t kRequestWords = 19;

}  // namespace

Firmware::Firmware(Card& card, FirmwareSettings settings, FirmwareFaults faults)
    : card_(card), settings_(settings), faults_(faults) {
  for (const MibDefault& d : kMib) {
    Attribute a{d.size, d.name, d.read_only, {}};
    std::memcpy(a.value, d.value.data(), d.value.size());
    mib_[d.id] = a;
  }
  std::memcpy(mib_[0x0040].value, settings_.station_address, 6);
}

uint16_t Firmware::hi(uint16_t word) const { return card_.word(kHi | word); }
void Firmware::put(uint16_t word, uint16_t value) { card_.set_word(kHi | word, value); }

const Firmware::Attribute* Firmware::attribute(uint16_t id) const {
  auto it = mib_.find(id);
  return it == mib_.end() ? nullptr : &it->second;
}

Firmware::Attribute* Firmware::attribute_by_name(const std::string& name) {
  for (auto& [id, a] : mib_) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

void Firmware::start() {
  uint16_t at = kAreaBase;
  auto take = [&](uint16_t words) {
    uint16_t here = at;
    at = static_cast<uint16_t>(at + words);
    return here;
  };
  auto descriptor = [&](uint16_t n, uint16_t write, uint16_t read) {
    uint16_t d = take(static_cast<uint16_t>(4 + n));
    put(d, 0x5155);  // "UQ", a tag for dumps
    put(static_cast<uint16_t>(d + 1), n);
    put(static_cast<uint16_t>(d + 2), write);
    put(static_cast<uint16_t>(d + 3), read);
    for (uint16_t i = 0; i < n; i++) put(static_cast<uint16_t>(d + 4 + i), 0);
    return d;
  };
  debug_out_ = take(3 + kDebugOutSize / 2);
  put(debug_out_, 0);
  put(static_cast<uint16_t>(debug_out_ + 1), 0);
  put(static_cast<uint16_t>(debug_out_ + 2), kDebugOutSize);
  debug_in_ = take(3 + kDebugInSize / 2);
  put(debug_in_, 0);
  put(static_cast<uint16_t>(debug_in_ + 1), 0);
  put(static_cast<uint16_t>(debug_in_ + 2), kDebugInSize);
  uint16_t nreq = settings_.request_buffers;
  request_queue_ = descriptor(nreq, 0, 0);
  buffer_queue_ = descriptor(static_cast<uint16_t>(nreq + 1), nreq, 0);
  indication_queue_ = descriptor(settings_.indication_buffers, 0, 0);
  return_queue_ = descriptor(settings_.indication_buffers, 0, 0);
  request_buffers_.clear();
  in_flight_.clear();
  for (uint16_t i = 0; i < nreq; i++) {
    uint16_t b = take(kRequestWords);
    request_buffers_.push_back(b);
    put(static_cast<uint16_t>(buffer_queue_ + 4 + i), b);
  }
  uint16_t block[8] = {1, 1, debug_out_, debug_in_, request_queue_, buffer_queue_, indication_queue_, return_queue_};
  if (faults_.missing_queue >= 4 && faults_.missing_queue <= 7) block[faults_.missing_queue] = 0;
  for (int i = 7; i >= 0; i--) card_.set_word(CARD_CONTROL_BLOCK_WORD + static_cast<uint32_t>(i), block[i]);
  debug_line("WAVHOP FHSS MAC firmware 3.00 ready");
}

void Firmware::doorbell(uint16_t bits) {
  if (bits & CARD_REQUEST_DOORBELL) take_requests();
  if (bits & CARD_DEBUG_IN_DOORBELL) take_debug_input();
}

void Firmware::take_requests() {
  uint16_t n = hi(static_cast<uint16_t>(request_queue_ + 1));
  uint16_t write = hi(static_cast<uint16_t>(request_queue_ + 2));
  uint16_t read = hi(static_cast<uint16_t>(request_queue_ + 3));
  if (write >= n) {
    card_.driver_error("request queue write index " + std::to_string(write) + " beyond " + std::to_string(n));
    return;
  }
  for (int guard = 0; read != write && guard < n; guard++) {
    uint16_t buffer = hi(static_cast<uint16_t>(request_queue_ + 4 + read));
    read = static_cast<uint16_t>((read + 1) % n);
    put(static_cast<uint16_t>(request_queue_ + 3), read);
    bool known = false;
    for (uint16_t b : request_buffers_) known = known || b == buffer;
    if (!known) {
      card_.driver_error("request in a buffer that is not a request buffer: " + std::to_string(buffer));
      continue;
    }
    if (in_flight_[buffer]) {
      card_.driver_error("request buffer posted twice: " + std::to_string(buffer));
      continue;
    }
    in_flight_[buffer] = true;
    requests_taken_++;
    carry_out(buffer);
  }
}

void Firmware::carry_out(uint16_t buffer) {
  uint16_t code = hi(buffer);
  uint64_t latency = code == 1 ? settings_.start_latency_ns
                     : code == 32 ? settings_.allocate_latency_ns
                                  : settings_.mib_latency_ns;
  if (faults_.silent || (faults_.withhold_code != 0 && code == faults_.withhold_code)) return;
  card_.schedule_event(latency + faults_.confirm_late_ns, [this, buffer, code] {
    uint16_t status;
    if (faults_.refuse_code != 0 && code == faults_.refuse_code) {
      status = faults_.refuse_status;
    } else {
      switch (code) {
        case 1:
          status = FW_STATUS_OK;
          mib_[0x1002].value[0] = 1;  // boMacEnabled
          debug_line("MAC started");
          card_.set_latch(CARD_CAUSE_MAC_STATE);
          break;
        case 16: status = mib_get(buffer); break;
        case 17: status = mib_set(buffer); break;
        default: status = FW_STATUS_UNKNOWN_REQUEST; break;
      }
    }
    confirm(buffer, status);
  });
}

uint16_t Firmware::mib_get(uint16_t buffer) {
  uint16_t id = hi(static_cast<uint16_t>(buffer + 2));
  auto it = mib_.find(id);
  if (it == mib_.end()) return FW_STATUS_UNKNOWN_ATTRIBUTE;
  for (uint16_t k = 0; k < 16; k++) {
    const uint8_t* v = it->second.value + 2 * k;
    put(static_cast<uint16_t>(buffer + 3 + k), static_cast<uint16_t>(v[0] | v[1] << 8));
  }
  return FW_STATUS_OK;
}

uint16_t Firmware::mib_set(uint16_t buffer) {
  uint16_t id = hi(static_cast<uint16_t>(buffer + 2));
  auto it = mib_.find(id);
  if (it == mib_.end()) return FW_STATUS_UNKNOWN_ATTRIBUTE;
  if (it->second.read_only) return FW_STATUS_READ_ONLY;
  uint8_t v[32];
  for (uint16_t k = 0; k < 16; k++) {
    uint16_t w = hi(static_cast<uint16_t>(buffer + 3 + k));
    v[2 * k] = static_cast<uint8_t>(w);
    v[2 * k + 1] = static_cast<uint8_t>(w >> 8);
  }
  if (id == 0x0201) {  // u8CurrentRegDomain: the IEEE 802.11 codes only
    uint8_t d = v[0];
    if (d != 0x10 && d != 0x20 && d != 0x30 && d != 0x31 && d != 0x32 && d != 0x40) return FW_STATUS_BAD_VALUE;
  }
  std::memset(it->second.value, 0, sizeof it->second.value);
  std::memcpy(it->second.value, v, it->second.size);
  return FW_STATUS_OK;
}

void Firmware::confirm(uint16_t buffer, uint16_t status) {
  put(static_cast<uint16_t>(buffer + 1), status);
  uint16_t n = hi(static_cast<uint16_t>(buffer_queue_ + 1));
  uint16_t write = hi(static_cast<uint16_t>(buffer_queue_ + 2));
  put(static_cast<uint16_t>(buffer_queue_ + 4 + write % n), buffer);
  put(static_cast<uint16_t>(buffer_queue_ + 2), static_cast<uint16_t>((write + 1) % n));
  in_flight_[buffer] = false;
  confirms_given_++;
  card_.set_latch(CARD_CAUSE_CONFIRM);
}

void Firmware::debug_line(const std::string& line) {
  debug_text_ += line + "\n";
  uint16_t size = hi(static_cast<uint16_t>(debug_out_ + 2));
  uint16_t write = hi(debug_out_);
  uint16_t read = hi(static_cast<uint16_t>(debug_out_ + 1));
  if (size == 0) return;
  std::string text = line + "\r\n";
  for (char c : text) {
    uint16_t next = static_cast<uint16_t>((write + 1) % size);
    if (next == read) break;  // full: the rest is dropped, nothing unread is overwritten
    uint32_t w = kHi | static_cast<uint16_t>(debug_out_ + 3 + write / 2);
    uint16_t word = card_.word(w);
    word = write & 1 ? static_cast<uint16_t>((word & 0x00FF) | static_cast<uint8_t>(c) << 8)
                     : static_cast<uint16_t>((word & 0xFF00) | static_cast<uint8_t>(c));
    card_.set_word(w, word);
    write = next;
  }
  put(debug_out_, write);
  card_.update_irq();
}

void Firmware::take_debug_input() {
  uint16_t size = hi(static_cast<uint16_t>(debug_in_ + 2));
  uint16_t write = hi(debug_in_);
  uint16_t read = hi(static_cast<uint16_t>(debug_in_ + 1));
  if (size == 0 || write >= size || read >= size) {
    card_.driver_error("debug input queue indices out of range");
    return;
  }
  while (read != write) {
    uint16_t word = hi(static_cast<uint16_t>(debug_in_ + 3 + read / 2));
    char c = static_cast<char>(read & 1 ? word >> 8 : word & 0xFF);
    read = static_cast<uint16_t>((read + 1) % size);
    if (c == '\r' || c == '\n') {
      if (!input_line_.empty()) monitor(input_line_);
      input_line_.clear();
    } else if (input_line_.size() < 80) {
      input_line_ += c;
    }
  }
  put(static_cast<uint16_t>(debug_in_ + 1), read);
}

void Firmware::monitor(const std::string& line) {
  if (line == "ver") {
    debug_line("WAVHOP FHSS MAC firmware 3.00");
  } else if (line == "stat") {
    debug_line("requests " + std::to_string(requests_taken_) + " confirms " + std::to_string(confirms_given_));
  } else if (line.rfind("mib ", 0) == 0) {
    Attribute* a = attribute_by_name(line.substr(4));
    if (!a) {
      debug_line("no such attribute");
      return;
    }
    std::string hex;
    static const char digits[] = "0123456789ABCDEF";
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
