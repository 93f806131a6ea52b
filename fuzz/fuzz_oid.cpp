// OID queries and sets with any OID, length and buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld& w = FuzzWorld::get();
  if (size < 6) return 0;
  uint32_t oid;
  std::memcpy(&oid, data, 4);
  // Mostly OIDs the driver knows: the low byte of the input picks among them.
  static const uint32_t known[] = {0x00010101, 0x00010102, 0x0001010C, 0x0001010D, 0x0001010E, 0x0001010F,
                                   0x00010110, 0x00010112, 0x00010115, 0x01010101, 0x01010103, 0x01010104,
                                   0xFF010177};
  if (data[4] & 1) oid = known[data[4] % (sizeof known / sizeof known[0])];
  bool set = data[5] & 1;
  std::vector<uint8_t> buf(data + 6, data + size);
  ULONG a = 0, b = 0;
  if (set) {
    w.host->set(*w.miniport, oid, buf.data(), static_cast<ULONG>(buf.size()), &a, &b);
  } else if (w.host->query(*w.miniport, oid, buf.data(), static_cast<ULONG>(buf.size()), &a, &b) == NDIS_STATUS_PENDING) {
    w.host->run_until_idle();
  }
  if (!w.host->violations().empty()) __builtin_trap();
  return 0;
}
