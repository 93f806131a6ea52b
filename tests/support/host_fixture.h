// A fresh host per test; the test fails if the verifier saw anything it did not expect.
#pragma once

#include <gtest/gtest.h>

#include "host/host.h"

class HostTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& v : host.verifier().violations()) ADD_FAILURE() << "verifier: " << v.what;
  }
  // For tests that seed a mistake: takes the violations seen so far and clears them.
  std::vector<std::string> take_violations() {
    std::vector<std::string> out;
    for (const auto& v : host.verifier().violations()) out.push_back(v.what);
    host.verifier().clear_violations();
    return out;
  }
  host::Host host;
};
