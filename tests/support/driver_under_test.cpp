/*
 * Picks the driver entry for a test: the linked DriverEntry when the variable is unset or empty,
 * otherwise the image's own.
 */
#include "driver_under_test.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "loader/image.h"
#include "miniport/miniport.h"

PDRIVER_ENTRY DriverUnderTest(host::Host& h) {
  const char* path = std::getenv("WAVHOP_TEST_IMAGE");
  if (path == nullptr || *path == 0) return DriverEntry;
  static host::LoadedImage image;
  // The static image is loaded on the first call; later calls reuse it and register its data with
  // their own host.
  if (image.base == nullptr) {
    std::string error;
    if (!host::LoadDriverImage(path, &image, &error)) {
      std::fprintf(stderr, "WAVHOP_TEST_IMAGE: %s\n", error.c_str());
      std::abort();
    }
  }
  host::RegisterImageData(h, image);
  return image.entry;
}
