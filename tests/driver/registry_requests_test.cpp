// Registry requests on adapters brought up through the driver: every stored type by both roads,
// each adapter under its own key, registry work and the adapter's lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "adapter_fixture.h"
#include "management/private.h"
#include "management/registry.h"
#include "private_client.h"

namespace {

const std::string kControlSet = "\\REGISTRY\\Machine\\System\\CurrentControlSet";
const std::string kService = kControlSet + "\\Services\\WAVHOPD";
const std::string kClassNet = kControlSet + "\\Services\\Class\\Net\\";
const uint32_t kRtsThreshold = AttributeId("u16RTSthreshold");  // catalogue size 2

std::vector<uint8_t> utf16(const std::string& s) {
  std::vector<uint8_t> out;
  for (char c : s) { out.push_back(static_cast<uint8_t>(c)); out.push_back(0); }
  out.insert(out.end(), {0, 0});
  return out;
}

class RegistryRequestTest : public AdapterTest {
 protected:
  // Lays out the registry of a flavour for adapter n (0 or 1) and returns the adapter's key.
  std::string lay_out(uint32_t flavour, int n) {
    std::string config = kClassNet + "000" + std::to_string(n);
    if (flavour == 4) {
      config = kService + "\\Parameters" + (n ? "2" : "");
      host.registry().set_string(kService + "\\Linkage", "Bind", "\\Device\\WAVHOPD1");
    } else if (flavour == 5) {
      config = kService + "\\Parameters" + (n ? "2" : "");
      host.registry().set_string(kService + "\\Enum", "0", "PCMCIA\\WAVHOP\\1");
      host.registry().set_string(kControlSet + "\\Enum\\PCMCIA\\WAVHOP\\1", "Driver", "{4D36E972}\\0001");
    }
    host.registry().set_dword(config, "SystemVer", flavour);
    if (n == 1) {
      host.registry().set_dword(config, "IoBaseAddress", 0x300);
      host.registry().set_dword(config, "InterruptNumber", 10);
    }
    configs.push_back(config);
    if (flavour == 4) return kService + "1\\Parameters";
    if (flavour == 5) return kControlSet + "\\Control\\Class\\{4D36E972}\\0001";
    return config;
  }
  host::Miniport& bring_up(uint32_t flavour, int n) {
    emu::CardSettings s;
    s.seed = static_cast<uint64_t>(n + 1);
    s.firmware.station_address[5] = static_cast<uint8_t>(n + 1);
    insert_card(n ? 0x300 : 0x120, n ? 10 : 9, s);
    keys.push_back(lay_out(flavour, n));
    host.registry().create_key(keys.back());
    host::AdapterSetup setup;
    setup.config_key = configs.back();
    setup.instance_key_name = "000" + std::to_string(n);
    host::Miniport& m = host.add_adapter(setup);
    EXPECT_EQ(host.initialize(m), NDIS_STATUS_SUCCESS);
    return m;
  }
  PRIV_RECORD record(uint32_t code, int32_t length, const void* data = nullptr, size_t size = 0) {
    PRIV_RECORD r;
    // Data bytes that, taken as a length or an address, would send a write somewhere wild.
    std::memset(&r, 0x41, sizeof r);
    r.RequestCode = code;
    r.AttributeId = kRtsThreshold;
    r.Length = length;
    if (data) std::memcpy(r.Data, data, size);
    return r;
  }
  // The vendor OID road; a pending request is run to its completion.
  PRIV_RECORD by_oid(host::Miniport& m, PRIV_RECORD r) {
    ULONG w = 0, nd = 0;
    size_t before = m.request_completions.size();
    NDIS_STATUS s = host.query(m, OID_VENDOR_PRIVATE, &r, sizeof r, &w, &nd);
    EXPECT_EQ(s, NDIS_STATUS_PENDING);
    host.run_until_idle();
    EXPECT_EQ(m.request_completions.size(), before + 1);
    EXPECT_EQ(w, sizeof r);
    return r;
  }
  // The interface block's entry as a utility finds it: through the IoCtrlVxD value of the first
  // adapter's key where it is published (flavour 3), else the driver's own block.
  using PrivEntryFn = int32_t (*)(PRIV_RECORD*);
  PrivEntryFn block_entry() {
    auto published = configs.empty() ? std::nullopt : host.registry().get_dword(configs[0], "IoCtrlVxD");
    uint32_t entry = InterfaceBlock.EntryPoint;
    if (published && *published != 0) {
      std::memcpy(&entry, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(*published)) + 16, 4);
    }
    return reinterpret_cast<PrivEntryFn>(static_cast<uintptr_t>(entry));
  }
  // The interface block's road, at the caller's level.
  PRIV_RECORD by_block(PRIV_RECORD r) {
    block_entry()(&r);
    return r;
  }
  std::vector<std::string> configs, keys;
};

