/*
 * Turns attribute names into request records and carries them to the driver, which answers in the
 * same record. send() takes the road chosen at construction; on the vendor OID it goes through
 * post() and waits out a pending request. read_debug() uses post() whatever the road.
 */
#include "private_client.h"

#include <cstdio>
#include <cstdlib>

#include "core/adapter.h"
#include "mib/mib.h"

uint32_t AttributeId(const char* name) {
  const MIB_ENTRY* e = MibFindByName(name);
  if (e == nullptr) {
    // An unknown name ends the program, so a misspelled attribute never goes out under another id.
    std::fprintf(stderr, "no attribute %s in the driver's MIB table\n", name);
    std::abort();
  }
  return e->AttributeId;
}

PRIV_RECORD PrivateRecord(uint32_t code, const char* attribute, int32_t length) {
  PRIV_RECORD r{};
  r.RequestCode = code;
  if (attribute != nullptr) r.AttributeId = AttributeId(attribute);
  r.Length = length;
  return r;
}

namespace {

// The entry of the interface block the adapter published through its IoCtrlVxD value (null: none).
int32_t (*PublishedEntry(host::Host& h, host::Miniport& m))(void*) {
  auto address = h.registry().get_dword(m.setup.config_key, "IoCtrlVxD");
  if (!address || *address == 0) return nullptr;
  const auto* block = reinterpret_cast<const INTERFACE_BLOCK*>(static_cast<uintptr_t>(*address));
  return reinterpret_cast<int32_t (*)(void*)>(static_cast<uintptr_t>(block->EntryPoint));
}

}  // namespace

PrivateClient::PrivateClient(host::Host& h, host::Miniport& m, Road road, Entry entry)
    : h_(h), m_(m), road_(road), entry_(std::move(entry)) {}

bool PrivateClient::open() const {
  return road_ == Road::kVendorOid || entry_ || PublishedEntry(h_, m_) != nullptr;
}

bool PrivateClient::send(PRIV_RECORD& r) const {
  if (road_ == Road::kInterfaceBlock) {
    if (entry_) {
      entry_(&r);
      return true;
    }
    auto fn = PublishedEntry(h_, m_);
    if (fn == nullptr) return false;
    h_.call_thread(m_, "interface block entry", [&] { fn(&r); });
    return true;
  }
  ULONG w = 0, n = 0;
  // While the request is pending the driver may still write r, w and n, so this call must not
  // return before it completes.
  if (post(r, &w, &n) == NDIS_STATUS_PENDING) h_.run_until_idle();
  return true;
}

NDIS_STATUS PrivateClient::post(PRIV_RECORD& r, ULONG* written, ULONG* needed) const {
  return h_.query(m_, OID_VENDOR_PRIVATE, &r, PRIV_RECORD_SIZE, written, needed);
}

std::string PrivateClient::read_debug() const {
  std::string text;
  for (int guard = 0; guard < 64; guard++) {
    // Each round needs a new record, since the reply overwrites Length with the bytes returned.
    // Zero or less ends the loop, as does the 64th round.
    PRIV_RECORD r = PrivateRecord(PRIV_DEBUG_READ, nullptr, PRIV_DATA_SIZE);
    ULONG w = 0, n = 0;
    post(r, &w, &n);
    if (r.Length <= 0) break;
    text.append(reinterpret_cast<char*>(r.Data), static_cast<size_t>(r.Length));
  }
  return text;
}
