// A small driver-like miniport that uses every platform operation once, through the real calls.
#include <gtest/gtest.h>

#include <cstring>

#include "host_fixture.h"
#include "toy_driver.h"

namespace {

// Each test fills the toy driver's global hooks with lambdas, then loads the driver and
// initializes an adapter, so the platform calls and most of their checks run inside the hooks
// while the host drives the miniport. The lambdas capture locals of the test by reference, so
// those locals have to live until the last call that can reach a hook. After the host returns, the
// test body checks what is left: registry values, completions, received frames, live allocations
// and recorded violations.
VOID NTAPI CountTimerRun(PVOID, PVOID count, PVOID, PVOID) { ++*static_cast<int*>(count); }

// One register stands behind the whole port range: the offset is ignored, so a word written at any
// port reads back from any other.
struct Echo : host::BusDevice {
  uint16_t reg = 0;
  uint16_t io_read(uint32_t, int) override { return reg; }
  void io_write(uint32_t, int, uint16_t v) override { reg = v; }
};

// Widens the text into 16-bit units. Length leaves out the terminator and MaximumLength counts it,
// both in bytes: "Name" gives 8 and 10. The result points into the caller's storage, so it is
// valid only while that vector lives and is not refilled by another call.
NDIS_STRING ndis_string(std::vector<uint16_t>& storage, const char* text) {
  storage.assign(text, text + std::strlen(text));
  storage.push_back(0);
  return NDIS_STRING{static_cast<USHORT>((storage.size() - 1) * 2),
                     static_cast<USHORT>(storage.size() * 2), storage.data()};
}

class ThrowawayDriverTest : public HostTest {
 protected:
  // The hooks and the call log are globals shared by all tests, so a handler left by one test
  // would otherwise run in the next with dangling captures.
  void SetUp() override {
    toy::hooks = {};
    toy::calls.clear();
  }
};

// A toy driver on a configured adapter: the registry values its key holds and an echoing device
// at its port base. Each test gives the toy the handlers it exercises.
class PlatformOperationsTest : public ThrowawayDriverTest {
 protected:
  static constexpr const char* kConfig = "\\REGISTRY\\Machine\\Cfg";
  // The registry values and the device have to be in place before BringUp, because the initialize
  // hook reads them and touches the ports.
  void SetUp() override {
    ThrowawayDriverTest::SetUp();
    host.registry().set_dword(kConfig, "IoBaseAddress", 0x120);
    host.registry().set_string(kConfig, "InterruptNumber", "10");
    host.registry().set_string(kConfig, "Name", "Quorvantis_Test");
    host.registry().set_binary(kConfig, "Blob", {1, 2, 3});
    host.registry().set_string(kConfig, "NetworkAddress", "02-00-00-00-00-01");
    host.bus().attach(0x120, 8, &device);
  }
  // Loads the toy and brings its adapter up; the initialize hook runs inside.
  host::Miniport& BringUp() {
    EXPECT_EQ(host.load_driver(toy::DriverEntry), 0);
    host::AdapterSetup setup;
    setup.config_key = kConfig;
    setup.instance_key_name = "0002";
    setup.bind_filter = 0;
    host::Miniport& m = host.add_adapter(setup);
    // 99 is no valid index into the two media offered, so the check below fails if the driver
    // leaves the selection unset.
    UINT selected = 99;
    // 802.3 is listed second, so the driver has to search the list: index 1 is right and a default
    // of 0 would be caught.
    EXPECT_EQ(host.initialize(m, {NdisMedium802_5, NdisMedium802_3}, &selected), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(selected, 1u);
    return m;
  }
  Echo device;
};

// Every way a value is read: as stored, converted, refused, or absent.
TEST_F(PlatformOperationsTest, ConfigurationValuesAreReadAsAskedAndWritten) {
  struct Case {
    const char* keyword;
    NDIS_PARAMETER_TYPE asked;
    bool found;
    NDIS_PARAMETER_TYPE type;  // when found
    uint32_t integer;          // when found as a number
  };
  // The type asked for does not always decide the type returned: "Blob" is asked for as a string
  // and comes back binary. In rows that are not found, the last two fields are never compared.
  const Case cases[] = {
      {"IoBaseAddress", NdisParameterHexInteger, true, NdisParameterHexInteger, 0x120},
      {"InterruptNumber", NdisParameterInteger, true, NdisParameterInteger, 10},  // text converted
      {"Name", NdisParameterInteger, false, {}, 0},                               // text, not a number
      {"Blob", NdisParameterString, true, NdisParameterBinary, 0},
      {"Absent", NdisParameterInteger, false, {}, 0},
  };
  toy::hooks.initialize = [&](NDIS_HANDLE, NDIS_HANDLE wrapper) -> NDIS_STATUS {
    auto* wcc = static_cast<NDIS_WRAPPER_CONFIGURATION_CONTEXT*>(wrapper);
    EXPECT_EQ(std::string(wcc->InstanceKeyName->Buffer, wcc->InstanceKeyName->Length), "0002");
    NDIS_STATUS status;
    NDIS_HANDLE config;
    NdisOpenConfiguration(&status, &config, wrapper);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    std::vector<uint16_t> w;
    PNDIS_CONFIGURATION_PARAMETER p;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.keyword);
      NDIS_STRING kw = ndis_string(w, c.keyword);
      NdisReadConfiguration(&status, &p, config, &kw, c.asked);
      EXPECT_EQ(status == NDIS_STATUS_SUCCESS, c.found);
      // A failed read gives no parameter to look at, so p is not touched.
      if (!c.found) continue;
      EXPECT_EQ(p->ParameterType, c.type);
      if (c.type != NdisParameterBinary) EXPECT_EQ(p->ParameterData.IntegerData, c.integer);
    }
    NDIS_STRING kw = ndis_string(w, "Name");
    NdisReadConfiguration(&status, &p, config, &kw, NdisParameterString);
    EXPECT_EQ(p->ParameterType, NdisParameterString);
    char ansi[64];
    // The maximum of 63 keeps one byte of the 64 free for a terminator.
    NDIS_ANSI_STRING a{0, 63, ansi};
    NdisUnicodeStringToAnsiString(&a, &p->ParameterData.StringData);
    EXPECT_EQ(std::string(ansi, a.Length), "Quorvantis_Test");
    NDIS_CONFIGURATION_PARAMETER out{};
    out.ParameterType = NdisParameterHexInteger;
    out.ParameterData.IntegerData = 0x1234;
    // Refilling w ends the life of the earlier "Name" keyword, which is no longer needed here.
    kw = ndis_string(w, "IoCtrlVxD");
    NdisWriteConfiguration(&status, config, &kw, &out);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    PVOID addr;
    UINT len;
    NdisReadNetworkAddress(&status, &addr, &len, config);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(static_cast<uint8_t*>(addr)[5], 1);
    // Closing comes last because what was read through the handle, the address bytes included, is
    // released with it.
    NdisCloseConfiguration(config);
    return NDIS_STATUS_SUCCESS;
  };
  BringUp();
  // Read from the registry itself, after the handle is closed, to show that the write reached the
  // key.
  EXPECT_EQ(host.registry().get_dword(kConfig, "IoCtrlVxD"), 0x1234u);
}

