// Driver entry, the handler table, and the trace rings.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "datapath/datapath.h"
#include "management/oid.h"
#include "miniport/miniport.h"
#include "diag/trace.h"

namespace {

// The trace rings are the driver's globals: each test that reads them starts them afresh (the
// suite may run in one process).
void ResetTrace() {
  // Only the indexes go back to 0; the rings keep their old bytes. A test may therefore rely only
  // on entries written after this call.
  TraceIndex = 0;
  ControlIndex = 0;
}

using EntryTest = HostTest;

std::u16string path_of_bytes(size_t bytes) {
  std::u16string p;
  // Two bytes per UTF-16 unit, so 600 bytes give 300 units. The running letters make a shifted or
  // badly cut copy visible.
  for (size_t i = 0; i < bytes / 2; i++) p += static_cast<char16_t>('A' + i % 26);
  return p;
}

TEST_F(EntryTest, CopiesTheRegistryPathCappedAt512Bytes) {
  struct Case { size_t bytes; USHORT length; };
  // One path over the cap, one exactly at it and one below: 600 bytes are cut to 512, or 256
  // units, the others are copied whole.
  for (Case c : {Case{600, 512}, Case{512, 512}, Case{100, 100}}) {
    host::Host h;  // a fresh host each time; the driver's globals are rewritten by each entry
    std::u16string p = path_of_bytes(c.bytes);
    ASSERT_EQ(h.load_driver(DriverEntry, p), 0);
    EXPECT_EQ(RegistryKeyPath.Length, c.length);
    // MaximumLength stays at 512 even for a full copy, although the buffer has room for the zero
    // unit behind it.
    EXPECT_EQ(RegistryKeyPath.MaximumLength, 512);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(RegistryKeyPath.Buffer), c.length / 2),
              p.substr(0, c.length / 2));
    // Zero behind the copy, so the buffer also reads as a NUL-terminated string.
    EXPECT_EQ(RegistryKeyPath.Buffer[c.length / 2], 0);
    // A successful entry leaves DriverLock allocated, and the next pass runs DriverEntry again
    // with a new host, so the lock is freed here.
    NdisFreeSpinLock(&DriverLock);
  }
}

TEST_F(EntryTest, NullRegistryPathBufferLeavesTheEmptyString) {
  NdisZeroMemory(RegistryKeyPathBuffer, sizeof RegistryKeyPathBuffer);
  // A leftover from an earlier path: entry has to clear the whole buffer, not just set the length
  // to 0.
  RegistryKeyPathBuffer[3] = 'x';
  // The lengths claim 10 bytes but there is no buffer, so entry must look at the pointer before it
  // trusts the length.
  UNICODE_STRING empty{10, 10, nullptr};
  ASSERT_EQ(DriverEntry(nullptr, &empty), 0);
  EXPECT_EQ(RegistryKeyPath.Length, 0);
  for (uint16_t u : RegistryKeyPathBuffer) ASSERT_EQ(u, 0);
  EXPECT_TRUE(host.ndis().registered);
}

TEST_F(EntryTest, RegistersTheHandlerTableInItsOrder) {
  ResetTrace();
  ASSERT_EQ(host.load_driver(DriverEntry), 0);
  const auto& c = host.ndis().chars;
  EXPECT_EQ(c.MajorNdisVersion, 4);
  EXPECT_EQ(c.MinorNdisVersion, 0);
  // A null entry tells NDIS that the miniport has no such handler. With SendPacketsHandler null
  // too, NDIS hands over packets one at a time through SendHandler.
  EXPECT_EQ(c.CheckForHangHandler, nullptr);
  EXPECT_EQ(c.DisableInterruptHandler, &MiniportDisableInterrupt);
  EXPECT_EQ(c.EnableInterruptHandler, &MiniportEnableInterrupt);
  EXPECT_EQ(c.HaltHandler, &MiniportHalt);
  EXPECT_EQ(c.HandleInterruptHandler, &MiniportHandleInterrupt);
  EXPECT_EQ(c.InitializeHandler, &MiniportInitialize);
  EXPECT_EQ(c.ISRHandler, &MiniportISR);
  EXPECT_EQ(c.QueryInformationHandler, &MiniportQueryInformation);
  EXPECT_EQ(c.ReconfigureHandler, &MiniportReconfigure);
  EXPECT_EQ(c.ResetHandler, &MiniportReset);
  EXPECT_EQ(c.SendHandler, &MiniportSend);
  EXPECT_EQ(c.SetInformationHandler, &MiniportSetInformation);
  EXPECT_EQ(c.TransferDataHandler, &MiniportTransferData);
  EXPECT_EQ(c.ReturnPacketHandler, nullptr);
  EXPECT_EQ(c.SendPacketsHandler, nullptr);
  EXPECT_EQ(c.AllocateCompleteHandler, nullptr);
  // Trace: entry, then success, each after its marker reads.
  EXPECT_EQ(TraceIndex, 2);
  EXPECT_EQ(TraceRing[0], TRACE_DRIVER_ENTRY);
  EXPECT_EQ(TraceRing[1], TRACE_REGISTER_DONE);
}

