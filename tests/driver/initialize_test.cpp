// Adapter initialization and halt against the emulated card.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter_fixture.h"
#include "datapath/datapath.h"
#include "hostif/hostif.h"
#include "diag/trace.h"
#include "card/window.h"

namespace {

using InitializeTest = AdapterTest;

// Follows the defaults to the three places that hold them: the adapter record, the text slots in
// MibValueText and the firmware's MIB. Halt then has to free the memory and clear PrivAdapter.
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
  // The slots hold decimal text, in the order of the fields checked above from u8CurrentRegDomain
  // on, so domain 0x40 appears as "64".
  const char* slots[11] = {"64", "100", "200", "1", "1", "1", "1024", "1024", "16", "16", "16"};
  for (int i = 0; i < 11; i++) EXPECT_STREQ(MibValueText[i], slots[i]) << i;
  EXPECT_EQ(a->HiState, HI_STATE_READY);
  // Without a NetworkAddress keyword the current address is a copy of the card's own.
  EXPECT_EQ(std::memcmp(a->PermanentAddress, a->CurrentAddress, 6), 0);
  EXPECT_EQ(a->PermanentAddress[0], 0x02);
  EXPECT_EQ(m.adapter_type, NdisInterfacePcMcia);
  EXPECT_EQ(PrivAdapter, a);
  // The firmware holds the keyword values, and the card interrupt is enabled.
  EXPECT_EQ(card.firmware()->mib().attribute(0x0201)->value[0], 0x40);
  EXPECT_STREQ(reinterpret_cast<const char*>(card.firmware()->mib().attribute(0x0003)->value), "Quorvantis_Test");
  EXPECT_EQ(card.firmware()->mib().attribute(0x1002)->value[0], 1);  // MAC started
  // Bring-up leaves the card able to interrupt, so the driver has to be ready for its ISR by the
  // time initialize returns.
  EXPECT_TRUE(card.control() & CTRL_INT_ENABLE);
  host.halt(m);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
  EXPECT_EQ(PrivAdapter, nullptr);
}

}  // namespace

