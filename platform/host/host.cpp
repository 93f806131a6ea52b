// The host's services around the driver: loading it, its adapters and the calls NDIS makes to
// them, the packets the protocol owns and NDIS's filter. The machines that run the calls are in
// machine.cpp, the checks on what the driver does in verifier.cpp.
#include "host/host.h"

#include <cstdio>
#include <cstring>

#include "host/call.h"
#include "machine/race.h"

namespace host {

namespace {
Host* g_current = nullptr;
// Hosts made, current and gone one after another on the caller's thread (a test's second host
// beside its fixture's) share the driver's globals: to the race detector each change of host is
// an edge from everything the hosts' machines did before it to everything they do after it.
char g_host_change;
uint64_t g_host_changes = 0;
}  // namespace

void Host::change_of_host() {
  if (!race::kOn) return;
  for (Host* h = g_current; h != nullptr; h = h->previous_) race::acquire(&h->scheduler_);
  race::release(&g_host_change);
  g_host_changes++;
}

void Host::looping(Processor& p) {
  if (!race::kOn || p.host_changes_seen == g_host_changes) return;
  race::acquire(&g_host_change);
  p.host_changes_seen = g_host_changes;
}

Host::Host() : bus_(clock_), scheduler_(clock_, bus_, *this), verifier_(clock_, scheduler_), ndis_(*this) {
  previous_ = g_current;
  g_current = this;
  change_of_host();
  scheduler_.add_machine();
}

Host::~Host() {
  // The machines go away: what is in progress finishes, nothing new starts (queued DPCs and
  // interrupts would run against devices the caller may already have destroyed).
  scheduler_.shut_down();
  for (auto& p : scheduler_.processors()) {
    if (p->state != ProcessorState::Idle && p->number != 0)
      std::fprintf(stderr, "host: processor %d still busy when its machine went away\n", p->number);
  }
  // The machines are off: all they did is done before whatever runs after them (a driver loaded
  // again into the same globals, another host's machines).
  change_of_host();
  ForgetLockKeysOf(this);
  g_current = previous_;
}

Host& Host::current() {
  if (!g_current) {
    std::fprintf(stderr, "platform call with no current host\n");
    std::abort();
  }
  return *g_current;
}

bool Host::has_current() { return g_current != nullptr; }

NTSTATUS Host::load_driver(PDRIVER_ENTRY entry, const std::u16string& registry_path) {
  static int driver_object;  // only its address is used
  std::vector<uint16_t> buffer(registry_path.begin(), registry_path.end());
  buffer.push_back(0);
  UNICODE_STRING path{static_cast<USHORT>(registry_path.size() * 2),
                      static_cast<USHORT>(buffer.size() * 2), buffer.data()};
  cpu().irql = PASSIVE_LEVEL;
  return entry(&driver_object, &path);
}

NTSTATUS Host::load_driver(PDRIVER_ENTRY entry, const std::string& registry_path) {
  return load_driver(entry, utf8_to_utf16(registry_path));
}

Miniport& Host::add_adapter(const AdapterSetup& setup) {
  auto m = std::make_unique<Miniport>();
  m->id = static_cast<int>(miniports_.size());
  m->setup = setup;
  m->instance_key.Length = static_cast<USHORT>(m->setup.instance_key_name.size());
  m->instance_key.Buffer = m->setup.instance_key_name.data();
  m->wrapper_context.InstanceKeyName = &m->instance_key;
  m->wrapper_context.HostConfiguration = m.get();
  if (setup.machine >= 0 && static_cast<size_t>(setup.machine) < scheduler_.machine_count()) {
    m->machine = &scheduler_.machine(setup.machine);
  } else {
    bool first_free = true;
    for (auto& other : miniports_) {
      if (other->machine == &scheduler_.machine(0)) first_free = false;
    }
    m->machine = first_free ? &scheduler_.machine(0) : &scheduler_.add_machine();
  }
  registry_.create_key(setup.config_key);
  miniports_.push_back(std::move(m));
  return *miniports_.back();
}

std::vector<Miniport*> Host::adapters() {
  std::vector<Miniport*> out;
  for (auto& m : miniports_) out.push_back(m.get());
  return out;
}

NDIS_STATUS Host::initialize(Miniport& m, const std::vector<NDIS_MEDIUM>& media, UINT* selected) {
  if (!ndis_.registered) {
    verifier_.violation("initialize with no miniport registered");
    return NDIS_STATUS_FAILURE;
  }
  std::vector<NDIS_MEDIUM> array = media;
  NDIS_STATUS open_error = 0xDEADBEEF;
  UINT index = 0xFFFFFFFF;
  size_t configs_before = ndis_.configs.size();
  NDIS_STATUS status = call(&m, PASSIVE_LEVEL, "MiniportInitialize", [&] {
    return ndis_.chars.InitializeHandler(&open_error, &index, array.data(),
                                    static_cast<UINT>(array.size()), &m, &m.wrapper_context);
  });
  if (ndis_.configs.size() != configs_before) verifier_.violation("MiniportInitialize left a configuration open");
  if (status == NDIS_STATUS_PENDING) verifier_.violation("MiniportInitialize returned NDIS_STATUS_PENDING");
  if (selected) *selected = index;
  if (status == NDIS_STATUS_SUCCESS) {
    race::release(&m);
    m.initialized = true;
    m.halted = false;
    if (!m.attributes_set) verifier_.violation("MiniportInitialize succeeded without NdisMSetAttributesEx");
    if (index >= array.size() || array[index] != NdisMedium802_3)
      verifier_.violation("MiniportInitialize selected no 802.3 medium");
    run_until_idle();
    // As NDIS does for its Ethernet filter: learn the station address; then the protocol binds.
    ULONG written = 0, needed = 0;
    if (query(m, OID_802_3_CURRENT_ADDRESS, m.current_address, 6, &written, &needed) != NDIS_STATUS_SUCCESS)
      verifier_.violation("OID_802_3_CURRENT_ADDRESS not answered after initialization");
    if (m.setup.bind_filter != 0) {
      uint32_t filter = m.setup.bind_filter;
      ULONG read = 0;
      set(m, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &read, &needed);
    }
  } else {
    check_released(m, "after a failed MiniportInitialize");
  }
  run_until_idle();
  return status;
}

void Host::halt(Miniport& m) {
  if (!m.initialized) {
    verifier_.violation("halt of an adapter that is not initialized");
    return;
  }
  m.halting = true;
  call(&m, PASSIVE_LEVEL, "MiniportHalt", [&] { ndis_.chars.HaltHandler(m.context); });
  m.halting = false;
  m.initialized = false;
  m.halted = true;
  check_released(m, "after MiniportHalt");
  if (!m.pending_sends.empty())
    verifier_.violation(std::to_string(m.pending_sends.size()) + " sent packet(s) never completed at halt");
  if (m.request_pending) verifier_.violation("a query or set still pending at halt");
  for (TimerObject* t : m.timers) {
    if (t->armed) clock_.cancel(t->event);
    t->armed = false;
  }
  m.timers.clear();
}

NDIS_STATUS Host::reset(Miniport& m, BOOLEAN* addressing_reset) {
  BOOLEAN ar = FALSE;
  NDIS_STATUS s = call(&m, DISPATCH_LEVEL, "MiniportReset",
                       [&] { return ndis_.chars.ResetHandler(&ar, m.context); });
  if (s == NDIS_STATUS_PENDING) verifier_.violation("MiniportReset returned NDIS_STATUS_PENDING");
  if (addressing_reset) *addressing_reset = ar;
  return s;
}

NDIS_STATUS Host::send(Miniport& m, NDIS_PACKET* packet) {
  // A packet sent again after its completion: what the driver did to it before completing it
  // (on whichever processor) is done.
  race::acquire(packet);
  m.pending_sends.insert(packet);
  ndis_.timeline_packet(&m, packet, TimelineKind::Send, NDIS_STATUS_PENDING);
  NDIS_STATUS s = call(&m, DISPATCH_LEVEL, "MiniportSend",
                       [&] { return ndis_.chars.SendHandler(m.context, packet, 0); });
  if (s != NDIS_STATUS_PENDING) {
    if (m.pending_sends.erase(packet)) {
      ndis_.timeline_packet(&m, packet, TimelineKind::Completion, s);
      m.protocol.completions.emplace_back(packet, s);
      m.protocol.completion_times_ns.push_back(clock_.now_ns());
    }
    else verifier_.violation("MiniportSend returned a status for a packet it already completed");
  }
  return s;
}

NDIS_STATUS Host::query(Miniport& m, NDIS_OID oid, void* buffer, ULONG length, ULONG* written,
                        ULONG* needed) {
  if (m.request_pending || m.in_request) verifier_.violation("a query made while another request pends");
  // The outputs stay the caller's until the query completes (it may pend).
  ULONG dummy_w = 0, dummy_n = 0;
  ULONG* w = written ? written : &dummy_w;
  ULONG* n = needed ? needed : &dummy_n;
  *w = 0;
  m.in_request = true;
  // NDIS hands over the next request only once the last has completed.
  race::acquire(&m.in_request);
  NDIS_STATUS s = call(&m, DISPATCH_LEVEL, "MiniportQueryInformation", [&] {
    return ndis_.chars.QueryInformationHandler(m.context, oid, buffer, length, w, n);
  });
  m.in_request = false;
  if (s == NDIS_STATUS_PENDING) {
    if (!written || !needed) verifier_.violation("a pending query needs outputs that outlive the call");
    m.request_pending = true;
  } else {
    race::release(&m.in_request);
    if (s == NDIS_STATUS_SUCCESS && *w > length) verifier_.violation("MiniportQueryInformation wrote past the buffer");
  }
  return s;
}

NDIS_STATUS Host::set(Miniport& m, NDIS_OID oid, void* buffer, ULONG length, ULONG* read,
                      ULONG* needed) {
  // The caller's outputs are handed over as they are: a handler may leave them untouched.
  ULONG dummy_r = 0, dummy_n = 0;
  ULONG* r = read ? read : &dummy_r;
  ULONG* n = needed ? needed : &dummy_n;
  if (m.request_pending || m.in_request) verifier_.violation("a set made while another request pends");
  m.in_request = true;
  race::acquire(&m.in_request);
  NDIS_STATUS s = call(&m, DISPATCH_LEVEL, "MiniportSetInformation", [&] {
    return ndis_.chars.SetInformationHandler(m.context, oid, buffer, length, r, n);
  });
  race::release(&m.in_request);
  m.in_request = false;
  if (s == NDIS_STATUS_PENDING) verifier_.violation("MiniportSetInformation returned NDIS_STATUS_PENDING");
  // NDIS keeps what the filter needs.
  if (s == NDIS_STATUS_SUCCESS && oid == OID_GEN_CURRENT_PACKET_FILTER && length >= 4) std::memcpy(&m.packet_filter, buffer, 4);
  if (s == NDIS_STATUS_SUCCESS && oid == OID_802_3_MULTICAST_LIST) {
    const uint8_t* b = static_cast<const uint8_t*>(buffer);
    m.multicast_list.assign(b, b + length);
  }
  return s;
}

NDIS_STATUS Host::transfer_data(Miniport& m, uint32_t offset, uint32_t bytes, NDIS_PACKET* packet,
                                UINT* transferred) {
  if (!m.indicating) {
    verifier_.violation("TransferData outside of a receive indication");
    return NDIS_STATUS_FAILURE;
  }
  UINT t = 0;
  // The protocol calls from within the indication, so the IRQL and the driver's context stay.
  NDIS_STATUS s = ndis_.chars.TransferDataHandler(packet, &t, m.context, m.receive_context, offset, bytes);
  if (s == NDIS_STATUS_PENDING) verifier_.violation("MiniportTransferData returned NDIS_STATUS_PENDING");
  if (transferred) *transferred = t;
  return s;
}

NDIS_PACKET* Host::make_packet(const std::vector<std::vector<uint8_t>>& chain) {
  auto op = std::make_unique<OwnedPacket>();
  op->data = chain;
  op->buffers.resize(chain.size());
  UINT total = 0;
  for (size_t i = 0; i < chain.size(); i++) {
    op->buffers[i].VirtualAddress = op->data[i].data();
    op->buffers[i].Length = static_cast<UINT>(op->data[i].size());
    op->buffers[i].Next = i + 1 < chain.size() ? &op->buffers[i + 1] : nullptr;
    total += op->buffers[i].Length;
  }
  op->packet.Private.Head = chain.empty() ? nullptr : &op->buffers[0];
  op->packet.Private.Tail = chain.empty() ? nullptr : &op->buffers.back();
  op->packet.Private.Count = static_cast<UINT>(chain.size());
  op->packet.Private.PhysicalCount = static_cast<UINT>(chain.size());
  op->packet.Private.TotalLength = total;
  NDIS_PACKET* packet = &op->packet;
  packets_[packet] = std::move(op);
  return packet;
}

void Host::release_packet(NDIS_PACKET* packet) {
  for (auto& m : miniports_) {
    if (m->pending_sends.count(packet)) {
      verifier_.violation("a packet released while its send is pending");
      return;
    }
  }
  packets_.erase(packet);
}

std::vector<uint8_t> Host::packet_bytes(NDIS_PACKET* packet) const {
  std::vector<uint8_t> out;
  for (NDIS_BUFFER* b = packet->Private.Head; b; b = b->Next) {
    const uint8_t* p = static_cast<const uint8_t*>(b->VirtualAddress);
    out.insert(out.end(), p, p + b->Length);
  }
  return out;
}

void Host::check_released(Miniport& m, const char* when) {
  if (!m.ports.empty()) verifier_.violation(std::string("port range still registered ") + when);
  if (m.interrupt) verifier_.violation(std::string("interrupt still registered ") + when);
  for (auto& [p, a] : verifier_.allocations()) {
    if (a.owner == &m) verifier_.violation(std::string("memory of ") + std::to_string(a.size) +
                                 " bytes still allocated " + when);
  }
  for (auto& [id, s] : verifier_.locks()) {
    if (s.owner == &m) verifier_.violation(std::string("spin lock still allocated ") + when);
  }
  for (TimerObject* t : m.timers) {
    if (t->armed || t->dpc_queued) verifier_.violation(std::string("timer still pending ") + when);
  }
}

}  // namespace host