TEST_F(EntryTest, MarkerReadsPrecedeTheTraceCodes) {
  // Started before the driver is loaded, so the list below holds each port access of the entry,
  // and one extra access anywhere in it would fail the comparison.
  host.bus().start_recording();
  ASSERT_EQ(host.load_driver(DriverEntry), 0);
  std::vector<uint32_t> ports;
  for (const auto& a : host.bus().record()) {
    EXPECT_EQ(a.width_bits, 8);
    ports.push_back(a.port);
  }
  EXPECT_EQ(ports, (std::vector<uint32_t>{0x6500, 0x6506, 0x6500}));
}

TEST_F(EntryTest, FailedRegistrationReturnsItsStatusAndReleasesEverything) {
  ResetTrace();
  // Makes the registration itself fail, after entry has set up its wrapper and lock; both must be
  // undone and the status passed on unchanged.
  host.verifier().fail_registration(host::Registration::Miniport, NDIS_STATUS_BAD_VERSION);
  EXPECT_EQ(static_cast<NDIS_STATUS>(host.load_driver(DriverEntry)), NDIS_STATUS_BAD_VERSION);
  EXPECT_TRUE(host.ndis().wrapper_terminated);
  EXPECT_EQ(host.verifier().live_spin_locks(), 0u);
  EXPECT_EQ(TraceRing[1], TRACE_REGISTER_FAILED);
}

TEST_F(EntryTest, ReconfigureSucceedsAndTouchesNothing) {
  // An arbitrary value that must still be there afterwards; the null adapter context shows that
  // the handler doesn't use it.
  NDIS_STATUS open_error = 0x12345678;
  EXPECT_EQ(MiniportReconfigure(&open_error, nullptr, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(open_error, 0x12345678u);
}

TEST(TraceTest, RingsWrapAt4096) {
  ResetTrace();
  for (int i = 0; i < 4096; i++) TraceCode(static_cast<uint8_t>(i));
  // The 4096th code fills the last slot and brings the index back to 0, so the next one overwrites
  // the oldest.
  EXPECT_EQ(TraceIndex, 0);
  TraceCode(0x1AB);  // a wider value stores its low byte
  EXPECT_EQ(TraceRing[0], 0xAB);
  EXPECT_EQ(TraceIndex, 1);
  // The values run from 0 to 4096, one more than the ring holds: the last lands in slot 0 over the
  // first and leaves the index at 1.
  for (int i = 0; i < 4097; i++) TraceControlValue(static_cast<uint16_t>(i));
  EXPECT_EQ(ControlIndex, 1);
  EXPECT_EQ(ControlRing[0], 4096);
}

TEST(TraceTest, Value32IsFiveCodesHighByteFirst) {
  ResetTrace();
  // The OID is 0x0001010F: a lead code 0xFF, then its bytes 00, 01, 01 and 0F.
  TraceValue32(OID_GEN_CURRENT_LOOKAHEAD);
  EXPECT_EQ(TraceIndex, 5);
  EXPECT_EQ(std::vector<uint8_t>(TraceRing, TraceRing + 5), (std::vector<uint8_t>{0xFF, 0x00, 0x01, 0x01, 0x0F}));
}

}  // namespace
