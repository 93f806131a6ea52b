// OID queries and sets with any OID, length and buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "management/oid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld& w = FuzzWorld::get();
  if (size < 6) return 0;
  uint32_t oid;
  std::memcpy(&oid, data, 4);
  // Mostly OIDs the driver knows: a byte of the input picks among them.
  if (data[4] & 1) oid = OidSupportedList[data[4] % OID_SUPPORTED_COUNT];
  bool set = data[5] & 1;
  std::vector<uint8_t> buf(data + 6, data + size);
  ULONG a = 0, b = 0;
  if (set) {
    w.host->set(*w.miniport, oid, buf.data(), static_cast<ULONG>(buf.size()), &a, &b);
  } else if (w.host->query(*w.miniport, oid, buf.data(), static_cast<ULONG>(buf.size()), &a, &b) == NDIS_STATUS_PENDING) {
    w.host->run_until_idle();
  }
  if (!w.host->verifier().violations().empty()) __builtin_trap();
  return 0;
}
