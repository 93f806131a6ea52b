// Management requests over the host interface, against the emulated firmware.
#include <gtest/gtest.h>

#include "attached_fixture.h"
#include "mib_ids.h"

namespace {

using ManagementTest = AttachedTest;

// The state is checked before a buffer is taken or anything is posted, so the firmware sees no
// request and the caller's record keeps its 0x5A filling.
TEST_F(ManagementTest, RequestsNeedAReadyHostInterface) {
  struct Case { uint32_t state; uint16_t status; };
  for (Case c : {Case{HI_STATE_DETACHED, HI_STATUS_NOT_ATTACHED}, Case{HI_STATE_ATTACHING, HI_STATUS_NOT_READY},
                 Case{HI_STATE_QUEUE_MISSING, HI_STATUS_NOT_READY}}) {
    a()->HiState = c.state;
    MIB_RECORD r;
    std::memset(&r, 0x5A, sizeof r);
    r.AttributeId = 0x0040;
    EXPECT_EQ(HiMibGet(a(), &r), c.status);
    EXPECT_EQ(r.Value[0], 0x5A);  // untouched
  }
  EXPECT_EQ(fw().requests_taken(), 0u);
}

// Start, get and set each post a request and wait for its confirm, so the firmware's MIB can be
// checked as soon as the call returns.
TEST_F(ManagementTest, StartGetAndSet) {
  EXPECT_EQ(HiStartMac(a()), HI_STATUS_OK);
  EXPECT_EQ(fw().mib().attribute(0x1002)->value[0], 1);  // boMacEnabled

  MIB_RECORD r{};
  r.AttributeId = 0x0040;
  ASSERT_EQ(HiMibGet(a(), &r), HI_STATUS_OK);
  EXPECT_EQ(r.AttributeId, 0x0040);
  EXPECT_EQ(std::vector<uint8_t>(r.Value, r.Value + 6), (std::vector<uint8_t>{0x02, 0x00, 0x5A, 0x00, 0x00, 0x01}));

  MIB_RECORD set{};
  set.AttributeId = emu::mib::u16RTSthreshold;
  // Values go low byte first: 0xB8 and 0x0B make 0x0BB8, a threshold of 3000.
  set.Value[0] = 0xB8;
  set.Value[1] = 0x0B;
  EXPECT_EQ(HiMibSet(a(), &set), HI_STATUS_OK);
  EXPECT_EQ(fw().mib().attribute(emu::mib::u16RTSthreshold)->value[0], 0xB8);
  EXPECT_EQ(fw().mib().attribute(emu::mib::u16RTSthreshold)->value[1], 0x0B);
}

// The status in the firmware's confirm becomes the return value, 1 for an unknown id and 2 for a
// read-only one. The record is filled only on success, so a caller must not read Value after an
// error.
TEST_F(ManagementTest, FirmwareStatusIsReturnedAndTheRecordLeftAlone) {
  struct Case { uint16_t id; bool set; uint16_t status; };
  const Case cases[] = {
      {0x0002, false, 0x0001},  // unknown id
      {0x0002, true, 0x0001},
      {0x0101, true, 0x0002},   // a counter is read-only
      {0x0040, true, 0x0002},   // so is the station address
  };
  for (const Case& c : cases) {
    MIB_RECORD r;
    std::memset(&r, 0x5A, sizeof r);
    r.AttributeId = c.id;
    uint16_t s = c.set ? HiMibSet(a(), &r) : HiMibGet(a(), &r);
    EXPECT_EQ(s, c.status) << c.id;
    EXPECT_EQ(r.Value[0], 0x5A) << c.id;
  }
}

// HiStartRecord is shared between calls and HiStartMac does not clear it, so bytes such as number
// 10 can be older than the last start.
TEST_F(ManagementTest, StartRecordKeepsTheLastConfirmsParameters) {
  std::memset(HiStartRecord, 0, sizeof HiStartRecord);
  HiStartRecord[10] = 0x77;  // left by an earlier confirm
  EXPECT_EQ(HiStartMac(a()), HI_STATUS_OK);
  EXPECT_EQ(HiStartRecord[10], 0x77);
}

// The wait for a confirm is bounded, so a firmware that never answers costs the caller some time,
// here more than 0.5 s, but does not hang it.
TEST_F(ManagementTest, AWithheldConfirmEndsTheWaitWithTimeout) {
  fw().faults().withhold_code = HI_REQ_MIB_GET;
  MIB_RECORD r{};
  r.AttributeId = 0x0040;
  uint64_t t0 = host.clock().now_ns();
  EXPECT_EQ(HiMibGet(a(), &r), HI_STATUS_TIMEOUT);
  EXPECT_GT(host.clock().now_ns() - t0, 500'000'000u);  // waited its bound, then gave up
  // Later requests still work: the abandoned buffer is simply not confirmed.
  fw().faults().withhold_code = 0;
  EXPECT_EQ(HiMibGet(a(), &r), HI_STATUS_OK);
}

// A buffer becomes free again only through its confirm. Silent firmware gives none, so eight
// requests use up the eight buffers of the nine-slot queue and the ninth is refused at once.
TEST_F(ManagementTest, RequestBuffersRunOut) {
  fw().faults().silent = true;
  MIB_RECORD r{};
  for (int i = 0; i < 8; i++) EXPECT_EQ(HiMibGet(a(), &r), HI_STATUS_TIMEOUT);
  EXPECT_EQ(HiMibGet(a(), &r), HI_STATUS_NO_BUFFER);
}

// The card's address always goes to PermanentAddress. CurrentAddress takes it over only when no
// address was configured.
TEST_F(ManagementTest, StationAddressWithAndWithoutAConfiguredAddress) {
  ASSERT_EQ(HiReadStationAddress(a()), HI_STATUS_OK);
  EXPECT_EQ(std::vector<uint8_t>(a()->PermanentAddress, a()->PermanentAddress + 6),
            (std::vector<uint8_t>{0x02, 0x00, 0x5A, 0x00, 0x00, 0x01}));
  EXPECT_EQ(std::memcmp(a()->CurrentAddress, a()->PermanentAddress, 6), 0);

  const uint8_t configured[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(a()->CurrentAddress, configured, 6);
  ASSERT_EQ(HiReadStationAddress(a()), HI_STATUS_OK);
  EXPECT_EQ(std::memcmp(a()->CurrentAddress, configured, 6), 0);
  EXPECT_EQ(a()->PermanentAddress[5], 0x01);
}

// Failed reads are repeated up to HI_STATION_ADDRESS_TRIES times. The result is then a timeout,
// whatever status the single tries returned, and PermanentAddress stays zero.
TEST_F(ManagementTest, StationAddressTriesAreBounded) {
  fw().faults().refuse_code = HI_REQ_MIB_GET;
  EXPECT_EQ(HiReadStationAddress(a()), HI_STATUS_TIMEOUT);
  EXPECT_EQ(fw().requests_taken(), HI_STATION_ADDRESS_TRIES);
  for (uint8_t b : a()->PermanentAddress) EXPECT_EQ(b, 0);
  // Tries that fail before anything is posted count towards the same bound, so the loop ends here
  // too.
  a()->HiState = HI_STATE_ATTACHING;  // every try fails at once
  EXPECT_EQ(HiReadStationAddress(a()), HI_STATUS_TIMEOUT);
}

}  // namespace
