// The air: one FHSS medium shared by the emulated cards and access points, in virtual time.
//
// What is modelled: frames are real 802.11 MPDUs (header and body, the 4-byte FCS counted in the
// air time but not stored), sent by the distributed coordination function with carrier sense at
// each station: a station senses the frames of the stations it hears (and its own), and its NAV.
// A frame that finds its sender's medium idle and no backoff owed goes as soon as the medium has
// been idle for DIFS. Otherwise, and after every transmission whether a frame waits or not (the
// post-backoff), the sender counts down a backoff drawn from its contention window on the slots
// of its idle medium (which begin DIFS after the medium went idle), frozen while the medium is
// busy, resumed where it stopped; a frame queued during that count waits for its end. A receiver takes a frame whole only if it heard nothing else
// while the frame was on the air: senders whose counts end in the same slot collide everywhere;
// senders hidden from each other collide at the receivers that hear both. A unicast frame taken
// whole is acknowledged after SIFS by a 14-byte ACK at 1 Mbit/s (an ACK that meets another frame
// at its sender is lost too); without an ACK the sender retries with a doubled window (up to
// CWmax), to its short or long retry limit and within the frame's transmit lifetime. MPDUs above
// the sender's RTS threshold go after an RTS/CTS exchange: those that decode the RTS or the CTS
// set their NAV to the exchange's end, so a station hidden from the sender but hearing the
// receiver keeps off, and a collision costs only the RTS. A frame is 128 us of preamble and PLCP
// header at 1 Mbit/s, then the MPDU and its FCS at its data rate with 33/32 whitening: 2 Mbit/s
// when sender and addressee both have it in their rate sets, else 1 Mbit/s. Group-addressed
// frames are sent once, unacknowledged, at the highest rate of the sender's basic set. With
// 1514-byte Ethernet frames sent whole, one sender reaches about 1.67 Mbit/s of Ethernet goodput.
//
// As the saturation analysis has it, a sender whose frame collided at its addressee knows it when
// its frame ends (no ACK timeout, no EIFS), so that the model meets the analysis.
//
// Who hears whom is the Channel's (channel.h): stations whose MAC runs and that are on the same
// channel when a frame begins, except the links it turns off. Loss and corruption are
// probabilities per link (sender to receiver) of data frames, the Channel's, drawn from the
// medium's seed.
//
// Hopping: every network hops over the 79 channels in its own pattern, a channel per dwell time;
// its members hop as one (they took the pattern, the dwell and the start of the sequence from the
// station that began the network, or from its access point). Two networks meet only in the dwells
// where their hops coincide: there they sense each other's frames, defer and collide like one
// network; their receivers drop what is not of their network.
//
// Fragmentation: unicast MPDUs above the sender's fragmentation threshold go as fragments in one
// burst (each acknowledged, the next SIFS after the ACK, the NAV carried from one to the next);
// a lost fragment is retried after a new backoff. Receivers put them together (Reassembly).
//
// An exchange (RTS/CTS, the frame, its ACK; in a burst, each fragment with its ACK) that would not
// end before the sender's dwell does is not begun: the sender waits for the next channel and
// contends afresh with a new backoff (a burst goes on there).
//
// What is not modelled: power saving; the time a hop takes (a frame's hearers are those on its
// channel when it begins).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "machine/clock.h"
#include "machine/timeline.h"

#include "channel.h"
#include "dcf.h"
#include "frames.h"
#include "phy.h"
#include "station.h"

namespace emu {

// Whether this build writes air captures (the 32-bit build leaves libpcap out).
extern const bool kCaptureAvailable;

// Sees every frame of the air as a capture holds it (the radiotap header, then the 802.11 frame),
// once the frame has ended: a live monitor interface, say. `start_ns` is the frame's first bit in
// virtual time.
class AirObserver {
 public:
  virtual ~AirObserver() = default;
  virtual void frame(uint64_t start_ns, const std::vector<uint8_t>& record) = 0;
};

struct AirSettings {
  uint64_t seed = 1;
  double loss = 0.0;        // every link's frame loss probability
  double corruption = 0.0;  // every link's corruption probability (FCS errors)
  std::string pcap_path;    // when set, every frame on the air is written there
  uint64_t pcap_epoch_ns = 0;  // added to the virtual time of a captured frame (a real start time)
  PhyTiming phy;
  // The saturation analysis's Markov chain counts the busy period as one backoff slot (a count
  // frozen at c resumes at c - 1); the standard freezes it whole. Off: the standard.
  bool busy_counts_as_slot = false;
};

struct AirStats {
  uint64_t frames = 0;      // transmissions, retries included
  uint64_t group_frames = 0;  // of them group-addressed (beacons among them), sent once
  uint64_t acks = 0;
  uint64_t lost = 0;        // link deliveries lost
  uint64_t corrupted = 0;
  uint64_t busy_ns = 0;
  uint64_t collisions = 0;           // slots in which two or more senders began at once
  uint64_t collided_frames = 0;      // transmissions lost to a collision
  uint64_t rts = 0, cts = 0;
  uint64_t delivered_bytes = 0;      // MPDU bytes of unicast frames acknowledged
  uint64_t acks_lost = 0;            // ACKs that did not reach their sender whole
};

class Medium {
 public:
  Medium(host::Clock& clock, AirSettings settings);
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  void attach(Station* s);
  void detach(Station* s);

  // Queues a frame for a station; its frames contend one at a time, in order, a unicast frame
  // above the fragmentation threshold cut into fragments here. done runs when a unicast frame was
  // acknowledged or given up at its retry limit, or when a group frame has been sent.
  void transmit(Station* from, std::vector<uint8_t> mpdu, const TxParams& params, TxDone done);
  // The same with the default contention window and this retry limit for short and long frames.
  void transmit(Station* from, std::vector<uint8_t> mpdu, uint32_t retry_limit, TxDone done);

