// The driver the tests load: the one linked into the test program, or, when WAVHOP_TEST_IMAGE
// names the shipped PE32 image (32-bit build), that image, loaded once per test process (CTest
// runs every test in a process of its own, so each test starts with a freshly loaded image).
#pragma once

#include "host/host.h"

// The entry to hand load_driver; the image's writable sections become the host's driver data.
PDRIVER_ENTRY DriverUnderTest(host::Host& h);
