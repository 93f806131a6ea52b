// NDIS's records around the driver: an adapter (the miniport block), its bound protocol, its
// interrupt and timers, and an open configuration. Plain records the host and NDIS's services
// share.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "machine/clock.h"
#include "machine/scheduler.h"
#include "ndis.h"

namespace host {

class Host;
struct Miniport;
struct InterruptObject;
struct TimerObject;

// One frame as the bound protocol received it (header, look-ahead and anything transferred).
struct ReceivedFrame {
  std::vector<uint8_t> bytes;
  uint32_t indicated_lookahead;
  uint32_t packet_size;  // as indicated (after the header)
  uint64_t at_ns = 0;    // when it was indicated
};

// The bound protocol of one adapter.
struct Protocol {
  // Called during each receive indication; the default transfers the rest of the frame
  // (when the look-ahead is short) and appends the frame to `received`.
  std::function<void(Host&, Miniport&, const uint8_t* header, uint32_t header_size,
                     const uint8_t* lookahead, uint32_t lookahead_size, uint32_t packet_size)>
      on_receive;
  std::vector<ReceivedFrame> received;
  uint32_t receive_complete_count = 0;
  // A protocol that calls back, as real ones do: from its send-complete handler (send the next
  // packet) and its receive-complete handler (query an OID, send). Run after the host's own
  // bookkeeping of the call; null: the protocol only records.
  std::function<void(Host&, Miniport&, NDIS_PACKET*, NDIS_STATUS)> on_send_complete;
  std::function<void(Host&, Miniport&)> on_receive_complete;
  std::vector<std::pair<NDIS_PACKET*, NDIS_STATUS>> completions;
  std::vector<uint64_t> completion_times_ns;  // beside completions, when each came
};

struct AdapterSetup {
  std::string config_key = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\WAVHOPD\\Parameters";
  std::string instance_key_name = "0000";  // handed in the wrapper configuration context
  // What the bound protocol sets as its packet filter once the adapter is up (0: nothing set):
  // directed, multicast and broadcast.
  uint32_t bind_filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
  // The machine it sits on: -1, one of its own (the first adapter takes machine 0); else the
  // index of an existing machine, which it then shares.
  int machine = -1;
  // The bus line its machine routes the interrupt vector the driver registers to (-1: the line of
  // the vector's own number). Each station of a world is a machine of its own, with the vectors of
  // one PC; on the emulation's one bus their lines must still differ.
  int interrupt_line = -1;
};

struct PortRangeClaim {
  uint32_t initial_port;
  uint32_t count;
  uint32_t offset;
};

// The host's record of one adapter (the NDIS miniport block); its address is the
// MiniportAdapterHandle.
struct Miniport {
  int id = 0;
  AdapterSetup setup;
  Machine* machine = nullptr;
  NDIS_INSTANCE_KEY_NAME instance_key{};
  NDIS_WRAPPER_CONFIGURATION_CONTEXT wrapper_context{};
  NDIS_HANDLE context = nullptr;  // MiniportAdapterContext from NdisMSetAttributesEx
  bool attributes_set = false;
  UINT hang_seconds = 0;
  ULONG attribute_flags = 0;
  NDIS_INTERFACE_TYPE adapter_type = NdisInterfaceInternal;
  bool initialized = false;
  bool halted = false;
  bool halting = false;  // MiniportHalt is running
  std::vector<PortRangeClaim> ports;
  InterruptObject* interrupt = nullptr;
  std::vector<TimerObject*> timers;
  Protocol protocol;
  bool indicating = false;
  NDIS_HANDLE receive_context = nullptr;
  std::set<NDIS_PACKET*> pending_sends;
  // A query or set that pended, and how it completed.
  bool request_pending = false;
  bool in_request = false;  // MiniportQueryInformation or MiniportSetInformation is running
  std::vector<NDIS_STATUS> request_completions;
  // NDIS's Ethernet filter for the bound protocol: what it set, and the adapter's address.
  uint32_t packet_filter = 0;
  std::vector<uint8_t> multicast_list;
  uint8_t current_address[6] = {};
  uint64_t indicated = 0;     // receive indications the driver made
  uint64_t filtered_out = 0;  // of them, what the protocol's filter did not admit
};

// A connected interrupt: its line (the scheduler's), the adapter and NDIS's object.
struct InterruptObject : InterruptLine {
  Miniport* miniport;
  NDIS_MINIPORT_INTERRUPT* ndis;
  bool request_isr;
  uint64_t delivered = 0;
  uint32_t servicing = 0;  // processors inside its ISR now: deregistration waits for them
};

struct TimerObject {
  Miniport* miniport;
  PNDIS_TIMER_FUNCTION fn;
  PVOID ctx;
  Clock::EventId event = 0;
  uint64_t armed_at_ns = 0;  // for the timeline
  UINT armed_ms = 0;
  bool armed = false;
  bool dpc_queued = false;
};

// An open configuration (NdisOpenConfiguration): the adapter, and what NDIS keeps alive for the
// values it hands out until the configuration is closed.
struct ConfigHandle {
  Miniport* miniport;
  std::deque<NDIS_CONFIGURATION_PARAMETER> params;
  std::deque<std::vector<uint16_t>> strings;
  std::vector<uint8_t> network_address;
};

}  // namespace host