  // Takes back a station's queued frames that `which` picks and that are not on the air yet (an
  // IBSS member's beacon once another member's was heard); their callbacks are not run.
  void withdraw(const Station* from, const std::function<bool(const std::vector<uint8_t>&)>& which);

  // Who hears whom: the stations, their channels and the links between them.
  Channel& channel() { return channel_; }
  const Channel& channel() const { return channel_; }
  const AirStats& stats() const { return stats_; }
  // Captured frames' times: virtual time plus this (a run that follows the wall clock gives the
  // wall clock's time at its start).
  void set_pcap_epoch_ns(uint64_t ns) { settings_.pcap_epoch_ns = ns; }
  // Closes the capture: frames from now on are not written (a run's report has been taken, and
  // the capture holds what it counts).
  void end_capture();
  // A capture was asked for and is not whole: its file could not be opened or a frame not written.
  bool capture_failed() const;
  // Every frame from now on is also shown to `o` (nullptr: to nobody); it must outlive the air or
  // be taken back first.
  void set_observer(AirObserver* o) { observer_ = o; }
  const PhyTiming& phy() const { return settings_.phy; }
  host::Clock& clock() { return clock_; }
  // Transmissions a station began, and how many of them collided.
  uint64_t attempts_of(const Station* s) const;
  uint64_t collided_of(const Station* s) const;
  // Frames a station gave up at their retry limit although the addressee had taken one of their
  // tries (every ACK of it was lost): the sender's driver may send such a frame again, and its
  // peer then receives it twice, as on any real air.
  uint64_t given_up_though_taken(const Mac& station) const;

 private:
  // Timeline record on the air's lane (nothing when no timeline is attached to the clock).
  host::TimelineItem* timeline(host::TimelineKind kind, const std::string& label, uint64_t start_ns, uint64_t end_ns,
                               const std::string& detail = {});
  // Rounds at one instant that start nothing, before the air calls it a loop without progress.
  static constexpr uint64_t kMaxIdleRoundsAtOneInstant = 10000;
  uint64_t last_round_ns_ = UINT64_MAX, idle_rounds_ = 0;
  using Tx = Channel::Tx;
  // Each sender's coordination function (its queue and backoff); the backoffs count on the slot
  // grid of each sender's idle medium, and the earliest to end sends.
  Dcf* sender_of(const Station* s);
  uint64_t grid0(const Dcf* s) const;          // slot 0 of s's idle medium (DIFS after it went idle)
  uint64_t due(const Dcf* s) const;            // when s's count ends
  Tx start_tx(const Station* from, uint64_t duration_ns);
  void medium_changed();
  void set_nav(const Station* h, uint64_t until_ns);
  void set_nav_of_hearers(const Tx& x, const Station* except, uint64_t until_ns);
  void schedule_round();
  void round();
  void begin(Dcf* s);
  void send_data(Dcf* s, bool after_rts);
  void rts_done(Dcf* s, Tx rts);
  // A data frame's exchange after its last bit, step by step: it reached its hearers (a group
  // frame ends there); its addressee answers SIFS later; the ACK ends (the exchange ends, or the
  // next fragment follows, or waits for the next dwell).
  enum class Fate { Received, CollidedAtSome, Collided, Lost, Corrupted, Nobody };
  static const char* fate_text(Fate f);
  struct AckWait {
    Station* dest;
    bool after_rts;
    uint64_t next_ns;  // the next fragment's frame and ACK that the durations cover; 0: none
    bool release;      // the next fragment waits for the next dwell
    uint64_t dwell;    // when the sender's dwell ends
  };
  void data_done(Dcf* s, Tx data, bool after_rts);
  void group_done(Dcf* s, const Tx& data, uint64_t ns_per_bit);
  void ack_begins(Dcf* s, const AckWait& w);
  void ack_ends(Dcf* s, const AckWait& w, const Tx& ack);
  void next_fragment(Dcf* s, bool after_rts);
  void data_timeline(const Dcf::Job& j, const Tx& data, Fate fate);
  void finish(Dcf* s, bool acked, bool after_rts);
  // A frame `from` sent, its first bit at start_ns, into the capture; ns_per_bit 0: a control
  // frame, at the base rate.
  void capture(const Station* from, uint64_t start_ns, const std::vector<uint8_t>& mpdu, bool bad_fcs = false,
               uint64_t ns_per_bit = 0);
  // The bit time of the head frame of s: the rate it goes at.
  uint64_t rate_of(const Dcf* s) const;
  void keep(host::Clock::EventId id);
  // How long the head frame's exchange holds the air from its first bit: RTS and CTS if it uses
  // them, the frame (a fragment of a burst), its ACK.
  uint64_t exchange_ns(const Dcf* s) const;
  // The sender keeps off the air until the dwell ends, then contends afresh on the next channel.
  void defer_to_next_dwell(Dcf* s, uint64_t end_ns);

  host::Clock& clock_;
  AirSettings settings_;
  std::mt19937_64 rng_;
  Channel channel_;
  std::vector<std::unique_ptr<Dcf>> senders_;
  std::set<uint64_t> nav_wakeups_;                  // NAV ends with an event already scheduled
  host::Clock::EventId round_event_ = 0;
  std::map<Mac, uint64_t> given_up_though_taken_;   // by sender, across its comings and goings
  AirStats stats_;
  struct Pcap;
  std::unique_ptr<Pcap> pcap_;
  AirObserver* observer_ = nullptr;
  std::vector<host::Clock::EventId> events_;
};

}  // namespace emu
