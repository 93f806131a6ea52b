// The emulated card: its port window, its memory, its processor's boot and loader, and the start
// of the main firmware.
//
// What is modelled
// - The window: control/status at +0, address at +2, data at +4; +6 is not decoded (reads all
//   ones, writes ignored, counted as a driver error). Every data read or write advances the address
//   register by one word, wrapping from 0xFFFF to 0 within the bank.
// - Memory: up to 256 KB as two banks of 65536 words; control bit 0x0800 selects the bank the
//   window reaches. Byte b is the low half of word b/2 when b is even, the high half when odd.
//   A 128 KB card has bank 0 only: the window reads all ones from bank 1 and ignores writes there.
//   Power-up contents are random from the seed.
// - The control register (decided so that the driver neither loses nor stalls work):
//     0x0001, 0x0002, 0x0008  doorbells: a written 1 tells the card to look at that queue; read 0.
//     0x0010                  level: set while the indication queue holds an untaken entry.
//     0x0040                  level: set while the debug output byte queue is not empty.
//     0x0020, 0x0080          latches set by the card (a confirm queued; the MAC state changed);
//                             writing 1 clears a latch, writing 0 leaves it.
//     0x0200, 0x0800, 0x1000  interrupt enable, bank, processor run: plain read/write.
//     0x0100, 0x8000          read back what was written; no effect.
//     0x0004, 0x0400, 0x2000, 0x4000  read 0.
//   The interrupt line is high exactly while 0x0200 is set and any of 0x00F0 reads 1; update_irq()
//   computes it after every change.
// - Boot: while 0x1000 is clear the processor is held and nothing runs. Setting it starts the
//   processor at the top of memory: it reads the 16-byte start vector there, decodes the far jump
//   (0xEA, IP, CS) and runs the loader only if the loader image stands intact at its load ranges
//   and the jump names its entry; otherwise it hangs silently. Clearing 0x1000 holds it again and
//   drops whatever it was doing.
// - Loader: after its memory probe it writes the upper memory size to words 0x4002/0x4003, the
//   memory size to 0x4004/0x4005 and then 1 to word 0x4000 (bank 0). When the driver writes 2 to
//   word 0x4000 it reads the work address from 0x4006/0x4007, moves to its mailbox at
//   memory size - 2048 and writes 1 into the mailbox command word. It then carries out command 3
//   (data area to linear address, answer 4), 5 (linear address to data area, answer 6) and 7 (jump,
//   no answer). A count beyond the 2032-byte data area or a range beyond memory is refused with
//   the answer 0xFFFF and counted as a driver error.
// - Main firmware start: command 7 starts it only if the jump names the main image's entry and
//   every byte of the main image stands at its load address (checked with the emulator's own
//   reading of the image). After a start-up delay it lays out its queue area and publishes the
//   host-interface control block at word 0xFFF8 of bank 1, signature last.
//
// What is not modelled: the x86 processor itself (the loader and firmware are behaviour, not
// executed code), card memory wait states, PC Card attribute memory and the CIS.
//
// Unclear points and how they were settled: the loader reacts to writes of the words it watches
// (handshake word, mailbox command word) after a latency instead of polling; the same timing a
// polling loader would show at its poll period. A command is taken when its command word is
// written; count and address are read at that moment.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "machine/bus.h"
#include "machine/clock.h"
#include "firmware.h"
#include "hex_image.h"