// Memory, a spin lock, the port range, the interrupt and a timer taken at initialization and
// given back at halt; the reset and a query reach the driver between.
TEST_F(PlatformOperationsTest, ResourcesAreTakenAndGivenBack) {
  // Shared by the initialize and halt hooks, so it has to outlive host.halt.
  struct State {
    void* record = nullptr;
    NDIS_SPIN_LOCK lock{};
    NDIS_MINIPORT_INTERRUPT intr{};
    NDIS_MINIPORT_TIMER timer{};
    ULONG port = 0;
    NDIS_HANDLE handle = nullptr;
    int timer_runs = 0;
  } st;
  toy::hooks.initialize = [&](NDIS_HANDLE h, NDIS_HANDLE) -> NDIS_STATUS {
    st.handle = h;
    // The highest acceptable address is all ones, which sets no limit; the next check still wants
    // an address that fits in 32 bits.
    EXPECT_EQ(NdisAllocateMemory(&st.record, 100, 0, ~uint64_t{0}), NDIS_STATUS_SUCCESS);
    EXPECT_LE(uint64_t{reinterpret_cast<uintptr_t>(st.record)}, uint64_t{UINT32_MAX});  // a 32-bit address
    // Has to be read before NdisZeroMemory overwrites the fill.
    EXPECT_EQ(static_cast<uint8_t*>(st.record)[0], 0xCD);  // not zeroed for the driver
    NdisZeroMemory(st.record, 100);
    NdisAllocateSpinLock(&st.lock);
    EXPECT_EQ(NdisMRegisterIoPortRange(&st.port, h, 0x120, 8), NDIS_STATUS_SUCCESS);
    // Written through one port call and read back through another, which shows that both reach the
    // same device through the mapped base.
    WRITE_PORT_USHORT(st.port + 2, 0xBEEF);
    EXPECT_EQ(PortInWord(static_cast<USHORT>(st.port + 2)), 0xBEEF);
    EXPECT_EQ(NdisMRegisterInterrupt(&st.intr, h, 10, 10, FALSE, FALSE, NdisInterruptLevelSensitive),
              NDIS_STATUS_SUCCESS);
    NdisMInitializeTimer(&st.timer, h, CountTimerRun, &st.timer_runs);
    NdisSetTimer(&st.timer, 5);
    DbgPrint("toy: %s\n", "up");
    void* pool = ExAllocatePoolWithTag(NonPagedPool, 56, 0x206B6444);
    ExFreePool(pool);
    KeStallExecutionProcessor(10);
    return NDIS_STATUS_SUCCESS;
  };
  // Gives things back in the reverse order of taking them. The size passed to NdisFreeMemory has
  // to match the 100 allocated, or the verifier records a violation.
  toy::hooks.halt = [&] {
    BOOLEAN c;
    NdisMCancelTimer(&st.timer, &c);
    NdisMDeregisterInterrupt(&st.intr);
    NdisMDeregisterIoPortRange(st.handle, 0x120, 8, st.port);
    NdisFreeSpinLock(&st.lock);
    NdisFreeMemory(st.record, 100, 0);
  };
  host::Miniport& m = BringUp();
  EXPECT_EQ(m.adapter_type, NdisInterfacePcMcia);
  EXPECT_EQ(host.verifier().debug_log(), "toy: up\n");
  // The timer was set for 5 ms and the clock moves 6,000,000 ns, or 6 ms, so it is due once.
  host.advance(6'000'000);
  EXPECT_EQ(st.timer_runs, 1);
  BOOLEAN ar;
  EXPECT_EQ(host.reset(m, &ar), NDIS_STATUS_SUCCESS);
  ULONG w, n;
  EXPECT_EQ(host.query(m, OID_GEN_SUPPORTED_LIST, nullptr, 0, &w, &n), NDIS_STATUS_SUCCESS);
  host.halt(m);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
  EXPECT_EQ(host.verifier().live_spin_locks(), 0u);
}

