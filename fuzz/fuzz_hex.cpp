// The Intel HEX reader and an image walk over any text.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/adapter.h"
#include "firmware/hex.h"
#include "image_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> text(data, data + size);
  text.push_back(0xFF);  // the end mark every image text has
  text.push_back(0);
  static ADAPTER_RECORD a;
  HexStartWalk(&a, text.data());
  for (int records = 0; HexNextRecord(&a) != nullptr && records < 100000; records++) HexParseRecord(&a);
  SummarizeImage(text.data());
  return 0;
}