namespace emu {

// Control/status register (offset +0).
constexpr uint16_t CARD_RETURN_DOORBELL = 0x0001;
constexpr uint16_t CARD_REQUEST_DOORBELL = 0x0002;
constexpr uint16_t CARD_DEBUG_IN_DOORBELL = 0x0008;
constexpr uint16_t CARD_CAUSE_INDICATION = 0x0010;
constexpr uint16_t CARD_CAUSE_CONFIRM = 0x0020;
constexpr uint16_t CARD_CAUSE_DEBUG_OUT = 0x0040;
constexpr uint16_t CARD_CAUSE_MAC_STATE = 0x0080;
constexpr uint16_t CARD_INT_ENABLE = 0x0200;
constexpr uint16_t CARD_BANK = 0x0800;
constexpr uint16_t CARD_CPU_RUN = 0x1000;
constexpr uint16_t CARD_PLAIN_BITS = 0x0100 | 0x0200 | 0x0800 | 0x1000 | 0x8000;
constexpr uint16_t CARD_LATCH_BITS = CARD_CAUSE_CONFIRM | CARD_CAUSE_MAC_STATE;

// Boot handshake block (bank 0 word addresses) and mailbox layout.
constexpr uint16_t CARD_HANDSHAKE_WORD = 0x4000;
constexpr uint32_t CARD_MAILBOX_SIZE = 2048;
constexpr uint32_t CARD_MAILBOX_DATA_OFFSET = 16;
constexpr uint32_t CARD_MAILBOX_DATA_SIZE = CARD_MAILBOX_SIZE - CARD_MAILBOX_DATA_OFFSET;
constexpr uint16_t CARD_ANSWER_REFUSED = 0xFFFF;
constexpr uint32_t CARD_CONTROL_BLOCK_WORD = 0x1FFF8;  // card word address

struct CardSettings {
  uint64_t seed = 1;
  unsigned irq_line = 9;
  uint32_t memory_size = 0x40000;      // 256 KB; 0x20000 for a 128 KB card
  uint32_t upper_memory_size = 0;      // reported in words 0x4002/0x4003
  FirmwareSettings firmware;
  // Latencies on the virtual clock.
  uint64_t cpu_start_ns = 10'000;
  uint64_t loader_probe_ns = 20'000'000;
  uint64_t loader_move_ns = 1'000'000;
  uint64_t mailbox_command_ns = 20'000;
  uint64_t mailbox_per_byte_ns = 100;
  uint64_t firmware_start_ns = 150'000'000;
  // Image texts the card checks against; empty means the built-in ones.
  std::string loader_text;
  std::string main_text;
};

// Faults, all off by default; where one needs a choice (which byte) the seed makes it.
struct CardFaults {
  bool address_stuck = false;         // the address register never advances
  bool loader_silent = false;         // the loader never answers the handshake
  bool mailbox_never_ready = false;   // the loader never writes 1 into its mailbox
  uint64_t mailbox_late_ns = 0;       // added to every mailbox answer
  int64_t mailbox_silent_after = -1;  // commands answered before the loader goes quiet
  int64_t corrupt_readback_at = -1;   // which command 5 (0-based) gets one byte flipped
  uint32_t reported_memory_size = 0;  // reported instead of the real size when non-zero
  bool firmware_silent = false;       // the main firmware never publishes its control block
  FirmwareFaults firmware;
};

enum class CpuState {
  Held,
  Starting,
  LoaderProbing,
  LoaderWaiting,
  LoaderMoving,
  MailboxReady,
  FirmwareStarting,
  FirmwareRunning,
  Hung,
};
const char* to_string(CpuState s);

class Card : public host::BusDevice {
 public:
  Card(host::Clock& clock, host::Bus& bus, CardSettings settings = {}, CardFaults faults = {});
  ~Card() override;
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Puts the card in the slot at base (8 ports); false when the ports are taken.
  bool insert(uint32_t base);
  void remove();
  // Power-up state: processor held, random memory, bank 0, no pending work.
  void reset();
  // For tests of the firmware alone: the main image put in memory and started at once, as if a
  // driver had downloaded it; the control block is published right away.
  void start_firmware_now();

  uint16_t io_read(uint32_t offset, int width_bits) override;
  void io_write(uint32_t offset, int width_bits, uint16_t value) override;

  // Direct access for tests and for the firmware model (no bus cycles, no address movement).
  uint16_t word(uint32_t card_word_address) const;
  void set_word(uint32_t card_word_address, uint16_t value);
  uint8_t byte(uint32_t byte_address) const;
  void set_byte(uint32_t byte_address, uint8_t value);