// A packet of three buffers (the first empty) is sent and completed; a frame is indicated with a
// short look-ahead and the rest taken by a transfer.
TEST_F(PlatformOperationsTest, APacketIsSentAndAFrameIndicatedAndTransferred) {
  // Static, so the captureless transfer hook can use it. Each byte equals its index, so a copied
  // byte tells which offset it came from.
  static uint8_t frame[64];
  for (int i = 0; i < 64; i++) frame[i] = static_cast<uint8_t>(i);
  NDIS_HANDLE handle = nullptr;
  NDIS_SPIN_LOCK lock{};
  toy::hooks.initialize = [&](NDIS_HANDLE h, NDIS_HANDLE) -> NDIS_STATUS {
    handle = h;
    NdisAllocateSpinLock(&lock);
    return NDIS_STATUS_SUCCESS;
  };
  // The packet built below has buffers of 0, 2 and 4 bytes, hence a count of 3 and a total of 6.
  toy::hooks.send = [&](NDIS_PACKET* packet) -> NDIS_STATUS {
    PNDIS_BUFFER b;
    UINT total, count;
    NdisQueryPacket(packet, nullptr, &count, &b, &total);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(total, 6u);
    PVOID va;
    UINT len;
    NdisQueryBuffer(b, &va, &len);
    EXPECT_EQ(len, 0u);  // a zero-length first buffer
    NdisGetNextBuffer(b, &b);
    NdisQueryBuffer(b, &va, &len);
    EXPECT_EQ(len, 2u);
    // Completion comes later, from a DPC in real life; here at once.
    NdisDprAcquireSpinLock(&lock);
    NdisDprReleaseSpinLock(&lock);
    NdisMSendComplete(handle, packet, NDIS_STATUS_SUCCESS);
    uint8_t header[14] = {};
    // Offers 10 bytes of look-ahead out of 50, so the receiver has to come back through the
    // transfer hook for the others.
    NdisMEthIndicateReceive(handle, &lock, header, 14, frame, 10, 50);
    NdisMEthIndicateReceiveComplete(handle);
    return NDIS_STATUS_PENDING;
  };
  // Copies no more than the first buffer holds and reports that count. A request for 40 bytes at
  // offset 10 would copy frame[10] to frame[49].
  toy::hooks.transfer = [](PNDIS_PACKET p, PUINT t, UINT off, UINT n) -> NDIS_STATUS {
    PVOID va;
    UINT len;
    NdisQueryBuffer(p->Private.Head, &va, &len);
    std::memcpy(va, frame + off, std::min(n, len));
    *t = std::min(n, len);
    return NDIS_STATUS_SUCCESS;
  };
  toy::hooks.halt = [&] { NdisFreeSpinLock(&lock); };
  host::Miniport& m = BringUp();
  // Has to be set before the send, since the send hook indicates the frame before it returns.
  m.packet_filter = 0x20;  // promiscuous: the toy's frames have a zero destination
  NDIS_PACKET* pkt = host.make_packet({{}, {1, 2}, {3, 4, 5, 6}});
  EXPECT_EQ(host.send(m, pkt), NDIS_STATUS_PENDING);
  ASSERT_EQ(m.protocol.completions.size(), 1u);
  EXPECT_EQ(m.protocol.completions[0].second, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(m.protocol.received.size(), 1u);
  EXPECT_EQ(m.protocol.received[0].bytes.size(), 64u);  // header and the transferred 50 bytes
  // Byte 63 is the last of the 14 + 50 and has to equal frame[49], so a transfer from a wrong
  // offset would show here.
  EXPECT_EQ(m.protocol.received[0].bytes[14 + 49], 49);
  EXPECT_EQ(m.protocol.receive_complete_count, 1u);
  host.halt(m);
  EXPECT_TRUE(take_violations().empty());
}

// Initializes the same miniport twice, with a different step failing each time.
TEST_F(ThrowawayDriverTest, FaultHooksFailAllocationsAndRegistrations) {
  toy::hooks.initialize = [](NDIS_HANDLE h, NDIS_HANDLE) -> NDIS_STATUS {
    void* p = nullptr;
    NDIS_STATUS s = NdisAllocateMemory(&p, 16, 0, ~uint64_t{0});
    // Nothing was allocated on this path, so there is nothing to free.
    if (s != NDIS_STATUS_SUCCESS) return s;
    ULONG port;
    s = NdisMRegisterIoPortRange(&port, h, 0x300, 8);
    // Freed whether or not the registration succeeded, which is what lets the test end with no
    // live allocations.
    NdisFreeMemory(p, 16, 0);
    return s;
  };
  ASSERT_EQ(host.load_driver(toy::DriverEntry), 0);
  host::Miniport& m = host.add_adapter();
  host.verifier().fail_allocation(1);
  EXPECT_EQ(host.initialize(m), NDIS_STATUS_FAILURE);
  // The second run gets this status only if its allocation succeeds, so it also shows that the
  // allocation fault did not persist.
  host.verifier().fail_registration(host::Registration::PortRange, NDIS_STATUS_RESOURCE_CONFLICT);
  EXPECT_EQ(host.initialize(m), NDIS_STATUS_RESOURCE_CONFLICT);
  EXPECT_EQ(host.verifier().live_allocations(), 0u);
}

TEST_F(ThrowawayDriverTest, FailedRegistrationIsReturnedAndTheWrapperTerminated) {
  // Set before loading, because the registration happens while DriverEntry runs.
  host.verifier().fail_registration(host::Registration::Miniport, NDIS_STATUS_BAD_CHARACTERISTICS);
  EXPECT_EQ(static_cast<NDIS_STATUS>(host.load_driver(toy::DriverEntry)), NDIS_STATUS_BAD_CHARACTERISTICS);
  EXPECT_TRUE(host.ndis().wrapper_terminated);
  EXPECT_FALSE(host.ndis().registered);
}

// Calls the memory operations directly, with no driver loaded. The message has to name both sizes,
// 30 freed and 32 allocated.
TEST_F(ThrowawayDriverTest, FreeWithAnotherSizeIsCaught) {
  void* p;
  ASSERT_EQ(NdisAllocateMemory(&p, 32, 0, ~uint64_t{0}), NDIS_STATUS_SUCCESS);
  NdisFreeMemory(p, 30, 0);
  auto v = take_violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("with size 30 of an allocation of 32"), std::string::npos);
}

}  // namespace
