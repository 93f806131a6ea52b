// The data path between emulated cards on the air: transmit, receive, transfer, recovery.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "air_fixture.h"
#include "datapath/datapath.h"
#include "line_noise.h"
#include "diag/trace.h"
#include "hostif/hostif.h"

namespace {

using DataPathTest = AirTest;

TEST_F(DataPathTest, OneFrameEachWayArrivesIntact) {
  Node& a = station();
  Node& b = station();
  auto f1 = frame(a, b.adapter->CurrentAddress, 1514, 1);
  auto f2 = frame(b, a.adapter->CurrentAddress, 100, 2);
  EXPECT_EQ(send(a, f1), NDIS_STATUS_PENDING);
  EXPECT_EQ(send(b, f2), NDIS_STATUS_PENDING);
  // Both sends only return pending; the exchange, the air time and the completions happen while
  // the clock is advanced.
  host.advance(100'000'000);
  ASSERT_EQ(b.miniport->protocol.received.size(), 1u);
  EXPECT_EQ(b.miniport->protocol.received[0].bytes, f1);
  // Of the 1500 bytes behind the 14-byte Ethernet header only 238 come with the indication. The
  // protocol has to fetch the rest through a transfer, so the full match above covers that path
  // too.
  EXPECT_EQ(b.miniport->protocol.received[0].indicated_lookahead, 238u);
  EXPECT_EQ(b.miniport->protocol.received[0].packet_size, 1500u);
  ASSERT_EQ(a.miniport->protocol.received.size(), 1u);
  EXPECT_EQ(a.miniport->protocol.received[0].bytes, f2);
  ASSERT_EQ(a.miniport->protocol.completions.size(), 1u);
  EXPECT_EQ(a.miniport->protocol.completions[0].second, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.adapter->XmitOkCount, 1u);
  EXPECT_EQ(b.adapter->RcvOkCount, 1u);
  EXPECT_EQ(b.miniport->protocol.receive_complete_count, 1u);
  // The MIB's fragmentation threshold (400 bytes) cuts the 1532-byte MPDU into 372-byte parts:
  // five fragments, each counted at both ends; the 100-byte frame goes whole.
  EXPECT_EQ(a.card->firmware()->mib().counter("u32TxFragmentCount"), 5u);
  EXPECT_EQ(b.card->firmware()->mib().counter("u32RxFragmentCount"), 5u);
  EXPECT_EQ(b.card->firmware()->mib().counter("u32TxFragmentCount"), 1u);
  EXPECT_EQ(a.card->firmware()->mib().counter("u32RxFragmentCount"), 1u);
}

TEST_F(DataPathTest, ShortFramesArePaddedTo60) {
  Node& a = station();
  Node& b = station();
  auto f = frame(a, b.adapter->CurrentAddress, 42);
  send(a, f);
  // The padded length is set within the send call itself, before the clock moves. The receiver
  // then sees the 42 bytes as sent and 18 zeros, not leftovers of an earlier frame.
  EXPECT_EQ(a.adapter->TxFrameLength, 60);
  host.advance(50'000'000);
  ASSERT_EQ(b.miniport->protocol.received.size(), 1u);
  auto got = b.miniport->protocol.received[0].bytes;
  ASSERT_EQ(got.size(), 60u);
  EXPECT_TRUE(std::equal(f.begin(), f.end(), got.begin()));
  for (size_t i = 42; i < 60; i++) EXPECT_EQ(got[i], 0) << i;
}

TEST_F(DataPathTest, BufferChainsWithEmptyBuffersAreCopiedInOrder) {
  Node& a = station();
  Node& b = station();
  auto f = frame(a, b.adapter->CurrentAddress, 60);
  // The split at 14 puts the Ethernet header and the payload in separate buffers, with empty ones
  // before, between and after them.
  std::vector<uint8_t> head(f.begin(), f.begin() + 14), tail(f.begin() + 14, f.end());
  host.bus().start_recording();
  host.send(*a.miniport, host.make_packet({{}, head, {}, tail, {}}));
  int copy_markers = 0;
  // Port 0x6509 is accessed once for each buffer copied, so the count of 2 shows that the three
  // empty buffers are passed over. The recording can stop right after the send because the copy is
  // done inside it.
  for (const auto& x : host.bus().record()) copy_markers += x.port == 0x6509;
  host.bus().stop_recording();
  EXPECT_EQ(copy_markers, 2);
  host.advance(50'000'000);
  ASSERT_EQ(b.miniport->protocol.received.size(), 1u);
  EXPECT_EQ(b.miniport->protocol.received[0].bytes, f);
}

TEST_F(DataPathTest, FragmentListIndicationsAndBroadcast) {
  emu::CardSettings s;
  // Only b's firmware is set to hand its frames up as fragment lists; c keeps the default
  // settings. One broadcast thus tests both forms against the same source frame. This is separate
  // from the fragmentation on the air.
  s.firmware.fragments = emu::FragmentMode::Always;
  s.firmware.fragment_size = 100;
  Node& a = station();
  Node& b = station(false, s);
  Node& c = station();
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto f = frame(a, broadcast, 1000);
  send(a, f);
  host.advance(50'000'000);
  ASSERT_EQ(b.miniport->protocol.received.size(), 1u);
  EXPECT_EQ(b.miniport->protocol.received[0].bytes, f);
  ASSERT_EQ(c.miniport->protocol.received.size(), 1u);
  // The sender must not get its own broadcast back.
  EXPECT_EQ(a.miniport->protocol.received.size(), 0u);
  // The multicast counters include broadcasts, at the sender as well as at the receiver.
  EXPECT_EQ(a.card->firmware()->mib().counter("u32MulticastTxCount"), 1u);
  EXPECT_EQ(b.card->firmware()->mib().counter("u32MulticastRxCount"), 1u);
}

TEST_F(DataPathTest, BurstsOfSeventeenThenAPause) {
  Node& a = station();
  Node& b = station();
  // The last argument seeds the payload, so each frame can be told from the others when it
  // arrives.
  for (int i = 0; i < 20; i++) send(a, frame(a, b.adapter->CurrentAddress, 200, static_cast<uint8_t>(i)));
  host.advance(500'000'000);
  auto& t = a.miniport->protocol.completion_times_ns;
  ASSERT_EQ(t.size(), 20u);
  // Completions 0 to 16 are the 17 of the first burst and follow each other within 10 ms; index 17
  // is the first one after the pause.
  for (int i = 1; i < 17; i++) EXPECT_LT(t[i] - t[i - 1], 10'000'000u) << i;
  EXPECT_GE(t[17] - t[16], 30'000'000u);  // the 18th waited for the 30 ms timer
  EXPECT_EQ(b.miniport->protocol.received.size(), 20u);
  // Byte 14 is the first behind the header, and the fixture fills it with seed + position * 7, so
  // frame 3 carries 3 + 98 = 101. The check therefore proves the order of arrival as well as the
  // count.
  for (int i = 0; i < 20; i++) EXPECT_EQ(b.miniport->protocol.received[i].bytes[14], static_cast<uint8_t>(i + 14 * 7));
}

TEST_F(DataPathTest, ReceiveRunLeavesTheExpectedTrace) {
  Node& a = station();
  host.advance(3'500'000'000);  // the confirm timeout's timer run is over
  // Taken only after the timer has run out, since its codes would otherwise land among those of
  // the receive.
  uint16_t from = TraceIndex;
  std::vector<uint8_t> f(60, 0x42);
  // The frame needs the adapter's own address as its destination to be passed up as a directed
  // frame.
  std::memcpy(f.data(), a.adapter->CurrentAddress, 6);
  ASSERT_TRUE(a.card->firmware()->indicate(f));
  host.run_until_idle();
  std::vector<uint8_t> codes;
  // Masking the index lets the walk cross the end of the ring, for example from 4095 to 0. It
  // holds as long as the run leaves fewer than 4096 codes.
  for (uint16_t i = from; i != TraceIndex; i = static_cast<uint16_t>((i + 1) & TRACE_INDEX_MASK)) codes.push_back(TraceRing[i]);
  // The comparison is exact in order and number, so a TraceCode added to, moved in or removed from
  // the interrupt and receive path has to be matched here.
  std::vector<uint8_t> expected = {0x01, 0x3A, 0xFE, 0x10, 0x37, 0x38, 0x39, 0x37, 0xFE, 0x00, 0x3C, 0x37, 0x3D, 0x02};
  EXPECT_EQ(codes, expected);
  ASSERT_EQ(a.miniport->protocol.received.size(), 1u);
  EXPECT_EQ(a.miniport->protocol.received[0].packet_size, 46u);
  // All 46 bytes behind the header fit in the lookahead, so no transfer is needed, unlike the
  // 1514-byte frame in the first test.
  EXPECT_EQ(a.miniport->protocol.received[0].indicated_lookahead, 46u);
}

// A fault of the card on the send path and what the packet comes back with: a withheld allocate
// confirm restarts the exchange (the packet goes through); a refused send fails it. Either way the
// adapter is idle after it and sends again once the fault is gone.
TEST_F(DataPathTest, SendPathFaultsEndTheExchangeInTheirStatus) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one sets its
    // fault in the firmware's live fault record.
    void (*fault)(emu::FirmwareFaults&);
    uint64_t wait_ns;
    NDIS_STATUS status;
  };
  const Case cases[] = {
      {"an allocate confirm withheld",
       [](emu::FirmwareFaults& f) {
         f.withhold_code = HI_REQ_TX_ALLOC;
         // Only the first confirm is held back. The restarted exchange gets its buffer and the
         // same packet goes through, within a wait long enough for the driver's timeout.
         f.withhold_count = 1;
       },
       5'000'000'000, NDIS_STATUS_SUCCESS},
      {"every send refused",
       [](emu::FirmwareFaults& f) {
         f.refuse_code = HI_REQ_TX_SEND;
         // The refusal stands until the faults are reset, so retries can't help and the packet
         // must come back as a failure.
         f.refuse_status = emu::FW_STATUS_NOT_DELIVERED;
       },
       2'000'000'000, NDIS_STATUS_FAILURE},
  };
  Node& a = station();
  Node& b = station();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ok = c.status == NDIS_STATUS_SUCCESS;
    // The two stations are shared by the cases, so each case compares with the counts from before
    // its own send.
    const size_t completions = a.miniport->protocol.completions.size();
    const size_t received = b.miniport->protocol.received.size();
    const uint32_t sent_ok = a.adapter->XmitOkCount, errors = a.adapter->XmitErrorCount;
    c.fault(a.card->firmware()->faults());
    send(a, frame(a, b.adapter->CurrentAddress, 100));
    host.advance(c.wait_ns);
    ASSERT_EQ(a.miniport->protocol.completions.size(), completions + 1);
    EXPECT_EQ(a.miniport->protocol.completions.back().second, c.status);
    EXPECT_EQ(b.miniport->protocol.received.size(), received + (ok ? 1 : 0));
    EXPECT_EQ(a.adapter->XmitOkCount, sent_ok + (ok ? 1 : 0));
    EXPECT_EQ(a.adapter->XmitErrorCount, errors + (ok ? 0 : 1));
    EXPECT_EQ(a.adapter->TxState, TX_IDLE);
    // A default record clears whichever fault the case set, so the second send meets a healthy
    // card.
    a.card->firmware()->faults() = emu::FirmwareFaults{};
    send(a, frame(a, b.adapter->CurrentAddress, 100));
    host.advance(200'000'000);
    // Counts both sends: in the withheld case each succeeded, hence 2; in the refused case only
    // the second did, hence 1.
    EXPECT_EQ(a.adapter->XmitOkCount, sent_ok + (ok ? 2 : 1));
  }
}

TEST_F(DataPathTest, MalformedIndicationsAreDroppedAndCounted) {
  emu::CardFaults f;
  // Bad indications come at a rate, not at fixed places, so the checks below compare with the
  // emulator's own counts instead of fixed numbers.
  f.firmware.bad_indication_rate = 0.5;
  Node& a = station();
  Node& b = station(false, {}, f);
  for (int i = 0; i < 40; i++) send(a, frame(a, b.adapter->CurrentAddress, 300, static_cast<uint8_t>(i)));
  host.advance(2'000'000'000);
  auto* fw = b.card->firmware();
  EXPECT_GT(fw->bad_indications(), 0u);
  // Each good indication must reach the protocol exactly once, even when it follows a malformed
  // one.
  EXPECT_EQ(b.miniport->protocol.received.size(), fw->frames_indicated());
  EXPECT_EQ(b.adapter->RcvOkCount, fw->frames_indicated());
  EXPECT_GT(b.adapter->RcvErrorCount, 0u);
  // An upper bound only: the driver's error count may stay below the number of bad indications,
  // but it must not exceed it.
  EXPECT_LE(b.adapter->RcvErrorCount, fw->bad_indications());
  for (const auto& r : b.miniport->protocol.received) EXPECT_EQ(r.bytes.size(), 300u);
}

TEST_F(DataPathTest, LossOnTheAirIsRetriedAndCounted) {
  Node& a = station();
  Node& b = station();
  // Set after both stations are up, so that starting them isn't subject to the loss.
  medium->channel().set_loss(0.3);
  for (int i = 0; i < 30; i++) send(a, frame(a, b.adapter->CurrentAddress, 500, static_cast<uint8_t>(i)));
  host.advance(3'000'000'000);
  // Each packet must come back to the protocol once, whether it was delivered or given up after
  // its retries.
  EXPECT_EQ(a.miniport->protocol.completions.size(), 30u);
  EXPECT_GT(a.card->firmware()->mib().counter("u32RetryCount"), 0u);
  EXPECT_GT(a.card->firmware()->mib().counter("u32ACKfailure"), 0u);
  // The equality fails in either direction: if a retried frame were passed up twice, or if a frame
  // reported as sent had not arrived.
  EXPECT_EQ(b.miniport->protocol.received.size(), a.adapter->XmitOkCount);
}

TEST_F(DataPathTest, TransferDataCopiesFromTheStagedFrame) {
  Node& a = station();
  ADAPTER_RECORD* r = a.adapter;
  // The staged frame is written straight into the adapter, so the transfer is tested without a
  // card exchange. Each byte holds the low 8 bits of its index, which makes a wrong offset
  // visible.
  for (int i = 0; i < 300; i++) r->RxData[i] = static_cast<uint8_t>(i);
  r->RxDataLength = 300;
  r->RxStaged = 1;
  struct Case { UINT offset; UINT want; size_t buffer; NDIS_STATUS status; UINT got; };
  // Offsets count from behind the 14-byte header, so a 300-byte frame offers 286 bytes. The amount
  // copied is the smallest of what is wanted, what the packet's buffer holds and what is left: at
  // offset 200 that is 286 - 200 = 86.
  const Case cases[] = {
      {0, 100, 200, NDIS_STATUS_SUCCESS, 100},
      {0, 200, 50, NDIS_STATUS_SUCCESS, 50},     // the buffer holds less
      {286, 10, 10, NDIS_STATUS_SUCCESS, 0},     // start at the end: nothing left
      {287, 10, 10, NDIS_STATUS_FAILURE, 0},     // start beyond the frame
      {200, 500, 500, NDIS_STATUS_SUCCESS, 86},  // what the frame still has
  };
  for (const Case& c : cases) {
    NDIS_PACKET* p = host.make_packet({std::vector<uint8_t>(c.buffer, 0xEE)});
    // A starting value no case expects, so a call that fails without writing the count would be
    // noticed.
    UINT got = 99;
    EXPECT_EQ(MiniportTransferData(p, &got, r->Binding, r, c.offset, c.want), c.status) << c.offset;
    EXPECT_EQ(got, c.got) << c.offset;
    auto bytes = host.packet_bytes(p);
    if (got > 0) EXPECT_EQ(bytes[0], static_cast<uint8_t>(14 + c.offset));
  }
  // With nothing staged the call must fail even though the old data and length are still in the
  // record.
  r->RxStaged = 0;
  NDIS_PACKET* p = host.make_packet({std::vector<uint8_t>(10)});
  UINT got = 99;
  EXPECT_EQ(MiniportTransferData(p, &got, r->Binding, r, 0, 10), NDIS_STATUS_FAILURE);
  EXPECT_EQ(got, 0u);
}

TEST_F(DataPathTest, InfrastructureThroughAnAccessPoint) {
  emu::Mac bssid = {0x02, 0xA0, 0, 0, 0, 1};
  emu::AccessPoint ap(*medium, bssid, "Quorvantis_Test", 0);
  Node& a = station(true);
  Node& b = station(true);
  // Checked before sending, because a station that has not joined the access point would make the
  // later failures hard to read.
  ASSERT_TRUE(a.card->firmware()->radio().joined());
  auto f = frame(a, b.adapter->CurrentAddress, 700);
  send(a, f);
  host.advance(100'000'000);
  ASSERT_EQ(b.miniport->protocol.received.size(), 1u);
  EXPECT_EQ(b.miniport->protocol.received[0].bytes, f);
  // The frame goes from a to the access point and from there to b; one forward shows that it took
  // this way, and just once.
  EXPECT_EQ(ap.forwarded(), 1u);
  uint8_t current_ap[6];
  // The MIB attribute must hold the BSSID of the access point that was joined.
  std::memcpy(current_ap, a.card->firmware()->mib().attribute(0x102F)->value, 6);
  EXPECT_EQ(0, std::memcmp(current_ap, bssid.data(), 6));
}

TEST_F(DataPathTest, StationsOfAnotherNetworkDoNotHearEachOther) {
  Node& a = station();
  // Has to be written before station() creates b, which reads its network name while starting. a
  // is already up with the default name.
  host.registry().set_string(std::string(kParameters) + "1", "sHI_DesiredESSID", "Elsewhere");
  Node& b = station();
  send(a, frame(a, b.adapter->CurrentAddress, 100));
  host.advance(500'000'000);
  EXPECT_EQ(b.miniport->protocol.received.size(), 0u);
}

}  // namespace

namespace {

// TxConfirm on a confirm put in DataConfirm by hand, from each state.
TEST_F(DataPathTest, ConfirmsActOnlyInTheirState) {
  Node& a = station();
  ADAPTER_RECORD* r = a.adapter;
  // The digits in the case names are confirm codes and states: 32 is HI_REQ_TX_ALLOC and 33 is
  // HI_REQ_TX_SEND, state 2 is TX_AWAIT_ALLOCATE and state 4 is TX_AWAIT_SEND.
  struct Case {
    const char* name;
    uint32_t state;
    uint16_t code, status, buffer;
    uint32_t next_state;
    bool completes;
  };
  // A confirm that doesn't belong to the current state changes nothing. A refused one, or an
  // allocate confirm with buffer 0, returns the exchange to TX_IDLE without completing the packet.
  // Only a good send confirm in TX_AWAIT_SEND completes it.
  const Case cases[] = {
      {"32 ok in state 2", TX_AWAIT_ALLOCATE, HI_REQ_TX_ALLOC, 0, 0xE200, TX_SEND, false},
      {"32 ok with buffer 0 fails the exchange", TX_AWAIT_ALLOCATE, HI_REQ_TX_ALLOC, 0, 0, TX_IDLE, false},
      {"32 ok in another state", TX_AWAIT_SEND, HI_REQ_TX_ALLOC, 0, 0xE200, TX_AWAIT_SEND, false},
      {"32 refused", TX_AWAIT_ALLOCATE, HI_REQ_TX_ALLOC, 0x10, 0, TX_IDLE, false},
      {"33 ok in state 4", TX_AWAIT_SEND, HI_REQ_TX_SEND, 0, 0, TX_IDLE, true},
      {"33 ok in another state", TX_AWAIT_ALLOCATE, HI_REQ_TX_SEND, 0, 0, TX_AWAIT_ALLOCATE, false},
      {"33 failed", TX_AWAIT_SEND, HI_REQ_TX_SEND, 0x11, 0, TX_IDLE, false},
      {"a management code", TX_AWAIT_SEND, HI_REQ_MIB_GET, 0, 0, TX_AWAIT_SEND, false},
  };
  for (const Case& c : cases) {
    NDIS_PACKET* p = host.make_packet({frame(a, a.adapter->CurrentAddress, 100)});
    a.miniport->pending_sends.insert(p);  // as if MiniportSend had queued it
    // TxConfirm and TxDequeue work on the send queue and the exchange state, so the lock is held
    // from setting these up until the packet is off the queue again.
    NdisAcquireSpinLock(&r->AdapterLock);
    // A queue of one packet: head and tail are the same and its link is null.
    r->SendQueueHead = r->SendQueueTail = p;
    *TxLink(p) = nullptr;
    r->TxState = c.state;
    // Without this the failures of earlier cases would add up, and a later one could reach the
    // point where the driver gives the packet up instead of keeping it for another try.
    r->TxFailedExchanges = 0;
    std::memset(r->DataConfirm, 0, sizeof r->DataConfirm);
    HiPutWord(r->DataConfirm, HI_REQ_CODE, c.code);
    HiPutWord(r->DataConfirm, HI_REQ_STATUS, c.status);
    HiPutWord(r->DataConfirm, HI_CNF_TX_ALLOC_BUFFER, c.buffer);
    uint32_t ok_before = r->XmitOkCount;
    size_t completions = a.miniport->protocol.completions.size();
    TxConfirm(r);
    EXPECT_EQ(r->TxState, c.next_state) << c.name;
    EXPECT_EQ(r->XmitOkCount, ok_before + (c.completes ? 1 : 0)) << c.name;
    EXPECT_EQ(a.miniport->protocol.completions.size(), completions + (c.completes ? 1 : 0)) << c.name;
    // The buffer the card allocated has to be kept, since the send that follows names it.
    if (c.next_state == TX_SEND) EXPECT_EQ(r->TxBufferAddress, c.buffer) << c.name;
    // Take the packet back off the queue for the next case.
    NDIS_PACKET* left = TxDequeue(r);
    r->TxState = TX_IDLE;
    NdisReleaseSpinLock(&r->AdapterLock);
    // Null when the confirm completed the packet; otherwise the packet is still pending in the
    // host's books and has to be taken out there too.
    if (left) a.miniport->pending_sends.erase(left);
  }
}

}  // namespace

namespace {

// A second device shares a's interrupt line and raises it at random: a's driver is called for
// interrupts that are not its card's (masked, the deferred part finding nothing, unmasked), while
// its own keep coming. Every frame still crosses once, in order.
TEST_F(DataPathTest, FramesCrossWhileASecondDeviceSharesTheLine) {
  Node& a = station();
  Node& b = station();
  emu::LineNoise noise(host.clock(), host.bus(), a.card->settings().irq_line, 7, 500'000, 5'000);
  // Interrupts from starting the stations are already counted, so only the difference belongs to
  // the noisy period.
  uint64_t delivered_before = a.miniport->interrupt->delivered;
  std::vector<std::vector<uint8_t>> to_b, to_a;
  for (uint8_t i = 0; i < 20; i++) {
    // Lengths rise from 100 to 1430 one way and fall from 1514 to 374 the other, so short and long
    // frames overlap and no two frames in a direction are alike.
    to_b.push_back(frame(a, b.adapter->CurrentAddress, 100 + 70 * i, i));
    to_a.push_back(frame(b, a.adapter->CurrentAddress, 1514 - 60 * i, i));
    send(a, to_b.back());
    send(b, to_a.back());
  }
  host.advance(2'000'000'000);
  std::vector<std::vector<uint8_t>> got_a, got_b;
  for (auto& f : a.miniport->protocol.received) got_a.push_back(f.bytes);
  for (auto& f : b.miniport->protocol.received) got_b.push_back(f.bytes);
  // Comparing whole lists catches a lost, doubled, damaged or reordered frame at once.
  EXPECT_EQ(got_b, to_b);
  EXPECT_EQ(got_a, to_a);
  for (auto& [p, status] : a.miniport->protocol.completions) EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.miniport->protocol.completions.size(), 20u);
  EXPECT_GT(noise.pulses(), 1000u);
  // The driver was called for the other device's pulses as well as for its card (pulses that come
  // while its deferred part runs, with its 1 ms stall, are taken together).
  EXPECT_GT(a.miniport->interrupt->delivered - delivered_before, 1000u);
}

}  // namespace

namespace {

// The transmit exchange's table: every row moves its state by its event, a row of any state moves
// each of them, and an event the current state has no row for is a fault that leaves the state.
TEST_F(DataPathTest, TheTransmitTableMovesByItsRowsAndFaultsOtherwise) {
  auto a = std::make_unique<ADAPTER_RECORD>();
  // TxMove is tried on a zeroed record with no card behind it, which is enough because the outcome
  // is read from TxState.
  std::memset(a.get(), 0, sizeof(ADAPTER_RECORD));
  for (const TX_MOVE& m : TxMoves) {
    for (uint32_t from = TX_IDLE; from <= TX_AWAIT_SEND; from++) {
      // A TX_ANY row is tried from each state, any other row only from its own. If two rows
      // matched the same state and event with different targets, one of them would fail here.
      if (m.From != TX_ANY && m.From != from) continue;
      a->TxState = from;
      TxMove(a.get(), m.Event);
      EXPECT_EQ(a->TxState, m.To) << "from " << from << " by " << m.Event;
    }
  }
  // Has to come before the deliberate fault below; it shows that none of the moves in the table
  // was reported as one.
  EXPECT_TRUE(host.verifier().violations().empty());
  a->TxState = TX_SEND;
  TxMove(a.get(), TX_EV_BUFFER);  // a buffer confirmed for an exchange that awaits none
  EXPECT_EQ(a->TxState, TX_SEND);
  ASSERT_EQ(host.verifier().violations().size(), 1u);
  // The fault was expected, so it is removed and not left for later checks of the verifier.
  host.verifier().clear_violations();
}

}  // namespace