  // The firmware's side of the latched causes.
  void set_latch(uint16_t bits) {
    ctrl_ |= bits & CARD_LATCH_BITS;
    update_irq();
  }

  uint16_t control() const;
  uint16_t address_register() const { return addr_; }
  CpuState state() const { return state_; }
  bool irq_level() const { return irq_level_; }
  uint64_t driver_errors() const { return driver_errors_; }
  const std::vector<std::string>& error_log() const { return error_log_; }
  uint64_t mailbox_commands() const { return mailbox_commands_; }
  uint32_t loader_work_address() const { return work_address_; }
  bool control_block_published() const { return published_; }
  uint64_t published_at_ns() const { return published_at_ns_; }
  const HexImage& loader_image() const { return *loader_; }
  const HexImage& main_image() const { return *main_; }
  CardFaults& faults() { return faults_; }
  const CardSettings& settings() const { return settings_; }
  // Frames the firmware had handed to the driver and not had back when the card was reset.
  uint64_t discarded_indications() const { return discarded_indications_; }
  // Frames the card acknowledged on the air and then never handed to the driver intact: dropped
  // for want of room, made malformed by a fault, or discarded by a reset. Over every firmware run.
  uint64_t frames_lost_by_card() const;
  // The running firmware, once the loader has jumped to it; null before.
  Firmware* firmware() { return firmware_.get(); }

  // For the firmware model.
  void update_irq();
  void driver_error(const std::string& what);
  host::Clock::EventId schedule_event(uint64_t delay_ns, std::function<void()> fn) {
    schedule(delay_ns, std::move(fn));
    return events_.back();
  }
  void cancel_event(host::Clock::EventId id) {
    if (id) clock_.cancel(id);
  }
  // The medium the firmware's radio uses once it runs (none: the card hears nothing).
  void join_air(Medium* medium) { medium_ = medium; }
  uint64_t now_ns() const { return clock_.now_ns(); }
  host::Clock& clock() { return clock_; }

 private:
  void schedule(uint64_t delay_ns, std::function<void()> fn);
  void cancel_all();
  void after_data_write(uint32_t card_word_address, uint16_t value);
  void cpu_start();
  void loader_report_sizes();
  void loader_enter_mailbox();
  void mailbox_command(uint16_t command);
  void publish_host_interface();
  uint32_t mailbox_byte() const { return settings_.memory_size - CARD_MAILBOX_SIZE; }
  uint32_t mailbox_word() const { return mailbox_byte() / 2; }
  bool word_present(uint32_t card_word_address) const {
    return card_word_address < settings_.memory_size / 2;
  }

  host::Clock& clock_;
  host::Bus& bus_;
  CardSettings settings_;
  CardFaults faults_;
  std::mt19937_64 rng_;
  std::vector<uint16_t> mem_;  // 131072 words
  uint16_t ctrl_ = 0;          // plain and latched bits as stored
  uint16_t addr_ = 0;
  bool irq_level_ = false;
  uint32_t base_ = 0;
  bool inserted_ = false;
  CpuState state_ = CpuState::Held;
  std::vector<host::Clock::EventId> events_;
  uint64_t driver_errors_ = 0;
  std::vector<std::string> error_log_;
  uint64_t mailbox_commands_ = 0;
  uint64_t readbacks_ = 0;
  uint32_t work_address_ = 0;
  bool published_ = false;
  uint64_t published_at_ns_ = 0;
  std::optional<HexImage> own_loader_, own_main_;
  const HexImage* loader_ = nullptr;
  const HexImage* main_ = nullptr;
  std::unique_ptr<Firmware> firmware_;
  Medium* medium_ = nullptr;
  uint64_t discarded_indications_ = 0;
  uint64_t lost_by_earlier_firmware_ = 0;
  void stop_firmware();
};

}  // namespace emu
