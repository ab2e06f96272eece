// Tests that need something of the machine beyond the program (an X display, the Secret
// Service, gnome-keyring, the sqlcipher shell) skip without it on a developer's machine. Under
// CI=true the same test fails instead, naming what is missing: a broken CI image must not turn
// green by skipping the tests that matter most.
//
//   if (display == nullptr) SY_SKIP_WITHOUT("no X display (DISPLAY is unset)");
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace signalyard::testing {

// True when the environment says this is a CI run (CI set to anything but "", "0" or "false").
inline bool machine_services_required() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace signalyard::testing

// Skips the current test for `missing` (anything a gtest message takes), or fails it under CI.
// Ends the test function (or SetUp) either way.
#define SY_SKIP_WITHOUT(missing)                              \
  do {                                                        \
    if (::signalyard::testing::machine_services_required()) { \
      FAIL() << "missing under CI=true: " << (missing);       \
    }                                                         \
    GTEST_SKIP() << (missing);                                \
  } while (false)
