// The toy miniport on a machine with a stand-in card that raises a level interrupt: for the tests
// of interrupt delivery, DPCs, timers, the verifier and the race detector.
#pragma once

#include "host_fixture.h"
#include "toy_driver.h"

// A card stand-in: a control register with an enable bit and a cause bit; the line is high while
// both are set.
struct IrqDevice : host::BusDevice {
  host::Bus* bus = nullptr;
  uint16_t ctrl = 0;
  unsigned line = 9;
  void update() { bus->set_irq(line, (ctrl & 0x0200) && (ctrl & 0x0010)); }
  uint16_t io_read(uint32_t, int) override { return ctrl; }
  void io_write(uint32_t, int, uint16_t v) override { ctrl = v; update(); }
  void raise() { ctrl |= 0x0010; update(); }
};

class InterruptTest : public HostTest {
 protected:
  void SetUp() override {
    toy::hooks = {};
    toy::calls.clear();
    dev.bus = &host.bus();
    host.bus().attach(0x120, 8, &dev);
    toy::hooks.initialize = [this](NDIS_HANDLE h, NDIS_HANDLE) {
      handle = h;
      NdisAllocateSpinLock(&lock);
      NDIS_STATUS s = NdisMRegisterIoPortRange(&port_base, h, 0x120, 8);
      if (s != NDIS_STATUS_SUCCESS) return s;
      return NdisMRegisterInterrupt(&intr, h, 9, 9, FALSE, FALSE, NdisInterruptLevelSensitive);
    };
    toy::hooks.disable_interrupt = [] { WRITE_PORT_USHORT(0x120, READ_PORT_USHORT(0x120) & 0xFDFF); };
    toy::hooks.enable_interrupt = [] { WRITE_PORT_USHORT(0x120, READ_PORT_USHORT(0x120) | 0x0200); };
    toy::hooks.handle_interrupt = [] { WRITE_PORT_USHORT(0x120, READ_PORT_USHORT(0x120) & ~0x0010); };
    toy::hooks.halt = [this] {
      NdisMDeregisterInterrupt(&intr);
      NdisMDeregisterIoPortRange(handle, 0x120, 8, port_base);
      NdisFreeSpinLock(&lock);
    };
    ASSERT_EQ(host.load_driver(toy::DriverEntry), 0);
    host::AdapterSetup setup;
    setup.bind_filter = 0;  // the toy answers no set
    m = &host.add_adapter(setup);
    ASSERT_EQ(host.initialize(*m), NDIS_STATUS_SUCCESS);
    toy::calls.clear();
  }
  IrqDevice dev;
  host::Miniport* m = nullptr;
  NDIS_HANDLE handle = nullptr;
  ULONG port_base = 0;
  NDIS_SPIN_LOCK lock{};
  NDIS_MINIPORT_INTERRUPT intr{};
  NDIS_MINIPORT_TIMER timer{};
  bool locked = false;  // the race detector's test: whether its bumps take `lock`
};