class RegistryFlavourTest : public RegistryRequestTest, public ::testing::WithParamInterface<uint32_t> {};

// Whatever is stored under the attribute's name, a read answers a number, text or Length 0, and
// no byte of the request chooses where the driver writes (the verifier checks each landing).
TEST_P(RegistryFlavourTest, EveryStoredTypeByBothRoads) {
  struct Stored { const char* what; ULONG type; std::vector<uint8_t> data; bool readable; };
  const Stored stored[] = {
      {"dword", REG_DWORD, {0xDC, 0x05, 0, 0}, true},
      {"text", REG_SZ, utf16("1500"), true},
      {"binary of 400", REG_BINARY, std::vector<uint8_t>(400, 0x42), false},
      {"list", REG_MULTI_SZ, {'1', 0, 0, 0, 0, 0}, false},
  };
  host::Miniport& m = bring_up(GetParam(), 0);
  for (const Stored& st : stored) {
    host.registry().set(keys[0], "u16RTSthreshold", host::RegValue{st.type, st.data});
    for (int road = 0; road < 2; road++) {
      for (int32_t asked : {4, 100}) {
        SCOPED_TRACE(std::string(st.what) + (road ? " by the block" : " by the OID") + " asked " +
                     std::to_string(asked));
        PRIV_RECORD r = record(PRIV_REG_READ, asked);
        r = road ? by_block(r) : by_oid(m, r);
        ASSERT_EQ(r.Length, st.readable ? 2 : 0);
        if (!st.readable) continue;
        if (asked == 4) {
          uint32_t v;
          std::memcpy(&v, r.Data, 4);
          EXPECT_EQ(v, 1500u);
        } else {
          EXPECT_STREQ(reinterpret_cast<char*>(r.Data), "1500");
        }
      }
    }
  }
  host.halt(m);
}

