// The main firmware's host interface, as the card runs it once the loader has jumped.
//
// After its start-up delay the firmware lays out its queue area in bank 1, above the end of the
// main image and below the control block, and publishes the control block (signature last):
//
//   debug output byte queue   1024 bytes        request queue       N = request buffers
//   debug input byte queue     256 bytes        buffer queue        N = request buffers + 1
//   request buffers           19 words each     indication queue    N = indication buffers
//   indication buffers        11 words each     returned queue      N = indication buffers
//   fragment lists            24 words each     transmit space, receive space
//
// The buffer queue starts with every request buffer free (take position 0, confirms at N - 1).
// On doorbell 0x0002 the firmware takes every new request-queue entry; after the request's
// latency it writes the confirm into the same buffer, puts the buffer on the buffer queue at its
// word 2 position, advances word 2 and sets latch 0x0020. Requests: 1 start the MAC, 16 MIB get,
// 17 MIB set, 32 allocate a transmit buffer, 33 send the frame in it (confirmed when the frame has
// been acknowledged, or sent for a group address, or with 0x0011 after the retry limit).
//
// MAC states (u16BSSstate): 0 not started, 1 scanning for an access point, 2 joined (an ad-hoc
// network is joined at once; infrastructure needs an access point with the desired name and
// hopping set). Received data frames addressed to the station (or to a group) are converted to
// Ethernet and indicated as 0x8001 (one block) or 0x8010 (a fragment list); the buffer and its
// receive space come back on the returned-indication queue (doorbell 0x0001) and only then are
// used again. A frame that finds no receive space or no indication buffer is dropped and counted.
//
// On the air the MAC obeys its MIB: each frame contends with u16CWmin/u16CWmax, retries to
// u16ShortRetryLimit/u16LongRetryLimit within u32MSDUtxLifetime, goes after RTS/CTS above
// u16RTSthreshold and as fragments above u16FragmentThreshold. Received fragments are put together
// and repeats dropped (by sequence and fragment number, within u32MSDUrxLifetime) before the frame
// is indicated. A member of an ad-hoc network queues a beacon at every u16BeaconPeriod and takes it
// back when it hears another member's first.
//
// Every value the driver writes is checked before use: a queue index outside its descriptor, a
// buffer that is not one of the firmware's request buffers, a buffer posted twice, are counted as
// driver errors and ignored.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "frames.h"
#include "machine/clock.h"
#include "machine/timeline.h"
#include "station.h"
#include "host_layout.h"
#include "firmware_mac.h"
#include "mib.h"
#include "mib_ids.h"

namespace emu {

class Card;
class Medium;

// Confirm status words.
constexpr uint16_t FW_STATUS_OK = 0x0000;
constexpr uint16_t FW_STATUS_UNKNOWN_ATTRIBUTE = 0x0001;
constexpr uint16_t FW_STATUS_READ_ONLY = 0x0002;
constexpr uint16_t FW_STATUS_BAD_VALUE = 0x0003;
constexpr uint16_t FW_STATUS_NOT_ALLOWED = 0x0004;
constexpr uint16_t FW_STATUS_UNKNOWN_REQUEST = 0x0005;
constexpr uint16_t FW_STATUS_NO_TX_SPACE = 0x0010;
constexpr uint16_t FW_STATUS_NOT_DELIVERED = 0x0011;

enum class FragmentMode { Never, Always, Above };

struct FirmwareSettings {
  uint16_t request_buffers = 8;
  uint16_t indication_buffers = 8;
  FragmentMode fragments = FragmentMode::Never;
  uint16_t fragments_above = 512;  // bytes, for FragmentMode::Above
  uint16_t fragment_size = 256;    // bytes of each fragment but the last
  uint8_t station_address[6] = {0x02, 0x00, 0x5A, 0x00, 0x00, 0x01};
  uint64_t mib_latency_ns = 200'000;
  uint64_t start_latency_ns = 5'000'000;
  uint64_t allocate_latency_ns = 50'000;
  uint64_t send_latency_ns = 50'000;
  uint64_t scan_ns = 10'000'000;
};

struct FirmwareFaults {
  uint16_t refuse_code = 0;         // requests of this code are refused ...
  uint16_t refuse_status = 0x0004;  // ... with this status
  uint16_t withhold_code = 0;       // confirms of requests of this code never come ...
  int64_t withhold_count = -1;      // ... or only for this many of them (-1: all)
  uint64_t confirm_late_ns = 0;     // added to every confirm
  int missing_queue = 0;            // 4..7: that control-block word is published as 0
  bool silent = false;              // takes requests and never confirms any
  double bad_indication_rate = 0;   // indications made malformed (length, count, code, address)
  // Data requests (32, 33), drawn from the card's seed:
  double data_refuse_rate = 0;      // refused: 32 with 0x0010 (no space), 33 with 0x0011 (not sent)
  double data_lose_rate = 0;        // lost: never carried out, never confirmed (the buffer is gone)
  uint32_t data_lose_max = 0;       // at most this many lost
  uint64_t confirm_jitter_ns = 0;   // every confirm later by up to this much
};

enum class BadIndication { TooLong, TooManyFragments, UnknownCode, ZeroBuffer };

// The fragmentation threshold the MIB starts with (u16FragmentThreshold), and the driver's
// registry default as well.
constexpr uint32_t FW_DEFAULT_FRAGMENT_THRESHOLD = 400;

// The firmware's host interface: the queues in card memory, requests and confirms, transmit
// space, indications and the debug channels, over the MIB it keeps and the MAC it runs.
class Firmware : private MacHost {
 public:
  Firmware(Card& card, FirmwareSettings settings, FirmwareFaults faults, Medium* medium, uint64_t seed);
  ~Firmware() override;
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // The card's MAC, the station the air knows.
  FirmwareMac& radio() { return mac_; }
  const FirmwareMac& radio() const { return mac_; }

