// Bad input: every OID with every buffer length, random private request records, registry values
// of every type for every keyword and attribute. Nothing is written past a buffer, the documented
// status comes back, nothing is lost.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "air_fixture.h"
#include "management/oid.h"
#include "mib/mib.h"
#include "management/private.h"

namespace {

// A write past a buffer is noticed if it lands within these 64 bytes and stores something other
// than the canary.
constexpr size_t kGuard = 64;
constexpr uint8_t kCanary = 0xA5;

class BadInputTest : public AirTest {
 protected:
  void SetUp() override {
    AirTest::SetUp();
    n = &station();
  }
  Node* n = nullptr;
};

// The driver's own list, then both ends of the 32-bit range and one more value, so the handlers
// are also asked for numbers picked without regard to that list.
std::vector<NDIS_OID> AllOids() {
  std::vector<NDIS_OID> oids(OidSupportedList, OidSupportedList + OID_SUPPORTED_COUNT);
  oids.push_back(0x00000000);
  oids.push_back(0xFFFFFFFF);
  oids.push_back(0x00010117);
  return oids;
}

// All the requests go to one live adapter, so whatever a successful set changes stays in force for
// the OIDs after it. The frame at the end shows that the adapter survived the sum of them.
TEST_F(BadInputTest, EveryOidQueriedAndSetWithEveryLength) {
  uint64_t tried = 0;
  for (NDIS_OID oid : AllOids()) {
    for (ULONG length = 0; length <= 200; length++) {
      // The guard keeps the buffer non-empty even at length 0, so the driver gets a real pointer
      // there too.
      std::vector<uint8_t> buf(length + kGuard, kCanary);
      // A success that leaves `written` unset is caught below, as 0xDEAD is far above the longest
      // length, 200.
      ULONG written = 0xDEAD, needed = 0xBEEF;
      NDIS_STATUS s = host.query(*n->miniport, oid, buf.data(), length, &written, &needed);
      // A pending query may still fill `buf`, so it has to finish before the guard is checked and
      // the buffer goes out of scope.
      if (s == NDIS_STATUS_PENDING) host.run_until_idle();
      for (size_t i = length; i < buf.size(); i++) ASSERT_EQ(buf[i], kCanary) << std::hex << oid << " len " << length;
      if (s == NDIS_STATUS_SUCCESS) EXPECT_LE(written, length);
      if (s == NDIS_STATUS_INVALID_LENGTH) EXPECT_GT(needed, length);
      EXPECT_TRUE(s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_INVALID_LENGTH || s == NDIS_STATUS_NOT_SUPPORTED ||
                  s == NDIS_STATUS_PENDING)
          << std::hex << oid << " " << s;
      std::vector<uint8_t> in(length + kGuard);
      // One byte value fills the whole buffer. It moves on by 27 from one length to the next
      // (`tried` grows by 2, times 13, plus 1), so the sets carry varied values.
      for (auto& b : in) b = static_cast<uint8_t>(tried * 13 + length);
      std::vector<uint8_t> before = in;
      ULONG read = 0, need = 0;
      s = host.set(*n->miniport, oid, in.data(), length, &read, &need);
      EXPECT_EQ(in, before);  // a set never writes its buffer
      // Unlike a query, a set may not answer pending here.
      EXPECT_TRUE(s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_INVALID_LENGTH || s == NDIS_STATUS_NOT_SUPPORTED ||
                  s == NDIS_STATUS_INVALID_OID || s == NDIS_STATUS_MULTICAST_FULL)
          << std::hex << oid << " " << s;
      if (s == NDIS_STATUS_SUCCESS) EXPECT_EQ(read, length);
      tried += 2;
    }
  }
  // Lengths 0 to 200 are 201, each with one query and one set.
  EXPECT_EQ(tried, AllOids().size() * 201 * 2);
  // The adapter still works: a frame goes through.
  Node& b = station();
  send(*n, frame(*n, b.adapter->CurrentAddress, 300));
  host.advance(100'000'000);
  EXPECT_EQ(b.miniport->protocol.received.size(), 1u);
}

TEST_F(BadInputTest, RandomPrivateRequestRecords) {
  const uint64_t seed = 2026;
  // The fixed seed gives the same records on each run, so the record number in a failure is enough
  // to find it again. Adding or dropping a draw in the loop changes all the records that follow.
  std::mt19937_64 rng(seed);
  // The second way in: the address published in the interface block is called directly, without
  // passing through NDIS.
  auto entry = reinterpret_cast<int32_t (*)(PRIV_RECORD*)>(static_cast<uintptr_t>(InterfaceBlock.EntryPoint));
  for (int i = 0; i < 2000; i++) {
    struct {
      uint8_t before[kGuard];
      PRIV_RECORD r;
      uint8_t after[kGuard];
    } g;
    std::memset(&g, kCanary, sizeof g);
    for (size_t k = 0; k < sizeof g.r; k++) reinterpret_cast<uint8_t*>(&g.r)[k] = static_cast<uint8_t>(rng());
    // Mostly codes 0x7700 to 0x7709; about one record in eight gets any 32-bit number instead.
    uint32_t code = 0x7700 + static_cast<uint32_t>(rng() % 10);
    if (rng() % 8 == 0) code = static_cast<uint32_t>(rng());
    g.r.RequestCode = code;
    // Half the records name a real attribute, from entries 0 to 96 of the catalogue. A purely
    // random id would seldom get past the lookup.
    if (rng() % 2) g.r.AttributeId = MibCatalogueEntry(static_cast<uint32_t>(rng() % 97))->AttributeId;
    // Negative values, the extremes and both sides of 4 and of 128, the longest reply accepted
    // below.
    int32_t lengths[] = {0, -1, 1, 4, 5, 32, 128, 129, 1000, INT32_MIN, INT32_MAX, static_cast<int32_t>(rng())};
    g.r.Length = lengths[rng() % 12];
    if (rng() % 2) {
      ULONG w = 0, nd = 0;
      NDIS_STATUS s = host.query(*n->miniport, OID_VENDOR_PRIVATE, &g.r, sizeof g.r, &w, &nd);
      // The record lives on this pass's stack, so a pending request must complete before the pass
      // ends. Otherwise even a nonsense record has to return success.
      if (s == NDIS_STATUS_PENDING) host.run_until_idle();
      else ASSERT_EQ(s, NDIS_STATUS_SUCCESS) << "seed " << seed << " record " << i;
    } else {
      entry(&g.r);
    }
    for (size_t k = 0; k < kGuard; k++) {
      ASSERT_EQ(g.before[k], kCanary) << "seed " << seed << " record " << i;
      ASSERT_EQ(g.after[k], kCanary) << "seed " << seed << " record " << i;
    }
    // A reply's Length is what it produced; unknown codes (and 0x7705 for no entry) return it as sent.
    bool replies = code >= 0x7700 && code <= 0x7707 && code != 0x7705;
    // Whatever Length went in, INT32_MIN or 1000 alike, a code that replies must bring it back
    // within 0 to 128.
    if (replies) EXPECT_LE(g.r.Length, 128) << "seed " << seed << " record " << i << " code " << std::hex << code;
    if (replies) EXPECT_GE(g.r.Length, 0) << "seed " << seed << " record " << i << " code " << std::hex << code;
  }
}

// Each kind of value is written under all the names at once, on a host of its own, so violations
// and leaks belong to that kind alone.
TEST_F(BadInputTest, RegistryValuesOfEveryTypeForEveryKeywordAndAttribute) {
  std::vector<std::string> names = {"SystemVer", "BusType", "IoBaseAddress", "InterruptNumber", "MaximumMulticastList",
                                    "NetworkAddress"};
  for (uint32_t i = 0; i < MibCatalogueCount(); i++) names.push_back(MibCatalogueEntry(i)->Name);
  struct Kind { const char* name; host::RegValue value; };
  const Kind kinds[] = {
      {"dword 0", {REG_DWORD, {0, 0, 0, 0}}},
      {"dword max", {REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}}},
      {"empty text", {REG_SZ, {0, 0}}},
      {"long text", {REG_SZ, std::vector<uint8_t>(600, 0x41)}},  // no NUL at all
      {"hex text", {REG_SZ, {'0', 0, 'x', 0, 'F', 0, 'F', 0, 0, 0}}},
      {"binary", {REG_BINARY, {1, 2, 3}}},
      {"empty binary", {REG_BINARY, {}}},
      {"odd dword", {REG_DWORD, {1, 2}}},
  };
  uint64_t tried = 0;
  for (const Kind& k : kinds) {
    FreshHost fresh;
    host::Host& h = fresh.h;
    emu::Card& card = fresh.card;
    for (const std::string& name : names) {
      if (name == "IoBaseAddress" || name == "InterruptNumber") continue;  // keep the card reachable
      // The values have to be in place before the adapter is initialized below.
      h.registry().set(kParameters, name, k.value);
      tried++;
    }
    host::Miniport& m = fresh.adapter();
    NDIS_STATUS s = h.initialize(m);
    // Bad values must not keep the card from starting.
    EXPECT_EQ(s, NDIS_STATUS_SUCCESS) << k.name;
    if (s == NDIS_STATUS_SUCCESS) {
      ADAPTER_RECORD* a = record(m);
      // The case at risk is the long text: 600 bytes with no terminator must still leave a
      // terminated string in the record.
      EXPECT_LT(std::strlen(a->DesiredSsid), 64u) << k.name;
      h.halt(m);
    }
    // Holds on both paths: after a halt, and after an initialization that failed and had to give
    // everything back.
    EXPECT_EQ(h.verifier().live_allocations(), 0u) << k.name;
    for (const auto& v : h.verifier().violations()) ADD_FAILURE() << k.name << ": " << v.what;
    EXPECT_EQ(card.driver_errors(), 0u) << k.name;
  }
  // Guards against a shrunken name list: with eight kinds, passing 700 takes at least 88 names for
  // each.
  EXPECT_GT(tried, 700u);
}

}  // namespace