// Two adapters: each request goes under the key of the adapter it addresses, and on the 9x line
// each halt clears its own adapter's IoCtrlVxD.
TEST_P(RegistryFlavourTest, TwoAdaptersEachUnderTheirOwnKey) {
  const uint32_t flavour = GetParam();
  host::Miniport& m1 = bring_up(flavour, 0);
  host::Miniport& m2 = bring_up(flavour, 1);
  for (int n = 0; n < 2; n++) {
    uint32_t v = 100 + static_cast<uint32_t>(n);
    PRIV_RECORD r = by_oid(n ? m2 : m1, record(PRIV_REG_WRITE, 4, &v, 4));
    EXPECT_EQ(r.Length, 2) << "adapter " << n;
    r = by_oid(n ? m2 : m1, record(PRIV_REG_READ, 4));
    EXPECT_EQ(r.Length, 2) << "adapter " << n;
    uint32_t back;
    std::memcpy(&back, r.Data, 4);
    EXPECT_EQ(back, v) << "adapter " << n;
  }
  const uint32_t block = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&InterfaceBlock));
  if (flavour == 3) {
    EXPECT_EQ(*host.registry().get_string(keys[0], "u16RTSthreshold"), "100");
    EXPECT_EQ(*host.registry().get_string(keys[1], "u16RTSthreshold"), "101");
    EXPECT_EQ(host.registry().get_dword(keys[0], "IoCtrlVxD"), block);
    EXPECT_EQ(host.registry().get_dword(keys[1], "IoCtrlVxD"), block);
  }
  host.halt(m1);
  if (flavour == 3) {
    EXPECT_EQ(host.registry().get(keys[0], "IoCtrlVxD")->data, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(host.registry().get_dword(keys[1], "IoCtrlVxD"), block);
  }
  PRIV_RECORD r = by_oid(m2, record(PRIV_REG_READ, 4));
  EXPECT_EQ(r.Length, 2);
  host.halt(m2);
  if (flavour == 3) EXPECT_EQ(host.registry().get(keys[1], "IoCtrlVxD")->data, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
}

// Halting with a registry request waiting for its work item carries it out once; the work item
// never runs on the freed adapter.
TEST_P(RegistryFlavourTest, HaltWithARegistryRequestOutstanding) {
  host::Miniport& m = bring_up(GetParam(), 0);
  uint32_t v = 2345;
  PRIV_RECORD r = record(PRIV_REG_WRITE, 4, &v, 4);
  ULONG w = 0, nd = 0;
  ASSERT_EQ(host.query(m, OID_VENDOR_PRIVATE, &r, sizeof r, &w, &nd), NDIS_STATUS_PENDING);
  host.halt(m);
  EXPECT_EQ(m.request_completions, std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  EXPECT_EQ(r.Length, 2);
  EXPECT_EQ(w, sizeof r);
  host.run_until_idle();
  EXPECT_EQ(m.request_completions.size(), 1u);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Flavours, RegistryFlavourTest, ::testing::Values(3u, 4u, 5u));

TEST_F(RegistryRequestTest, AFailedBringUpOnThe9xLineIsNeverPublished) {
  lay_out(3, 0);  // no card in the slot
  host::AdapterSetup setup;
  setup.config_key = configs[0];
  host::Miniport& m = host.add_adapter(setup);
  EXPECT_NE(host.initialize(m), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host.registry().get(configs[0], "IoCtrlVxD"), nullptr);
  EXPECT_EQ(InterfaceBlock.InstanceKeyName, 0u);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
}

// Pool memory failing anywhere in the bring-up never leaves a running adapter without its key.
TEST_F(RegistryRequestTest, AKeyThatCannotBeBuiltFailsTheAdapter) {
  const std::string key = kService + "1\\Parameters";
  int failed = 0;
  for (uint64_t nth = 1; nth <= 12; nth++) {
    FreshHost f;
    f.registry().set_dword(kService + "\\Parameters", "SystemVer", 4);
    f.registry().set_string(kService + "\\Linkage", "Bind", "\\Device\\WAVHOPD1");
    f.registry().create_key(key);
    host::Miniport* m = &f.adapter();
    f.h.verifier().fail_allocation(nth);
    if (f.h.initialize(*m) != NDIS_STATUS_SUCCESS) {
      failed++;
      EXPECT_EQ(f.h.verifier().live_allocations(), 0u) << nth;
      // The next initialization, without the fault, builds the key.
      m = &f.h.add_adapter(m->setup);
      ASSERT_EQ(f.h.initialize(*m), NDIS_STATUS_SUCCESS) << nth;
    }
    ADAPTER_RECORD* a = AdapterTest::record(*m);
    std::string path;
    for (int i = 0; a->KeyPath.Buffer[i]; i++) path += static_cast<char>(a->KeyPath.Buffer[i]);
    EXPECT_EQ(path, key) << nth;
    f.h.halt(*m);
    for (const auto& v : f.h.verifier().violations()) ADD_FAILURE() << nth << ": " << v.what;
  }
  EXPECT_GT(failed, 0);
}

// Keywords stored as text, as installation files store them, give the same adapter as REG_DWORDs.
TEST_F(RegistryRequestTest, TextKeywordsGiveTheSameAdapter) {
  struct Keyword { const char* name; uint32_t value; const char* text; };
  const Keyword keywords[] = {
      {"BusType", 5, "5"}, {"IoBaseAddress", 0x120, "120"}, {"InterruptNumber", 9, "9"},
      {"MaximumMulticastList", 8, "8"}, {"SystemVer", 4, "4"}, {"u16BeaconPeriod", 150, "150"},
      {"u16DwellTime", 300, "300"}, {"u8CurrentRegDomain", 0x30, "48"}, {"boInfrastructure", 0, "0"},
      {"u32MSDUrxLifetime", 2048, "2048"}, {"u16ShortRetryLimit", 7, "7"}, {"u16RTSthreshold", 0x5DC, "5DC"},
  };
  std::vector<uint8_t> images[2];
  for (int as_text = 0; as_text < 2; as_text++) {
    FreshHost f;
    f.registry().set_string(kService + "\\Linkage", "Bind", "\\Device\\WAVHOPD1");
    f.registry().create_key(kService + "1\\Parameters");
    for (const Keyword& k : keywords) {
      if (as_text) f.registry().set_string(kService + "\\Parameters", k.name, k.text);
      else f.registry().set_dword(kService + "\\Parameters", k.name, k.value);
    }
    host::Miniport& m = f.adapter();
    ASSERT_EQ(f.h.initialize(m), NDIS_STATUS_SUCCESS);
    ADAPTER_RECORD* a = AdapterTest::record(m);
    EXPECT_EQ(a->BusType, 5u);
    EXPECT_EQ(a->u16BeaconPeriod, 150);
    EXPECT_EQ(f.card.firmware()->mib().attribute(kRtsThreshold)->value[0], 0xDC);
    // The configuration part of the record: from BusType's neighbours to the last MIB keyword.
    const uint8_t* from = reinterpret_cast<const uint8_t*>(&a->IoBaseAddress);
    const uint8_t* to = reinterpret_cast<const uint8_t*>(&a->BusType + 1);
    images[as_text].assign(from, to);
    f.h.halt(m);
  }
  EXPECT_EQ(images[0], images[1]);
}

}  // namespace

// A write whose Length is negative is taken as a number (a Length of 4 or less); it is stored, so
// the reply is the attribute's Size, by either road, and the value reads back.
class NegativeLengthTest : public RegistryRequestTest,
                           public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {};

TEST_P(NegativeLengthTest, AStoredWriteRepliesTheAttributesSize) {
  const auto [flavour, by_block_road] = GetParam();
  host::Miniport& m = bring_up(flavour, 0);
  uint32_t v = 777;
  PRIV_RECORD w = record(PRIV_REG_WRITE, -1, &v, 4);
  w = by_block_road ? by_block(w) : by_oid(m, w);
  EXPECT_EQ(w.Length, 2);
  PRIV_RECORD r = by_oid(m, record(PRIV_REG_READ, 4));
  ASSERT_EQ(r.Length, 2);
  uint32_t back;
  std::memcpy(&back, r.Data, 4);
  EXPECT_EQ(back, 777u);
  host.halt(m);
}

INSTANTIATE_TEST_SUITE_P(FlavoursAndRoads, NegativeLengthTest,
                         ::testing::Combine(::testing::Values(3u, 4u), ::testing::Bool()));

// A halt on one processor while the utility's thread is inside the interface block on the other:
// the thread read PrivAdapter and was then descheduled for longer than the whole halt takes. The
// adapter outlives the call (halt waits for it), the call is answered, and halt frees everything.
class HaltDuringBlockCallTest : public RegistryRequestTest,
                                public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HaltDuringBlockCallTest, TheAdapterOutlivesTheCall) {
  const uint32_t code = GetParam();  // a MIB get takes AdapterLock, a registry read reads KeyPath
  host::Miniport& m = bring_up(3, 0);
  PrivEntryFn kept = block_entry();  // a utility keeps the block's address
  uint32_t v = 1234;
  ASSERT_EQ(by_oid(m, record(PRIV_REG_WRITE, 4, &v, 4)).Length, 2);
  bool halted = false;
  // The first release in PrivEntry is DriverLock's, right after it read PrivAdapter.
  host.interleave_on_release([&] {
    host.halt(m);
    halted = true;
  }, 4'000'000'000ull);
  PRIV_RECORD r = record(code, 4);
  ASSERT_TRUE(PrivateClient(host, m, PrivateClient::Road::kInterfaceBlock).send(r));
  EXPECT_EQ(r.Length, 2);
  uint32_t got;
  std::memcpy(&got, r.Data, 4);
  EXPECT_EQ(got, code == PRIV_MIB_GET ? 3000u : 1234u);
  host.run_until_idle();
  EXPECT_TRUE(halted);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
  // Once halted, the block serves no adapter.
  PRIV_RECORD after = record(PRIV_MIB_GET, 4);
  EXPECT_EQ(kept(&after), PRIV_NO_ADAPTER);
  EXPECT_EQ(after.Length, 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, HaltDuringBlockCallTest, ::testing::Values(PRIV_MIB_GET, PRIV_REG_READ));

// A caller that stays away longer than halt waits for it: halt gives up on it, keeps the records
// (the verifier names them left over) and the call still finishes on live memory.
TEST_F(RegistryRequestTest, ACallerGoneLongerThanHaltWaitsKeepsTheRecords) {
  host::Miniport& m = bring_up(3, 0);
  host.interleave_on_release([&] { host.halt(m); }, uint64_t{PRIV_USERS_WAIT_US} * 1000 + 4'000'000'000ull);
  PRIV_RECORD r = record(PRIV_REG_READ, 4);
  ASSERT_TRUE(PrivateClient(host, m, PrivateClient::Road::kInterfaceBlock).send(r));
  host.run_until_idle();
  EXPECT_FALSE(m.initialized);
  auto seen = take_violations();
  auto named = [&](const char* what) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& v) { return v.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(named("still allocated after MiniportHalt"));
  EXPECT_TRUE(named("spin lock still allocated"));
}
