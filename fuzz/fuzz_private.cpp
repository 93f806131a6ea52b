// Private request records of any content, by the vendor OID and by the interface block.
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "management/private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld& w = FuzzWorld::get();
  if (size < 1) return 0;
  PRIV_RECORD r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(&r, data + 1, size - 1 < sizeof r ? size - 1 : sizeof r);
  if (data[0] & 1) {
    ULONG written = 0, needed = 0;
    if (w.host->query(*w.miniport, OID_VENDOR_PRIVATE, &r, sizeof r, &written, &needed) == NDIS_STATUS_PENDING)
      w.host->run_until_idle();
  } else {
    PrivEntry(&r);
  }
  if (!w.host->verifier().violations().empty()) __builtin_trap();
  return 0;
}