namespace {

// Keywords may arrive as text, integers or binary. Text and integers are converted to the field's
// type, and an answer of a type that does not fit leaves the default in place.
TEST_F(InitializeTest, KeywordAnswersOfEveryType) {
  insert_card();
  host::Miniport& m = adapter();
  host::Registry& r = host.registry();
  r.set_string(kParameters, "u16BeaconPeriod", "0x64");      // hex text
  // Only the low 16 bits reach the field: 0x12345 becomes 0x2345, which is 9029 in the text slot.
  r.set_dword(kParameters, "u16DwellTime", 0x12345);         // wider than the field
  r.set_string(kParameters, "u8CurrentRegDomain", "49");     // 0x31 stays
  // An integer given for a text keyword is written out in decimal, so the SSID becomes "1234".
  r.set_dword(kParameters, "sHI_DesiredESSID", 1234);        // integer SSID
  r.set_binary(kParameters, "u16ScanType", {1, 2});          // wrong type: default
  r.set_string(kParameters, "u32MSDUrxLifetime", "777");
  r.set_dword(kParameters, "BusType", 0x105);                // low 8 bits
  r.set_string(kParameters, "InterruptNumber", "10");
  r.set_dword(kParameters, "MaximumMulticastList", 8);
  // The first card sits on the default interrupt 9. The keyword now says 10, so a card on that
  // interrupt has to take its place before initialize.
  cards[0]->remove();
  insert_card(0x120, 10);
  ASSERT_EQ(host.initialize(m), NDIS_STATUS_SUCCESS);
  ADAPTER_RECORD* a = record(m);
  EXPECT_EQ(a->u16BeaconPeriod, 100);
  EXPECT_EQ(a->u16DwellTime, 0x2345);
  EXPECT_EQ(a->u8CurrentRegDomain, 0x31);
  EXPECT_STREQ(a->DesiredSsid, "1234");
  EXPECT_EQ(a->u16ScanType, 1);
  EXPECT_EQ(a->u32MSDUrxLifetime, 777u);
  EXPECT_STREQ(MibValueText[2], "9029");  // 0x2345
  EXPECT_EQ(a->BusType, 5u);
  EXPECT_EQ(a->InterruptNumber, 10);
  EXPECT_EQ(a->MaximumMulticastList, 8u);
  host.halt(m);
}

// A domain that is not accepted is replaced and does not fail the bring-up. 0x2F and 0x41 are each
// one step outside 0x30 to 0x40, and 0x33 lies between them, so a plain range check would not be
// enough.
TEST_F(InitializeTest, BadRegulatoryDomainsBecome0x40) {
  for (uint32_t d : {0x33u, 0x2Fu, 0x41u}) {
    // Each value gets its own host, so no registry entry, card or adapter carries over from the
    // round before.
    FreshHost fresh;
    host::Host& h = fresh.h;
    h.registry().set_dword(kParameters, "u8CurrentRegDomain", d);
    host::Miniport& m = fresh.adapter();
    ASSERT_EQ(h.initialize(m), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(record(m)->u8CurrentRegDomain, 0x40) << d;
    h.halt(m);
    EXPECT_TRUE(h.verifier().violations().empty());
  }
}

// Of the 80 characters 63 are kept, which leaves the last byte of the 64-byte field for the NUL
// that strlen depends on.
TEST_F(InitializeTest, SsidLongerThanTheFieldKeepsItsNul) {
  insert_card();
  host::Miniport& m = adapter();
  host.registry().set_string(kParameters, "sHI_DesiredESSID", std::string(80, 's'));
  ASSERT_EQ(host.initialize(m), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::strlen(record(m)->DesiredSsid), 63u);
  host.halt(m);
}

// A configured address replaces only CurrentAddress. PermanentAddress stays the card's own in both
// cases, and a text that does not give six bytes is ignored as a whole, not applied in part.
TEST_F(InitializeTest, NetworkAddressOfSixBytesOnly) {
  struct Case { const char* text; uint8_t first; };
  for (Case c : {Case{"02-AA-BB-CC-DD-EE", 0x02}, Case{"02AABBCCDD", 0x02}}) {
    FreshHost fresh;
    host::Host& h = fresh.h;
    h.registry().set_string(kParameters, "NetworkAddress", c.text);
    host::Miniport& m = fresh.adapter();
    ASSERT_EQ(h.initialize(m), NDIS_STATUS_SUCCESS);
    ADAPTER_RECORD* a = record(m);
    // Six pairs of digits and five dashes make 17 characters. The other text has only five pairs,
    // so byte 1 stays the card's 0x00 and does not become 0xAA.
    bool six = std::strlen(c.text) == 17;
    EXPECT_EQ(a->CurrentAddress[1], six ? 0xAA : 0x00) << c.text;
    EXPECT_EQ(a->PermanentAddress[2], 0x5A);
    h.halt(m);
  }
}

// The keyword values are checked before any resource is claimed, so a refusal has nothing to undo
// and does not touch ports that may belong to another device.
TEST_F(InitializeTest, OutOfRangeWindowOrInterruptIsRefusedBeforeAnythingIsClaimed) {
  struct Case { const char* keyword; uint32_t value; };
  for (Case c : {Case{"IoBaseAddress", 0x100}, Case{"IoBaseAddress", 0xC3D1}, Case{"InterruptNumber", 16},
                 Case{"InterruptNumber", 1}}) {
    FreshHost fresh;
    host::Host& h = fresh.h;
    h.registry().set_dword(kParameters, c.keyword, c.value);
    host::Miniport& m = fresh.adapter();
    // Counted after the host is set up, so the difference below holds only what initialize itself
    // does on the bus.
    uint64_t accesses = h.bus().access_count();
    EXPECT_EQ(h.initialize(m), NDIS_STATUS_FAILURE) << c.keyword << " " << c.value;
    EXPECT_LT(h.bus().access_count() - accesses, 50u);  // markers only: no window touched
    EXPECT_EQ(h.verifier().live_allocations(), 0u);
    EXPECT_TRUE(h.verifier().violations().empty());
  }
  // 258 passes the check as 2.
  insert_card(0x120, 2);
  host::Miniport& m = adapter();
  // 258 is 0x102 and only its low 8 bits count, which leaves 2. The card was therefore put on
  // interrupt 2.
  host.registry().set_dword(kParameters, "InterruptNumber", 258);
  ASSERT_EQ(host.initialize(m), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(record(m)->InterruptNumber, 2);
  host.halt(m);
}

// The medium is chosen before the first allocation, so a list without 802.3 is refused with no
// memory ever requested. The same miniport can then be initialized with a better list.
TEST_F(InitializeTest, MediumChoice) {
  insert_card();
  host::Miniport& m = adapter();
  UINT selected = 99;
  EXPECT_EQ(host.initialize(m, {NdisMedium802_5, NdisMediumFddi}, &selected), NDIS_STATUS_UNSUPPORTED_MEDIA);
  EXPECT_EQ(host.verifier().allocation_count(), 0u);
  ASSERT_EQ(host.initialize(m, {NdisMedium802_5, NdisMedium802_3}, &selected), NDIS_STATUS_SUCCESS);
  // The answer is an index into the offered list, not a medium code: 802.3 stands second, at index
  // 1.
  EXPECT_EQ(selected, 1u);
  host.halt(m);
}

// Each failure of the bring-up leaves nothing allocated, registered or pointed at.
TEST_F(InitializeTest, FailurePathsReleaseEverything) {
  // One way for the bring-up to fail and the status it has to return. registration counts only
  // when fail_registration is set; the other rows merely fill the field.
  struct Case {
    const char* name;
    bool card;
    emu::CardFaults faults;
    int fail_allocation;  // 0: none
    host::Registration registration;
    bool fail_registration;
    NDIS_STATUS status;
  };
  std::vector<Case> cases;
  cases.push_back({"no card", false, {}, 0, host::Registration::Miniport, false, NDIS_STATUS_FAILURE});
  // The number says which allocation fails: the binding record is the first and the adapter record
  // the second.
  cases.push_back({"binding allocation", true, {}, 1, host::Registration::Miniport, false, NDIS_STATUS_FAILURE});
  cases.push_back({"adapter allocation", true, {}, 2, host::Registration::Miniport, false, NDIS_STATUS_FAILURE});
  // This is the one row that expects NDIS_STATUS_RESOURCES; the others end in a plain failure.
  cases.push_back({"configuration", true, {}, 0, host::Registration::Configuration, true, NDIS_STATUS_RESOURCES});
  cases.push_back({"port range", true, {}, 0, host::Registration::PortRange, true, NDIS_STATUS_FAILURE});
  cases.push_back({"interrupt", true, {}, 0, host::Registration::Interrupt, true, NDIS_STATUS_FAILURE});
  Case silent{"firmware never publishes", true, {}, 0, host::Registration::Miniport, false, NDIS_STATUS_FAILURE};
  // Here the boot itself works but no control block ever appears, so the driver goes through all
  // its attach tries. With the loader silent, the boot already fails.
  silent.faults.firmware_silent = true;
  cases.push_back(silent);
  Case no_loader{"loader silent", true, {}, 0, host::Registration::Miniport, false, NDIS_STATUS_FAILURE};
  no_loader.faults.loader_silent = true;
  cases.push_back(no_loader);
  Case no_start{"MAC start refused", true, {}, 0, host::Registration::Miniport, false, NDIS_STATUS_FAILURE};
  // The start request can only be sent once the host interface is ready, so this failure comes
  // after a complete attach, which then has to be undone.
  no_start.faults.firmware.refuse_code = 1;
  cases.push_back(no_start);
  Case stuck{"address register stuck", true, {}, 0, host::Registration::Miniport, false, NDIS_STATUS_FAILURE};
  stuck.faults.address_stuck = true;
  cases.push_back(stuck);
  for (const Case& c : cases) {
    // The faults go in with the constructor because the card has to have them from the start.
    FreshHost fresh(c.faults, c.card);
    host::Host& h = fresh.h;
    host::Miniport& m = fresh.adapter();
    if (c.fail_allocation) h.verifier().fail_allocation(c.fail_allocation);
    if (c.fail_registration) h.verifier().fail_registration(c.registration);
    // PrivAdapter is global and outlives each host, so it is compared with its value before the
    // attempt, not with null.
    ADAPTER_RECORD* before = PrivAdapter;
    // Only the two timing rows use this. Ten attaches of 100000 reads at 1000 ns each make 1 s:
    // silent firmware has to take at least that long, a silent loader less.
    uint64_t t0 = h.clock().now_ns();
    EXPECT_EQ(h.initialize(m), c.status) << c.name;
    EXPECT_EQ(h.verifier().live_allocations(), 0u) << c.name;
    EXPECT_EQ(h.verifier().live_spin_locks(), 1u) << c.name;  // DriverLock only
    EXPECT_EQ(PrivAdapter, before) << c.name;
    EXPECT_TRUE(m.ports.empty()) << c.name;
    EXPECT_EQ(m.interrupt, nullptr) << c.name;
    for (const auto& v : h.verifier().violations()) ADD_FAILURE() << c.name << ": " << v.what;
    if (std::string(c.name) == "firmware never publishes") {
      // Ten attaches, each after a delay of 100000 control reads.
      EXPECT_GE(h.clock().now_ns() - t0, 10 * 100000 * 1000ull);
    }
    if (std::string(c.name) == "loader silent") {
      // A boot that failed ends the bring-up without the ten attach tries.
      EXPECT_LT(h.clock().now_ns() - t0, 10 * 100000 * 1000ull) << c.name;
    }
  }
}

// With SystemVer 3 the driver writes the address of InterfaceBlock into its registry key, where
// other software can find it. Halt has to withdraw it, or the key would go on pointing at a driver
// that has stopped.
TEST_F(InitializeTest, Flavour3PublishesTheInterfaceBlockAndHaltClearsIt) {
  const std::string key = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\Class\\Net\\0000";
  insert_card();
  host::Miniport& m = adapter(key);
  host.registry().set_dword(key, "SystemVer", 3);
  ASSERT_EQ(host.initialize(m), NDIS_STATUS_SUCCESS);
  auto published = host.registry().get_dword(key, "IoCtrlVxD");
  ASSERT_TRUE(published.has_value());
  // The registry value has 32 bits, so the address is compared in that width.
  EXPECT_EQ(*published, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&InterfaceBlock)));
  // InstanceKeyName holds an address as a number. The text there is the last part of the adapter's
  // registry key, "0000".
  EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(InterfaceBlock.InstanceKeyName)), "0000");
  EXPECT_EQ(std::string(InterfaceBlock.Signature), "WAVHOPD");
  EXPECT_EQ(SystemFlavour, 3u);
  host.halt(m);
  // Halt overwrites the value with four zero bytes of type REG_BINARY and does not delete it, so
  // it is read here with get and its type is checked, not with get_dword.
  const host::RegValue* v = host.registry().get(key, "IoCtrlVxD");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, REG_BINARY);
  EXPECT_EQ(v->data, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(InterfaceBlock.InstanceKeyName, 0u);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
}

