/*
 * Checks the simulated port bus and its clock through the port calls a driver makes. An access
 * goes over the bus to the FlagDevice that claims the port, or to nothing, and the tests then look
 * at the returned value, the bus's record, the per-machine counters or the clock. Time is
 * simulated: a port access or a stall moves the clock forward, and scheduled events that fall due
 * on the way run before that call returns. Each test attaches its own devices to the fixture's
 * host.
 */
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "ndis.h"

namespace {

// A device with one register that a scheduled event sets; it can drive an interrupt line.
struct FlagDevice : host::BusDevice {
  uint16_t flag = 0;
  uint16_t last_write = 0;
  // Offset 0 is the register the tests change; other offsets give a fixed value, so 0x124 on a
  // device at 0x120 reads 0x1234.
  uint16_t io_read(uint32_t offset, int) override { return offset == 0 ? flag : 0x1234; }
  void io_write(uint32_t, int, uint16_t v) override { last_write = v; }
};

using BusClockTest = HostTest;

TEST_F(BusClockTest, UnclaimedPortsFloatHigh) {
  EXPECT_EQ(READ_PORT_USHORT(0x300), 0xFFFF);
  EXPECT_EQ(PortInByte(0x301), 0xFF);
  WRITE_PORT_USHORT(0x300, 0);  // ignored
  EXPECT_EQ(PortInWord(0x300), 0xFFFF);
}

TEST_F(BusClockTest, RecordsEveryAccessWithHowItWasMade) {
  FlagDevice dev;
  ASSERT_TRUE(host.bus().attach(0x120, 8, &dev));
  host.bus().start_recording();
  WRITE_PORT_USHORT(0x122, 0x55AA);
  USHORT buf[2];
  READ_PORT_BUFFER_USHORT(0x124, buf, 2);
  PortOutWord(0x120, 7);
  PortInByte(0x6500);
  const auto& r = host.bus().record();
  // The buffered read of two words makes two entries: 1 + 2 + 1 + 1 = 5.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_TRUE(r[0].write);
  EXPECT_EQ(r[0].port, 0x122u);
  EXPECT_EQ(r[0].value, 0x55AA);
  EXPECT_EQ(r[0].via, host::Via::Hal);
  EXPECT_EQ(r[1].via, host::Via::HalBuffered);
  EXPECT_EQ(r[2].via, host::Via::HalBuffered);
  EXPECT_EQ(buf[0], 0x1234);
  EXPECT_EQ(r[3].via, host::Via::Instruction);
  EXPECT_EQ(r[4].width_bits, 8);
  EXPECT_EQ(r[4].value, 0xFF);
  EXPECT_EQ(dev.last_write, 7);
}

// Each machine counts the accesses its processors make, by kind: a buffered transfer's words, a
// device's registers, ports no device claims.
TEST_F(BusClockTest, EachMachineCountsItsOwnAccessesByKind) {
  FlagDevice dev;
  ASSERT_TRUE(host.bus().attach(0x120, 8, &dev));
  host.add_adapter(host::AdapterSetup{});
  host::Machine& other = *host.add_adapter(host::AdapterSetup{}).machine;
  ASSERT_NE(&other, &host.scheduler().machine(0));
  USHORT buf[3];
  host.run_on_machine(other, [&] {
    READ_PORT_BUFFER_USHORT(0x124, buf, 3);
    WRITE_PORT_USHORT(0x122, 1);
    PortOutWord(0x120, 2);  // an instruction on a register is a register access
    PortInByte(0x6500);
  });
  READ_PORT_USHORT(0x122);  // the host loop's, machine 0's
  const host::PortCounts& c = other.port_counts;
  EXPECT_EQ(c.block_words, 3u);
  EXPECT_EQ(c.registers, 2u);
  EXPECT_EQ(c.markers, 1u);
  EXPECT_EQ(host.scheduler().machine(0).port_counts.total(), 1u);
  EXPECT_EQ(host.scheduler().machine(0).port_counts.registers, 1u);
}

TEST_F(BusClockTest, OverlappingClaimIsRefused) {
  FlagDevice a, b;
  EXPECT_TRUE(host.bus().attach(0x120, 8, &a));
  // The first claim covers 0x120 to 0x127, so this one collides by a single port, while 0x128
  // below is the first free one.
  EXPECT_FALSE(host.bus().attach(0x127, 8, &b));
  EXPECT_TRUE(host.bus().attach(0x128, 8, &b));
}

TEST_F(BusClockTest, EachAccessCostsOneCycle) {
  host.bus().cycle_ns = 1000;
  uint64_t t0 = host.clock().now_ns();
  for (int i = 0; i < 10; i++) READ_PORT_USHORT(0x200);
  EXPECT_EQ(host.clock().now_ns() - t0, 10000u);
  KeStallExecutionProcessor(250);
  // Ten reads of 1000 ns plus a 250 us stall: 10,000 + 250,000 ns.
  EXPECT_EQ(host.clock().now_ns() - t0, 260000u);
}

TEST_F(BusClockTest, DeviceEventsRunDuringABusyWait) {
  FlagDevice dev;
  host.bus().attach(0x120, 8, &dev);
  host.clock().schedule_in(50000, [&] { dev.flag = 1; });
  int reads = 0;
  while (READ_PORT_USHORT(0x120) == 0 && reads < 1000) reads++;
  EXPECT_EQ(reads, 50);  // 1 us a read: the flag is seen on the 51st read
  bool fired = false;
  host.clock().schedule_in(1000000, [&] { fired = true; });
  // Stops 1 us short of the event's 1,000,000 ns.
  KeStallExecutionProcessor(999);
  EXPECT_FALSE(fired);
  KeStallExecutionProcessor(1);
  EXPECT_TRUE(fired);
}

TEST_F(BusClockTest, EventsRunInTimeThenSchedulingOrder) {
  std::string order;
  host.clock().schedule_in(20, [&] { order += "c"; });
  host.clock().schedule_in(10, [&] { order += "a"; });
  // Cancelled below, so it drops out from between a and b without disturbing their order.
  auto id = host.clock().schedule_in(10, [&] { order += "x"; });
  host.clock().schedule_in(10, [&] { order += "b"; });
  EXPECT_TRUE(host.clock().cancel(id));
  EXPECT_FALSE(host.clock().cancel(id));
  host.advance(100);
  EXPECT_EQ(order, "abc");
}

}  // namespace
