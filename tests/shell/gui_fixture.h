// The base of every test that runs the real program on the X server of the test services:
// skipped without a display, refused when another program window is already there (it would
// confuse the window lookups by role).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/gui_harness.h"
#include "shell/x11_probe.h"

namespace signalyard::testing {

class ProgramWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
    ASSERT_TRUE(probe.valid()) << "cannot open the X display";
    ASSERT_FALSE(probe.find("main") || probe.find("splashscreen"))
        << "a program window is already on this display";
  }

  ProgramHome home;
  XProbe probe;
};

}  // namespace signalyard::testing