// With another SystemVer nothing was published, so halt has nothing to withdraw and the saved
// registry has to be the same before and after.
TEST_F(InitializeTest, HaltOnOtherFlavoursLeavesTheRegistryAlone) {
  insert_card();
  host::Miniport& m = adapter();
  host.registry().set_dword(kParameters, "SystemVer", 5);
  ASSERT_EQ(host.initialize(m), NDIS_STATUS_SUCCESS);
  std::string before = host.registry().save();
  uint64_t t0 = host.clock().now_ns();
  host.halt(m);
  EXPECT_EQ(host.registry().save(), before);
  // Halt takes at least 2.75 s of the host's clock.
  EXPECT_GE(host.clock().now_ns() - t0, 2'750'000'000ull);
}

// Each adapter has its own window, interrupt and registry key, while PrivAdapter is shared and
// names the one initialized last.
TEST_F(InitializeTest, TwoAdaptersSideBySide) {
  emu::CardSettings second;
  second.seed = 2;
  // The last byte of the station address differs, so the checks below can tell which card each
  // adapter has read.
  second.firmware.station_address[5] = 0x02;
  insert_card(0x120, 9);
  insert_card(0x300, 10, second);
  const std::string key2 = std::string(kParameters) + "2";
  host.registry().set_dword(key2, "IoBaseAddress", 0x300);
  host.registry().set_dword(key2, "InterruptNumber", 10);
  host::Miniport& m1 = adapter();
  host::Miniport& m2 = adapter(key2);
  ASSERT_EQ(host.initialize(m1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(host.initialize(m2), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(record(m1)->PermanentAddress[5], 0x01);
  EXPECT_EQ(record(m2)->PermanentAddress[5], 0x02);
  EXPECT_EQ(PrivAdapter, record(m2));
  ADAPTER_RECORD* first = record(m1);
  // The newer adapter goes first, since this is the case in which PrivAdapter has to fall back to
  // an adapter that is still running.
  host.halt(m2);
  EXPECT_EQ(PrivAdapter, first);  // never a freed record
  host.halt(m1);
  EXPECT_EQ(PrivAdapter, nullptr);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
}

}  // namespace
