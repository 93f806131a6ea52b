// Adapter initialization and halt against the emulated card.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter_fixture.h"
#include "datapath.h"
#include "hostif.h"
#include "trace.h"
#include "window.h"

namespace {

using InitializeTest = AdapterTest;

TEST_F(InitializeTest, DefaultsWhenNoKeywordIsPresent) {
  emu::Card& card = insert_card();
  host::Miniport& m = adapter();
  ASSERT_EQ(host.initialize(m), NDIS_STATUS_SUCCESS);
  ADAPTER_RECORD* a = record(m);
  EXPECT_EQ(a->BusType, 8u);
  EXPECT_EQ(a->IoBaseAddress, 0x120u);
  EXPECT_EQ(a->InterruptNumber, 9);
  EXPECT_EQ(a->MaximumMulticastList, 32u);
  EXPECT_STREQ(a->DesiredSsid, "Quorvantis_Test");
  EXPECT_EQ(a->u8CurrentRegDomain, 0x40);
  EXPECT_EQ(a->u16BeaconPeriod, 100);
  EXPECT_EQ(a->u16DwellTime, 200);
  EXPECT_EQ(a->u16PowerSavingControlMode, 1);
  EXPECT_EQ(a->u16ScanType, 1);
  EXPECT_EQ(a->boInfrastructure, 1u);
  EXPECT_EQ(a->u32MSDUrxLifetime, 1024u);
  EXPECT_EQ(a->u32MSDUtxLifetime, 1024u);
  EXPECT_EQ(a->u16ShortRetryLimit, 16);
  EXPECT_EQ(a->u16LongRetryLimit, 16);
  EXPECT_EQ(a->u16LingerPeriods, 16);
  const char* slots[11] = {"64", "100", "200", "1", "1", "1", "1024", "1024", "16", "16", "16"};
  for (int i = 0; i < 11; i++) EXPECT_STREQ(MibValueText[i], slots[i]) << i;
  EXPECT_EQ(a->HiState, HI_STATE_READY);
  EXPECT_EQ(std::memcmp(a->PermanentAddress, a->CurrentAddress, 6), 0);
  EXPECT_EQ(a->PermanentAddress[0], 0x02);
  EXPECT_EQ(m.adapter_type, NdisInterfacePcMcia);
  EXPECT_EQ(PrivAdapter, a);
  // The firmware holds the keyword values, and the card interrupt is enabled.
  EXPECT_EQ(card.firmware()->attribute(0x0201)->value[0], 0x40);
  EXPECT_STREQ(reinterpret_cast<const char*>(card.firmware()->attribute(0x0003)->value), "Quorvantis_Test");
  EXPECT_EQ(card.firmware()->attribute(0x1002)->value[0], 1);  // MAC started
  EXPECT_TRUE(card.control() & CTRL_INT_ENABLE);
  host.halt(m);
  EXPECT_EQ(host.live_allocations(), 0u);
  EXPECT_EQ(PrivAdapter, nullptr);
}

}  // namespace