  void start();  // lays out the queue area and publishes the control block
  void doorbell(uint16_t bits);

  // The MIB as the firmware keeps it.
  Mib& mib() { return mib_; }
  const Mib& mib() const { return mib_; }
  uint64_t frames_indicated() const { return indicated_; }
  // Frames the card took from the air and never indicated: no room, or an MSDU whose fragments it
  // acknowledged but could not put together.
  uint64_t frames_dropped() const { return rx_dropped_ + mac_.abandoned() + mac_.discarded(); }
  uint64_t bad_indications() const { return bad_indications_; }
  uint64_t requests_lost() const { return requests_lost_; }
  uint64_t requests_refused() const { return requests_refused_; }
  // Frames handed to the driver that it had not taken back (lost when the card is reset).
  uint64_t indications_outstanding() const;
  // Indicates an Ethernet frame as if it had been received (tests and tools).
  bool indicate(const std::vector<uint8_t>& eth, bool force_fragments = false);
  uint64_t requests_taken() const { return requests_taken_; }
  uint64_t confirms_given() const { return confirms_given_; }
  // The debug lines written so far, the newest kDebugTextKeep bytes at most.
  const std::string& debug_text() const { return debug_text_; }
  static constexpr size_t kDebugTextKeep = 64 * 1024;
  FirmwareFaults& faults() { return faults_; }

  // Layout, for tests and dumps.
  uint16_t request_queue() const { return request_queue_; }
  uint16_t buffer_queue() const { return buffer_queue_; }
  uint16_t indication_queue() const { return indication_queue_; }
  uint16_t return_queue() const { return return_queue_; }
  uint16_t debug_out_queue() const { return debug_out_; }
  uint16_t debug_in_queue() const { return debug_in_; }
  const std::vector<uint16_t>& request_buffer_addresses() const { return request_buffers_; }

  // Writes a text line on the debug output, dropping what does not fit.
  void debug_line(const std::string& line) override;

 private:
  // The MAC's side: frames for the driver, its state latched, its contention on the timeline.
  void frame_received(const std::vector<uint8_t>& eth) override { indicate(eth); }
  void mac_state_changed() override;
  void contended(uint64_t from_ns) override;
  uint16_t hi(uint16_t word) const;  // read a word of the queue bank
  void put(uint16_t word, uint16_t value);
  // A word of a record in the queue bank (a descriptor, a request, an indication buffer).
  uint16_t hi(uint16_t record, uint16_t offset) const { return hi(static_cast<uint16_t>(record + offset)); }
  void put(uint16_t record, uint16_t offset, uint16_t value) { put(static_cast<uint16_t>(record + offset), value); }
  // A ring's descriptor, read once.
  struct Ring {
    uint16_t at, n, write, read;
    uint16_t entry(uint16_t i) const { return static_cast<uint16_t>(at + layout::RING_ENTRIES + i); }
    uint16_t after(uint16_t i) const { return static_cast<uint16_t>((i + 1) % n); }
  };
  Ring ring(uint16_t at) const;
  void free_units(size_t first, size_t units);
  uint16_t spoil_indication(uint16_t buffer, uint16_t data, int ib, int slot);
  void take_requests();
  void carry_out(uint16_t buffer);
  void confirm(uint16_t buffer, uint16_t status);
  uint16_t mib_get(uint16_t buffer);
  uint16_t mib_set(uint16_t buffer);
  void take_debug_input();
  void monitor(const std::string& line);
  void take_returns();
  uint16_t allocate(uint16_t buffer);
  void release_allocation(uint16_t address);
  void send(uint16_t buffer, bool withhold_confirm);
  void write_bytes(uint16_t word, const std::vector<uint8_t>& bytes);

  struct TxAllocation {
    uint16_t units;
    uint16_t length;
    uint64_t at_ns;
  };

  Card& card_;
  FirmwareSettings settings_;
  FirmwareFaults faults_;
  Mib mib_;
  FirmwareMac mac_;  // after the MIB it reads
  uint16_t debug_out_ = 0, debug_in_ = 0;
  uint16_t request_queue_ = 0, buffer_queue_ = 0, indication_queue_ = 0, return_queue_ = 0;
  std::vector<uint16_t> request_buffers_;
  std::map<uint16_t, bool> in_flight_;  // request buffers the firmware holds
  std::map<uint16_t, uint64_t> taken_at_ns_;  // when each held request was taken (timeline only)
  // Timeline records of this card (nothing when no timeline is attached to the clock).
  host::TimelineItem* timeline(host::TimelineKind kind, const std::string& label, uint64_t start_ns,
                               const std::string& detail = {});
  uint64_t requests_taken_ = 0;
  uint64_t confirms_given_ = 0;
  std::string debug_text_;
  std::string input_line_;
  std::mt19937_64 rng_;
  // Transmit space: 64-byte units; allocations by their word address.
  uint16_t tx_base_ = 0;
  std::vector<bool> tx_used_;
  std::map<uint16_t, TxAllocation> tx_allocations_;
  // Receive: indication buffers, their fragment lists and receive slots.
  std::vector<uint16_t> indication_buffers_, fragment_lists_, rx_slots_;
  std::map<uint16_t, int> indications_out_;  // indication buffer -> receive slot (-1 none)
  std::vector<bool> rx_slot_used_;
  uint64_t zero_entries_out_ = 0;
  uint64_t indicated_ = 0;
  uint64_t rx_dropped_ = 0;
  uint64_t bad_indications_ = 0;
  uint64_t requests_lost_ = 0;
  uint64_t requests_refused_ = 0;
};

}  // namespace emu
