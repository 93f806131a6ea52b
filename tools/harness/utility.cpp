#include "utility.h"

#include <cstring>

#include "management/private.h"

bool CallInterfaceBlock(host::Host& h, host::Miniport& m, void* record) {
  auto address = h.registry().get_dword(m.setup.config_key, "IoCtrlVxD");
  if (!address || *address == 0) return false;
  // The block's entry point is its fifth word.
  uint32_t entry;
  std::memcpy(&entry, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(*address)) + 16, 4);
  auto fn = reinterpret_cast<int32_t (*)(void*)>(static_cast<uintptr_t>(entry));
  h.call_thread(m, "interface block entry", [&] { fn(record); });
  return true;
}

void AddUtilityWork(host::OtherProcessor& plan) {
  constexpr uint32_t kRtsThreshold = 38;  // u16RTSthreshold
  plan.private_oid = OID_VENDOR_PRIVATE;
  plan.private_record_size = PRIV_RECORD_SIZE;
  plan.private_record = [](uint8_t* record, uint64_t draw) {
    static const uint32_t kCodes[3] = {PRIV_MIB_GET, PRIV_DEBUG_READ, PRIV_REG_READ};
    PRIV_RECORD r{};
    r.RequestCode = kCodes[draw % 3];
    r.AttributeId = kRtsThreshold;
    r.Length = 4;
    std::memcpy(record, &r, sizeof r);
  };
  plan.block_published = [](host::Host& h, host::Miniport& m) {
    auto address = h.registry().get_dword(m.setup.config_key, "IoCtrlVxD");
    return address && *address != 0;
  };
  plan.block_call = [](host::Host& h, host::Miniport& m) {
    PRIV_RECORD r{};
    r.RequestCode = PRIV_MIB_GET;
    r.AttributeId = kRtsThreshold;
    r.Length = 4;
    CallInterfaceBlock(h, m, &r);
  };
}
