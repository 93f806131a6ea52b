/*
 * Emulates a card behind eight I/O ports: its memory, control register, interrupt line and the
 * boot of its processor. Setting the run bit moves it through a loader, a mailbox that copies the
 * main image in, and a jump that creates the Firmware object. Each step is a clock event or a
 * reaction to a driver's write, and state_ decides which writes count. Clearing the run bit or
 * calling reset() cancels the pending steps.
 */
#include "card.h"

#include <cstdio>

namespace emu {

const char* to_string(CpuState s) {
  switch (s) {
    case CpuState::Held: return "held";
    case CpuState::Starting: return "starting";
    case CpuState::LoaderProbing: return "loader probing memory";
    case CpuState::LoaderWaiting: return "loader waiting for the driver";
    case CpuState::LoaderMoving: return "loader moving to its mailbox";
    case CpuState::MailboxReady: return "mailbox ready";
    case CpuState::FirmwareStarting: return "main firmware starting";
    case CpuState::FirmwareRunning: return "main firmware running";
    case CpuState::Hung: return "hung";
  }
  return "?";
}

// An image given as text replaces the built-in one, separately for loader and main firmware.
Card::Card(host::Clock& clock, host::Bus& bus, CardSettings settings, CardFaults faults)
    : clock_(clock), bus_(bus), settings_(std::move(settings)), faults_(faults), rng_(settings_.seed),
      mem_(131072, 0) {
  if (!settings_.loader_text.empty()) own_loader_ = parse_hex_image(settings_.loader_text);
  if (!settings_.main_text.empty()) own_main_ = parse_hex_image(settings_.main_text);
  loader_ = own_loader_ ? &*own_loader_ : &builtin_loader();
  main_ = own_main_ ? &*own_main_ : &builtin_main();
  // The backing store is 131,072 words, which is 0x40000 bytes, so a larger configured memory is
  // cut to that.
  if (settings_.memory_size > 0x40000) settings_.memory_size = 0x40000;
  reset();
}

// Pending events point to this card, so they are cancelled before it leaves the bus.
Card::~Card() {
  cancel_all();
  remove();
}

// Fails if the card is already in or the bus refuses the eight ports; base_ and inserted_ then
// keep their values.
bool Card::insert(uint32_t base) {
  if (inserted_) return false;
  if (!bus_.attach(base, 8, this)) return false;
  base_ = base;
  inserted_ = true;
  return true;
}

void Card::remove() {
  if (!inserted_) return;
  bus_.detach(this);
  // Lowers the line, so that a card taken out while interrupting doesn't leave it raised.
  bus_.set_irq(settings_.irq_line, false);
  inserted_ = false;
}

void Card::reset() {
  cancel_all();
  // Memory comes up with pseudo-random words, so loader and driver can't count on zeros.
  for (uint16_t& w : mem_) w = static_cast<uint16_t>(rng_());
  ctrl_ = 0;
  addr_ = 0;
  state_ = CpuState::Held;
  published_ = false;
  work_address_ = 0;
  stop_firmware();
  update_irq();
}

// The firmware's counters go with the object, so they are added to the card's totals first.
// Indications still outstanding count as discarded.
void Card::stop_firmware() {
  if (firmware_) {
    discarded_indications_ += firmware_->indications_outstanding();
    lost_by_earlier_firmware_ += firmware_->bad_indications() + firmware_->frames_dropped();
  }
  firmware_.reset();
}

uint64_t Card::frames_lost_by_card() const {
  uint64_t n = discarded_indications_ + lost_by_earlier_firmware_;
  if (firmware_) n += firmware_->bad_indications() + firmware_->frames_dropped();
  return n;
}

// Skips the loader and mailbox: the main image is written straight to memory and the firmware
// starts in the same call.
void Card::start_firmware_now() {
  cancel_all();
  for (const HexImage::Run& r : main_->records) {
    for (size_t i = 0; i < r.bytes.size(); i++) set_byte(r.address + static_cast<uint32_t>(i), r.bytes[i]);
  }
  ctrl_ = CARD_CPU_RUN;
  publish_host_interface();
}

void Card::schedule(uint64_t delay_ns, std::function<void()> fn) {
  // Drops ids of events that have run, so the list stays as short as the work pending.
  std::erase_if(events_, [this](host::Clock::EventId id) { return !clock_.pending(id); });
  events_.push_back(clock_.schedule_in(delay_ns, std::move(fn)));
}

void Card::cancel_all() {
  for (auto id : events_) clock_.cancel(id);
  events_.clear();
}

void Card::driver_error(const std::string& what) {
  driver_errors_++;
  error_log_.push_back(what);
  if (firmware_) firmware_->debug_line("driver error: " + what);
}

// ---------------------------------------------------------------- memory

uint16_t Card::word(uint32_t a) const { return word_present(a) ? mem_[a & 0x1FFFF] : 0xFFFF; }

void Card::set_word(uint32_t a, uint16_t v) {
  if (word_present(a)) mem_[a & 0x1FFFF] = v;
}

// Memory is kept in words, with the even byte in the low half: byte 5 is the high half of word 2.
uint8_t Card::byte(uint32_t b) const {
  uint16_t w = word(b / 2);
  return static_cast<uint8_t>(b & 1 ? w >> 8 : w);
}

void Card::set_byte(uint32_t b, uint8_t v) {
  uint16_t w = word(b / 2);
  w = b & 1 ? static_cast<uint16_t>((w & 0x00FF) | v << 8) : static_cast<uint16_t>((w & 0xFF00) | v);
  set_word(b / 2, w);
}

// ---------------------------------------------------------------- the window

uint16_t Card::control() const {
  uint16_t v = ctrl_ & (CARD_PLAIN_BITS | CARD_LATCH_BITS);
  if (published_) {
    uint16_t bank = word(CARD_CONTROL_BLOCK_WORD + 1) & 1;
    uint32_t hi = uint32_t{bank} << 16;
    uint16_t ind = word(CARD_CONTROL_BLOCK_WORD + 6);
    // The cause bits are worked out on each read, not stored. A bit is set while two neighbouring
    // words differ and drops once they match. With bank 1 and an offset of 0x100, words 0x10102
    // and 0x10103 are compared. An offset of 0 gives no cause.
    if (ind && word(hi | (ind + 2u)) != word(hi | (ind + 3u))) v |= CARD_CAUSE_INDICATION;
    uint16_t dbg = word(CARD_CONTROL_BLOCK_WORD + 2);
    if (dbg && word(hi | dbg) != word(hi | (dbg + 1u))) v |= CARD_CAUSE_DEBUG_OUT;
  }
  return v;
}

void Card::update_irq() {
  uint16_t c = control();
  // The line follows a level: it needs the card inserted, the enable bit and at least one of bits
  // 4 to 7.
  irq_level_ = inserted_ && (c & CARD_INT_ENABLE) && (c & 0x00F0);
  bus_.set_irq(settings_.irq_line, irq_level_);
}

uint16_t Card::io_read(uint32_t offset, int) {
  switch (offset) {
    case 0: return control();
    case 1: case 3: case 5: case 7:
      driver_error("odd port offset read");
      return 0xFFFF;
    case 2: return addr_;
    case 4: {
      // The bank bit supplies address bit 16. The increment stays within 16 bits, so after 0xFFFF
      // the address returns to 0 in the same bank.
      uint32_t a = (ctrl_ & CARD_BANK ? 0x10000u : 0u) | addr_;
      uint16_t v = word(a);
      if (!faults_.address_stuck) addr_ = static_cast<uint16_t>(addr_ + 1);
      return v;
    }
    default:  // +6 is not decoded
      driver_error("read of undecoded port +6");
      return 0xFFFF;
  }
}

void Card::io_write(uint32_t offset, int, uint16_t value) {
  switch (offset) {
    case 0: {
      uint16_t old = ctrl_;
      // Writing 1 to a latch bit clears it, and writing 0 leaves it as it was. A write here can't
      // set one; the plain bits simply take the new value.
      uint16_t latched = static_cast<uint16_t>(ctrl_ & CARD_LATCH_BITS & ~(value & CARD_LATCH_BITS));
      ctrl_ = static_cast<uint16_t>((value & CARD_PLAIN_BITS) | latched);
      // Only a change of the run bit acts. Writing 1 again while the processor runs doesn't
      // restart it.
      if (!(old & CARD_CPU_RUN) && (value & CARD_CPU_RUN)) {
        state_ = CpuState::Starting;
        schedule(settings_.cpu_start_ns, [this] { cpu_start(); });
      } else if ((old & CARD_CPU_RUN) && !(value & CARD_CPU_RUN)) {
        // Stopping cancels each pending boot step and discards the firmware, but memory keeps its
        // contents, unlike in reset().
        cancel_all();
        state_ = CpuState::Held;
        published_ = false;
        stop_firmware();
      }
      uint16_t doorbells = value & (CARD_RETURN_DOORBELL | CARD_REQUEST_DOORBELL | CARD_DEBUG_IN_DOORBELL);
      // Doorbells are taken from the written value, and those rung before the firmware runs are
      // ignored.
      if (doorbells && firmware_ && state_ == CpuState::FirmwareRunning) firmware_->doorbell(doorbells);
      update_irq();
      return;
    }
    case 2:
      addr_ = value;
      return;
    case 4: {
      uint32_t a = (ctrl_ & CARD_BANK ? 0x10000u : 0u) | addr_;
      set_word(a, value);
      if (!faults_.address_stuck) addr_ = static_cast<uint16_t>(addr_ + 1);
      // The word is stored first, because the reaction may read memory. It gets the address from
      // before the increment.
      after_data_write(a, value);
      return;
    }
    default:
      driver_error("write to undecoded port offset " + std::to_string(offset));
      return;
  }
}

// ---------------------------------------------------------------- processor, loader

void Card::cpu_start() {
  // The processor starts at the top of memory: a far jump to the loader's entry.
  uint32_t top = settings_.memory_size - 16;
  uint8_t op = byte(top);
  uint16_t ip = static_cast<uint16_t>(byte(top + 1) | byte(top + 2) << 8);
  uint16_t cs = static_cast<uint16_t>(byte(top + 3) | byte(top + 4) << 8);
  // Segment times 16 plus offset: 0400:0010 gives 0x4010. The jump must lead to the loader's own
  // start and the loader must be intact, or the processor hangs until the run bit is cleared or
  // the card is reset.
  uint32_t entry = uint32_t{cs} * 16 + ip;
  auto read = [this](uint32_t b) { return byte(b); };
  if (op != 0xEA || !loader_->has_start || entry != loader_->start_linear() || !loader_->intact(read)) {
    state_ = CpuState::Hung;
    char why[96];
    std::snprintf(why, sizeof why, "processor hung: vector %02X %04X:%04X, loader %s", op, cs, ip,
                  loader_->intact(read) ? "intact" : "not intact");
    error_log_.push_back(why);
    return;
  }
  state_ = CpuState::LoaderProbing;
  if (faults_.loader_silent) return;
  schedule(settings_.loader_probe_ns, [this] { loader_report_sizes(); });
}

void Card::loader_report_sizes() {
  uint32_t size = faults_.reported_memory_size ? faults_.reported_memory_size : settings_.memory_size;
  set_word(0x4002, static_cast<uint16_t>(settings_.upper_memory_size));
  set_word(0x4003, static_cast<uint16_t>(settings_.upper_memory_size >> 16));
  set_word(0x4004, static_cast<uint16_t>(size));
  set_word(0x4005, static_cast<uint16_t>(size >> 16));
  // The sizes are in place before the handshake word becomes 1, so a driver that sees 1 can read
  // them. Each is stored low word first: 0x40000 is 0x0000, then 0x0004.
  set_word(CARD_HANDSHAKE_WORD, 1);
  state_ = CpuState::LoaderWaiting;
}

void Card::loader_enter_mailbox() {
  work_address_ = static_cast<uint32_t>(word(0x4006) | word(0x4007) << 16);
  if (faults_.mailbox_never_ready) return;
  set_word(mailbox_word(), 1);
  state_ = CpuState::MailboxReady;
}

// Lets the loader react to the driver's writes. A 2 in the handshake word is accepted only while
// the loader waits, and commands 3, 5 and 7 only while the mailbox is ready.
void Card::after_data_write(uint32_t a, uint16_t value) {
  if (state_ == CpuState::LoaderWaiting && a == CARD_HANDSHAKE_WORD && value == 2) {
    state_ = CpuState::LoaderMoving;
    schedule(settings_.loader_move_ns, [this] { loader_enter_mailbox(); });
  } else if (state_ == CpuState::MailboxReady && a == mailbox_word() &&
             (value == 3 || value == 5 || value == 7)) {
    // With a setting of 2, two commands are answered and the third and later ones get no reply.
    if (faults_.mailbox_silent_after >= 0 &&
        mailbox_commands_ >= static_cast<uint64_t>(faults_.mailbox_silent_after)) {
      mailbox_commands_++;
      return;
    }
    // The count is read as soon as the command word is written, so the driver must fill it in
    // first.
    uint32_t count = word(mailbox_word() + 1);
    uint64_t latency = settings_.mailbox_command_ns + faults_.mailbox_late_ns +
                       (value == 7 ? 0 : uint64_t{count} * settings_.mailbox_per_byte_ns);
    mailbox_commands_++;
    schedule(latency, [this, value] { mailbox_command(value); });
  }
}

// Carries out a command after its delay: 3 writes card memory from the data area and is answered
// with 4, 5 reads into the data area and is answered with 6. Command 7 jumps to the main image and
// gets no answer in the mailbox.
void Card::mailbox_command(uint16_t command) {
  uint32_t mb = mailbox_word();
  uint32_t count = word(mb + 1);
  uint32_t address = static_cast<uint32_t>(word(mb + 6) | word(mb + 7) << 16);
  uint32_t data = mailbox_byte() + CARD_MAILBOX_DATA_OFFSET;
  if (command == 7) {
    auto read = [this](uint32_t b) { return byte(b); };
    auto diff = main_->first_difference(read);
    // The jump needs the image's exact start address and every byte in place; otherwise the
    // processor hangs.
    if (address != main_->start_linear() || diff) {
      state_ = CpuState::Hung;
      char why[96];
      std::snprintf(why, sizeof why, "jump to %05X refused: main image %s", address,
                    diff ? "not intact" : "entry elsewhere");
      error_log_.push_back(why);
      return;
    }
    state_ = CpuState::FirmwareStarting;
    if (!faults_.firmware_silent) schedule(settings_.firmware_start_ns, [this] { publish_host_interface(); });
    return;
  }
  // The loader refuses counts beyond its data area, ranges beyond memory, and writes over its
  // own mailbox.
  bool overlaps_mailbox = command == 3 && uint64_t{address} + count > mailbox_byte() &&
                          address < mailbox_byte() + CARD_MAILBOX_SIZE;
  // A write that ends where the mailbox begins is allowed; one byte more is refused. The sums use
  // 64 bits, so a high address can't wrap past the checks.
  if (count > CARD_MAILBOX_DATA_SIZE || uint64_t{address} + count > settings_.memory_size ||
      overlaps_mailbox) {
    set_word(mb, CARD_ANSWER_REFUSED);
    char why[96];
    std::snprintf(why, sizeof why, "mailbox command %u refused: %u bytes at %05X", command, count, address);
    driver_error(why);
    return;
  }
  if (command == 3) {
    for (uint32_t i = 0; i < count; i++) set_byte(address + i, byte(data + i));
    set_word(mb, 4);
  } else {
    for (uint32_t i = 0; i < count; i++) set_byte(data + i, byte(address + i));
    if (faults_.corrupt_readback_at >= 0 && readbacks_ == static_cast<uint64_t>(faults_.corrupt_readback_at) &&
        count > 0) {
      uint32_t i = static_cast<uint32_t>(rng_() % count);
      // Flips one bit in the data area only, so the driver reads a wrong byte while card memory
      // stays right.
      set_byte(data + i, static_cast<uint8_t>(byte(data + i) ^ (1u << (rng_() % 8))));
    }
    readbacks_++;
    set_word(mb, 6);
  }
}

// ---------------------------------------------------------------- main firmware

void Card::publish_host_interface() {
  // The firmware is created and started before published_ is set, because control() reads its
  // control block from then on. The interrupt line is updated last, when causes can show.
  firmware_ = std::make_unique<Firmware>(*this, settings_.firmware, faults_.firmware, medium_, settings_.seed);
  firmware_->start();
  published_ = true;
  published_at_ns_ = clock_.now_ns();
  state_ = CpuState::FirmwareRunning;
  update_irq();
}

}  // namespace emu
