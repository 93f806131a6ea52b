// The PE32 image loader's checks over any file: every input is refused with one bounded line, or
// found sound, and nothing is read outside the file or mapped or run.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "loader/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  std::string error;
  if (!host::CheckDriverImageBytes(file, &error)) {
    // A refusal is one line of bounded length, whatever the file holds.
    if (error.empty() || error.size() > 400 || error.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
