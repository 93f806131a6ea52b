// OID query and set, private requests by the vendor OID and by the interface block, and NDIS's
// filter in front of the bound protocol.
#include <gtest/gtest.h>

#include <cstring>

#include "air_fixture.h"
#include "diag/carddebug.h"
#include "management/private.h"
#include "diag/trace.h"
#include "private_client.h"

namespace {

// The attribute the private requests below work on.
const uint32_t kRts = AttributeId("u16RTSthreshold");

// Fixture with one station, n, whose miniport the helpers query and set through the host. Tests
// that need a peer on the air make a second station themselves.
class OidTest : public AirTest {
 protected:
  void SetUp() override {
    AirTest::SetUp();
    n = &station();
  }
  // The buffer is refilled with 0xEE at exactly the length offered, so a test can tell bytes the
  // driver wrote from bytes it left alone.
  NDIS_STATUS query(NDIS_OID oid, std::vector<uint8_t>& out, ULONG length, ULONG* written, ULONG* needed) {
    out.assign(length, 0xEE);
    return host.query(*n->miniport, oid, out.data(), length, written, needed);
  }
  // The status is only expected, not asserted, because the function must return a value. After a
  // failed query that wrote nothing, the caller gets 0xEEEEEEEE.
  uint32_t query_u32(NDIS_OID oid) {
    std::vector<uint8_t> out;
    ULONG w = 0, nd = 0;
    EXPECT_EQ(query(oid, out, 4, &w, &nd), NDIS_STATUS_SUCCESS) << std::hex << oid;
    uint32_t v;
    std::memcpy(&v, out.data(), 4);
    return v;
  }
  // The data is copied because the host takes a writable buffer. A length of 0 gives an empty one.
  NDIS_STATUS set(NDIS_OID oid, const void* data, ULONG length, ULONG* read = nullptr, ULONG* needed = nullptr) {
    std::vector<uint8_t> buf(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return host.set(*n->miniport, oid, buf.data(), length, read, needed);
  }
  // A private request through the vendor OID; pending ones are run to completion.
  PRIV_RECORD priv(uint32_t code, uint32_t id, int32_t length, const void* data = nullptr, size_t data_length = 0) {
    PRIV_RECORD r{};
    r.Reserved0 = 0x11111111;
    r.RequestCode = code;
    r.AttributeId = id;
    r.Length = length;
    // data_length is what is really copied and must fit in Data, while Length is only what the
    // record claims. Tests let the two differ to check the bounds.
    if (data) std::memcpy(r.Data, data, data_length);
    ULONG w = 0, nd = 0;
    NDIS_STATUS s = host.query(*n->miniport, OID_VENDOR_PRIVATE, &r, sizeof r, &w, &nd);
    // A pending request still refers to r, w and nd on this stack frame, so it has to finish
    // before the function returns.
    if (s == NDIS_STATUS_PENDING) {
      host.run_until_idle();
      EXPECT_FALSE(n->miniport->request_pending);
      EXPECT_EQ(n->miniport->request_completions.back(), NDIS_STATUS_SUCCESS);
    } else {
      EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
    }
    // Checked after completion, so both paths must report the whole record of 148 bytes and leave
    // the marker in Reserved0 alone.
    EXPECT_EQ(w, 148u);
    EXPECT_EQ(r.Reserved0, 0x11111111u);
    return r;
  }
  Node* n = nullptr;
};

TEST_F(OidTest, AnswersOfTheSupportedOids) {
  struct Case { NDIS_OID oid; uint32_t value; };
  // These are the answers of a fresh station, hence the zero counters. Link speed is in units of
  // 100 bit/s, so 20000 means 2 Mbit/s, and 1514 is the 1500-byte frame plus the 14-byte Ethernet
  // header.
  const Case cases[] = {
      {OID_GEN_HARDWARE_STATUS, 0}, {OID_GEN_MEDIA_SUPPORTED, 0}, {OID_GEN_MEDIA_IN_USE, 0}, {OID_GEN_MAXIMUM_LOOKAHEAD, 238}, {OID_GEN_MAXIMUM_FRAME_SIZE, 1500},
      {OID_GEN_MAXIMUM_TOTAL_SIZE, 1514}, {OID_GEN_MAC_OPTIONS, 15}, {OID_GEN_LINK_SPEED, 20000}, {OID_GEN_TRANSMIT_BUFFER_SPACE, 8192}, {OID_GEN_RECEIVE_BUFFER_SPACE, 8192},
      {OID_GEN_TRANSMIT_BLOCK_SIZE, 9}, {OID_GEN_RECEIVE_BLOCK_SIZE, 256}, {OID_GEN_CURRENT_LOOKAHEAD, 238}, {OID_GEN_XMIT_OK, 0}, {OID_GEN_RCV_OK, 0},
      {OID_GEN_XMIT_ERROR, 0}, {OID_GEN_RCV_ERROR, 0}, {OID_GEN_RCV_NO_BUFFER, 0}, {OID_802_3_MAXIMUM_LIST_SIZE, 32}, {OID_802_3_RCV_ERROR_ALIGNMENT, 0},
      {OID_802_3_XMIT_ONE_COLLISION, 0}, {OID_802_3_XMIT_MORE_COLLISIONS, 0}, {OID_GEN_MEDIA_CONNECT_STATUS, 0}, {OID_GEN_MAXIMUM_SEND_PACKETS, 34}, {OID_GEN_VENDOR_DRIVER_VERSION, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(query_u32(c.oid), c.value) << std::hex << c.oid;
  std::vector<uint8_t> out;
  ULONG w, nd;
  // 140 bytes hold 35 OIDs of 4 bytes, and the last one starts at byte 136.
  ASSERT_EQ(query(OID_GEN_SUPPORTED_LIST, out, 140, &w, &nd), NDIS_STATUS_SUCCESS);
  uint32_t first, last;
  std::memcpy(&first, out.data(), 4);
  std::memcpy(&last, out.data() + 136, 4);
  EXPECT_EQ(first, OID_GEN_SUPPORTED_LIST);
  EXPECT_EQ(last, OID_VENDOR_PRIVATE);
  // The three bytes 02 00 5A are packed low byte first, giving 0x005A0002.
  EXPECT_EQ(query_u32(OID_GEN_VENDOR_ID), static_cast<uint32_t>(0x02 | 0x00 << 8 | 0x5A << 16));
  ASSERT_EQ(query(OID_GEN_VENDOR_DESCRIPTION, out, 14, &w, &nd), NDIS_STATUS_SUCCESS);
  // The description is 14 characters without a NUL, so one byte less is already too short and the
  // needed length comes back as 14.
  EXPECT_EQ(std::string(out.begin(), out.end()), "KVX QF7100W-DN");
  EXPECT_EQ(query(OID_GEN_VENDOR_DESCRIPTION, out, 13, &w, &nd), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(nd, 14u);
  EXPECT_EQ(w, 0u);
  ASSERT_EQ(query(OID_GEN_DRIVER_VERSION, out, 2, &w, &nd), NDIS_STATUS_SUCCESS);
  // Version 4.0 as a 16-bit 0x0400, low byte first.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x04}));
  ASSERT_EQ(query(OID_802_3_PERMANENT_ADDRESS, out, 6, &w, &nd), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(0, std::memcmp(out.data(), n->adapter->PermanentAddress, 6));
  // Presetting 77 shows who writes the needed length: a short buffer replaces it with 4, while an
  // OID that cannot be queried leaves it at 77 and only sets the written count to 0.
  nd = 77;
  EXPECT_EQ(query(OID_GEN_LINK_SPEED, out, 3, &w, &nd), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(nd, 4u);
  EXPECT_EQ(out[0], 0xEE);
  for (NDIS_OID settable_only : {OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_PROTOCOL_OPTIONS, OID_802_3_MULTICAST_LIST, 0x12345678u}) {
    nd = 77;
    EXPECT_EQ(query(settable_only, out, 16, &w, &nd), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(nd, 77u);
  }
  // The trace: 0x22 and the OID, high byte first.
  uint16_t from = TraceIndex;
  query_u32(OID_GEN_LINK_SPEED);
  EXPECT_EQ(TraceRing[from], 0x22);
  // An 0xFF stands between the 0x22 and the OID. OID_GEN_LINK_SPEED is 0x00010107, so its last
  // byte, 0x07, lands five places after the start. The mask wraps the index at the ring's 4096
  // entries.
  EXPECT_EQ(TraceRing[(from + 1) & 0xFFF], 0xFF);
  EXPECT_EQ(TraceRing[(from + 5) & 0xFFF], 0x07);
}

TEST_F(OidTest, CountersAndMaximumSendPacketsFollowTheTraffic) {
  Node& b = station();
  send(*n, frame(*n, b.adapter->CurrentAddress, 1514));
  host.advance(100'000'000);
  EXPECT_EQ(query_u32(OID_GEN_XMIT_OK), 1u);
  // The answer depends on the frame sent last: a full 1514-byte frame lowers it to 1, and a
  // 60-byte frame brings it back to 34.
  EXPECT_EQ(query_u32(OID_GEN_MAXIMUM_SEND_PACKETS), 1u);
  send(*n, frame(*n, b.adapter->CurrentAddress, 60));
  host.advance(100'000'000);
  EXPECT_EQ(query_u32(OID_GEN_MAXIMUM_SEND_PACKETS), 34u);
  // The counters are written straight into the adapter record, which shows that the query reports
  // these fields.
  n->adapter->XmitErrorCount = 3;
  n->adapter->RcvErrorCount = 4;
  EXPECT_EQ(query_u32(OID_GEN_XMIT_ERROR), 3u);
  EXPECT_EQ(query_u32(OID_GEN_RCV_ERROR), 4u);
  n->adapter->ResetInProgress = 1;
  // 2 is the NDIS hardware status for a reset in progress. The flag is cleared afterwards so that
  // nothing later takes the adapter to be resetting.
  EXPECT_EQ(query_u32(OID_GEN_HARDWARE_STATUS), 2u);
  n->adapter->ResetInProgress = 0;
}

TEST_F(OidTest, Sets) {
  struct Case { NDIS_OID oid; std::vector<uint8_t> data; NDIS_STATUS status; };
  // Order matters, because the state left by the accepted sets is checked after the loop. A short
  // buffer is not reported alike: the packet filter and the multicast list give INVALID_LENGTH,
  // look-ahead and protocol options NOT_SUPPORTED. A multicast list must be a multiple of 6 bytes,
  // may be empty, and is full beyond 32 addresses, so 33 are refused.
  const Case cases[] = {
      {OID_GEN_CURRENT_PACKET_FILTER, {NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST, 0, 0, 0}, NDIS_STATUS_SUCCESS},
      {OID_GEN_CURRENT_PACKET_FILTER, {NDIS_PACKET_TYPE_SOURCE_ROUTING, 0, 0, 0}, NDIS_STATUS_NOT_SUPPORTED},
      {OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0}, NDIS_STATUS_INVALID_LENGTH},
      {OID_GEN_CURRENT_LOOKAHEAD, {238, 0, 0, 0}, NDIS_STATUS_SUCCESS},
      {OID_GEN_CURRENT_LOOKAHEAD, {1}, NDIS_STATUS_NOT_SUPPORTED},
      {OID_GEN_PROTOCOL_OPTIONS, {7, 0, 0, 0}, NDIS_STATUS_SUCCESS},
      {OID_GEN_PROTOCOL_OPTIONS, {7}, NDIS_STATUS_NOT_SUPPORTED},
      {OID_802_3_MULTICAST_LIST, {}, NDIS_STATUS_SUCCESS},
      {OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(12, 1), NDIS_STATUS_SUCCESS},
      {OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(7, 1), NDIS_STATUS_INVALID_LENGTH},
      {OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(6 * 33, 1), NDIS_STATUS_MULTICAST_FULL},
      {OID_GEN_MAXIMUM_LOOKAHEAD, {1, 0, 0, 0}, NDIS_STATUS_INVALID_OID},
  };
  for (const Case& c : cases) {
    ULONG read = 99, needed = 99;
    EXPECT_EQ(set(c.oid, c.data.data(), static_cast<ULONG>(c.data.size()), &read, &needed), c.status) << std::hex << c.oid;
    // Success reports the whole input as read, and failure must replace the preset 99 with 0.
    EXPECT_EQ(read, c.status == NDIS_STATUS_SUCCESS ? c.data.size() : 0u);
    EXPECT_EQ(needed, 0u);
  }
  // Directed, multicast and broadcast are 1, 2 and 8, together 0x0B. The refused source-routing
  // set after it must not have changed the filter.
  EXPECT_EQ(n->adapter->PacketFilter, 0x0Bu);
  EXPECT_EQ(n->adapter->Binding->ProtocolOptions, 7u);
  // Look-ahead: 239 refused with the outputs untouched; 100 is the binding's own.
  uint32_t v = 239;
  ULONG read = 99, needed = 98;
  EXPECT_EQ(set(OID_GEN_CURRENT_LOOKAHEAD, &v, 4, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(read, 99u);
  EXPECT_EQ(needed, 98u);
  v = 100;
  EXPECT_EQ(set(OID_GEN_CURRENT_LOOKAHEAD, &v, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(n->adapter->Binding->Lookahead, 100u);
  // The 100 stays with the binding, and the driver's own answer remains 238.
  EXPECT_EQ(query_u32(OID_GEN_CURRENT_LOOKAHEAD), 238u);
}

TEST_F(OidTest, TheFilterDecidesWhatTheProtocolSees) {
  Node& b = station();
  const uint8_t group[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Counts what b's protocol was handed, after the filter. RcvOkCount at the end counts what the
  // driver indicated before it.
  auto count = [&] { return b.miniport->protocol.received.size(); };
  send(*n, frame(*n, group, 100));  // multicast not on the list
  host.advance(50'000'000);
  EXPECT_EQ(count(), 0u);
  ULONG r, nd;
  // The group is put on the list before the same frame is sent again. This time it passes, and the
  // broadcast with it, so the count goes from 0 to 2.
  host.set(*b.miniport, OID_802_3_MULTICAST_LIST, const_cast<uint8_t*>(group), 6, &r, &nd);
  send(*n, frame(*n, group, 100));
  send(*n, frame(*n, broadcast, 100));
  host.advance(100'000'000);
  EXPECT_EQ(count(), 2u);
  uint32_t directed_only = 0x01;
  host.set(*b.miniport, OID_GEN_CURRENT_PACKET_FILTER, &directed_only, 4, &r, &nd);
  send(*n, frame(*n, broadcast, 100));
  send(*n, frame(*n, b.adapter->CurrentAddress, 100));
  host.advance(100'000'000);
  // Only the directed frame is added to the 2 from before, since the broadcast no longer passes
  // the filter.
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(b.adapter->RcvOkCount, 5u);  // the driver indicated all it received
}

TEST_F(OidTest, PrivateRequestsByTheVendorOid) {
  PRIV_RECORD r = priv(PRIV_GET_VERSION, 0, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.Data), 4), "0200");
  EXPECT_EQ(r.Length, 4);
  r = priv(PRIV_MIB_GET, kRts, 4);
  // Length comes back as the attribute's size, 2, not the 4 asked for. The record starts zeroed,
  // so the four bytes read below give 3000.
  EXPECT_EQ(r.Length, 2);
  uint32_t v;
  std::memcpy(&v, r.Data, 4);
  EXPECT_EQ(v, 3000u);
  r = priv(PRIV_MIB_GET, 3, 4);
  // Length tells the full size of 32 even though the caller asked for 4 and got only those.
  EXPECT_EQ(r.Length, 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.Data), 4), "Quor");
  EXPECT_EQ(r.Data[4], 0);  // only 4 bytes copied
  uint32_t value = 1500;
  r = priv(PRIV_MIB_SET, kRts, 4, &value, 4);
  EXPECT_EQ(r.Length, 2);
  // 1500 is 0x05DC, stored low byte first.
  EXPECT_EQ(n->card->firmware()->mib().attribute(kRts)->value[0], 0xDC);
  uint64_t before = n->card->firmware()->requests_taken();
  r = priv(PRIV_MIB_SET, 548, 4, &value, 4);
  EXPECT_EQ(r.Length, 0);
  // The set is turned down in the driver: Length is 0 and the firmware has seen no new request.
  EXPECT_EQ(n->card->firmware()->requests_taken(), before);
  // The default is still 3000 (0x0BB8), although the current value was just set to 1500.
  r = priv(PRIV_PARAM_DEFAULT, kRts, 0);
  EXPECT_EQ(r.Length, 2);
  EXPECT_EQ(r.Data[0], 0xB8);
  EXPECT_EQ(r.Data[1], 0x0B);
  r = priv(PRIV_PARAM_DEFAULT, 4097, 0);
  EXPECT_EQ(std::vector<uint8_t>(r.Data, r.Data + 4), (std::vector<uint8_t>{0x11, 0x20, 0x13, 0x18}));
  r = priv(PRIV_PARAM_DEFAULT, 2, 9);
  EXPECT_EQ(r.Length, 9);  // no such entry: as sent
  // The low 16 bits, 0x26, are the id of u16RTSthreshold, so the id must be compared in full.
  r = priv(PRIV_MIB_GET, 0x10026, 4);
  EXPECT_EQ(r.Length, 0);  // upper bits set: no attribute
  r = priv(0x7799, kRts, 5);
  EXPECT_EQ(r.Length, 5);  // unknown code: as sent
}

TEST_F(OidTest, DebugOutputAndInputByTheVendorOid) {
  PRIV_RECORD r = priv(PRIV_DEBUG_READ, 0, 200);  // bounded by the 128 bytes of Data
  EXPECT_GT(r.Length, 0);
  EXPECT_LE(r.Length, 128);
  // Drains the output already waiting, so that the reads below start from nothing and the later
  // text can only come from the command.
  while (priv(PRIV_DEBUG_READ, 0, 128).Length > 0) {
  }
  EXPECT_EQ(priv(PRIV_DEBUG_READ, 0, 10).Length, 0);
  EXPECT_EQ(priv(PRIV_DEBUG_READ, 0, -1).Length, 0);
  const char cmd[] = "ver\r";
  // Four bytes are sent: the command and its carriage return, without the NUL of the array.
  r = priv(PRIV_DEBUG_WRITE, 0, 4, cmd, 4);
  EXPECT_EQ(r.Length, 4);
  r = priv(PRIV_DEBUG_READ, 0, 128);
  // The text is taken by Length, not up to a NUL.
  EXPECT_NE(std::string(reinterpret_cast<char*>(r.Data), static_cast<size_t>(r.Length)).find("firmware 3.00"),
            std::string::npos);
  EXPECT_EQ(priv(PRIV_DEBUG_WRITE, 0, 1000, cmd, 4).Length, 128);  // cut to Data's size
}

TEST_F(OidTest, RegistryRequestsRunAtPassiveLevelAndComplete) {
  uint32_t v = 42;
  // These requests may come back pending, and priv then runs the host until they complete. The two
  // bytes stored are the attribute's size, and 42 fits in them.
  PRIV_RECORD r = priv(PRIV_REG_WRITE, kRts, 4, &v, 4);
  EXPECT_EQ(r.Length, 2);
  r = priv(PRIV_REG_READ, kRts, 4);
  EXPECT_EQ(r.Length, 2);
  uint32_t back;
  std::memcpy(&back, r.Data, 4);
  EXPECT_EQ(back, 42u);
  r = priv(PRIV_REG_READ, 56, 4);  // no such value
  EXPECT_EQ(r.Length, 0);
  // A record too short for the vendor OID is not carried out.
  std::vector<uint8_t> small(147);
  ULONG w = 0, nd = 0;
  EXPECT_EQ(host.query(*n->miniport, OID_VENDOR_PRIVATE, small.data(), 147, &w, &nd), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(nd, 148u);
}

TEST_F(OidTest, TheInterfaceBlockEntryServesTheNewestAdapter) {
  ASSERT_NE(InterfaceBlock.EntryPoint, 0u);
  // The block holds the entry point as a number, so it is turned back into a function pointer. The
  // call goes straight to the driver without passing through NDIS, and the result is the returned
  // length or an error code.
  auto entry = reinterpret_cast<int32_t (*)(PRIV_RECORD*)>(static_cast<uintptr_t>(InterfaceBlock.EntryPoint));
  PRIV_RECORD r{};
  r.RequestCode = PRIV_MIB_GET;
  r.AttributeId = 0x40;
  r.Length = 6;
  EXPECT_EQ(entry(&r), 6);
  EXPECT_EQ(0, std::memcmp(r.Data, n->adapter->PermanentAddress, 6));
  host.halt(*n->miniport);
  // Set again so that the 0 expected below must have been written by the call. The halted adapter
  // was the only one this test made, so none is left to serve the request.
  r.Length = 6;
  EXPECT_EQ(entry(&r), PRIV_NO_ADAPTER);
  EXPECT_EQ(r.Length, 0);
}

}  // namespace
