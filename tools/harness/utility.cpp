/*
 * Fills in the hooks of the host's other-processor plan with management requests, so the host
 * itself needs no knowledge of the private record format.
 */
#include "utility.h"

#include <cstring>

#include "private_client.h"

void AddUtilityWork(host::OtherProcessor& plan) {
  plan.private_oid = OID_VENDOR_PRIVATE;
  plan.private_record_size = PRIV_RECORD_SIZE;
  plan.private_record = [](uint8_t* record, uint64_t draw) {
    // The draw picks the request: 4 % 3 = 1 gives a debug read.
    static const uint32_t kCodes[3] = {PRIV_MIB_GET, PRIV_DEBUG_READ, PRIV_REG_READ};
    PRIV_RECORD r = PrivateRecord(kCodes[draw % 3], "u16RTSthreshold");
    std::memcpy(record, &r, sizeof r);
  };
  plan.block_published = [](host::Host& h, host::Miniport& m) {
    return PrivateClient(h, m, PrivateClient::Road::kInterfaceBlock).open();
  };
  plan.block_call = [](host::Host& h, host::Miniport& m) {
    PRIV_RECORD r = PrivateRecord(PRIV_MIB_GET, "u16RTSthreshold");
    PrivateClient(h, m, PrivateClient::Road::kInterfaceBlock).send(r);
  };
}
